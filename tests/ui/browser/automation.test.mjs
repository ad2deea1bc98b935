// The page automation object in the real page: requests arrive as the
// "automation-request" event and every one ends in automation_complete_cmd.
import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { startBrowser, emit, invokes } from "../support/browser.mjs";

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });
afterEach(async () => { await browser?.closePages(); });

let sequence = 0;

// Sends one request and answers the completion the page sent for it.
async function request(page, method, params) {
  sequence += 1;
  const requestId = `req-${sequence}`;
  await emit(page, "automation-request", params === undefined ? { requestId, method } : { requestId, method, params });
  await page.waitForFunction(
    (id) => window.__fakeShell.calls.some((c) => c.cmd === "automation_complete_cmd" && c.args.requestId === id),
    requestId, { timeout: 10000 },
  );
  const calls = await invokes(page);
  return calls.find((c) => c.cmd === "automation_complete_cmd" && c.args.requestId === requestId).args;
}

const call = (page, method, ...args) => request(page, method, { args });

test("snapshot without params, getText of the status bar and unknown members", async () => {
  const { page, problems } = await browser.openPage();
  await page.evaluate(() => { document.getElementById("status").textContent = "3 sessions"; });

  const snap = await request(page, "snapshot");
  assert.equal(snap.ok, true);
  assert.equal(snap.error, null);
  assert.equal(snap.result.activeSection, "local");
  assert.equal(snap.result.selectedAgent, "claude");
  assert.equal(snap.result.folderPath, "/home/dev/projects");
  assert.equal(snap.result.taskPlaceholder, "New Claude session...");
  assert.equal(snap.result.remoteWorkspace, null);
  assert.ok(snap.result.visibleText.includes("3 sessions"));
  assert.ok(snap.result.visibleText.length <= 4000);

  const text = await call(page, "getText", "#status");
  assert.deepEqual(text.result, { selector: "#status", text: "3 sessions" });

  for (const method of ["applyFixture", "constructor", "toString", "noSuchMethod"]) {
    const answer = await call(page, method);
    assert.deepEqual([answer.ok, answer.result, answer.error], [false, null, `Unknown automation method: ${method}`]);
  }
  const missing = await call(page, "getText", "#nowhere");
  assert.equal(missing.ok, false);
  assert.ok(missing.error.startsWith("Selector not found: #nowhere"), missing.error);
  assert.deepEqual(problems, []);
});

test("sections, the agent picker and the grid layout are driven as a user would", async () => {
  const { page } = await browser.openPage();
  const away = await call(page, "switchSection", "workstations");
  assert.equal(away.result.activeSection, "workstations");
  assert.equal(await page.evaluate(() => document.getElementById("view-workstations").style.display), "flex");
  assert.equal((await call(page, "getActiveSection")).result, "workstations");
  const back = await call(page, "switchSidebarTab", "local");
  assert.equal(back.result.activeSection, "local");
  assert.equal(back.result.activeTab, null);
  assert.equal(back.result.sessionsVisible, true);
  const tab = await call(page, "switchSidebarTab", "sessions");
  assert.deepEqual(tab.result, { activeTab: "sessions", sessionsVisible: true, projectsVisible: false, filesVisible: false });
  assert.ok((await call(page, "switchSidebarTab", "bogus")).error.startsWith("Unknown sidebar tab: bogus"));

  const picked = await call(page, "selectAgent", "terminal");
  assert.equal(picked.result.selectedAgent, "terminal");
  assert.equal(picked.result.taskPlaceholder, "New Terminal session...");
  assert.ok((await call(page, "selectAgent", "codex")).error.startsWith("Agent is not installed: codex"));
  assert.ok((await call(page, "selectAgent", "vim")).error.startsWith("Unknown or unavailable agent: vim"));

  const grid = await call(page, "setGridLayout", "2X2");
  assert.deepEqual(grid.result, { layout: "2x2", maxTerminals: 4, terminals: 0 });
  assert.ok((await call(page, "setGridLayout", "9x9")).error.startsWith("Unknown grid layout: 9x9"));
});

test("type, click and waitForText work on the page's own elements", async () => {
  const { page } = await browser.openPage();
  const typed = await call(page, "type", "#sessionSearch", "deploy", { submit: true });
  assert.deepEqual(typed.result, { ok: true, selector: "#sessionSearch", textLength: 6, submitted: true });
  assert.equal(await page.inputValue("#sessionSearch"), "deploy");
  await call(page, "type", "#sessionSearch", "-fix", { clear: false });
  assert.equal(await page.inputValue("#sessionSearch"), "deploy-fix");

  await page.evaluate(() => {
    document.getElementById("status").addEventListener("click", () => {
      setTimeout(() => { document.getElementById("status").textContent = "clicked through automation"; }, 300);
    });
  });
  assert.equal((await call(page, "click", "#status")).result.ok, true);
  const found = await call(page, "waitForText", "clicked through automation", 3000);
  assert.deepEqual(found.result, { ok: true, text: "clicked through automation" });
  const absent = await call(page, "waitForText", "never shown", 400);
  assert.ok(absent.error.startsWith("Text not found: never shown"), absent.error);
});

test("quitApp saves the window state and then quits, after answering", async () => {
  const { page } = await browser.openPage();
  const answer = await call(page, "quitApp");
  assert.deepEqual(answer.result, { ok: true });
  await page.waitForFunction(() => window.__fakeShell.calls.some((c) => c.cmd === "quit_app"));
  const names = (await invokes(page)).map((c) => c.cmd);
  const persisted = names.lastIndexOf("persist_window_state");
  const completed = names.findIndex((n, i) => n === "automation_complete_cmd" && i > persisted);
  assert.ok(persisted >= 0 && completed > persisted && names.indexOf("quit_app") > completed, names.join(", "));
});

test("end-to-end mode has the same object twice and the fixture methods", async () => {
  const { page } = await browser.openPage({ answers: { get_e2e_runtime: { enabled: true }, set_e2e_fixture: null, clear_e2e_fixture: null } });
  assert.equal(await page.evaluate(() => window.__KORVANEL_E2E__ === window.__KORVANEL_AUTOMATION__), true);
  const fixture = { controllerStatus: { enabled: true, hasToken: true } };
  const applied = await call(page, "applyFixture", fixture, "workstations");
  assert.deepEqual(applied.result, { ok: true });
  const calls = await invokes(page);
  assert.deepEqual(calls.find((c) => c.cmd === "set_e2e_fixture").args, { fixture });
  assert.equal((await call(page, "getActiveSection")).result, "workstations");
  assert.deepEqual((await call(page, "clearFixture")).result, { ok: true });
  assert.equal((await call(page, "getActiveSection")).result, "local");
});
