// One headless Chromium per test file, a fresh context per page, the fake
// shell injected before the page loads, and helpers to read what it saw.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";
import { sourceDir, chromiumPath, artifactsDir } from "./env.mjs";
import { startUiServer } from "./server.mjs";
import { installFakeShell } from "./fake-shell.js";

const require = createRequire(path.join(sourceDir, "package.json"));

// Answers of a workstation whose core works and that has no cloud or
// controller session.
export function defaultAnswers() {
  return {
    get_config: { workspaceRoot: "/home/dev/projects", skipPermissions: false, gridCols: 3, gridRows: 2, pinnedWorkspaces: [], openSessions: [] },
    detect_installed_agents_cmd: { claude: true, codex: false, gemini: false },
    get_sessions_cmd: [],
    list_running_terminals: [],
    get_workspace_projects_cmd: [],
    get_git_branch: "main",
    launch_pinned_workspaces: null,
    get_cloud_status: { enabled: false, email: null, instanceId: null, hasToken: false },
    get_controller_status: { enabled: false, hasToken: false },
    get_org_context: { error: "Controller is not signed in" },
    get_remote_host_status: { running: false, port: null, urls: [] },
    get_cloud_devices: { error: "Cloud is not linked" },
    get_pending_privileged_approvals_cmd: [],
    get_e2e_runtime: { enabled: false },
    automation_ready_cmd: null,
    check_for_updates_cmd: { supported: true, update: null },
    persist_window_state: null,
    quit_app: null,
    save_config_cmd: true,
    get_host_os_cmd: "linux",
    get_program_folder_cmd: "/opt/korvanel/bin",
    get_agent_settings_cmd: { projectSettings: {}, globalSettings: {} },
    // A core whose terminals start, take input and have printed nothing yet.
    pty_spawn: "term-1",
    pty_write: null,
    pty_resize: null,
    pty_kill: null,
    ack_pty_output: { ackedSeq: 0, latestSeq: 0, backlogSeq: 0, backlogChunks: 0, backlogBytes: 0, historyExhausted: false, lastAckAtMs: null },
    get_pty_output_snapshot: { data: "", seq: 0 },
    get_pty_output_since: { mode: "delta", baseSeq: 0, lastSeq: 0, chunks: [] },
    update_tray_tooltip: null,
    send_notification: null,
  };
}

export async function startBrowser() {
  const { chromium } = require("playwright-core");
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "korvanel-ui-home-"));
  const args = [
    "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--no-first-run", "--no-default-browser-check",
  ];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  // launch() gives every run a fresh, temporary --user-data-dir of its own;
  // HOME and the XDG folders point at a temporary tree so nothing lands in
  // the real home.
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args,
    env: {
      ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, ".config"),
      XDG_CACHE_HOME: path.join(home, ".cache"), XDG_DATA_HOME: path.join(home, ".local", "share"),
    },
  });
  const server = await startUiServer(sourceDir);
  const contexts = [];
  return {
    server,
    // clock: the page's timers run on Playwright's clock, which flows as
    // usual until a test runs it ahead (page.clock.runFor).
    // initScript: a function run in the page before its own scripts.
    async openPage(setup = {}, { width = 1280, height = 800, waitForReady = true, clock = false, initScript = null } = {}) {
      const context = await browser.newContext({ viewport: { width, height } });
      contexts.push(context);
      const page = await context.newPage();
      if (clock) await page.clock.install();
      const problems = [];
      page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
      page.on("console", (m) => { if (m.type() === "error") problems.push(`console error: ${m.text()}`); });
      page.on("requestfailed", (r) => problems.push(`request failed: ${r.url()}`));
      const answers = { ...defaultAnswers(), ...(setup.answers || {}) };
      if (initScript) await page.addInitScript(initScript);
      await page.addInitScript(installFakeShell, { ...setup, answers });
      // A loaded machine can take longer than Playwright's 30 s to load the
      // page and its modules; the limit only bounds a hang.
      await page.goto(server.url + (setup.path || ""), { timeout: 120000 });
      if (waitForReady) await waitForInvoke(page, "check_for_updates_cmd");
      return { page, context, problems };
    },
    // Closes the pages opened so far: a page left open keeps running its
    // timers and animations while the tests after it run.
    async closePages() {
      await Promise.all(contexts.splice(0).map((c) => c.close()));
    },
    async close() {
      await server.close();
      await browser.close();
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
}

export function invokes(page) {
  return page.evaluate(() => window.__fakeShell.calls);
}

export function invokeNames(page) {
  return page.evaluate(() => window.__fakeShell.names());
}

export async function waitForInvoke(page, cmd, count = 1) {
  await page.waitForFunction(
    ([name, n]) => window.__fakeShell && window.__fakeShell.calls.filter((c) => c.cmd === name).length >= n,
    [cmd, count],
    { timeout: 10000 },
  );
}

// Resolves once the fake shell has answered everything the page asked and
// the page has acted on the answers: what did not happen by then does not
// happen, however slow the machine.
export function shellIdle(page) {
  return page.evaluate(() => window.__fakeShell.whenIdle());
}

export function emit(page, event, payload) {
  return page.evaluate(([e, p]) => window.__fakeShell.emit(e, p), [event, payload]);
}

export function statusText(page) {
  return page.textContent("#status");
}

export async function screenshot(page, name) {
  fs.mkdirSync(artifactsDir, { recursive: true });
  const file = path.join(artifactsDir, name);
  await page.screenshot({ path: file });
  return file;
}

// The widget's whole buffer (scrollback included), one line per row,
// without trailing blanks and empty rows at the end.
export function terminalScreen(page, index = 0) {
  return page.evaluate(async (i) => {
    const { panels } = await import("/app/state.js");
    const buf = panels[i].terminal.buffer.active;
    const rows = [];
    for (let y = 0; y < buf.length; y += 1) rows.push(buf.getLine(y).translateToString(true));
    while (rows.length && rows[rows.length - 1] === "") rows.pop();
    return rows;
  }, index);
}

// Polls a page function until it answers a truthy value and returns that
// value; past the timeout it rejects. Playwright's own waitForFunction takes
// the promise an async function returns for a truthy answer and so never
// waits for one: this one awaits each answer.
export async function waitForPageValue(page, fn, arg, { timeout = 5000, interval = 20 } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await page.evaluate(fn, arg);
    if (value) return value;
    if (Date.now() >= deadline) throw new Error(`no truthy answer from the page within ${timeout} ms`);
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}

export async function waitForTerminalScreen(page, expected, index = 0) {
  try {
    await waitForPageValue(page, async ([want, i]) => {
      const { panels } = await import("/app/state.js");
      const buf = panels[i]?.terminal.buffer.active;
      if (!buf) return false;
      const rows = [];
      for (let y = 0; y < buf.length; y += 1) rows.push(buf.getLine(y).translateToString(true));
      while (rows.length && rows[rows.length - 1] === "") rows.pop();
      return JSON.stringify(rows) === want;
    }, [JSON.stringify(expected), index]);
  } catch {
    assert.deepEqual(await terminalScreen(page, index), expected);
  }
}
