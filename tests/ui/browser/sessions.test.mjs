// The sessions sidebar against the fake shell: time groups and pins, resuming
// a session in a panel with its agent's resume command, multi-selection, new
// sessions and their adoption, export, and the open sessions coming back
// after a reload.
import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { startBrowser, invokes, waitForInvoke, statusText, shellIdle, waitForPageValue } from "../support/browser.mjs";

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });
afterEach(async () => { await browser?.closePages(); });

const hoursAgo = (h) => new Date(Date.now() - h * 3600 * 1000).toISOString();
const session = (id, agent, hours, extra = {}) => ({
  id, name: `task ${id}`, branch: "main", project: "api", cwd: "/home/dev/projects/api", age: `${hours}h ago`,
  sizeKb: 4, ts: hoursAgo(hours), preview: `preview ${id}`, agent, ...extra,
});

const kSessions = [
  session("c-today", "claude", 23),
  session("x-week", "codex", 6 * 24),
  session("g-old", "gemini", 8 * 24),
  session("pinned-one", "claude", 1),
];

async function calls(page, cmd) {
  return (await invokes(page)).filter((c) => c.cmd === cmd).map((c) => c.args);
}

async function groups(page) {
  return page.$$eval("#sessionList > *", (els) => {
    const out = [];
    for (const e of els) {
      if (e.classList.contains("session-group")) out.push([e.textContent, []]);
      else out[out.length - 1][1].push(e.dataset.id);
    }
    return out;
  });
}

// Every pty_spawn gets the next id: term-1, term-2, ...
async function numberedSpawns(page) {
  await page.evaluate(() => {
    let n = 0;
    window.__fakeShell.setAnswer("pty_spawn", () => `term-${++n}`);
  });
}

test("sessions are grouped by time, a pinned one only under Pinned, and pins are stored", async () => {
  const { page, problems } = await browser.openPage({
    answers: { get_sessions_cmd: kSessions, get_config: { workspaceRoot: "/home/dev/projects", pinnedSessions: ["pinned-one"], openSessions: [] } },
  });
  await page.waitForSelector("#sessionList .session");
  assert.deepEqual(await groups(page), [
    ["Pinned", ["pinned-one"]], ["Today", ["c-today"]], ["This week", ["x-week"]], ["Older", ["g-old"]],
  ]);
  assert.equal(await page.getAttribute(".session[data-id='pinned-one'] .session-pin-btn", "title"), "Unpin");
  assert.equal(await page.getAttribute(".session[data-id='c-today'] .session-pin-btn", "title"), "Pin");
  assert.equal(await page.getAttribute(".session[data-id='c-today'] .session-export-btn", "title"), "Export as Markdown");
  assert.equal(await page.textContent(".session[data-id='x-week'] .agent-badge"), "Codex");

  await page.hover(".session[data-id='g-old']");
  await page.click(".session[data-id='g-old'] .session-pin-btn");
  assert.deepEqual(await groups(page), [
    ["Pinned", ["g-old", "pinned-one"]], ["Today", ["c-today"]], ["This week", ["x-week"]],
  ]);
  await page.hover(".session[data-id='pinned-one']");
  await page.click(".session[data-id='pinned-one'] .session-pin-btn");
  const saved = (await calls(page, "save_config_cmd")).map((a) => a.data.pinnedSessions).filter(Boolean);
  assert.deepEqual(saved, [["pinned-one", "g-old"], ["g-old"]]);
  // Pinning opens nothing.
  assert.deepEqual(await calls(page, "pty_spawn"), []);
  assert.deepEqual(problems, []);
});

test("a click resumes the session in a panel with its agent's resume command", async () => {
  const { page, problems } = await browser.openPage({
    answers: {
      get_sessions_cmd: [...kSessions, session("t-plain", "terminal", 2), session("it's", "claude", 3)],
      get_config: { workspaceRoot: "/home/dev/projects", skipPermissions: true, openSessions: [] },
      get_agent_settings_cmd: { projectSettings: { model: "opus" }, globalSettings: {} },
    },
  });
  await numberedSpawns(page);
  await page.waitForSelector("#sessionList .session");
  for (const id of ["c-today", "x-week", "g-old", "t-plain", "it's"]) {
    await page.click(`.session[data-id="${id}"] .session-name`);
  }
  await waitForInvoke(page, "pty_spawn", 5);
  assert.deepEqual(await calls(page, "pty_spawn"), [
    { cwd: "/home/dev/projects/api", command: "claude --dangerously-skip-permissions --model 'opus' --resume 'c-today'" },
    { cwd: "/home/dev/projects/api", command: "codex --dangerously-bypass-approvals-and-sandbox resume 'x-week'" },
    { cwd: "/home/dev/projects/api", command: "gemini --resume 'g-old'" },
    { cwd: "/home/dev/projects/api", command: "" },
    { cwd: "/home/dev/projects/api", command: `claude --dangerously-skip-permissions --model 'opus' --resume 'it'"'"'s'` },
  ].map((a) => a));
  const shown = await page.evaluate(async () => (await import("/app/state.js")).panels.map((p) => [p.sessionId, p.name]));
  assert.deepEqual(shown, [["c-today", "task c-today"], ["x-week", "task x-week"], ["g-old", "task g-old"], ["t-plain", "task t-plain"], ["it's", "task it's"]]);
  assert.equal(await page.getAttribute(".session[data-id='c-today']", "class").then((c) => c.includes("active")), true);

  // A second click focuses the panel that shows it instead of opening another.
  await page.click(`.session[data-id="x-week"] .session-name`);
  await shellIdle(page);
  assert.equal((await calls(page, "pty_spawn")).length, 5);
  assert.equal(await page.evaluate(async () => (await import("/app/state.js")).focusedTermId), "term-2");
  assert.deepEqual(problems, []);
});

test("Ctrl and Shift build a multi-selection that one plain click opens", async () => {
  const list = [session("a", "claude", 1), session("b", "claude", 2), session("c", "claude", 3), session("d", "claude", 4)];
  const { page, problems } = await browser.openPage({ answers: { get_sessions_cmd: list } });
  await numberedSpawns(page);
  await page.waitForSelector("#sessionList .session");
  await page.click(".session[data-id='a'] .session-name");
  await waitForInvoke(page, "pty_spawn", 1);
  await page.click(".session[data-id='c'] .session-name", { modifiers: ["Shift"] });
  const multi = () => page.$$eval(".session.multi-selected", (els) => els.map((e) => e.dataset.id));
  assert.deepEqual(await multi(), ["a", "b", "c"]);
  await page.click(".session[data-id='a'] .session-name", { modifiers: ["Control"] });
  await page.click(".session[data-id='d'] .session-name", { modifiers: ["Control"] });
  assert.deepEqual(await multi(), ["b", "c", "d"]);
  assert.equal((await calls(page, "pty_spawn")).length, 1);

  await page.click(".session[data-id='b'] .session-name");
  await waitForInvoke(page, "pty_spawn", 4);
  const opened = await page.evaluate(async () => (await import("/app/state.js")).panels.map((p) => p.sessionId));
  assert.deepEqual(opened, ["a", "b", "c", "d"]);
  assert.deepEqual(await multi(), []);
  assert.deepEqual(problems, []);
});

test("a new session starts its agent with the task, and the next load adopts the session file it made", async () => {
  const old = session("old", "codex", 30, { name: "fix the login", cwd: "/home/dev/projects" });
  const { page, problems } = await browser.openPage({
    answers: { get_sessions_cmd: [old], detect_installed_agents_cmd: { claude: true, codex: true, gemini: false } },
  });
  await page.waitForSelector("#sessionList .session");
  await page.click("#agentPicker .agent-pill[data-agent='codex']");
  assert.equal(await page.getAttribute("#taskInput", "placeholder"), "New Codex session...");
  await page.fill("#taskInput", `fix the login; rm -rf "$HOME"`);
  await page.press("#taskInput", "Enter");
  await waitForInvoke(page, "pty_spawn");
  assert.deepEqual(await calls(page, "pty_spawn"), [{ cwd: "/home/dev/projects", command: "codex 'fix the login rm -rf HOME'" }]);
  assert.equal(await page.inputValue("#taskInput"), "");

  // The agent writes its session file: a listed session of the same agent,
  // folder and task, newer than the panel. The old one with the same name
  // was there before the panel started and is not taken.
  const fresh = { ...session("fresh", "codex", 0, { name: "fix the login rm -rf HOME", cwd: "/home/dev/projects" }), ts: new Date().toISOString() };
  const other = { ...session("other-agent", "claude", 0, { name: "fix the login rm -rf HOME", cwd: "/home/dev/projects" }), ts: new Date().toISOString() };
  await page.evaluate((list) => window.__fakeShell.setAnswer("get_sessions_cmd", list), [other, fresh, old]);
  await page.click("#btnRefresh");
  await page.waitForSelector(".session.active[data-id='fresh']");
  const panel = await page.evaluate(async () => {
    const p = (await import("/app/state.js")).panels[0];
    return [p.sessionId, p.pendingAgent, p.pendingPrompt, p.pendingSessionIds];
  });
  assert.deepEqual(panel, ["fresh", null, null, null]);
  const saved = (await calls(page, "save_config_cmd")).map((a) => a.data.openSessions).filter(Boolean);
  assert.deepEqual(saved.at(-1), [{ sessionId: "fresh", name: "fix the login rm -rf HOME", cwd: "/home/dev/projects" }]);
  assert.equal(await page.$(".session.active[data-id='old']"), null);
  assert.deepEqual(problems, []);
});

test("picking an agent stores it and reloads an open agent configuration; one not installed cannot be picked", async () => {
  const { page } = await browser.openPage({ answers: { detect_installed_agents_cmd: { claude: true, codex: true, gemini: false } } });
  const pill = "#agentPicker .agent-pill[data-agent='gemini']";
  assert.equal(await page.getAttribute(pill, "title"), "Gemini (not installed)");
  const message = new Promise((resolve) => page.once("dialog", (d) => { resolve(d.message()); d.dismiss(); }));
  await page.click(pill);
  assert.equal(await message, "Gemini is not installed.\n\nInstall it and restart Korvanel to use it.");
  assert.equal(await page.evaluate(async () => (await import("/app/state.js")).selectedAgent), "claude");

  await page.click("#secAgentConfig .sb-section-title");
  await page.waitForFunction(() => document.getElementById("agentConfigList").textContent !== "");
  await page.evaluate(() => { document.getElementById("agentConfigList").textContent = ""; });
  await page.click("#agentPicker .agent-pill[data-agent='codex']");
  await page.waitForFunction(() => document.getElementById("agentConfigList").textContent !== "");
  assert.equal(await page.evaluate(async () => (await import("/app/state.js")).selectedAgent), "codex");
  assert.deepEqual((await calls(page, "save_config_cmd")).map((a) => a.data), [{ defaultAgent: "codex" }]);
  assert.equal(await page.getAttribute("#globalSessionInput", "placeholder"), "New Codex session at workspace root...");
  assert.deepEqual(await page.$$eval("#projectsAgentPicker .agent-pill.selected", (p) => p.map((e) => e.dataset.agent)), ["codex"]);
});

test("export offers the Markdown as a download, and a failure says why", async () => {
  const { page, problems } = await browser.openPage({
    answers: { get_sessions_cmd: [session("c-today", "claude", 1)], export_session_cmd: "# Session\n\nhello\n" },
  });
  await page.waitForSelector("#sessionList .session");
  await page.hover(".session[data-id='c-today']");
  const [download] = await Promise.all([page.waitForEvent("download"), page.click(".session-export-btn")]);
  assert.equal(download.suggestedFilename(), "task c-today.md");
  const stream = await download.createReadStream();
  let text = "";
  for await (const chunk of stream) text += chunk;
  assert.equal(text, "# Session\n\nhello\n");
  assert.deepEqual(await calls(page, "export_session_cmd"), [{ sessionId: "c-today" }]);
  assert.equal(await statusText(page), "Session exported as Markdown");
  assert.deepEqual(await calls(page, "pty_spawn"), []);

  await page.evaluate(() => window.__fakeShell.setAnswer("export_session_cmd", { error: "Session not found" }));
  await page.click(".session-export-btn");
  await page.waitForFunction(() => document.getElementById("status").textContent.startsWith("Export failed"));
  assert.equal(await statusText(page), "Export failed: Session not found");
  assert.deepEqual(problems, []);
});

// The configuration lives in the tab's session storage, so it outlives a
// reload the way the configuration file outlives a restart.
function persistConfig() {
  const key = "korvanel-test-config";
  const read = () => JSON.parse(sessionStorage.getItem(key) || '{"workspaceRoot":"/home/dev/projects","openSessions":[]}');
  window.__fakeShell.setAnswer("get_config", () => read());
  window.__fakeShell.setAnswer("save_config_cmd", (args) => {
    sessionStorage.setItem(key, JSON.stringify({ ...read(), ...args.data }));
    return true;
  });
}

test("the sessions open at a reload come back in panels; ones no longer listed are dropped", async () => {
  const { page, problems } = await browser.openPage({ answers: { get_sessions_cmd: kSessions } });
  // A reload cancels what the page still loads, so it waits until the page
  // has loaded everything.
  const reload = async () => {
    await page.waitForLoadState("networkidle");
    await page.reload();
  };
  await page.addInitScript(persistConfig);
  await reload();
  await waitForInvoke(page, "check_for_updates_cmd");
  await numberedSpawns(page);
  await page.waitForSelector("#sessionList .session");
  await page.click(".session[data-id='x-week'] .session-name");
  await page.click(".session[data-id='c-today'] .session-name");
  await waitForInvoke(page, "pty_spawn", 2);
  // A saved session whose file is gone by the next start.
  await page.evaluate(() => {
    const key = "korvanel-test-config";
    const cfg = JSON.parse(sessionStorage.getItem(key));
    cfg.openSessions.push({ sessionId: "gone", name: "gone", cwd: "/x" });
    sessionStorage.setItem(key, JSON.stringify(cfg));
  });

  await reload();
  await waitForInvoke(page, "pty_spawn", 2);
  const names = (await invokes(page)).map((c) => c.cmd);
  const cleared = names.indexOf("save_config_cmd");
  assert.ok(cleared >= 0 && cleared < names.indexOf("pty_spawn"), "the saved list is emptied before panels open");
  assert.deepEqual((await calls(page, "save_config_cmd"))[0], { data: { openSessions: [] } });
  assert.deepEqual((await calls(page, "pty_spawn")).map((a) => a.command), ["codex resume 'x-week'", "claude --resume 'c-today'"]);
  await waitForPageValue(page, async () => (await import("/app/state.js")).panels.length === 2);
  const restored = await page.evaluate(async () => (await import("/app/state.js")).panels.map((p) => p.sessionId));
  assert.deepEqual(restored, ["x-week", "c-today"]);
  const stored = await page.evaluate(() => JSON.parse(sessionStorage.getItem("korvanel-test-config")).openSessions.map((s) => s.sessionId));
  assert.deepEqual(stored, ["x-week", "c-today"]);
  assert.deepEqual(problems, []);
});

test("the quiet 30 s refresh leaves an unchanged list as it is drawn and redraws one that changed", async () => {
  const { page, problems } = await browser.openPage({ answers: { get_sessions_cmd: kSessions } }, { clock: true });
  await page.waitForSelector("#sessionList .session");
  // A mark on a drawn row survives only where the row is not drawn again.
  await page.evaluate(() => { document.querySelector(".session[data-id='c-today']").dataset.mark = "kept"; });
  const loads = (await calls(page, "get_sessions_cmd")).length;
  await page.clock.runFor(30000);
  await shellIdle(page);
  assert.equal((await calls(page, "get_sessions_cmd")).length, loads + 1, "the refresh asked again");
  assert.equal(await page.getAttribute(".session[data-id='c-today']", "data-mark"), "kept", "the same list is not redrawn");

  await page.evaluate((list) => window.__fakeShell.setAnswer("get_sessions_cmd", list), [...kSessions, session("new-one", "claude", 2)]);
  await page.clock.runFor(30000);
  await shellIdle(page);
  await page.waitForSelector(".session[data-id='new-one']");
  assert.equal(await page.getAttribute(".session[data-id='c-today']", "data-mark"), null, "a changed list is drawn anew");
  assert.deepEqual(problems, []);
});
