// The Files tab's tree and the PROJECT section on a fixture workspace.
import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { startBrowser, invokes, waitForInvoke, statusText, shellIdle } from "../support/browser.mjs";
import {
  kRoot, kHostile, fileTree, fullFileTree, projectInfo, workspaceConfig, recordSpawns, spawns, textWhileHeld,
} from "../support/workspace-fixture.mjs";

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });
afterEach(async () => { await browser?.closePages(); });

const fixture = (answers = {}) => ({
  answers: {
    get_config: workspaceConfig, get_workspace_files_cmd: fileTree, get_project_info_cmd: projectInfo,
    read_file_cmd: "fn main() {}\n", save_file_cmd: null, ...answers,
  },
});

async function openFilesTab(setup = fixture()) {
  const opened = await browser.openPage(setup);
  await opened.page.click("#tabBtnFiles");
  await opened.page.waitForFunction(() => !/^Loading/.test(document.getElementById("filesTabList").textContent));
  return opened;
}

const rows = (page) => page.$$eval("#filesTabList .file-item", (els) => els.map((e) => ({
  name: e.querySelector(".file-name").textContent,
  indent: e.style.paddingLeft,
  icon: e.querySelector(".file-icon").textContent || (e.querySelector(".file-icon svg") ? "svg" : ""),
  text: e.querySelector(".file-icon").classList.contains("file-icon-text"),
  size: e.querySelector(".file-size")?.textContent ?? null,
  title: e.title,
  drag: e.getAttribute("draggable"),
  analyze: e.querySelector(".file-analyze-btn")?.title ?? null,
})));

test("the file tree shows every entry in order, indented by depth, with icons and sizes", async () => {
  const { page, problems } = await openFilesTab();
  const shown = await rows(page);
  assert.deepEqual(shown.map((r) => [r.name, r.indent, r.icon, r.size]), [
    ["api", "6px", "svg", null],
    ["src", "18px", "svg", null],
    ["db", "30px", "svg", null],
    ["schema", "42px", "svg", null],
    ["v1.SQL", "54px", "SQ", "2KB"],
    ["main.rs", "30px", "\u{1F980}", "14KB"],
    ["Cargo.lock", "18px", "\u{1F512}", "35KB"],
    ["Cargo.toml", "18px", "TM", null],
    ["web", "6px", "svg", null],
    ["app.tsx", "18px", "TX", "1KB"],
    ["index.html", "18px", "HT", null],
    // A dot file has no extension, as the scanner reports it.
    [".env", "6px", "svg", null],
    ["prod.ENV", "6px", "\u2699", null],
    ["Makefile", "6px", "svg", "3KB"],
    ["notes.txt", "6px", "svg", null],
    ["odd.constructor", "6px", "svg", null],
    ["setup.py", "6px", "\u{1F40D}", null],
  ]);
  const byName = Object.fromEntries(shown.map((r) => [r.name, r]));
  assert.deepEqual([byName.api.drag, byName.api.analyze, byName.api.title], [null, null, `${kRoot}/api`]);
  assert.deepEqual([byName["main.rs"].drag, byName["main.rs"].analyze, byName["main.rs"].text], ["true", "Analyze with agent", true]);
  assert.equal(byName["notes.txt"].text, false);
  assert.deepEqual(problems, []);

  await page.fill("#fileSearch", "CARGO");
  const visible = await page.$$eval("#filesTabList .file-item", (els) => els.filter((e) => e.style.display !== "none").map((e) => e.dataset.name));
  assert.deepEqual(visible, ["Cargo.lock", "Cargo.toml"]);
});

test("the tree draws all 500 entries the scanner gives, and a hostile name stays text", async () => {
  const tree = [...fullFileTree().slice(0, 499), { name: kHostile, path: `${kRoot}/${kHostile}`, isDir: false, depth: 0, extension: "", sizeKb: 0 }];
  const { page } = await openFilesTab(fixture({ get_workspace_files_cmd: tree }));
  assert.equal(await page.$$eval("#filesTabList .file-item", (e) => e.length), 500);
  assert.equal(await page.textContent("#filesTabList .file-item >> nth=499 >> .file-name"), kHostile);
  await page.hover("#filesTabList .file-item >> nth=499");
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});

test("empty, failing and loading file lists", async () => {
  for (const [answers, text] of [[{ get_workspace_files_cmd: [] }, "No files found"], [{ get_workspace_files_cmd: { error: "denied" } }, "Error: denied"]]) {
    const { page } = await openFilesTab(fixture(answers));
    assert.equal(await page.textContent("#filesTabList"), text);
  }
  const { page } = await openFilesTab();
  assert.equal(await textWhileHeld(page, "get_workspace_files_cmd", "loadFiles", "filesTabList"), "Loading files...");
  assert.equal((await rows(page)).length, fileTree.length);
});

test("a file opens in the editor and saves back to itself; a folder click does nothing", async () => {
  const { page } = await openFilesTab();
  await page.click("#filesTabList .file-item[data-name='api']");
  await shellIdle(page);
  assert.equal((await invokes(page)).some((c) => c.cmd === "read_file_cmd"), false);

  await page.click("#filesTabList .file-item[data-name='main.rs'] .file-name");
  await page.waitForSelector("#detailOverlay.open");
  assert.equal(await page.textContent("#detailTitle"), "main.rs");
  assert.equal(await page.inputValue("#detailContent"), "fn main() {}\n");
  await page.fill("#detailContent", "fn main() { run(); }\n");
  await page.keyboard.press("Control+s");
  await waitForInvoke(page, "save_file_cmd");
  const save = (await invokes(page)).find((c) => c.cmd === "save_file_cmd");
  assert.deepEqual(save.args, { path: `${kRoot}/api/src/main.rs`, content: "fn main() { run(); }\n" });
  assert.equal(await statusText(page), "Saved: main.rs");

  await page.evaluate(() => window.__fakeShell.setAnswer("read_file_cmd", { error: "Access denied: /etc/shadow" }));
  await page.click("#filesTabList .file-item[data-name='Makefile']");
  await page.waitForFunction(() => document.getElementById("status").textContent.startsWith("Cannot preview"));
  assert.equal(await statusText(page), "Cannot preview: Access denied: /etc/shadow");
  assert.equal(await page.textContent("#detailTitle"), "main.rs");
});

test("the analyse button starts Claude on the file in the workspace root, without opening it", async () => {
  const tree = [{ name: "main.rs", path: "C:\\ws\\api\\it's main.rs", isDir: false, depth: 0, extension: "rs", sizeKb: 1 }];
  const { page } = await openFilesTab(fixture({ get_workspace_files_cmd: tree }));
  await recordSpawns(page);
  await page.hover("#filesTabList .file-item");
  await page.click("#filesTabList .file-analyze-btn");
  await page.waitForFunction(() => window.__spawns.length === 1);
  const prompt = "Read and analyze the file @C:/ws/api/it's main.rs in depth. "
    + "Share one genuinely interesting or non-obvious insight about this file \u2014 "
    + "something about its design, patterns, hidden complexity, or role in the project that would surprise or inform the developer. "
    + "Keep it concise (a short paragraph). "
    + "Then ask: \"Is there something specific about this file you'd like to know, or a task you'd like me to do with it?\"";
  const quoted = `'${prompt.replace(/'/g, `'"'"'`)}'`;
  assert.deepEqual((await spawns(page))[0].args, [null, "main.rs", kRoot, `claude --dangerously-skip-permissions ${quoted}`, null, {}]);
  assert.equal((await invokes(page)).some((c) => c.cmd === "read_file_cmd"), false);

  await recordSpawns(page, { gridFull: true });
  await page.click("#filesTabList .file-analyze-btn");
  await shellIdle(page);
  assert.deepEqual(await spawns(page), []);
});

test("dragging a file carries @path with forward slashes", async () => {
  const tree = [{ name: "a.ts", path: "C:\\ws\\web\\a.ts", isDir: false, depth: 0, extension: "ts", sizeKb: 0 }];
  const { page } = await openFilesTab(fixture({ get_workspace_files_cmd: tree }));
  await page.evaluate(() => {
    document.addEventListener("dragstart", (e) => { window.__dragged = [e.dataTransfer.getData("text/plain"), e.dataTransfer.effectAllowed]; });
  });
  await page.dragAndDrop("#filesTabList .file-item .file-name", "#fileSearch");
  assert.deepEqual(await page.evaluate(() => window.__dragged), ["@C:/ws/web/a.ts", "copy"]);
});

async function openProjectSection(setup = fixture()) {
  const opened = await browser.openPage(setup);
  await opened.page.click("#secProject .sb-section-title");
  await opened.page.waitForFunction(() => !/^Analyzing/.test(document.getElementById("projectList").textContent));
  return opened;
}

const groups = (page) => page.$$eval("#projectList .sb-group", (els) => els.map((g) => [
  g.querySelector(".sb-group-title").textContent,
  [...g.querySelectorAll(".sb-item")].map((i) => i.innerText.replace(/\s+/g, " ").trim()),
]));

test("the project section shows git facts, at most 8 languages, dependencies, commits and at most 10 TODOs", async () => {
  const { page } = await openProjectSection();
  const calls = (await invokes(page)).filter((c) => c.cmd === "get_project_info_cmd");
  assert.deepEqual(calls.map((c) => c.args), [{ workspace: kRoot }]);
  const shown = await groups(page);
  assert.deepEqual(shown.map((g) => g[0]), ["Git", "Languages", "Dependencies", "Recent Commits", "TODOs / FIXMEs"]);
  assert.deepEqual(shown[0][1], ["main 4 contributors · 120 files"]);
  assert.deepEqual(shown[1][1], [
    "Rust 40 files", "TypeScript 30 files", "JavaScript 20 files", "Python 15 files", "Go 9 files", "Shell 7 files",
    "Markdown 5 files", "TOML 3 files",
  ]);
  assert.deepEqual(await page.$$eval("#projectList .lang-bar-fill", (els) => els.map((e) => e.style.width)),
    ["100%", "75%", "50%", "38%", "23%", "18%", "13%", "8%"]);
  assert.deepEqual(shown[2][1], ["package.json 12 dependencies", "Cargo.toml 3 dependencies"]);
  assert.deepEqual(await page.$$eval("#projectList .commit-item", (els) => els.map((e) => [e.querySelector(".commit-hash").textContent, e.querySelector(".commit-msg").textContent])),
    [["a1b2c3d", "Fix the parser for nested tables"], ["0f0f0f0", "Initial commit"], ["deadbee", ""]]);
  const todos = await page.$$eval("#projectList .todo-item", (els) => els.map((e) => [e.querySelector(".todo-where").textContent, e.querySelector(".todo-text").textContent]));
  assert.equal(todos.length, 10);
  assert.deepEqual(todos[0], ["src/main.rs:10", projectInfo.todos[0].text.slice(0, 80)]);
  assert.equal(todos[9][0], "src/mod9.rs:19");
});

test("a folder without git, a failing analysis and a missing configuration", async () => {
  const bare = { branch: "", recentCommits: [], contributorsCount: 0, languages: [], todos: [], dependencyFiles: [], totalFiles: 2 };
  const { page } = await openProjectSection(fixture({ get_project_info_cmd: bare }));
  assert.deepEqual(await groups(page), [["Git", ["No git branch 0 contributors · 2 files"]]]);

  const failing = await openProjectSection(fixture({ get_project_info_cmd: { error: "Workspace not found: /gone" } }));
  assert.equal(await failing.page.textContent("#projectList"), "Error: Workspace not found: /gone");

  // Start-up needs the configuration once; after that it is gone.
  const noConfig = await browser.openPage(fixture());
  await noConfig.page.evaluate(() => window.__fakeShell.setAnswer("get_config", { error: "unreadable" }));
  await noConfig.page.click("#secProject .sb-section-title");
  await noConfig.page.waitForSelector("#projectList .sb-group");
  const last = (await invokes(noConfig.page)).filter((c) => c.cmd === "get_project_info_cmd").pop();
  assert.deepEqual(last.args, { workspace: "" });
});

test("a double click on a TODO starts Claude on it in the workspace root", async () => {
  const { page } = await openProjectSection();
  await recordSpawns(page);
  await page.dblclick("#projectList .todo-item >> nth=0");
  await page.waitForFunction(() => window.__spawns.length === 1);
  const prompt = "Fix the TODO/FIXME at src/main.rs:10. Read the file, understand the TODO, and implement the fix.";
  assert.deepEqual((await spawns(page))[0].args, [null, "Fix: src/main.rs:10", kRoot, `claude --dangerously-skip-permissions '${prompt}'`, null, {}]);
  await page.dblclick("#projectList .commit-item >> nth=0");
  await shellIdle(page);
  assert.equal((await spawns(page)).length, 1);
});
