// The page's workspace views against the real command bodies: the desktop
// command table runs behind a pipe (tests/github/core_stdio.cpp) with the
// fake gh first on its PATH, and the page's workspace commands go to it.
// The fixture workspace is a real folder with a real git history.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { spawn, spawnSync } from "node:child_process";
import { startBrowser } from "../support/browser.mjs";
import { buildDir, sourceDir, runningInCi } from "../support/env.mjs";

const kHelper = path.join(buildDir, "tests", "github", "korvanel_core_stdio");
const kRealCommands = [
  "get_config", "save_config_cmd", "get_workspace_projects_cmd", "get_workspace_files_cmd", "get_project_info_cmd",
  "get_github_info_cmd", "get_sessions_cmd", "get_sessions_for_project_cmd", "read_file_cmd", "get_git_branch",
];

function missing() {
  if (!fs.existsSync(kHelper)) return `${kHelper} is not built (ninja builds it with the tests)`;
  if (spawnSync("git", ["--version"]).status !== 0) return "git is not installed";
  return null;
}
const problem = missing();
if (problem && runningInCi) throw new Error(`required in CI: ${problem}`);

let browser;
let core;
let ws;
let filesWritten = 0;

// The command table's pipe: one request line, one answer line, in order.
function startCore() {
  const child = spawn(kHelper, [], { env: { ...process.env, KORVANEL_SOURCE_DIR: sourceDir }, stdio: ["pipe", "pipe", "inherit"] });
  const lines = readline.createInterface({ input: child.stdout });
  const waiting = [];
  lines.on("line", (line) => waiting.shift()?.(JSON.parse(line)));
  const next = () => new Promise((resolve) => waiting.push(resolve));
  const ready = next();
  let queue = Promise.resolve();
  return {
    ready,
    call(cmd, args) {
      const answer = queue.then(() => { const reply = next(); child.stdin.write(`${JSON.stringify({ cmd, args })}\n`); return reply; });
      queue = answer.catch(() => {});
      return answer;
    },
    stop() { child.stdin.end(); child.kill(); },
  };
}

function write(rel, text = "") {
  const file = path.join(ws, rel);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
  filesWritten += 1;
}

function git(...args) {
  const env = { ...process.env, GIT_CONFIG_GLOBAL: "/dev/null", GIT_CONFIG_NOSYSTEM: "1" };
  const r = spawnSync("git", args, { cwd: ws, env, encoding: "utf8" });
  assert.equal(r.status, 0, r.stderr);
}

function commitAs(name, message) {
  git("add", "-A");
  git("-c", `user.name=${name}`, "-c", `user.email=${name}@example.test`, "commit", "-q", "-m", message);
}

// Two projects, a folder that is none, a tree deeper than the file list goes
// and a folder of 600 files that fills it; TODOs, dependency files, and
// languages with distinct counts so that their order is fixed.
function makeWorkspace() {
  ws = fs.mkdtempSync(path.join(os.tmpdir(), "korvanel-ws-"));
  git("init", "-q", "-b", "trunk");
  write("api/Cargo.toml", "[package]\nname = \"api\"\n\n[dependencies]\nserde = \"1\"\n");
  const todos = Array.from({ length: 12 }, (_, i) => `    // TODO: step ${i + 1} of the request path`).join("\n");
  write("api/src/main.rs", `fn main() {\n${todos}\n}\n`);
  for (let i = 0; i < 7; i++) write(`api/src/m${i}.rs`, "pub fn f() {}\n");
  write("web/package.json", JSON.stringify({ dependencies: { react: "18" } }));
  for (let i = 0; i < 9; i++) write(`web/src/c${i}.ts`, "export {};\n");
  commitAs("ada", "Add the api and the web app");
  const counts = { py: 7, go: 6, sh: 5, css: 4, yaml: 3, sql: 2 };
  for (const [ext, n] of Object.entries(counts)) for (let i = 0; i < n; i++) write(`notes/${ext}${i}.${ext}`, "x\n");
  write("deep/a/b/c/d/x.txt", "too deep\n");
  for (let i = 0; i < 600; i++) write(`many/f${String(i).padStart(3, "0")}.js`, "1;\n");
  write("package.json", JSON.stringify({ dependencies: { a: "1" }, devDependencies: { b: "1", c: "1" } }));
  write("requirements.txt", "# tools\n\n-e .\nrequests\nrich\n");
  commitAs("bob", "Add notes, scripts and the big folder");
  // Marks api as a repository of its own without git seeing a nested one.
  fs.mkdirSync(path.join(ws, "api", ".git"));
}

before(async () => {
  if (problem) return;
  makeWorkspace();
  core = startCore();
  await core.ready;
  browser = await startBrowser();
});
after(async () => {
  core?.stop();
  await browser?.close();
  if (ws) fs.rmSync(ws, { recursive: true, force: true });
});

// The page as started, then pointed at the fixture workspace through File >
// Open Folder, with its workspace commands answered by the real bodies.
async function openOnWorkspace() {
  const opened = await browser.openPage({ dialogAnswer: ws });
  await opened.page.exposeFunction("__realCore", (cmd, args) => core.call(cmd, args));
  await opened.page.evaluate((names) => {
    const coreObject = window.__KORVANEL_SHELL__.core;
    const fake = coreObject.invoke;
    coreObject.invoke = async (cmd, args) => {
      if (!names.includes(cmd)) return fake(cmd, args);
      window.__fakeShell.calls.push({ cmd, args });
      const answer = await window.__realCore(cmd, args ?? {});
      if ("error" in answer) throw new Error(answer.error);
      return answer.ok;
    };
  }, kRealCommands);
  await opened.page.click("#fileMenu .titlebar-menu-btn");
  await opened.page.click("#menuOpenFolder");
  await opened.page.waitForFunction(() => document.getElementById("status").textContent === "Workspace updated", null, { timeout: 30000 });
  return opened;
}

test("projects, files, project and GitHub sections show the fixture workspace as the core reads it", { skip: problem || false }, async () => {
  const { page, problems } = await openOnWorkspace();
  assert.equal(await page.textContent("#folderPath"), ws);

  await page.click("#tabBtnProjects");
  await page.waitForSelector("#projectsTabList .project-card");
  const cards = await page.$$eval("#projectsTabList .project-card", (els) => els.map((e) => [
    e.querySelector(".project-card-name").textContent, e.querySelector(".project-card-meta").textContent, e.title,
  ]));
  assert.deepEqual(cards, [["api", "rust · git", path.join(ws, "api")], ["web", "node", path.join(ws, "web")]]);
  await page.waitForFunction(() => document.getElementById("globalSessionsList").textContent === "No global sessions");

  await page.click("#tabBtnFiles");
  await page.waitForSelector("#filesTabList .file-item");
  const rows = await page.$$eval("#filesTabList .file-item", (els) => els.map((e) => [e.querySelector(".file-name").textContent, e.style.paddingLeft]));
  assert.equal(rows.length, 500);
  assert.deepEqual(rows.slice(0, 4), [["api", "6px"], ["src", "18px"], ["m0.rs", "30px"], ["m1.rs", "30px"]]);
  assert.deepEqual(rows.filter(([name]) => ["a", "b", "c", "d", "x.txt"].includes(name)), [["a", "18px"], ["b", "30px"], ["c", "42px"], ["d", "54px"]]);
  assert.equal(rows.some(([name]) => name === ".git"), false);
  assert.match(rows[499][0], /^f\d{3}\.js$/);

  await page.click("#filesTabList .file-item[data-name='main.rs']");
  await page.waitForSelector("#detailOverlay.open");
  assert.match(await page.inputValue("#detailContent"), /TODO: step 12 of the request path/);
  await page.click("#detailClose");

  // The sections sit in the session history tab.
  await page.click("#tabBtnSessions");
  await page.click("#secProject .sb-section-title");
  await page.waitForSelector("#projectList .sb-group");
  const groups = await page.$$eval("#projectList .sb-group", (els) => els.map((g) => [
    g.querySelector(".sb-group-title").textContent, [...g.querySelectorAll(".sb-item")].map((i) => i.innerText.replace(/\s+/g, " ").trim()),
  ]));
  assert.deepEqual(groups.map((g) => g[0]), ["Git", "Languages", "Dependencies", "Recent Commits", "TODOs / FIXMEs"]);
  assert.deepEqual(groups[0][1], [`trunk 2 contributors · ${filesWritten} files`]);
  assert.deepEqual(groups[1][1], [
    "JavaScript 600 files", "TypeScript 9 files", "Rust 8 files", "Python 7 files", "Go 6 files", "Shell 5 files",
    "CSS 4 files", "YAML 3 files",
  ]);
  assert.deepEqual(groups[2][1], ["package.json 3 dependencies", "requirements.txt 2 dependencies"]);
  assert.deepEqual(await page.$$eval("#projectList .commit-msg", (els) => els.map((e) => e.textContent)),
    ["Add notes, scripts and the big folder", "Add the api and the web app"]);
  assert.ok((await page.$$eval("#projectList .commit-hash", (els) => els.map((e) => e.textContent))).every((h) => /^[0-9a-f]{7}$/.test(h)));
  const todos = await page.$$eval("#projectList .todo-item", (els) => els.map((e) => [e.querySelector(".todo-where").textContent, e.querySelector(".todo-text").textContent]));
  assert.equal(todos.length, 10);
  assert.deepEqual(todos[0], ["api/src/main.rs:2", "// TODO: step 1 of the request path"]);

  await page.click("#secGithub .sb-section-title");
  await page.waitForSelector("#githubList .sb-group");
  const github = await page.$$eval("#githubList .sb-group", (els) => els.map((g) => [
    g.querySelector(".sb-group-title").textContent, [...g.querySelectorAll(".gh-name")].map((n) => n.textContent),
  ]));
  assert.deepEqual(github, [
    ["CI / Actions", ["CI", "Release", "Nightly", "Docs"]],
    ["Pull Requests", ["#42 Speed up the scanner", "#7 Docs <b>for</b> \"setup\""]],
    ["Issues", ["#9 Crash on start", "#3 Dark mode"]],
  ]);
  const asked = await page.evaluate(() => window.__fakeShell.calls.filter((c) => c.cmd === "get_github_info_cmd").map((c) => c.args));
  assert.deepEqual(asked, [{ workspace: ws }]);
  assert.deepEqual(problems, []);
});
