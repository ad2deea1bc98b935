// The start-up sequence: what the page asks the core, what waits for what,
// and what it draws from the answers.
import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import {
  startBrowser, invokeNames, waitForInvoke, defaultAnswers, shellIdle, waitForTerminalScreen,
} from "../support/browser.mjs";

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });
afterEach(async () => { await browser?.closePages(); });

// Everything the page asks the core at start on a workstation with no cloud
// or controller session, the configuration aside.
const kStartupReads = [
  "get_program_folder_cmd", "get_git_branch", "launch_pinned_workspaces", "detect_installed_agents_cmd",
  "get_sessions_cmd", "get_workspace_projects_cmd", "get_cloud_status", "get_remote_host_status", "get_cloud_devices",
  "get_controller_status", "get_org_context", "get_pending_privileged_approvals_cmd", "get_e2e_runtime",
];

// What start-up draws from each answer, read from the page.
function startupView(page) {
  return page.evaluate(() => ({
    get_sessions_cmd: document.getElementById("status").textContent,
    detect_installed_agents_cmd: document.getElementById("providerStatusClaude").textContent,
    get_git_branch: document.getElementById("statusBranch").textContent,
    get_cloud_devices: document.getElementById("deviceList").textContent.trim(),
    get_pending_privileged_approvals_cmd: document.querySelector("#approvalQueue .cloud-empty-title")?.textContent ?? "",
    folder: document.getElementById("folderPath").textContent,
    version: document.getElementById("statusVersion").textContent,
  }));
}
const kDrawn = {
  get_sessions_cmd: "0 sessions", detect_installed_agents_cmd: "Installed", get_git_branch: "main",
  get_cloud_devices: "Sign in to Cloud to see devices", get_pending_privileged_approvals_cmd: "No pending approvals",
  folder: "/home/dev/projects", version: "v0.4.298",
};

test("start-up asks the core for everything once the configuration is in, and ends ready", async () => {
  const { page, problems } = await browser.openPage();
  const names = await invokeNames(page);
  assert.equal(names[0], "get_config");
  for (const name of kStartupReads) assert.ok(names.includes(name), `${name} in ${names.join(", ")}`);
  const ready = names.indexOf("automation_ready_cmd");
  assert.ok(ready > 0, "ready reported");
  for (const name of kStartupReads) assert.ok(names.indexOf(name) < ready, `${name} before ready`);
  assert.ok(names.indexOf("check_for_updates_cmd") > ready, "the update check follows ready");
  const listens = await page.evaluate(() => window.__fakeShell.listens);
  for (const event of ["pty-created", "pty-destroyed", "client-connected", "client-disconnected", "tray-quit-requested",
    "cloud-auth-complete", "cloud-session-revoked", "controller-auth-complete", "controller-step-up-timeout", "automation-request"]) {
    assert.ok(listens.includes(event), event);
  }
  const view = await page.evaluate(() => ({
    folder: document.getElementById("folderPath").textContent,
    branch: document.getElementById("statusBranch").textContent,
    branchSep: document.getElementById("statusBranchSep").style.display,
    version: document.getElementById("statusVersion").textContent,
    activeGrid: [...document.querySelectorAll("[data-grid].active")].map((e) => e.dataset.grid),
    picker: [...document.querySelectorAll("#agentPicker .agent-pill")].map((p) => `${p.dataset.agent}:${p.className}`),
    providers: ["providerStatusClaude", "providerStatusCodex"].map((id) => document.getElementById(id).textContent),
    placeholder: document.getElementById("taskInput").placeholder,
    automation: typeof window.__KORVANEL_AUTOMATION__,
    e2e: typeof window.__KORVANEL_E2E__,
    contextBar: document.getElementById("contextBar").style.display,
  }));
  assert.equal(view.folder, "/home/dev/projects");
  assert.equal(view.branch, "main");
  assert.equal(view.branchSep, "");
  assert.equal(view.version, "v0.4.298");
  assert.deepEqual(view.activeGrid, ["2x3"]);
  assert.deepEqual(view.picker, [
    "claude:agent-pill agent-pill-claude selected", "codex:agent-pill agent-pill-codex not-installed",
    "gemini:agent-pill agent-pill-gemini not-installed", "terminal:agent-pill agent-pill-terminal",
  ]);
  assert.deepEqual(view.providers, ["Installed", "Install"]);
  assert.equal(view.placeholder, "New Claude session...");
  assert.equal(view.automation, "object");
  assert.equal(view.e2e, "undefined");
  assert.equal(view.contextBar, "none");
  assert.deepEqual(problems, []);
});

// The page asks side by side what does not depend on another answer: one
// slow command holds up only what it draws, and "ready" waits until it is in
// (the git branch and the pinned workspaces it does not wait for).
test("a slow answer holds up only its own part of the page, and ready waits for it", async () => {
  // The command held back and the parts of the page that wait for it.
  const slow = [
    ["get_sessions_cmd", ["get_sessions_cmd"]],
    ["detect_installed_agents_cmd", ["detect_installed_agents_cmd"]],
    ["get_remote_host_status", []],
    ["get_cloud_devices", ["get_cloud_devices"]],
    // The approvals shown depend on who is signed in.
    ["get_controller_status", ["get_pending_privileged_approvals_cmd"]],
    ["get_pending_privileged_approvals_cmd", ["get_pending_privileged_approvals_cmd"]],
    ["get_workspace_projects_cmd", []],
  ];
  for (const [held, waiting] of slow) {
    const { page, context, problems } = await browser.openPage({ held: [held] }, { waitForReady: false });
    await waitForInvoke(page, held);
    await shellIdle(page);
    const names = await invokeNames(page);
    for (const name of kStartupReads) assert.ok(names.includes(name), `${held} held: ${name} asked too`);
    assert.ok(!names.includes("automation_ready_cmd"), `${held} held: not ready yet`);
    const view = await startupView(page);
    for (const [part, drawn] of Object.entries(kDrawn)) {
      if (!waiting.includes(part)) assert.equal(view[part], drawn, `${held} held: ${part} drawn`);
    }
    await page.evaluate((cmd) => window.__fakeShell.release(cmd), held);
    await waitForInvoke(page, "check_for_updates_cmd");
    assert.deepEqual(await startupView(page), kDrawn, `${held} answered`);
    assert.deepEqual(problems, [], held);
    await context.close();
  }
});

// A fresh home: no configuration file, so the workspace is still the
// program's own folder (the build folder under scripts/run).
test("a workspace root that is still the program's folder shows the welcome overlay before anything else", async () => {
  const config = { ...defaultAnswers().get_config, workspaceRoot: "/opt/korvanel/bin/" };
  const { page } = await browser.openPage({
    answers: {
      get_config: config,
      get_program_folder_cmd: "/opt/korvanel/bin",
      detect_workspaces: [{ path: "/home/dev/src", repoCount: 1 }, { path: "/srv/git", repoCount: 2 }],
    },
  }, { waitForReady: false });
  await waitForInvoke(page, "detect_workspaces");
  await page.waitForSelector("#welcomeOverlay.visible");
  await page.waitForSelector(".welcome-ws");
  assert.deepEqual(await invokeNames(page), ["get_config", "get_program_folder_cmd", "detect_workspaces"]);
  const counts = await page.$$eval(".welcome-ws-count", (els) => els.map((e) => e.textContent));
  assert.deepEqual(counts, ["1 repo", "2 repos"]);
  await page.click(".welcome-ws >> nth=1");
  await waitForInvoke(page, "check_for_updates_cmd");
  const calls = await page.evaluate(() => window.__fakeShell.calls);
  assert.deepEqual(calls[3], { cmd: "save_config_cmd", args: { data: { workspaceRoot: "/srv/git" } } });
  assert.equal(await page.isVisible("#welcomeOverlay"), false);
});

// A configured home: a workspace was chosen, here one inside the program's
// folder, which is not the folder itself; a Windows-looking path is no
// longer a first launch either.
test("a chosen workspace starts without the welcome overlay", async () => {
  for (const workspaceRoot of ["/opt/korvanel/bin/work", "/home/dev/AppData/projects"]) {
    const config = { ...defaultAnswers().get_config, workspaceRoot };
    const { page, problems } = await browser.openPage({ answers: { get_config: config, get_program_folder_cmd: "/opt/korvanel/bin" } });
    const names = await invokeNames(page);
    assert.ok(!names.includes("detect_workspaces"), `${workspaceRoot}: ${names.join(", ")}`);
    assert.equal(await page.isVisible("#welcomeOverlay"), false, workspaceRoot);
    assert.equal(await page.textContent("#folderPath"), workspaceRoot);
    assert.deepEqual(problems, []);
  }
});

test("an empty workspace root is a first launch too; no workspace found is said", async () => {
  const config = { ...defaultAnswers().get_config, workspaceRoot: "" };
  const { page } = await browser.openPage({ answers: { get_config: config, detect_workspaces: [] } }, { waitForReady: false });
  await page.waitForSelector("#welcomeOverlay.visible");
  await page.waitForSelector(".welcome-empty");
  assert.equal(await page.textContent(".welcome-empty"), "No git repositories found. Browse manually below.");
});

test("grid size 0 in the configuration means 3 columns, 2 rows", async () => {
  const config = { ...defaultAnswers().get_config, gridCols: 0, gridRows: 0, skipPermissions: true, defaultAgent: "terminal" };
  const { page } = await browser.openPage({ answers: { get_config: config } });
  const view = await page.evaluate(() => ({
    active: [...document.querySelectorAll("[data-grid].active")].map((e) => e.dataset.grid),
    skip: document.getElementById("skipDot").classList.contains("on"),
    selected: document.querySelector("#agentPicker .agent-pill.selected")?.dataset.agent,
    placeholder: document.getElementById("globalSessionInput").placeholder,
  }));
  assert.deepEqual(view.active, ["2x3"]);
  assert.equal(view.skip, true);
  assert.equal(view.selected, "terminal");
  assert.equal(view.placeholder, "New Terminal session at workspace root...");
});

test("failures of the guarded steps do not stop start-up; a failing get_config does", async () => {
  const failing = {
    detect_installed_agents_cmd: { error: "not available yet" },
    get_git_branch: { error: "not a repository" },
    launch_pinned_workspaces: { error: "boom" },
    get_sessions_cmd: { error: "Sessions are not available yet" },
  };
  const { page } = await browser.openPage({ answers: failing });
  assert.ok((await invokeNames(page)).includes("automation_ready_cmd"));
  assert.equal(await page.textContent("#sessionList"), "Sessions are not available yet");
  assert.equal(await page.evaluate(() => document.getElementById("statusBranchSep").style.display), "none");

  const broken = await browser.openPage({ answers: { get_config: { error: "Configuration unreadable" } } }, { waitForReady: false });
  await waitForInvoke(broken.page, "get_config");
  await shellIdle(broken.page);
  assert.deepEqual(await invokeNames(broken.page), ["get_config"]);
});

test("in a remote browser the page restores the desktop's terminals and keeps the version placeholder", async () => {
  const { page } = await browser.openPage({ remoteMode: true, version: null, answers: { list_running_terminals: [] } });
  const names = await invokeNames(page);
  assert.equal(names[0], "get_config");
  assert.ok(names.includes("detect_installed_agents_cmd"));
  assert.ok(names.indexOf("get_sessions_cmd") < names.indexOf("list_running_terminals"), names.join(", "));
  assert.equal(await page.textContent("#statusVersion"), "v0.0.0");
  assert.equal(await page.isVisible(".titlebar"), false);
  assert.equal(await page.isVisible("#navRail"), true);
  assert.equal(await page.isVisible("#status"), true);
});

// An idle page wakes the program as rarely as it can: what it shows is
// redrawn when it changes, and the only repeating timers left are the slow
// refreshes of what no event announces (the session list, update checks).
test("after start-up no page timer repeats faster than the session list refresh", async () => {
  const { page } = await browser.openPage({}, {
    initScript: () => {
      window.__intervals = [];
      const original = window.setInterval;
      window.setInterval = (fn, ms, ...rest) => {
        window.__intervals.push(Number(ms) || 0);
        return original(fn, ms, ...rest);
      };
    },
  });
  await shellIdle(page);
  const intervals = await page.evaluate(() => window.__intervals);
  assert.ok(intervals.length > 0, "the session list refresh is an interval");
  assert.deepEqual(intervals.filter((ms) => ms < 30000), [], `intervals: ${intervals.join(", ")}`);
});

test("with no terminal the status bar shows no count and no stray separator", async () => {
  const { page } = await browser.openPage();
  // The bar is drawn at start; hiding both separators is its doing.
  await page.waitForFunction(() => document.querySelector(".status-sep-terminals").style.display === "none"
    && document.getElementById("statusRunningSep").style.display === "none");
  const bar = await page.evaluate(() => ({
    terminals: document.getElementById("statusTerminals").textContent,
    running: document.getElementById("statusRunning").textContent,
    runningSep: document.getElementById("statusRunningSep").style.display,
    firstSep: document.querySelector(".status-sep-terminals").style.display,
  }));
  assert.deepEqual(bar, { terminals: "", running: "", runningSep: "none", firstSep: "none" });
});

test("remote clients appear in the remote access dialog and can be kicked", async () => {
  const { page } = await browser.openPage({ answers: { kick_client: null } });
  await page.evaluate(() => window.__fakeShell.emit("client-connected", { clientId: "c1", deviceName: "<b>Phone</b>", ip: "10.0.0.5" }));
  const row = await page.textContent("#connectedDevicesList");
  assert.ok(row.includes("<b>Phone</b>"), "the device name is shown as text");
  assert.equal(await page.$$eval("#connectedDevicesList b", (b) => b.length), 0);
  await page.evaluate(() => document.querySelector("#connectedDevicesList [data-kick]").click());
  await waitForInvoke(page, "kick_client");
  const kick = (await page.evaluate(() => window.__fakeShell.calls)).find((c) => c.cmd === "kick_client");
  assert.deepEqual(kick.args, { clientId: "c1" });
  assert.ok((await page.textContent("#connectedDevicesList")).includes("Phone"), "the row stays until the disconnect");
  await page.evaluate(() => window.__fakeShell.emit("client-disconnected", { clientId: "c1" }));
  assert.equal(await page.textContent("#connectedDevicesList"), "No devices connected");
});

test("the version button checks for updates; an offered update shows the banner", async () => {
  const { page } = await browser.openPage();
  await page.click("#statusVersion");
  await waitForInvoke(page, "check_for_updates_cmd", 2);
  await page.waitForFunction(() => document.getElementById("status").textContent === "You are on the latest version");

  const offered = await browser.openPage({ answers: { check_for_updates_cmd: { supported: true, update: { version: "0.5.0" } } } });
  await offered.page.waitForSelector("#updateBanner", { state: "visible" });
  assert.equal(await offered.page.textContent("#updateMsg"), "Update available: v0.5.0");
  assert.equal(await offered.page.textContent("#status"), "0 sessions", "the silent check at start-up writes nothing");
});

// The terminal widget is most of the page's script: start-up leaves it out
// and fetches it once the page is ready. A panel that start-up itself opens
// (a restored session) or that is opened before ready still gets its widget
// and draws what its terminal wrote.
const widgetFetched = (page) => page.evaluate(() => performance.getEntriesByType("resource")
  .some((e) => new URL(e.name).pathname === "/lib/xterm.mjs"));
const kRestored = {
  id: "s-1", name: "fix the build", branch: "main", project: "api", cwd: "/home/dev/api", age: "1h ago", sizeKb: 4,
  ts: new Date(Date.now() - 3600 * 1000).toISOString(), preview: "fix the build", agent: "claude",
};

test("start-up leaves the terminal widget out until ready; panels opened or restored meanwhile still draw their output", async () => {
  const { page, context, problems } = await browser.openPage({ held: ["get_cloud_devices"] }, { waitForReady: false });
  await waitForInvoke(page, "get_cloud_devices");
  await shellIdle(page);
  assert.equal(await widgetFetched(page), false, "no widget before ready without a panel");
  await page.evaluate(() => window.__fakeShell.setAnswer("get_pty_output_snapshot", { data: btoa("$ early"), seq: 1 }));
  const opened = page.evaluate(async () => (await import("/features/terminals.js")).spawnTerminal(null, "early", "/home/dev", "", null));
  assert.equal(await opened, "term-1");
  await waitForTerminalScreen(page, ["$ early"]);
  await page.evaluate(() => window.__fakeShell.release("get_cloud_devices"));
  await waitForInvoke(page, "check_for_updates_cmd");
  assert.deepEqual(problems, []);
  await context.close();

  const idle = await browser.openPage();
  await idle.page.waitForFunction(() => performance.getEntriesByType("resource")
    .some((e) => new URL(e.name).pathname === "/lib/xterm.mjs"), null, { timeout: 10000 });
  assert.deepEqual(idle.problems, []);
  await idle.context.close();

  const restored = await browser.openPage({
    answers: {
      get_config: { ...defaultAnswers().get_config, openSessions: [{ sessionId: "s-1", name: "fix the build", cwd: "/home/dev/api" }] },
      get_sessions_cmd: [kRestored],
      get_pty_output_snapshot: { data: btoa("resumed\r\n> "), seq: 2 },
    },
  });
  const names = await invokeNames(restored.page);
  assert.ok(names.indexOf("pty_spawn") < names.indexOf("automation_ready_cmd"), names.join(", "));
  await waitForTerminalScreen(restored.page, ["resumed", "> "]);
  assert.equal(await restored.page.evaluate(async () => (await import("/app/state.js")).panels[0].sessionId), "s-1");
  assert.deepEqual(restored.problems, []);
  await restored.context.close();
});

// The automation methods are three imports deep and only "ready" waits for
// them: they are read while the page's first answer is still on its way, not
// asked for level by level once start-up has its answers.
test("the automation methods are read while the configuration is still awaited", async () => {
  const { page, problems } = await browser.openPage({ held: ["get_config"] }, { waitForReady: false });
  await waitForInvoke(page, "get_config");
  // The first module and the one at the bottom of their imports.
  await page.waitForFunction(() => ["/app/automation-api.js", "/app/workstation-match.js"].every((p) =>
    performance.getEntriesByType("resource").some((e) => new URL(e.name).pathname === p)), null, { timeout: 10000 });
  assert.equal(await page.evaluate(() => window.__fakeShell.calls.filter((c) => c.cmd === "automation_ready_cmd").length), 0);
  await page.evaluate(() => window.__fakeShell.release("get_config"));
  await waitForInvoke(page, "check_for_updates_cmd");
  assert.equal(await page.evaluate(() => typeof window.__KORVANEL_AUTOMATION__), "object");
  assert.deepEqual(problems, []);
});
