// The terminal page in a real browser against a real remote host with a
// real terminal: log in, /remote attaches to the running terminal, and what
// is typed there runs in it.
import test from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { sourceDir, chromiumPath } from "../../ui/support/env.mjs";

const require = createRequire(path.join(sourceDir, "package.json"));
const kPassword = "open sesame";

function startHost() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "korvanel-remote-page-"));
  const child = spawn(process.env.KORVANEL_REMOTE_PAGE_HOST, [work, kPassword], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    lines.once("line", (line) => resolve({ port: JSON.parse(line).port, child, work }));
    child.once("exit", (code) => reject(new Error(`remote host exited with ${code}`)));
  });
}

test("log in, attach to the running terminal and type into it", async (t) => {
  const host = await startHost();
  const { chromium } = require("playwright-core");
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ["--disable-gpu", "--no-first-run", ...(process.getuid?.() === 0 ? ["--no-sandbox"] : [])],
  });
  t.after(async () => {
    await browser.close();
    host.child.stdin.end();
    await new Promise((resolve) => host.child.once("exit", resolve));
    fs.rmSync(host.work, { recursive: true, force: true });
  });
  const base = `http://127.0.0.1:${host.port}`;
  const page = await browser.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(e.message));

  // Without a session the terminal page sends the browser to the login.
  await page.goto(base + "/remote");
  assert.equal(new URL(page.url()).pathname, "/login");
  await page.fill("input[name=password]", "wrong");
  await page.click("button[type=submit]");
  assert.equal(await page.textContent(".err"), "Wrong password");
  await page.fill("input[name=password]", kPassword);
  await Promise.all([page.waitForURL(base + "/"), page.click("button[type=submit]")]);

  await page.goto(base + "/remote");
  await page.waitForFunction(() => document.getElementById("connBadge").textContent === "connected");
  assert.equal(await page.textContent("#termTitle"), "Terminal");
  // The machine's own name (gethostname, as node's os.hostname reads it).
  const hostInfo = await page.textContent("#hostInfo");
  assert.match(hostInfo, /:\d+$/);
  assert.equal(hostInfo.replace(/:\d+$/, ""), os.hostname() || "localhost");
  assert.equal(await page.locator("#terminalList .terminal-item.active").count(), 1);

  await page.click("#terminal");
  await page.keyboard.type("echo ok\n");
  await page.waitForFunction(
    () => Array.from(document.querySelectorAll(".xterm-rows > div")).some((row) => row.textContent.trim() === "ok"),
    null,
    { timeout: 15000 },
  );
  assert.deepEqual(problems, []);
});
