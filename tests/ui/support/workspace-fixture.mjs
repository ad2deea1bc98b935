// A fixture workspace as the core describes it: the answers of the workspace
// scanner, the session scan and the GitHub information command, shaped like
// their records. The GitHub lists are the fake gh's own output
// (tests/github/fixtures), cut down to the keys the core keeps.
import fs from "node:fs";
import path from "node:path";
import { sourceDir } from "./env.mjs";

export const kRoot = "/home/dev/ws";
export const kHostile = `x" onmouseover="window.__pwned=1" data-x='<img src=x onerror=window.__pwned=2>`;

const project = (name, projectType, hasGit, sessionCount) => ({
  name, path: `${kRoot}/${name}`, workspace: kRoot, projectType, hasGit, sessionCount,
});

export const projects = [
  project("api", "rust", true, 3),
  project("dashboard", "node", false, 0),
  project("ml", "python", true, 1),
  project("proxy", "go", false, 0),
  project("billing", "java", true, 0),
  project(kHostile, "git", true, 0),
  project("odd", "constructor", false, 0),
];

export function session(id, cwd, { name = id, agent = "claude", branch = "-", age = "5m ago" } = {}) {
  return {
    id, name, branch, project: cwd.slice(kRoot.length + 1) || "(root)", cwd, age, sizeKb: 4,
    ts: "2024-05-01T10:00:00.000+00:00", preview: "", agent,
  };
}

// Sessions of the whole workspace: three in projects, one in "api2" (which
// the plain path prefix counts to "api"), two in the root, one elsewhere.
export const workspaceSessions = [
  session("s-api", `${kRoot}/api`, { name: "fix parser", branch: "main" }),
  session("s-api-sub", `${kRoot}/api/crates/core`, { name: "core tests", agent: "codex" }),
  session("s-ml", `${kRoot}/ml`, { name: "train", agent: "gemini", age: "3d ago" }),
  session("s-api2", `${kRoot}/api2`, { name: "sibling" }),
  session("s-root", kRoot, { name: "plan the release", branch: "release", age: "2h ago" }),
  session("s-root-2", `${kRoot}/`, { name: "<i>notes</i>", age: "1d ago" }),
  session("s-docs", `${kRoot}/docs`, { name: "docs pass", agent: "codex", age: "40m ago" }),
];

export const apiSessions = [
  session("s-api", `${kRoot}/api`, { name: "fix parser", branch: "main", age: "5m ago" }),
  session("s-api-sub", `${kRoot}/api/crates/core`, { name: "core tests", agent: "codex", age: "2d ago" }),
];

const fileEntry = (p, isDir, depth, sizeKb = 0) => {
  const name = p.split("/").pop();
  const dot = name.lastIndexOf(".");
  return { name, path: `${kRoot}/${p}`, isDir, depth, extension: isDir || dot <= 0 ? "" : name.slice(dot + 1), sizeKb };
};

// A pre-order tree, folders of each level before its files, as deep as the
// scanner goes (depth 4).
export const fileTree = [
  fileEntry("api", true, 0),
  fileEntry("api/src", true, 1),
  fileEntry("api/src/db", true, 2),
  fileEntry("api/src/db/schema", true, 3),
  fileEntry("api/src/db/schema/v1.SQL", false, 4, 2),
  fileEntry("api/src/main.rs", false, 2, 14),
  fileEntry("api/Cargo.lock", false, 1, 35),
  fileEntry("api/Cargo.toml", false, 1, 0),
  fileEntry("web", true, 0, 4),
  fileEntry("web/app.tsx", false, 1, 1),
  fileEntry("web/index.html", false, 1, 0),
  fileEntry(".env", false, 0, 0),
  fileEntry("prod.ENV", false, 0, 0),
  fileEntry("Makefile", false, 0, 3),
  fileEntry("notes.txt", false, 0, 0),
  fileEntry("odd.constructor", false, 0, 0),
  fileEntry("setup.py", false, 0, 0),
];

// The most the scanner answers: 500 entries.
export function fullFileTree() {
  const entries = [fileEntry("big", true, 0)];
  for (let i = 0; entries.length < 500; i++) entries.push(fileEntry(`big/f${String(i).padStart(3, "0")}.js`, false, 1, i % 3));
  return entries;
}

export const projectInfo = {
  branch: "main",
  recentCommits: ["a1b2c3d4e5 Fix the parser for nested tables", "0f0f0f0 Initial commit", "deadbeefcafe"],
  contributorsCount: 4,
  languages: [
    ["Rust", 40], ["TypeScript", 30], ["JavaScript", 20], ["Python", 15], ["Go", 9], ["Shell", 7], ["Markdown", 5],
    ["TOML", 3], ["YAML", 2], ["SQL", 1],
  ].map(([name, fileCount]) => ({ name, fileCount })),
  todos: Array.from({ length: 12 }, (_, i) => ({
    file: i === 0 ? "src/main.rs" : `src/mod${i}.rs`,
    line: 10 + i,
    text: i === 0 ? `// TODO: ${"handle every kind of table ".repeat(5)}` : `// FIXME item ${i}`,
  })),
  dependencyFiles: [{ filename: "package.json", depCount: 12 }, { filename: "Cargo.toml", depCount: 3 }],
  totalFiles: 120,
};

const ghFixture = (name) => JSON.parse(fs.readFileSync(path.join(sourceDir, "tests", "github", "fixtures", name), "utf8"));
const pick = (keys) => (o) => Object.fromEntries(keys.map((k) => [k, o[k]]));

export function githubInfo() {
  return {
    prs: ghFixture("pr-list.json").map(pick(["number", "title", "state", "author", "updatedAt", "url"])),
    issues: ghFixture("issue-list.json").map(pick(["number", "title", "state", "labels", "updatedAt", "url"])),
    ciRuns: ghFixture("run-list.json").map(pick(["databaseId", "displayTitle", "status", "conclusion", "url"])),
  };
}

export const workspaceConfig = { workspaceRoot: kRoot, skipPermissions: true, gridCols: 3, gridRows: 2, pinnedWorkspaces: [], openSessions: [] };

// Replaces the terminal grid's spawners (through the late binders of the
// settings and sessions modules, the way the page wires them) with
// recorders, so a test sees the terminals the views ask for.
export async function recordSpawns(page, { gridFull = false } = {}) {
  await page.evaluate(async (full) => {
    window.__spawns = [];
    const fns = {
      spawnTerminal: async (...args) => { window.__spawns.push({ kind: "local", args }); },
      spawnRelayTerminal: async (...args) => { window.__spawns.push({ kind: "relay", args }); },
      checkGridSpace: () => !full,
    };
    (await import("/features/settings.js"))._bindSettings(fns);
    (await import("/features/sessions.js"))._bindTerminals(fns);
  }, gridFull);
}

export const spawns = (page) => page.evaluate(() => window.__spawns);

// Holds the answers to one command until the test releases them, to see
// what a list shows while it waits and what a late answer does.
export async function holdInvoke(page, cmd) {
  await page.evaluate((name) => {
    const core = window.__KORVANEL_SHELL__.core;
    const original = core.invoke;
    window.__held = [];
    core.invoke = (c, args) => {
      const asked = c === "relay_client_invoke" ? args?.cmd : c;
      if (asked !== name) return original(c, args);
      return new Promise((resolve, reject) => { window.__held.push(() => original(c, args).then(resolve, reject)); });
    };
    // Held calls are answered from the table as it is when released.
    window.__release = () => { for (const go of window.__held.splice(0)) go(); };
    window.__unhold = () => { core.invoke = original; };
  }, cmd);
}

// What a list shows while its load waits for `cmd`; the load is then let go
// and finishes before this returns.
export async function textWhileHeld(page, cmd, loader, listId) {
  await holdInvoke(page, cmd);
  const loading = page.evaluate(async (name) => (await import("/features/settings.js"))[name](), loader);
  await page.waitForFunction(() => window.__held.length >= 1);
  const text = await page.textContent(`#${listId}`);
  await page.evaluate(() => { window.__unhold(); window.__release(); });
  await loading;
  return text;
}
