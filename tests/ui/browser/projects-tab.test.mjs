// The Projects tab on a fixture workspace: project cards, their sessions,
// new sessions in a project, the global sessions, and the empty and error
// texts.
import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { startBrowser, invokes, waitForInvoke, shellIdle } from "../support/browser.mjs";
import {
  kRoot, kHostile, projects, workspaceSessions, apiSessions, workspaceConfig, recordSpawns, spawns, textWhileHeld,
} from "../support/workspace-fixture.mjs";

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });
afterEach(async () => { await browser?.closePages(); });

const fixture = (answers = {}) => ({
  answers: {
    get_config: workspaceConfig, get_workspace_projects_cmd: projects, get_sessions_cmd: workspaceSessions,
    get_sessions_for_project_cmd: apiSessions, ...answers,
  },
});

async function openProjectsTab(setup = fixture()) {
  const opened = await browser.openPage(setup);
  await opened.page.click("#tabBtnProjects");
  await opened.page.waitForSelector("#projectsTabList .project-card, #projectsTabList .sb-empty:not(:has-text('Scanning'))");
  return opened;
}

const cards = (page) => page.$$eval("#projectsTabList .project-card", (els) => els.map((e) => ({
  name: e.querySelector(".project-card-name").textContent,
  meta: e.querySelector(".project-card-meta").textContent,
  title: e.title,
  icon: e.querySelector(".project-icon").className,
  button: e.querySelector(".project-new-btn").title,
})));

test("the projects tab lists the fixture workspace's projects in the command's order", async () => {
  const { page, problems } = await openProjectsTab();
  const svg = (i) => page.$eval(`#projectsTabList .project-card >> nth=${i}`, (e) => e.querySelector(".project-icon svg").innerHTML);
  assert.deepEqual(await cards(page), [
    { name: "api", meta: "rust · git · 3 sessions", title: `${kRoot}/api`, icon: "project-icon accent", button: "New session in api" },
    { name: "dashboard", meta: "node", title: `${kRoot}/dashboard`, icon: "project-icon green", button: "New session in dashboard" },
    { name: "ml", meta: "python · git · 1 sessions", title: `${kRoot}/ml`, icon: "project-icon blue", button: "New session in ml" },
    { name: "proxy", meta: "go", title: `${kRoot}/proxy`, icon: "project-icon teal", button: "New session in proxy" },
    { name: "billing", meta: "java · git", title: `${kRoot}/billing`, icon: "project-icon", button: "New session in billing" },
    { name: kHostile, meta: "git · git", title: `${kRoot}/${kHostile}`, icon: "project-icon", button: `New session in ${kHostile}` },
    { name: "odd", meta: "constructor", title: `${kRoot}/odd`, icon: "project-icon", button: "New session in odd" },
  ]);
  // The unknown types "java" and "constructor" draw the git icon.
  assert.equal(await svg(6), await svg(5));
  assert.equal(await svg(4), await svg(5));
  assert.notEqual(await svg(0), await svg(5));
  await page.hover("#projectsTabList .project-card >> nth=5");
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(problems, []);

  // The filter of the tab matches the card names.
  await page.fill("#projectSearch", "A");
  const visible = await page.$$eval("#projectsTabList .project-card", (els) => els.filter((e) => e.style.display !== "none").map((e) => e.dataset.name));
  assert.deepEqual(visible, ["api", "dashboard", kHostile]);
});

test("global sessions: those under no project, at most 20, collapsed until the header opens them", async () => {
  const many = Array.from({ length: 25 }, (_, i) => ({ ...workspaceSessions[4], id: `r${i}`, name: `root ${i}` }));
  for (const [sessions, expected] of [
    [workspaceSessions, ["s-root", "s-root-2", "s-docs"]],
    [many, many.slice(0, 20).map((s) => s.id)],
  ]) {
    const { page } = await openProjectsTab(fixture({ get_sessions_cmd: sessions }));
    await page.waitForSelector("#globalSessionsList .project-session", { state: "attached" });
    assert.equal(await page.isVisible("#globalSessionsList"), false);
    assert.equal(await page.$eval("#globalSessionsHeader", (e) => e.classList.contains("open")), false);
    await page.click("#globalSessionsHeader");
    assert.equal(await page.isVisible("#globalSessionsList"), true);
    assert.deepEqual(await page.$$eval("#globalSessionsList .project-session", (els) => els.map((e) => e.dataset.sessionId)), expected);
  }

  const { page } = await openProjectsTab();
  await page.waitForSelector("#globalSessionsList .project-session", { state: "attached" });
  const rows = await page.$$eval("#globalSessionsList .project-session", (els) => els.map((e) => [
    e.querySelector(".agent-badge").textContent, e.querySelector(".project-session-dot").className,
    e.querySelector(".project-session-name").textContent, e.querySelector(".project-session-meta").textContent,
  ]));
  assert.deepEqual(rows, [
    ["Claude", "project-session-dot recent", "plan the release", "claude · release · 2h ago"],
    ["Claude", "project-session-dot old", "<i>notes</i>", "claude · 1d ago"],
    ["Codex", "project-session-dot recent", "docs pass", "codex · 40m ago"],
  ]);

  for (const [answers, text] of [[{ get_sessions_cmd: [] }, "No global sessions"], [{ get_sessions_cmd: { error: "scan failed" } }, "Could not load sessions"]]) {
    const { page: p } = await openProjectsTab(fixture(answers));
    await p.waitForFunction((t) => document.getElementById("globalSessionsList").textContent === t, text);
  }
});

test("a card click shows the project's sessions; a second click or another card collapses it", async () => {
  const { page } = await openProjectsTab();
  // A panel holds the first session.
  await page.evaluate(async () => (await import("/app/state.js")).setPanels([{ termId: "t1", sessionId: "s-api" }]));
  const shown = () => page.$$eval("#projectsTabList .project-card", (els) => els.map((e) => e.querySelector(".project-sessions").style.display !== "none"));
  await page.click("#projectsTabList .project-card >> nth=0");
  await page.waitForSelector("#projectsTabList .project-card >> nth=0 >> .project-session");
  assert.deepEqual((await shown()).slice(0, 3), [true, false, false]);
  const calls = (await invokes(page)).filter((c) => c.cmd === "get_sessions_for_project_cmd");
  assert.deepEqual(calls.map((c) => c.args), [{ projectPath: `${kRoot}/api` }]);
  const rows = await page.$$eval("#projectsTabList .project-card >> nth=0 >> .project-session", (els) => els.map((e) => [
    e.dataset.sessionId, e.classList.contains("active"), e.querySelector(".project-session-dot").className,
    e.querySelector(".project-session-meta").textContent,
  ]));
  assert.deepEqual(rows, [
    ["s-api", true, "project-session-dot recent", "claude · main · 5m ago"],
    ["s-api-sub", false, "project-session-dot old", "codex · 2d ago"],
  ]);

  await page.evaluate(() => window.__fakeShell.setAnswer("get_sessions_for_project_cmd", []));
  await page.click("#projectsTabList .project-card >> nth=2 >> .project-card-name");
  await page.waitForFunction(() => document.querySelectorAll("#projectsTabList .project-sessions")[2].textContent === "No sessions yet");
  assert.deepEqual((await shown()).slice(0, 3), [false, false, true]);
  await page.click("#projectsTabList .project-card >> nth=2 >> .project-card-name");
  assert.deepEqual((await shown()).slice(0, 3), [false, false, false]);

  // A failing scan leaves the loading text where it was.
  await page.evaluate(() => window.__fakeShell.setAnswer("get_sessions_for_project_cmd", { error: "scan failed" }));
  await page.click("#projectsTabList .project-card >> nth=1");
  await waitForInvoke(page, "get_sessions_for_project_cmd", 3);
  await shellIdle(page);
  assert.equal(await page.textContent("#projectsTabList .project-card >> nth=1 >> .project-sessions"), "Loading sessions...");
});

test("a session row selects and opens the session", async () => {
  const { page } = await openProjectsTab();
  await recordSpawns(page);
  await page.click("#projectsTabList .project-card >> nth=0");
  await page.click("#projectsTabList .project-session[data-session-id='s-api']");
  await page.waitForFunction(() => window.__spawns.length === 1);
  const [spawn] = await spawns(page);
  assert.deepEqual(spawn.args.slice(0, 4), ["s-api", "fix parser", `${kRoot}/api`, "claude --dangerously-skip-permissions --resume 's-api'"]);
  assert.equal(await page.$eval("#sessionList .session[data-id='s-api']", (e) => e.classList.contains("selected")), true);
});

test("the new-session button opens the selected agent in the project, then reloads the sessions", async () => {
  const ids = [...new Set(workspaceSessions.map((s) => s.id))];
  for (const [agent, command, pendingAgent] of [
    ["claude", "claude --dangerously-skip-permissions", "claude"],
    ["codex", "codex --dangerously-bypass-approvals-and-sandbox", "codex"],
    ["gemini", "gemini", "gemini"],
    ["terminal", "", null],
  ]) {
    const { page } = await openProjectsTab(fixture({ get_sessions_cmd: [...workspaceSessions, { ...workspaceSessions[0] }, { ...workspaceSessions[1], id: "" }] }));
    await recordSpawns(page);
    await page.evaluate(async (a) => (await import("/app/state.js")).setSelectedAgent(a), agent);
    const before = (await invokes(page)).filter((c) => c.cmd === "get_sessions_cmd").length;
    await page.click("#projectsTabList .project-card >> nth=2 >> .project-new-btn");
    await page.waitForFunction(() => window.__spawns.length === 1);
    const [spawn] = await spawns(page);
    assert.equal(spawn.kind, "local");
    assert.deepEqual(spawn.args, [null, "ml", `${kRoot}/ml`, command, null, { pendingAgent, pendingPrompt: "ml", pendingSessionIds: ids }], agent);
    // The button does not toggle the card.
    assert.equal(await page.isVisible("#projectsTabList .project-card >> nth=2 >> .project-sessions"), false);
    if (agent === "claude") {
      await waitForInvoke(page, "get_sessions_cmd", before + 1);
    }
  }

  const { page } = await openProjectsTab();
  await recordSpawns(page, { gridFull: true });
  await page.click("#projectsTabList .project-card >> nth=0 >> .project-new-btn");
  await shellIdle(page);
  assert.deepEqual(await spawns(page), []);
});

test("empty, failing and loading projects lists", async () => {
  for (const [answers, text] of [
    [{ get_workspace_projects_cmd: [] }, "No subprojects found in this folder.Open a parent folder that contains project directories,or switch to the Sessions tab."],
    [{ get_workspace_projects_cmd: { error: "Workspace is gone" } }, "Error: Workspace is gone"],
  ]) {
    const { page } = await browser.openPage(fixture(answers));
    await page.evaluate(() => { document.getElementById("tabProjects").style.display = ""; });
    await page.evaluate(async () => (await import("/features/settings.js")).loadProjects());
    assert.equal(await page.textContent("#projectsTabList"), text);
  }

  const { page } = await openProjectsTab();
  assert.equal(await textWhileHeld(page, "get_workspace_projects_cmd", "loadProjects", "projectsTabList"), "Scanning projects...");
  assert.equal((await cards(page)).length, projects.length);
});

test("a remote workspace's projects come through its relay session", async () => {
  const { page } = await openProjectsTab();
  await page.evaluate(() => window.__fakeShell.setAnswer("relay_client_invoke", []));
  await page.evaluate(async () => {
    const rw = await import("/features/remote-workspace.js");
    // The projects view's own load is under test, not the views' redraw.
    rw._bindWorkspaceRuntime(async () => {});
    await rw.setRemoteWorkspaceContext({ sessionId: "rs1", instanceId: "w2", name: "Build box" });
  });
  assert.equal(await textWhileHeld(page, "get_workspace_projects_cmd", "loadProjects", "projectsTabList"), "Loading remote projects...");
  assert.equal(await page.textContent("#projectsTabList"),
    "No remote projects found on this workstation.Start a session from the Sessions tab or use the workspace root input above.");
  const relayed = (await invokes(page)).filter((c) => c.cmd === "relay_client_invoke").map((c) => c.args);
  assert.deepEqual(relayed.find((a) => a.cmd === "get_workspace_projects_cmd"), { sessionId: "rs1", cmd: "get_workspace_projects_cmd", args: {} });
  assert.ok(relayed.some((a) => a.cmd === "get_sessions_cmd"));
});
