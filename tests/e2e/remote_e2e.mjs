// End to end through the remote host: the real program in a private X
// server sets a remote password and starts remote access from its own
// dialog (driven through the automation bridge); a real browser logs in,
// runs the desktop interface over the bridge socket, opens a shell panel
// and sees what it typed run; the desktop lists the browser and kicks it,
// after which its session opens nothing any more.
//
// Exit codes: 0 passed, 1 failed, 77 skipped (under CI=true a missing
// environment fails instead).
import assert from "node:assert/strict";
import path from "node:path";
import { createRequire } from "node:module";
import { waitFor } from "./support/bridge-client.mjs";
import { environmentProblem } from "./support/program.mjs";
import { Skip, bridgeOf, kStartMs, runSuite, step, withProgram } from "./support/suite.mjs";
import { browserEnvironmentProblem, chromiumPath, sourceDir } from "../ui/support/env.mjs";

const require = createRequire(path.join(sourceDir, "package.json"));
const kPassword = "correct horse";

async function text(bridge, selector) {
  return (await bridge.call("getText", selector)).text;
}

async function main() {
  const problem = environmentProblem() || browserEnvironmentProblem();
  if (problem) throw new Skip(problem);
  const { chromium } = require("playwright-core");
  await withProgram(async (program) => {
    let browser = null;
    try {
      const bridge = await step("the program starts", async () => {
        const client = await bridgeOf(program);
        await client.waitUntilReady({ timeoutMs: kStartMs });
        return client;
      });

      const url = await step("the dialog sets a password and starts remote access", async () => {
        await bridge.call("click", "#menuRemoteAccess");
        await waitFor(async () => (/password/i.test(await text(bridge, "#remoteUrlList")) ? true : undefined),
          { timeoutMs: 5000, what: "the refusal without a password" });
        await bridge.call("type", "#remotePasswordInput", kPassword);
        await bridge.call("click", "#remoteSetPasswordBtn");
        await waitFor(async () => ((await text(bridge, "#remoteAuthValue")) === "Enabled" ? true : undefined),
          { timeoutMs: 5000, what: "the password to be stored" });
        await bridge.call("click", "#menuRemoteAccess");
        const address = await waitFor(async () => {
          const shown = (await text(bridge, "#remoteUrlList")).match(/http:\/\/localhost:\d+\//);
          return shown ? shown[0] : undefined;
        }, { timeoutMs: 10000, what: "the remote address" });
        assert.equal(await text(bridge, "#remoteStatusValue"), "Running");
        return address;
      });

      browser = await chromium.launch({
        executablePath: chromiumPath,
        headless: true,
        args: ["--disable-gpu", "--no-first-run", ...(process.getuid?.() === 0 ? ["--no-sandbox"] : [])],
      });
      const context = await browser.newContext();
      const page = await context.newPage();
      const pageErrors = [];
      page.on("pageerror", (e) => pageErrors.push(e.message));
      const bridgeSockets = [];
      page.on("websocket", (ws) => { if (ws.url().endsWith("/ws/proxy")) bridgeSockets.push(ws); });

      await step("a browser logs in and the desktop interface boots over the bridge socket", async () => {
        await page.goto(url);
        assert.equal(new URL(page.url()).pathname, "/login");
        await page.fill("input[name=password]", kPassword);
        await Promise.all([page.waitForURL(url), page.click("button[type=submit]")]);
        await page.waitForSelector(".agent-pill[data-agent=terminal]", { timeout: 20000 });
        // The interface reads its configuration through the bridge: an answer
        // from the workstation, not from the browser.
        const home = await page.evaluate(() => window.__KORVANEL_SHELL__.core.invoke("get_home_dir", {}));
        assert.equal(home, program.home);
      });

      await step("the desktop lists the browser", async () => {
        await waitFor(async () => ((await text(bridge, "#connectedDevicesList")).includes("Kick") ? true : undefined),
          { timeoutMs: 10000, what: "the connected device" });
      });

      await step("a shell panel opened in the browser runs what is typed", async () => {
        await page.click(".agent-pill[data-agent=terminal]");
        await page.focus("#taskInput");
        await page.keyboard.press("Enter");
        await page.waitForSelector(".xterm-helper-textarea", { timeout: 20000 });
        await page.click(".xterm");
        await page.keyboard.type("echo korvanel-remote-$((6 * 7))\n");
        await page.waitForFunction(
          () => Array.from(document.querySelectorAll(".xterm-rows > div")).some((row) => row.textContent.trim() === "korvanel-remote-42"),
          null, { timeout: 20000 });
      });

      await step("the desktop kicks the browser and its session ends", async () => {
        await bridge.call("click", "#connectedDevicesList [data-kick]");
        await waitFor(async () => (/No devices connected/.test(await text(bridge, "#connectedDevicesList")) ? true : undefined),
          { timeoutMs: 10000, what: "the device to leave the list" });
        const status = await page.evaluate(async () => (await fetch("/api/terminals")).status);
        assert.equal(status, 401, "the kicked browser's session must open nothing");
        // The bridge script stops on the kick instead of reconnecting two
        // seconds after its socket closed: wait for that close first, so a
        // slow machine cannot make the wait end before a reconnect would.
        const socketsAtKick = bridgeSockets.length;
        const last = bridgeSockets.at(-1);
        if (!last.isClosed()) await last.waitForEvent("close", { timeout: 20000 });
        await new Promise((resolve) => { setTimeout(resolve, 4000); });
        assert.equal(bridgeSockets.length, socketsAtKick, "a kicked browser must not reconnect");
      });

      await step("remote access stops", async () => {
        await bridge.call("click", "#remoteStopBtn");
        await waitFor(async () => ((await text(bridge, "#remoteStatusValue")) === "Stopped" ? true : undefined),
          { timeoutMs: 5000, what: "the host to stop" });
        await assert.rejects(fetch(url));
      });

      assert.deepEqual(pageErrors, []);
    } finally {
      await browser?.close();
    }
  });
}

runSuite(main);
