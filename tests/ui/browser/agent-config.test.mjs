// The AGENT CONFIG and MCP CLIENTS sections and the provider dashboards,
// against the fake shell.
import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { startBrowser, invokes, waitForInvoke, statusText, shellIdle } from "../support/browser.mjs";

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });
afterEach(async () => { await browser?.closePages(); });

const target = (id, label, over = {}) => ({
  id, label, configPath: `/home/dev/.${id}/mcp.json`, configExists: false, entryPresent: false, detected: false,
  providerInstalled: false, command: "node", args: ["/opt/korvanel/mcp-dist/korvanel-desktop-mcp-server.mjs"],
  launcherPath: "/opt/korvanel/korvanel", recommendedAction: "install_client", notes: "", ...over,
});
const kTargets = [
  target("claude", "Claude Code", { entryPresent: true, detected: true, providerInstalled: true, recommendedAction: "ready" }),
  target("codex", "Codex"),
  target("cursor", "Cursor", { detected: true, providerInstalled: true, recommendedAction: "install_mcp" }),
  target("vscode", "VS Code / Copilot", { configPath: "/home/dev/.config/Code/User/mcp.json", providerInstalled: true, detected: true }),
];

const calls = async (page, cmd) => (await invokes(page)).filter((c) => c.cmd === cmd).map((c) => c.args);
const rows = (page, sel) => page.$$eval(`${sel} .ac-item`, (els) => els.map((e) => [
  e.querySelector(".ac-name")?.textContent, e.querySelector(".ac-desc")?.textContent ?? "", e.querySelector(".ac-badge")?.textContent ?? "",
  e.querySelector(".ac-dot")?.className ?? "",
]));
const modalRows = (page) => page.$$eval("#providerModalContent .pm-row", (els) => Object.fromEntries(els.map((e) => [
  e.querySelector(".pm-label").textContent, e.querySelector(".pm-value").textContent,
])));
const openSection = (page, id) => page.click(`#${id} .sb-section-title`);
async function waitForModal(page) {
  await page.waitForFunction(() => {
    const c = document.getElementById("providerModalContent");
    return document.getElementById("providerModal").classList.contains("open") && c.textContent !== "Loading..."
      && !c.textContent.includes("not available yet");
  });
}

test("agent config: claude's groups, their empty texts, and files opened in the editor", async () => {
  const { page, problems } = await browser.openPage({ answers: {
    get_skills_cmd: [{ name: "review", description: "Reviews a diff", scope: "project", path: "/home/dev/projects/.claude/skills/review" }],
    get_mcps_cmd: { error: "Config file not readable" },
    get_memory_files_cmd: [],
    read_file_cmd: "# Review",
  } });
  await openSection(page, "secAgentConfig");
  await page.waitForSelector("#agentConfigList .ac-group");
  assert.deepEqual(await page.$$eval("#agentConfigList .ac-group, #agentConfigList .sb-empty", (els) => els.map((e) => e.textContent)),
    ["Skills", "MCP Servers", "No MCP servers", "Memory", "No memory files"]);
  assert.deepEqual(await rows(page, "#agentConfigList"), [["review", "Reviews a diff", "", ""]]);
  await page.click("#agentConfigList .ac-item");
  await waitForInvoke(page, "read_file_cmd");
  assert.deepEqual(await calls(page, "read_file_cmd"), [{ path: "/home/dev/projects/.claude/skills/review/SKILL.md" }]);
  assert.equal(await page.inputValue("#detailContent"), "# Review");
  assert.deepEqual(problems, []);
});

test("agent config: codex and gemini open their folders as file URLs, on '~' when the home is unknown", async () => {
  const cases = [
    { agent: "codex", home: { ok: "/home/dev" }, name: "Codex Config", desc: "~/.codex/", url: "file:///home/dev/.codex" },
    { agent: "codex", home: { error: "no home" }, name: "Codex Config", desc: "~/.codex/", url: "file:///~/.codex" },
    { agent: "gemini", home: { ok: "/root" }, name: "Gemini Config", desc: "~/.gemini/", url: "file:///root/.gemini" },
  ];
  for (const c of cases) {
    const { page } = await browser.openPage({ answers: {
      detect_installed_agents_cmd: { claude: true, codex: true, gemini: true }, get_home_dir: c.home,
    } });
    await page.click(`#agentPicker .agent-pill[data-agent='${c.agent}']`);
    await openSection(page, "secAgentConfig");
    await page.waitForSelector("#agentConfigList .ac-item");
    assert.deepEqual(await rows(page, "#agentConfigList"), [[c.name, c.desc, "", ""]]);
    await page.click("#agentConfigList .ac-item");
    await page.waitForFunction(() => window.__fakeShell.opened.length > 0);
    assert.deepEqual(await page.evaluate(() => window.__fakeShell.opened), [c.url], JSON.stringify(c));
    // Switching to the plain terminal while the section is open redraws it.
    await page.click("#agentPicker .agent-pill[data-agent='terminal']");
    await page.waitForFunction(() => document.getElementById("agentConfigList").textContent === "No agent configuration");
    await page.context().close();
  }
});

test("MCP clients: one item per target, the remote notice, and a failing helper", async () => {
  const { page } = await browser.openPage({ answers: { get_desktop_mcp_targets_cmd: kTargets } });
  await openSection(page, "secMcpClients");
  await page.waitForSelector("#mcpClientList .ac-item");
  assert.deepEqual(await rows(page, "#mcpClientList"), [
    ["Claude Code", "Desktop MCP installed", "ready", "ac-dot green"],
    ["Codex", "Client not detected yet", "setup", "ac-dot dim"],
    ["Cursor", "Desktop MCP available to install", "setup", "ac-dot dim"],
    ["VS Code / Copilot", "Desktop MCP available to install", "setup", "ac-dot dim"],
  ]);
  assert.equal(await page.$("#mcpClientList .ac-notice"), null);

  await page.evaluate(() => window.__fakeShell.setAnswer("get_desktop_mcp_targets_cmd", { error: "Desktop MCP helper script not found" }));
  await page.click("#btnRefreshMcpClients");
  await page.waitForFunction(() => document.getElementById("mcpClientList").textContent.startsWith("Error"));
  assert.equal(await page.textContent("#mcpClientList"), "Error: Desktop MCP helper script not found");
  assert.equal(await page.evaluate(() => document.getElementById("secMcpClients").classList.contains("open")), true);

  // While a remote workstation's workspace is shown the list says whose
  // clients these are; the targets are still read from this desktop.
  await page.evaluate(async (targets) => {
    window.__fakeShell.setAnswer("get_desktop_mcp_targets_cmd", { ok: targets });
    window.__fakeShell.setAnswer("relay_client_invoke", { ok: {} });
    const ws = await import("/features/remote-workspace.js");
    await ws.setRemoteWorkspaceContext({ sessionId: "relay-1", instanceId: "i-1", name: "build box" });
  }, kTargets);
  await page.click("#btnRefreshMcpClients");
  await page.waitForSelector("#mcpClientList .ac-notice");
  assert.equal(await page.textContent("#mcpClientList .ac-notice"),
    "These integrations apply to this Desktop controller. They do not change the connected remote workstation.");
  const relayed = (await calls(page, "relay_client_invoke")).map((a) => a.cmd);
  assert.equal(relayed.includes("get_desktop_mcp_targets_cmd"), false);

  // The dashboards say the same, once, above what they change; the remote
  // workstation's agents are not installed, so claude shows its install view.
  for (const [id, sections] of [["cursor", ["Status", "Scope", "Desktop MCP"]], ["claude", ["Scope", "Desktop MCP"]]]) {
    await page.evaluate((p) => import("/features/agent-config.js").then((m) => m.openProviderModal(p)), id);
    await waitForModal(page);
    assert.deepEqual(await page.$$eval("#providerModalContent .pm-section-title", (t) => t.map((e) => e.textContent)), sections, id);
    const r = await modalRows(page);
    assert.deepEqual([r["Applies to"], r["Remote workstation"], r.Note], ["This Desktop controller", "build box",
      "Provider installs and Desktop MCP targets here update the local controller, not the connected remote host."]);
  }
});

test("MCP clients: labels and paths from the helper are shown as text", async () => {
  const hostile = "<img src=x onerror=window.__pwned=1>";
  const { page } = await browser.openPage({ answers: {
    get_desktop_mcp_targets_cmd: [target("cursor", hostile, { configPath: `/tmp/"'${hostile}`, command: `node" onmouseover="window.__pwned=2` })],
  } });
  await openSection(page, "secMcpClients");
  await page.waitForSelector("#mcpClientList .ac-item");
  assert.equal(await page.textContent("#mcpClientList .ac-name"), hostile);
  await page.click("#mcpClientList .ac-item");
  await waitForModal(page);
  assert.equal((await modalRows(page))["Config path"], `/tmp/"'${hostile}`);
  await page.hover(".pm-row:has-text('Launch command') .pm-value");
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});

test("install everywhere: skips a missing CLI, goes on after a failure, reports both ways", async () => {
  const { page } = await browser.openPage({ answers: {
    detect_installed_agents_cmd: { claude: false, codex: false, gemini: false },
    get_desktop_mcp_targets_cmd: kTargets,
    install_desktop_mcp_target_cmd: true,
  } });
  await openSection(page, "secMcpClients");
  await page.click("#btnInstallMcpEverywhere");
  await page.waitForFunction(() => document.getElementById("status").textContent.startsWith("Desktop MCP installed"));
  assert.equal(await statusText(page), "Desktop MCP installed for Cursor, VS Code / Copilot");
  assert.deepEqual(await calls(page, "install_desktop_mcp_target_cmd"), [{ provider: "cursor" }, { provider: "vscode" }]);
  assert.equal(await page.isDisabled("#btnInstallMcpEverywhere"), false);

  await page.evaluate(() => {
    window.__fakeShell.setAnswer("install_desktop_mcp_target_cmd", (args) => {
      if (args.provider === "cursor") throw new Error("Cannot change /home/dev/.cursor/mcp.json: not valid JSON");
      return true;
    });
  });
  await page.click("#btnInstallMcpEverywhere");
  await page.waitForFunction(() => document.getElementById("status").textContent.includes("failures"));
  assert.equal(await statusText(page),
    "Desktop MCP installed with failures: Cursor: Cannot change /home/dev/.cursor/mcp.json: not valid JSON");
  assert.deepEqual((await calls(page, "install_desktop_mcp_target_cmd")).slice(2), [{ provider: "cursor" }, { provider: "vscode" }]);

  await page.evaluate(() => window.__fakeShell.setAnswer("get_desktop_mcp_targets_cmd", { ok: [] }));
  await page.click("#btnInstallMcpEverywhere");
  await page.waitForFunction(() => document.getElementById("status").textContent === "No supported MCP clients detected yet");
});

test("provider modal: editors never get the install view; the Desktop MCP rows and actions", async () => {
  const { page } = await browser.openPage({ answers: {
    detect_installed_agents_cmd: { claude: false, codex: false, gemini: false },
    get_desktop_mcp_targets_cmd: kTargets,
    install_desktop_mcp_target_cmd: true,
  } });
  await openSection(page, "secMcpClients");
  await page.click("#mcpClientList .ac-item:has-text('VS Code')");
  await waitForModal(page);
  assert.equal(await page.textContent("#providerModalTitle"), "VS Code / Copilot");
  assert.equal(await page.$("#providerModalContent .pm-install"), null);
  assert.deepEqual(await modalRows(page), {
    Installed: "Yes", Config: "/home/dev/.config/Code/User/mcp.json",
    Status: "Not installed", "Client detected": "Yes", "Client installed": "Yes",
    "Config path": "/home/dev/.config/Code/User/mcp.json", "Launch command": "node", "Launcher path": "/opt/korvanel/korvanel",
    Recommended: "Install the client first", Notes: "",
  });
  assert.equal(await page.getAttribute(".pm-row:has-text('Launch command') .pm-value", "title"),
    "node /opt/korvanel/mcp-dist/korvanel-desktop-mcp-server.mjs");
  assert.equal(await page.isDisabled("[data-pm='mcp-remove']"), true);

  await page.click("[data-pm='mcp-config']");
  await page.waitForFunction(() => window.__fakeShell.opened.length === 1);
  assert.deepEqual(await page.evaluate(() => window.__fakeShell.opened), ["file:///home/dev/.config/Code/User/mcp.json"]);

  // After an install the modal shows what the helper now reports.
  await page.evaluate((targets) => {
    const next = targets.map((t) => (t.id === "vscode" ? { ...t, entryPresent: true, recommendedAction: "ready" } : t));
    window.__fakeShell.setAnswer("get_desktop_mcp_targets_cmd", { ok: next });
  }, kTargets);
  await page.click("[data-pm='mcp-install']");
  await page.waitForFunction(() => document.getElementById("status").textContent === "Installed Desktop MCP for VS Code / Copilot");
  await page.waitForSelector("[data-pm='mcp-install']:has-text('Reinstall')");
  assert.equal((await modalRows(page)).Status, "Installed");
  assert.deepEqual(await calls(page, "install_desktop_mcp_target_cmd"), [{ provider: "vscode" }]);

  await page.evaluate(() => window.__fakeShell.setAnswer("remove_desktop_mcp_target_cmd", { error: "Failed to write the file" }));
  await page.click("[data-pm='mcp-remove']");
  await page.waitForFunction(() => document.getElementById("status").textContent.startsWith("Desktop MCP removal failed"));
  assert.equal(await statusText(page), "Desktop MCP removal failed: Failed to write the file");
  assert.equal(await page.textContent("[data-pm='mcp-remove']"), "Remove");
  assert.equal(await page.isDisabled("[data-pm='mcp-remove']"), false);

  // The backdrop closes the modal; a click inside it does not.
  await page.click("#providerModalContent .pm-section-title >> nth=0");
  assert.equal(await page.evaluate(() => document.getElementById("providerModal").classList.contains("open")), true);
  await page.mouse.click(5, 5);
  assert.equal(await page.evaluate(() => document.getElementById("providerModal").classList.contains("open")), false);
});

test("provider modal: a missing CLI gets the install view, whose button starts a local install terminal", async () => {
  const { page } = await browser.openPage({ answers: {
    detect_installed_agents_cmd: { claude: true, codex: false, gemini: false },
    get_desktop_mcp_targets_cmd: kTargets,
  } });
  await page.evaluate(() => import("/features/agent-config.js").then((m) => m.openProviderModal("codex")));
  await waitForModal(page);
  assert.equal(await page.textContent(".pm-install-head"), "Codex is not installed");
  assert.equal(await page.textContent(".pm-code"), "npm install -g @openai/codex");
  assert.equal((await modalRows(page)).Status, "Not installed");
  assert.equal(await page.isDisabled("[data-pm='mcp-install']"), true);
  await page.click("[data-pm='install-cli']");
  await waitForInvoke(page, "pty_spawn");
  const spawn = (await calls(page, "pty_spawn"))[0];
  assert.equal(spawn.cwd, "/home/dev/projects");
  assert.match(JSON.stringify(spawn), /npm install -g @openai\/codex/);
  assert.equal(await page.evaluate(() => document.getElementById("providerModal").classList.contains("open")), false);
});

test("Install now: ten seconds later the installed agents are read again and the menu follows", async () => {
  const { page } = await browser.openPage({ answers: {
    detect_installed_agents_cmd: { claude: true, codex: false, gemini: false },
    get_desktop_mcp_targets_cmd: [],
  } });
  // The start-up reading comes first and is not the one being timed.
  await waitForInvoke(page, "detect_installed_agents_cmd");
  await shellIdle(page);
  // A paused clock: on a slow machine real seconds pass between the click
  // and the first step, and a flowing clock would count them.
  await page.clock.install();
  // The pause must lie ahead of the page's clock, which flows meanwhile: a
  // slow machine takes longer than a short margin, so it grows on a retry.
  for (let ahead = 100; ; ahead *= 4) {
    try {
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + ahead);
      break;
    } catch (e) {
      if (ahead > 20000 || !/past/.test(String(e?.message))) throw e;
    }
  }
  const detects = async () => (await calls(page, "detect_installed_agents_cmd")).length;
  const before = await detects();
  await page.evaluate(() => import("/features/agent-config.js").then((m) => m.openProviderModal("gemini")));
  await waitForModal(page);
  await page.evaluate(() => window.__fakeShell.setAnswer("detect_installed_agents_cmd", { ok: { claude: true, codex: false, gemini: true } }));
  await page.click("[data-pm='install-cli']");
  await waitForInvoke(page, "pty_spawn");
  await page.clock.runFor(9000);
  assert.equal(await detects(), before);
  await page.clock.runFor(1500);
  await page.waitForFunction(() => document.getElementById("providerStatusGemini").textContent === "Installed");
  assert.equal(await detects(), before + 1);
  assert.equal(await page.$eval("#agentPicker .agent-pill[data-agent='gemini']", (e) => e.classList.contains("not-installed")), false);
});

test("Claude dashboard: defaults, choices saved to the project, skip permissions and the usage rows", async () => {
  const { page } = await browser.openPage({ answers: {
    get_desktop_mcp_targets_cmd: kTargets,
    get_agent_settings_cmd: { projectSettings: {}, globalSettings: { skipPermissions: true } },
    get_usage_cmd: [{ label: "Total cost", value: "$0.0315" }, { model: "opus", value: "12" }, { value: "3" }],
    set_agent_setting: true,
  } });
  // As the Agents menu's entry does.
  await page.evaluate(() => document.getElementById("menuProviderClaude").click());
  await waitForModal(page);
  const active = () => page.$$eval(".pm-choice.active", (els) => els.map((e) => e.textContent));
  assert.deepEqual(await active(), ["Sonnet", "Auto"]);
  assert.equal(await page.textContent("[data-pm='skip']"), "On");
  const r = await modalRows(page);
  assert.deepEqual([r["Total cost"], r.opus, r.Unknown, r.Status], ["$0.0315", "12", "3", "Installed"]);

  await page.click("[data-pm='model'][data-value='opus']");
  await page.waitForFunction(() => document.getElementById("status").textContent === "Model: Opus");
  await page.evaluate(() => window.__fakeShell.setAnswer("set_agent_setting", { error: "Permission denied" }));
  await page.click("[data-pm='effort'][data-value='high']");
  await page.waitForFunction(() => document.getElementById("status").textContent === "Permission denied");
  assert.deepEqual(await active(), ["Opus", "Auto"]);
  await page.evaluate(() => window.__fakeShell.setAnswer("set_agent_setting", { ok: true }));
  await page.click("[data-pm='skip']");
  await page.waitForSelector("[data-pm='skip']:has-text('Off')");
  assert.equal(await page.evaluate(() => document.getElementById("skipDot").classList.contains("on")), false);
  assert.deepEqual(await calls(page, "set_agent_setting"), [
    { key: "model", value: "opus", scope: "project" },
    { key: "effortLevel", value: "high", scope: "project" },
    { key: "skipPermissions", value: false, scope: "project" },
  ]);

  await page.click("[data-pm='edit-settings']");
  await waitForInvoke(page, "read_file_cmd");
  assert.deepEqual(await calls(page, "read_file_cmd"), [{ path: "/home/dev/projects/.claude/settings.local.json" }]);
});

test("Claude dashboard: Run /doctor starts a Doctor terminal with the agent's flags", async () => {
  const { page } = await browser.openPage({ answers: {
    get_config: { workspaceRoot: "/home/dev/projects", skipPermissions: true, gridCols: 3, gridRows: 2, pinnedWorkspaces: [], openSessions: [] },
    get_agent_settings_cmd: { projectSettings: { model: "haiku" }, globalSettings: {} },
    get_desktop_mcp_targets_cmd: { error: "helper failed" },
    get_usage_cmd: [],
  } });
  await page.evaluate(() => import("/features/agent-config.js").then((m) => m.openProviderModal("claude")));
  await waitForModal(page);
  assert.equal(await page.$("#providerModalContent .pm-section-title:text-is('Usage')"), null);
  assert.equal(await page.$("#providerModalContent .pm-section-title:text-is('Desktop MCP')"), null);
  await page.click("[data-pm='doctor']");
  await waitForInvoke(page, "pty_spawn");
  const spawn = JSON.stringify((await calls(page, "pty_spawn"))[0]);
  assert.match(spawn, /claude --dangerously-skip-permissions --model 'haiku' '\/doctor'/);
});
