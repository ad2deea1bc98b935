// The settings module: View and Help menus, font size, the skip-permissions
// switch, the pin button, the sidebar's default tab, the welcome screen, the
// folder choice, the workspace terminal spawn and the file editor.
import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { startBrowser, invokes, waitForInvoke, statusText, defaultAnswers } from "../support/browser.mjs";

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });
afterEach(async () => { await browser?.closePages(); });

const settings = (page, fn, ...args) => page.evaluate(async ([name, a]) => {
  const m = await import("/features/settings.js");
  return m[name](...a);
}, [fn, args]);
const callsOf = async (page, cmd) => (await invokes(page)).filter((c) => c.cmd === cmd).map((c) => c.args);
const waitStatus = (page, text) => page.waitForFunction((t) => document.getElementById("status").textContent === t, text);
const hasClass = (page, id, cls) => page.evaluate(([i, c]) => document.getElementById(i).classList.contains(c), [id, cls]);

async function openView(page) {
  await page.click("#viewMenu .titlebar-menu-btn");
}

test("a grid choice is saved, marked and reported; a refused save is said", async () => {
  const { page } = await browser.openPage();
  await openView(page);
  await page.click("[data-grid='3x4']");
  assert.equal(await statusText(page), "Grid: 3 × 4 (max 12 terminals)");
  assert.deepEqual(await page.$$eval("[data-grid].active", (e) => e.map((x) => x.dataset.grid)), ["3x4"]);
  assert.deepEqual(await callsOf(page, "save_config_cmd"), [{ data: { gridRows: 3, gridCols: 4 } }]);
  assert.equal(await page.evaluate(async () => (await import("/app/state.js")).getMaxTerminals()), 12);

  await page.evaluate(() => window.__fakeShell.setAnswer("save_config_cmd", () => { throw new Error("disk full"); }));
  await openView(page);
  await page.click("[data-grid='1x2']");
  await waitStatus(page, "Grid not saved: disk full");
  assert.deepEqual(await page.$$eval("[data-grid].active", (e) => e.map((x) => x.dataset.grid)), ["1x2"]);
});

test("font size: the slider and the reset reach every open terminal and resize them", async () => {
  const { page } = await browser.openPage();
  await page.evaluate(() => {
    let n = 0;
    window.__fakeShell.setAnswer("pty_spawn", () => `term-${++n}`);
  });
  for (const name of ["one", "two"]) {
    await page.evaluate(async (n) => (await import("/features/terminals.js")).spawnTerminal(null, n, "/w", "", null), name);
  }
  const fonts = () => page.evaluate(async () => {
    const s = await import("/app/state.js");
    return { state: s.termFontSize, panels: s.panels.map((p) => p.terminal.options.fontSize), label: document.getElementById("fontSizeLabel").textContent };
  });
  await page.$eval("#fontSlider", (el) => { el.value = "18"; el.dispatchEvent(new Event("input", { bubbles: true })); });
  assert.deepEqual(await fonts(), { state: 18, panels: [18, 18], label: "18px" });
  const resizes = (await callsOf(page, "pty_resize")).length;
  await openView(page);
  await page.click("#fontReset");
  assert.deepEqual(await fonts(), { state: 13, panels: [13, 13], label: "13px" });
  assert.equal(await page.inputValue("#fontSlider"), "13");
  assert.ok((await callsOf(page, "pty_resize")).length >= resizes + 2, "each terminal is told its new size");
  // The command palette's setter is the same one.
  await page.evaluate(async () => (await import("/features/settings.js")).getApplyFontSize()(20));
  assert.deepEqual(await fonts(), { state: 20, panels: [20, 20], label: "20px" });
});

test("View and Help menus: sidebar, toolbars, cheat sheet and the About box", async () => {
  const { page } = await browser.openPage();
  const sidebarHidden = () => page.evaluate(() => document.querySelector(".sidebar").classList.contains("hidden"));
  await openView(page);
  await page.click("#menuToggleSidebar");
  assert.equal(await sidebarHidden(), true);
  await page.click("#sidebarShowTab");
  assert.equal(await sidebarHidden(), false);
  const toolbarsShown = () => page.evaluate(async () => (await import("/features/terminals.js")).showToolbar);
  await openView(page);
  await page.click("#menuToggleToolbar");
  assert.equal(await toolbarsShown(), false);

  await openView(page);
  await page.click("#menuCheatsheet");
  assert.equal(await hasClass(page, "cheatsheet", "open"), true);
  await page.click("#cheatsheetClose");

  await page.click("#helpMenu .titlebar-menu-btn");
  await page.click("#menuAbout");
  await page.waitForFunction(() => document.getElementById("aboutOverlay").classList.contains("open"));
  assert.equal(await page.textContent("#aboutVersion"), "v0.4.298");
  await page.click("#aboutWebsite");
  await page.click("#aboutSource");
  const opened = await page.evaluate(() => window.__fakeShell.opened);
  assert.equal(opened.length, 2);
  assert.ok(opened.every((u) => u.startsWith("https://")), opened.join());
  assert.notEqual(opened[0], opened[1]);
  await page.click("#aboutClose");
  assert.equal(await hasClass(page, "aboutOverlay", "open"), false);

  const bare = await browser.openPage({ version: null });
  await bare.page.click("#helpMenu .titlebar-menu-btn");
  await bare.page.click("#menuAbout");
  await bare.page.waitForFunction(() => document.getElementById("aboutOverlay").classList.contains("open"));
  assert.equal(await bare.page.textContent("#aboutVersion"), "v?");
});

test("a narrow remote browser starts with the sidebar hidden and hides it on a terminal-area click", async () => {
  const { page } = await browser.openPage({ remoteMode: true, version: null }, { width: 700, height: 800 });
  const hidden = () => page.evaluate(() => document.querySelector(".sidebar").classList.contains("hidden"));
  assert.equal(await hidden(), true);
  await page.evaluate(async () => (await import("/features/terminals.js")).toggleSidebar());
  assert.equal(await hidden(), false);
  await page.evaluate(() => document.getElementById("terminal-area").click());
  assert.equal(await hidden(), true);
});

test("skip permissions: flips, saves, follows the dashboard, and a refused save puts it back", async () => {
  const { page } = await browser.openPage();
  // A shown Claude dashboard's switch.
  await page.evaluate(() => {
    document.getElementById("providerModalContent").innerHTML = `<button type="button" data-skip-permissions="false">Off</button>`;
    document.getElementById("providerModal").classList.add("open");
  });
  const dash = () => page.$eval("[data-skip-permissions]", (b) => [b.dataset.skipPermissions, b.textContent]);
  await page.$eval("#skipToggle", (b) => b.click());
  await waitStatus(page, "Skip permissions: ON");
  assert.equal(await hasClass(page, "skipDot", "on"), true);
  assert.deepEqual(await dash(), ["true", "On"]);
  await page.$eval("#skipToggle", (b) => b.click());
  await waitStatus(page, "Skip permissions: OFF");
  assert.deepEqual(await callsOf(page, "save_config_cmd"), [{ data: { skipPermissions: true } }, { data: { skipPermissions: false } }]);
  assert.deepEqual(await dash(), ["false", "Off"]);

  await page.evaluate(() => window.__fakeShell.setAnswer("save_config_cmd", () => { throw new Error("read-only"); }));
  await page.$eval("#skipToggle", (b) => b.click());
  await waitStatus(page, "Skip permissions not saved: read-only");
  assert.equal(await hasClass(page, "skipDot", "on"), false);
  assert.deepEqual(await dash(), ["false", "Off"]);
});

test("pin button: shows the stored pin, unpins, pins again, and never pins an empty root", async () => {
  const config = { ...defaultAnswers().get_config, workspaceRoot: "/w/a", pinnedWorkspaces: ["/w/b", "/w/a"] };
  const { page } = await browser.openPage({ answers: { get_config: config } });
  assert.equal(await hasClass(page, "btnPinWorkspace", "pinned"), true);
  await page.click("#btnPinWorkspace");
  await waitForInvoke(page, "save_config_cmd");
  assert.equal(await hasClass(page, "btnPinWorkspace", "pinned"), false);
  assert.deepEqual(await callsOf(page, "save_config_cmd"), [{ data: { pinnedWorkspaces: ["/w/b"] } }]);

  await page.evaluate(() => window.__fakeShell.setAnswer("get_config", { workspaceRoot: "/w/a", pinnedWorkspaces: ["/w/b"] }));
  await page.click("#btnPinWorkspace");
  await waitForInvoke(page, "save_config_cmd", 2);
  await page.waitForFunction(() => document.getElementById("btnPinWorkspace").classList.contains("pinned"));
  assert.deepEqual((await callsOf(page, "save_config_cmd"))[1], { data: { pinnedWorkspaces: ["/w/b", "/w/a"] } });

  await page.evaluate(() => window.__fakeShell.setAnswer("get_config", { workspaceRoot: "", pinnedWorkspaces: [] }));
  await page.click("#btnPinWorkspace");
  await waitStatus(page, "No workspace to pin");
  assert.equal((await callsOf(page, "save_config_cmd")).length, 2);
});

test("a save the configuration refuses is said by every caller, and the view keeps what is stored", async () => {
  const refused = "Failed to save configuration: Read-only file system (os error 30)";
  const config = { ...defaultAnswers().get_config, workspaceRoot: "/w/a", pinnedWorkspaces: [] };
  const { page } = await browser.openPage({
    dialogAnswer: "/srv/elsewhere",
    answers: {
      get_config: config,
      detect_installed_agents_cmd: { claude: true, codex: true, gemini: false },
      get_sessions_cmd: [{
        id: "s-1", name: "task one", branch: "main", project: "a", cwd: "/w/a", age: "1h ago", sizeKb: 4,
        ts: new Date().toISOString(), preview: "one", agent: "claude",
      }],
    },
  });
  await page.evaluate((text) => window.__fakeShell.setAnswer("save_config_cmd", () => { throw new Error(text); }), refused);
  const cases = [
    ["Pinned workspaces", () => page.click("#btnPinWorkspace")],
    ["Workspace folder", () => settings(page, "browseFolder")],
    ["Default agent", () => page.click("#agentPicker .agent-pill[data-agent='codex']")],
    ["Pinned sessions", async () => {
      await page.hover(".session[data-id='s-1']");
      await page.click(".session[data-id='s-1'] .session-pin-btn");
    }],
  ];
  for (const [what, act] of cases) {
    await page.evaluate(() => { document.getElementById("status").textContent = ""; });
    await act();
    await waitStatus(page, `${what} not saved: ${refused}`);
  }
  assert.equal(await hasClass(page, "btnPinWorkspace", "pinned"), false);
  assert.equal(await page.textContent("#folderPath"), "/w/a");
});

test("default tab: a workspace without projects hides Projects and falls back to Sessions", async () => {
  const { page } = await browser.openPage({ answers: { get_workspace_projects_cmd: [{ name: "a", path: "/w/a" }] } });
  await page.click("#tabBtnProjects");
  const view = () => page.evaluate(() => ({
    labels: ["tabBtnSessions", "tabBtnProjects"].map((id) => [document.getElementById(id).textContent, document.getElementById(id).title]),
    projectsShown: document.getElementById("tabBtnProjects").style.display !== "none",
    active: document.querySelector(".sidebar-tab.active")?.id,
    contents: ["tabSessions", "tabProjects", "tabFiles"].map((id) => document.getElementById(id).style.display),
  }));

  // A failing scan keeps what the workspace had.
  await page.evaluate(() => window.__fakeShell.setAnswer("get_workspace_projects_cmd", () => { throw new Error("no root"); }));
  await settings(page, "initDefaultTab");
  assert.equal((await view()).active, "tabBtnProjects");
  assert.equal((await view()).projectsShown, true);

  await page.evaluate(() => window.__fakeShell.setAnswer("get_workspace_projects_cmd", []));
  await settings(page, "initDefaultTab");
  assert.deepEqual(await view(), {
    labels: [["Sessions", "Browse sessions"], ["Projects", "Browse workspace projects"]],
    projectsShown: false, active: "tabBtnSessions", contents: ["", "none", "none"],
  });

  // Files stays the active tab whatever the projects.
  await page.click("#tabBtnFiles");
  await settings(page, "initDefaultTab");
  assert.equal((await view()).active, "tabBtnFiles");
  assert.deepEqual((await view()).contents, ["none", "none", ""]);
});

test("welcome screen: browse, the agent link, a refused save keeps it open, and it resolves when closed", async () => {
  const config = { ...defaultAnswers().get_config, workspaceRoot: "" };
  const { page } = await browser.openPage({
    dialogAnswer: "/home/dev/picked",
    answers: { get_config: config, detect_workspaces: [{ path: "/home/dev/src", repoCount: 3 }], save_config_cmd: { error: "locked" } },
  }, { waitForReady: false });
  await page.waitForSelector("#welcomeOverlay.visible .welcome-ws");
  assert.equal(await page.textContent(".welcome-ws-count"), "3 repos");
  await page.click("#welcomeAgentLink");
  assert.equal((await page.evaluate(() => window.__fakeShell.opened)).length, 1);

  await page.click("#welcomeBrowse");
  await waitStatus(page, "Workspace folder not saved: locked");
  // The status line is under the overlay: the box itself says why.
  assert.equal(await page.textContent("#welcomeError"), "Workspace folder not saved: locked");
  assert.equal(await page.isVisible("#welcomeError"), true);
  assert.equal(await hasClass(page, "welcomeOverlay", "visible"), true);
  assert.deepEqual(await page.evaluate(() => window.__fakeShell.dialogs.map((d) => [d.directory, d.title])), [[true, "Select workspace folder"]]);

  await page.evaluate(() => window.__fakeShell.setAnswer("save_config_cmd", true));
  await page.evaluate(() => window.__fakeShell.setAnswer("get_config", { workspaceRoot: "/home/dev/picked" }));
  await page.click("#welcomeBrowse");
  await waitForInvoke(page, "check_for_updates_cmd");
  assert.equal(await page.isVisible("#welcomeOverlay"), false);
  assert.equal(await page.textContent("#folderPath"), "/home/dev/picked");
  assert.deepEqual((await callsOf(page, "save_config_cmd")).at(-1), { data: { workspaceRoot: "/home/dev/picked" } });
});

test("folder choice: nothing chosen changes nothing; an unreadable configuration keeps the chosen folder", async () => {
  const none = await browser.openPage();
  const before = (await invokes(none.page)).length;
  await settings(none.page, "browseFolder");
  await settings(none.page, "openFolderNewWindow");
  assert.equal((await invokes(none.page)).length, before);

  const config = { ...defaultAnswers().get_config, pinnedWorkspaces: ["/home/dev/projects"] };
  const { page } = await browser.openPage({ dialogAnswer: "/srv/next", answers: { get_config: config } });
  assert.equal(await hasClass(page, "btnPinWorkspace", "pinned"), true);
  await page.fill("#sessionSearch", "old");
  await page.evaluate(() => window.__fakeShell.setAnswer("get_config", () => { throw new Error("unreadable"); }));
  await settings(page, "browseFolder");
  assert.equal(await statusText(page), "Workspace updated");
  assert.equal(await page.textContent("#folderPath"), "/srv/next");
  assert.equal(await page.inputValue("#sessionSearch"), "");
  assert.equal(await page.evaluate(async () => (await import("/app/state.js")).searchQuery), "");

  // A readable one redraws the view, the pin button included.
  await page.evaluate(() => window.__fakeShell.setAnswer("get_config", { workspaceRoot: "/srv/next", gridCols: 0, gridRows: 0, skipPermissions: true, pinnedWorkspaces: ["/home/dev/projects"] }));
  await settings(page, "browseFolder");
  assert.equal(await hasClass(page, "btnPinWorkspace", "pinned"), false);
  assert.equal(await hasClass(page, "skipDot", "on"), true);
  assert.deepEqual(await page.$$eval("[data-grid].active", (e) => e.map((x) => x.dataset.grid)), ["2x3"]);
});

test("workspace terminals open locally, or as relay terminals while a remote workspace is shown", async () => {
  const { page } = await browser.openPage({ answers: { relay_client_invoke: "remote text" } });
  const spawned = await page.evaluate(async () => {
    const seen = [];
    const m = await import("/features/settings.js");
    const rw = await import("/features/remote-workspace.js");
    // Only the routing is under test here, not the views' redraw.
    rw._bindWorkspaceRuntime(async () => {});
    m._bindSettings({
      spawnTerminal: async (...a) => { seen.push(["local", ...a]); },
      spawnRelayTerminal: async (...a) => { seen.push(["relay", ...a]); },
    });
    await m.spawnWorkspaceTerminal("Doctor", "/w", "claude '/doctor'", { pendingAgent: "claude" });
    await rw.setRemoteWorkspaceContext({ sessionId: "rs-1", instanceId: "inst-9", name: "" });
    await m.spawnWorkspaceTerminal("Build", "/r", "make", { pendingPrompt: "go" });
    await m.showFileDetail("/r/notes.md");
    await rw.clearRemoteWorkspaceContext();
    return seen;
  });
  assert.deepEqual(spawned, [
    ["local", null, "Doctor", "/w", "claude '/doctor'", null, { pendingAgent: "claude" }],
    ["relay", "rs-1", "Remote workstation", "inst-9", { forceNew: true, label: "Build", cwd: "/r", command: "make", pendingPrompt: "go" }],
  ]);
  assert.deepEqual(await callsOf(page, "relay_client_invoke"), [{ sessionId: "rs-1", cmd: "read_file_cmd", args: { path: "/r/notes.md" } }]);
  assert.equal(await page.inputValue("#detailContent"), "remote text");
  assert.equal(await page.textContent("#detailTitle"), "notes.md");
});

test("file editor: read and save failures, saving with nothing open, and edits that are never dropped unasked", async () => {
  const denied = "Access denied: path outside workspace or agent config: /etc/passwd";
  const { page } = await browser.openPage({
    answers: { read_file_cmd: "first", save_file_cmd: { error: "Failed to write C:\\w\\a.md: disk full" } },
  });
  const dialogs = [];
  let accept = false;
  page.on("dialog", (d) => { dialogs.push(d.message()); if (accept) d.accept(); else d.dismiss(); });
  const editor = () => page.evaluate(async () => {
    const s = await import("/app/state.js");
    return { path: s.detailFilePath, dirty: s.detailDirty, open: document.getElementById("detailOverlay").classList.contains("open"),
      title: document.getElementById("detailTitle").textContent, text: document.getElementById("detailContent").value,
      saveDirty: document.getElementById("detailSave").classList.contains("dirty") };
  });

  await settings(page, "saveDetail");
  assert.equal((await callsOf(page, "save_file_cmd")).length, 0);

  await settings(page, "showFileDetail", "C:\\w\\a.md");
  assert.deepEqual(await editor(), { path: "C:\\w\\a.md", dirty: false, open: true, title: "a.md", text: "first", saveDirty: false });
  assert.equal(await page.evaluate(() => document.activeElement.id), "detailContent");

  await page.evaluate(() => window.__fakeShell.setAnswer("read_file_cmd", { error: "Access denied: path outside workspace or agent config: /etc/passwd" }));
  await settings(page, "showFileDetail", "/etc/passwd");
  assert.equal(await statusText(page), `Error reading file: ${denied}`);
  assert.equal((await editor()).path, "C:\\w\\a.md");

  await page.type("#detailContent", "!");
  await settings(page, "saveDetail");
  assert.equal(await statusText(page), "Error saving: Failed to write C:\\w\\a.md: disk full");
  assert.deepEqual(await editor(), { path: "C:\\w\\a.md", dirty: true, open: true, title: "a.md", text: "first!", saveDirty: true });

  // Another file over unsaved changes asks first; declining keeps them.
  await page.evaluate(() => window.__fakeShell.setAnswer("read_file_cmd", "second"));
  await settings(page, "showFileDetail", "/w/b.md");
  assert.deepEqual(dialogs, ["Unsaved changes will be lost. Close anyway?"]);
  assert.equal((await editor()).text, "first!");

  // Typing while the save is on its way keeps the editor dirty.
  await page.evaluate(() => {
    window.__fakeShell.setAnswer("save_file_cmd", () => new Promise((resolve) => { window.__releaseSave = () => resolve(true); }));
  });
  const saving = settings(page, "saveDetail");
  await page.waitForFunction(() => typeof window.__releaseSave === "function");
  await page.type("#detailContent", "?");
  await page.evaluate(() => window.__releaseSave());
  await saving;
  assert.equal(await statusText(page), "Saved: a.md");
  assert.equal((await editor()).dirty, true);
  assert.deepEqual((await callsOf(page, "save_file_cmd")).at(-1), { path: "C:\\w\\a.md", content: "first!" });

  await page.evaluate(() => window.__fakeShell.setAnswer("save_file_cmd", true));
  await settings(page, "saveDetail");
  assert.equal((await editor()).dirty, false);
  // Clean: another file replaces it without asking, and closing asks nothing.
  await settings(page, "showFileDetail", "/w/b.md");
  assert.deepEqual(await editor(), { path: "/w/b.md", dirty: false, open: true, title: "b.md", text: "second", saveDirty: false });
  await page.click("#detailClose");
  assert.equal(dialogs.length, 1);
  assert.deepEqual(await editor(), { path: null, dirty: false, open: false, title: "b.md", text: "second", saveDirty: false });
  accept = true;
});
