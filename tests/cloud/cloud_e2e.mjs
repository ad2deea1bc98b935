// End to end: the real program under a private X server, pointed at the
// program cloud-double. The user clicks the cloud button; the URL the
// program hands to (a fake) xdg-open is followed as a browser would; the
// page says the device is linked, the double has seen the exchange with a
// good proof and a heartbeat of 21 keys, and a restart is still linked.
//
// Exit codes: 0 passed, 1 failed, 77 skipped (under CI=true a missing
// environment fails instead).
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { spawn } from "node:child_process";
import { waitFor } from "../e2e/support/bridge-client.mjs";
import { buildDir, environmentProblem, launchProgram, prepareInstall, startXvfb } from "../e2e/support/program.mjs";
import { Skip, bridgeOf, kStartMs, runSuite, step } from "../e2e/support/suite.mjs";

const kDoublePath = path.join(buildDir, "tests", "doubles", "cloud", "cloud-double");
const kHeartbeatKeys = [
  "activeTaskCount", "activeTaskIds", "agentRuntime", "appVersion", "capabilities", "capabilityManifest",
  "cloudDebugCapturedAt", "endpointInventory", "endpointPosture", "endpointRuntime", "hostname", "lastUpdateOutcome",
  "os", "relayBackoffSeconds", "relayConnected", "relayLastError", "relayLastEventAt", "relayOperationalMetrics",
  "resourceUsage", "ts", "updateOperation",
];

function startDouble() {
  return new Promise((resolve, reject) => {
    const child = spawn(kDoublePath, [], { stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    const timer = setTimeout(() => { child.kill("SIGKILL"); reject(new Error(`cloud-double printed: ${out}`)); }, 15000);
    child.stdout.on("data", (d) => {
      out += d;
      const settings = Object.fromEntries(out.split("\n").filter((l) => l.includes("=")).map((l) => l.split("=", 2)));
      if (!settings.CLOUD_DOUBLE_CONTROL_URL) return;
      clearTimeout(timer);
      resolve({
        settings,
        control: settings.CLOUD_DOUBLE_CONTROL_URL,
        stop: () => new Promise((done) => {
          if (child.exitCode !== null) { done(); return; }
          child.once("exit", () => done());
          child.kill("SIGTERM");
        }),
      });
    });
    child.on("error", (e) => { clearTimeout(timer); reject(e); });
  });
}

const json = async (url) => (await fetch(url)).json();

async function main() {
  const problem = environmentProblem() || (fs.existsSync(kDoublePath) ? null : `cloud-double is not built: ${kDoublePath}`);
  if (problem) throw new Skip(problem);
  const cloud = await startDouble();
  const xvfb = await startXvfb();
  const install = prepareInstall();
  // The program opens URLs with xdg-open: this one only writes them down.
  const fakeBin = path.join(install.root, "fake-bin");
  const opened = path.join(install.root, "opened.txt");
  fs.mkdirSync(fakeBin);
  fs.writeFileSync(path.join(fakeBin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
  const extraEnv = {
    PATH: `${fakeBin}:${process.env.PATH}`,
    KORVANEL_TEST_CLOUD_RELAY_URL: cloud.settings.KORVANEL_TEST_CLOUD_RELAY_URL,
    KORVANEL_TEST_CLOUD_WEB_URL: cloud.settings.KORVANEL_TEST_CLOUD_WEB_URL,
  };
  let program = null;
  try {
    program = launchProgram({ display: xvfb.display, install, extraEnv });
    const bridge = await step("the program starts unlinked", async () => {
      const client = await bridgeOf(program);
      await client.waitUntilReady({ timeoutMs: kStartMs });
      await client.call("waitForText", "Sign in", 20000);
      return client;
    });

    const signInUrl = await step("the cloud button opens the dashboard's sign-in page", async () => {
      await bridge.call("click", "#btnCloud");
      const line = await waitFor(() => (fs.existsSync(opened) ? fs.readFileSync(opened, "utf8").split("\n")[0] || undefined : undefined),
        { timeoutMs: 20000, what: "xdg-open to be run" });
      const url = new URL(line);
      assert.equal(url.origin, cloud.settings.KORVANEL_TEST_CLOUD_WEB_URL);
      assert.equal(url.pathname, "/auth/device");
      assert.equal(url.searchParams.get("device_type"), "desktop");
      assert.equal(url.searchParams.get("os"), "linux");
      assert.match(url.searchParams.get("nonce"), /^[0-9a-f]{32}$/);
      return url;
    });

    await step("the browser comes back, the device is linked, and the page says so", async () => {
      const page = await fetch(signInUrl, { redirect: "manual" });
      assert.equal(page.status, 302);
      const callback = new URL(page.headers.get("location"));
      assert.equal(callback.hostname, "127.0.0.1");
      assert.equal(callback.port, signInUrl.searchParams.get("port"));
      const back = await fetch(callback);
      assert.equal(back.status, 200);
      assert.match(await back.text(), /Device linked!/);
      await bridge.call("waitForText", "Connected to Korvanel Cloud.", 20000);
      await bridge.call("waitForText", "user@example.test", 20000);
    });

    await step("the double saw the exchange with a good proof and a 21-key heartbeat", async () => {
      const log = await json(`${cloud.control}/control/requests`);
      const exchange = log.find((r) => r.target === "/api/device/exchange");
      assert.ok(exchange, JSON.stringify(log));
      assert.equal(exchange.status, 200);
      assert.equal(exchange.proof, "accepted");
      const beats = await waitFor(async () => {
        const all = await json(`${cloud.control}/control/heartbeats`);
        return all.length > 0 ? all : undefined;
      }, { timeoutMs: 30000, what: "a heartbeat" });
      assert.deepEqual(Object.keys(beats[0].body).sort(), kHeartbeatKeys);
      assert.equal(beats[0].body.os, "linux");
    });

    await step("after a restart the workstation is still linked and heartbeats again", async () => {
      const before = (await json(`${cloud.control}/control/heartbeats`)).length;
      await program.stop();
      program = launchProgram({ display: xvfb.display, install, extraEnv });
      const again = await bridgeOf(program);
      await again.waitUntilReady({ timeoutMs: kStartMs });
      await again.call("waitForText", "user@example.test", 20000);
      await waitFor(async () => ((await json(`${cloud.control}/control/heartbeats`)).length > before ? true : undefined),
        { timeoutMs: 30000, what: "a heartbeat after the restart" });
    });
  } catch (error) {
    if (program && !(error instanceof Skip)) {
      console.log("--- program output ---");
      console.log(program.output.out);
      console.log(program.output.err);
    }
    throw error;
  } finally {
    await program?.stop();
    install.remove();
    await xvfb.stop();
    await cloud.stop();
  }
}

runSuite(main);
