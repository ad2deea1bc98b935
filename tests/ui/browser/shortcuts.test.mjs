// The key table, the menus, the window buttons and the quit confirmation.
import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { startBrowser, invokeNames, waitForInvoke, emit, statusText, shellIdle } from "../support/browser.mjs";

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });
afterEach(async () => { await browser?.closePages(); });

const isOpen = (page, id) => page.evaluate((i) => document.getElementById(i).classList.contains("open"), id);

// Dispatches a keydown on the document and reports whether the page
// prevented the browser's default.
function keyPrevented(page, init) {
  return page.evaluate((i) => {
    const e = new KeyboardEvent("keydown", { ...i, bubbles: true, cancelable: true });
    document.body.dispatchEvent(e);
    return e.defaultPrevented;
  }, init);
}

test("F1 toggles the cheat sheet, F5 reloads the sessions without reloading the page", async () => {
  const { page } = await browser.openPage();
  await page.keyboard.press("F1");
  assert.equal(await isOpen(page, "cheatsheet"), true);
  await page.keyboard.press("F1");
  assert.equal(await isOpen(page, "cheatsheet"), false);

  await page.evaluate(() => { window.__notReloaded = true; });
  const before = (await invokeNames(page)).filter((n) => n === "get_sessions_cmd").length;
  await page.keyboard.press("F5");
  await waitForInvoke(page, "get_sessions_cmd", before + 1);
  assert.equal(await page.evaluate(() => window.__notReloaded), true);
  assert.equal(await statusText(page), "0 sessions");
});

test("Escape closes the palette first, then the cheat sheet", async () => {
  const { page } = await browser.openPage();
  await page.keyboard.press("F1");
  await page.keyboard.press("Control+Shift+P");
  assert.equal(await isOpen(page, "commandPalette"), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), "cpInput");
  await page.keyboard.press("Escape");
  assert.equal(await isOpen(page, "commandPalette"), false);
  assert.equal(await isOpen(page, "cheatsheet"), true);
  await page.keyboard.press("Escape");
  assert.equal(await isOpen(page, "cheatsheet"), false);
});

test("which keys the page keeps from the browser", async () => {
  const { page } = await browser.openPage();
  const cases = [
    [{ key: "F1" }, true],
    [{ key: "F5" }, true],
    [{ key: "s", ctrlKey: true }, true],
    [{ key: "t", ctrlKey: true }, true],
    [{ key: "w", ctrlKey: true }, true],
    [{ key: "f", ctrlKey: true }, true],
    [{ key: "P", ctrlKey: true, shiftKey: true }, true],
    [{ key: "4", ctrlKey: true }, true],
    [{ key: "9", ctrlKey: true }, true],
    [{ key: "1", altKey: true }, true],
    [{ key: "6", altKey: true }, false],
    [{ key: "p", ctrlKey: true }, false],
    [{ key: "S", ctrlKey: true, shiftKey: true }, false],
    [{ key: "a" }, false],
  ];
  for (const [init, expected] of cases) assert.equal(await keyPrevented(page, init), expected, JSON.stringify(init));
  await page.keyboard.press("Escape");
});

test("Ctrl+T focuses the new-session input; Ctrl+4 with no terminals changes nothing", async () => {
  const { page } = await browser.openPage();
  await page.keyboard.press("Control+t");
  assert.equal(await page.evaluate(() => document.activeElement.id), "taskInput");
  const before = await invokeNames(page);
  await page.keyboard.press("Control+4");
  await page.keyboard.press("Control+w");
  assert.deepEqual(await invokeNames(page), before);
});

test("Alt+1 to Alt+5 switch sections; refused ones say why", async () => {
  const { page } = await browser.openPage();
  await page.keyboard.press("Alt+2");
  await waitForInvoke(page, "get_controller_status", 3);
  const shown = await page.evaluate(() => ({
    view: document.getElementById("view-workstations").style.display,
    sidebar: document.getElementById("sidebar").style.display,
    terminals: document.getElementById("terminal-area").style.display,
    active: document.querySelector(".nav-rail-item.active").dataset.section,
    mode: [document.getElementById("ctxModeIndicator").textContent, document.getElementById("ctxModeIndicator").className],
  }));
  assert.deepEqual(shown, {
    view: "flex", sidebar: "none", terminals: "none", active: "workstations",
    mode: ["Workstations", "ctx-mode-indicator cloud"],
  });
  await page.waitForSelector("#wsTableBody [data-action='controller-sign-in']");
  assert.ok((await page.textContent("#wsTableBody")).includes("Sign in as a trusted controller to see your workstations"));

  await page.keyboard.press("Alt+3");
  assert.equal(await statusText(page), "This section is only available in shared organizations.");
  assert.equal(await page.evaluate(() => document.querySelector(".nav-rail-item.active").dataset.section), "workstations");

  await page.keyboard.press("Alt+5");
  await page.waitForSelector("#orgSummary [data-action='controller-sign-in']");
  assert.ok((await page.textContent("#orgSummary")).includes("No controller session"));

  await page.keyboard.press("Alt+1");
  const local = await page.evaluate(() => ({
    sidebar: document.getElementById("sidebar").style.display,
    tab: getComputedStyle(document.getElementById("sidebarShowTab")).display,
    views: ["workstations", "approvals", "governance", "organization"].map((s) => document.getElementById(`view-${s}`).style.display),
    mode: document.getElementById("ctxModeIndicator").className,
  }));
  assert.deepEqual(local, { sidebar: "", tab: "none", views: ["none", "none", "none", "none"], mode: "ctx-mode-indicator" });
});

test("title-bar menus open one at a time and close on any other click", async () => {
  const { page } = await browser.openPage();
  await page.click("#fileMenu .titlebar-menu-btn");
  assert.equal(await isOpen(page, "fileDropdown"), true);
  await page.click("#viewMenu .titlebar-menu-btn");
  assert.equal(await isOpen(page, "fileDropdown"), false);
  assert.equal(await isOpen(page, "viewDropdown"), true);
  await page.click("#fontSizeLabel");
  assert.equal(await isOpen(page, "viewDropdown"), true, "the font slider row keeps the menu open");
  await page.click("#viewMenu .titlebar-menu-btn");
  assert.equal(await isOpen(page, "viewDropdown"), false, "a second click closes it");
  await page.click("#helpMenu .titlebar-menu-btn");
  await page.click("#termEmpty");
  assert.equal(await page.$$eval(".titlebar-dropdown.open", (d) => d.length), 0);
});

test("window buttons", async () => {
  const { page } = await browser.openPage({ maximized: true });
  await page.click("#btnMin");
  await page.click("#btnMax");
  await page.click("#btnMax");
  await page.click("#btnClose");
  await page.waitForFunction(() => window.__fakeShell.windowCalls.includes("hide"));
  assert.deepEqual(await page.evaluate(() => window.__fakeShell.windowCalls), ["minimize", "unmaximize", "maximize", "hide"]);
  const names = await invokeNames(page);
  assert.equal(names.at(-1), "persist_window_state");
  assert.ok(!names.includes("quit_app"));
});

async function exitWith(page, reply) {
  const seen = [];
  page.on("dialog", (d) => { seen.push([d.type(), d.message()]); reply ? d.accept() : d.dismiss(); });
  return seen;
}

test("Exit asks about running agents, singular and plural", async () => {
  const one = await browser.openPage({ answers: { list_running_terminals: [{ id: "t1" }] } });
  const seenOne = await exitWith(one.page, false);
  await one.page.click("#fileMenu .titlebar-menu-btn");
  await one.page.click("#menuExit");
  await shellIdle(one.page);
  assert.deepEqual(seenOne, [["confirm", "1 agent still running. Quit anyway?"]]);
  assert.ok(!(await invokeNames(one.page)).includes("quit_app"), "declining keeps the program running");

  const three = await browser.openPage({ answers: { list_running_terminals: [{ id: "a" }, { id: "b" }, { id: "c" }] } });
  const seenThree = await exitWith(three.page, true);
  await three.page.click("#fileMenu .titlebar-menu-btn");
  await three.page.click("#menuExit");
  await waitForInvoke(three.page, "quit_app");
  assert.deepEqual(seenThree, [["confirm", "3 agents still running. Quit anyway?"]]);
  assert.deepEqual((await invokeNames(three.page)).slice(-3), ["list_running_terminals", "persist_window_state", "quit_app"]);
});

test("Exit without terminals quits at once, even when saving the window fails; a failed listing quits nothing", async () => {
  const none = await browser.openPage({ answers: { persist_window_state: { error: "no window" } } });
  const seen = await exitWith(none.page, true);
  await none.page.click("#fileMenu .titlebar-menu-btn");
  await none.page.click("#menuExit");
  await waitForInvoke(none.page, "quit_app");
  assert.deepEqual(seen, []);

  const failing = await browser.openPage({ answers: { list_running_terminals: { error: "Terminal registry busy" } } });
  await failing.page.click("#fileMenu .titlebar-menu-btn");
  await failing.page.click("#menuExit");
  await shellIdle(failing.page);
  assert.ok(!(await invokeNames(failing.page)).includes("quit_app"));
});

test("a quit from the tray shows the window and asks first", async () => {
  const { page } = await browser.openPage();
  const seen = await exitWith(page, false);
  await emit(page, "tray-quit-requested", 2);
  await shellIdle(page);
  assert.deepEqual(seen, [["confirm", "2 agents still running. Quit anyway?"]]);
  assert.deepEqual(await page.evaluate(() => window.__fakeShell.windowCalls), ["show", "setFocus"]);
  assert.ok(!(await invokeNames(page)).includes("quit_app"));

  page.removeAllListeners("dialog");
  const accepted = await exitWith(page, true);
  await emit(page, "tray-quit-requested", 1);
  await waitForInvoke(page, "quit_app");
  assert.deepEqual(accepted, [["confirm", "1 agent still running. Quit anyway?"]]);
});

test("Ctrl+S saves the open file; Escape closes the editor, asking first when it has changes", async () => {
  const { page } = await browser.openPage({ answers: { read_file_cmd: "hello", save_file_cmd: true } });
  const seen = await exitWith(page, false);
  // The file views that open the editor come later; the editor is the page's own module.
  await page.evaluate(async () => (await import("/features/settings.js")).showFileDetail("/w/notes/todo.md"));
  assert.equal(await isOpen(page, "detailOverlay"), true);
  assert.equal(await page.textContent("#detailTitle"), "todo.md");
  await page.keyboard.press("Control+s");
  await waitForInvoke(page, "save_file_cmd");
  await page.type("#detailContent", " world");
  assert.equal(await page.evaluate(() => document.getElementById("detailSave").classList.contains("dirty")), true);
  await page.keyboard.press("Control+s");
  await waitForInvoke(page, "save_file_cmd", 2);
  const saves = (await page.evaluate(() => window.__fakeShell.calls)).filter((c) => c.cmd === "save_file_cmd");
  assert.deepEqual(saves[1].args, { path: "/w/notes/todo.md", content: "hello world" });
  await page.waitForFunction(() => document.getElementById("status").textContent === "Saved: todo.md");

  await page.type("#detailContent", "!");
  await page.keyboard.press("Escape");
  assert.deepEqual(seen, [["confirm", "Unsaved changes will be lost. Close anyway?"]]);
  assert.equal(await isOpen(page, "detailOverlay"), true, "declining keeps the editor open");
  page.removeAllListeners("dialog");
  await exitWith(page, true);
  await page.keyboard.press("Escape");
  assert.equal(await isOpen(page, "detailOverlay"), false);
});

test("File menu: open a folder here or in a new window", async () => {
  const { page } = await browser.openPage({ dialogAnswer: "/srv/other", answers: { open_new_window: null } });
  // What the core answers once the new folder is saved.
  await page.evaluate(() => window.__fakeShell.setAnswer("get_config", { workspaceRoot: "/srv/other", gridCols: 2, gridRows: 2 }));
  await page.click("#fileMenu .titlebar-menu-btn");
  await page.click("#menuOpenFolder");
  await page.waitForFunction(() => document.getElementById("status").textContent === "Workspace updated");
  assert.equal(await page.textContent("#folderPath"), "/srv/other");
  assert.deepEqual(await page.$$eval("[data-grid].active", (e) => e.map((x) => x.dataset.grid)), ["2x2"]);
  const calls = await page.evaluate(() => window.__fakeShell.calls);
  assert.ok(calls.some((c) => c.cmd === "save_config_cmd" && c.args.data.workspaceRoot === "/srv/other"));
  await page.click("#fileMenu .titlebar-menu-btn");
  await page.click("#menuOpenNewWindow");
  await waitForInvoke(page, "open_new_window");
  const dialogs = await page.evaluate(() => window.__fakeShell.dialogs.map((d) => [d.directory, d.title]));
  assert.deepEqual(dialogs, [[true, "Select workspace folder"], [true, "Select workspace folder for new window"]]);
  const open = (await page.evaluate(() => window.__fakeShell.calls)).find((c) => c.cmd === "open_new_window");
  assert.deepEqual(open.args, { workspace: "/srv/other" });
});

test("Connect to Remote opens web addresses only", async () => {
  const { page, context } = await browser.openPage();
  const cases = [["javascript:window.opener.__pwned=1", "Only http and https addresses can be opened"], ["not a url", "Not a valid URL"]];
  for (const [answer, status] of cases) {
    page.removeAllListeners("dialog");
    page.once("dialog", (d) => d.accept(answer));
    await page.click("#remoteMenu .titlebar-menu-btn");
    await page.click("#menuConnectRemote");
    await page.waitForFunction((s) => document.getElementById("status").textContent === s, status);
  }
  assert.equal(context.pages().length, 1);
  const address = `${browser.server.url}remote.html?token=abc`;
  page.once("dialog", (d) => d.accept(`  ${address}  `));
  const popup = context.waitForEvent("page");
  await page.click("#remoteMenu .titlebar-menu-btn");
  await page.click("#menuConnectRemote");
  const opened = await popup;
  await opened.waitForLoadState();
  assert.equal(opened.url(), address);
});
