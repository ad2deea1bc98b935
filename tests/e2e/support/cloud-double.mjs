// The program cloud-double for end-to-end runs of the real program, and the
// fake xdg-open that writes down the URLs the program would open in a
// browser, so that a test can follow them the way a browser would.
import fs from "node:fs";
import path from "node:path";
import { spawn } from "node:child_process";
import { waitFor } from "./bridge-client.mjs";
import { buildDir, environmentProblem, launchProgram, prepareInstall, startXvfb } from "./program.mjs";
import { Skip, bridgeOf, kStartMs, printProgramOutput } from "./suite.mjs";

export const kDoublePath = path.join(buildDir, "tests", "doubles", "cloud", "cloud-double");

export function doubleProblem() {
  return fs.existsSync(kDoublePath) ? null : `cloud-double is not built: ${kDoublePath}`;
}

// Starts cloud-double and reads the settings it prints.
export function startDouble() {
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

// A fake xdg-open first on PATH, and the environment that points the
// program at the double.
export function browserlessEnv(install, cloud) {
  const fakeBin = path.join(install.root, "fake-bin");
  const opened = path.join(install.root, "opened.txt");
  fs.mkdirSync(fakeBin, { recursive: true });
  fs.writeFileSync(path.join(fakeBin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
  const extraEnv = {
    PATH: `${fakeBin}:${process.env.PATH}`,
    KORVANEL_TEST_CLOUD_RELAY_URL: cloud.settings.KORVANEL_TEST_CLOUD_RELAY_URL,
    KORVANEL_TEST_CLOUD_WEB_URL: cloud.settings.KORVANEL_TEST_CLOUD_WEB_URL,
  };
  // The `index`-th URL the program opened (0 the first), once it has.
  // How many addresses the program has opened so far.
  const openedCount = () => (fs.existsSync(opened) ? fs.readFileSync(opened, "utf8").split("\n").filter(Boolean).length : 0);
  const openedUrl = (index = 0) => waitFor(() => {
    if (!fs.existsSync(opened)) return undefined;
    const line = fs.readFileSync(opened, "utf8").split("\n")[index];
    return line ? new URL(line) : undefined;
  }, { timeoutMs: 20000, what: "xdg-open to be run" });
  return { extraEnv, openedUrl, openedCount };
}

// The dashboard page at `url` as a browser follows it: its redirect back
// to the loopback callback, and the callback's page.
// A signed-in workstation's instance id, once its relay socket has reached
// the double.
export async function relayedInstanceId(cloud, bridge) {
  const instanceId = await waitFor(async () => (await bridge.call("getAccountContext")).cloud.instanceId || undefined,
    { timeoutMs: 20000, what: "the workstation's instance id" });
  await waitFor(async () => {
    const log = await (await fetch(`${cloud.control}/control/requests`)).json();
    return log.some((r) => r.target.startsWith(`/ws/host/${instanceId}`)) || undefined;
  }, { timeoutMs: 30000, what: "the workstation's relay socket" });
  return instanceId;
}

export async function followToCallback(url) {
  const page = await fetch(url, { redirect: "manual" });
  if (page.status !== 302) throw new Error(`the dashboard answered ${page.status}: ${await page.text()}`);
  const callback = new URL(page.headers.get("location"));
  const back = await fetch(callback);
  return { callback, status: back.status, text: await back.text() };
}

// A running program signs in as a workstation with the cloud button, as a
// user does; its instance id once its relay socket has reached the double.
export async function signInWorkstation(cloud, bridge, openedUrl) {
  await bridge.call("click", "#btnCloud");
  const back = await followToCallback(await openedUrl());
  if (!/Device linked!/.test(back.text)) throw new Error(`the sign-in page said: ${back.text}`);
  return relayedInstanceId(cloud, bridge);
}

// A running program signs in as the organisation's controller from the
// Workstations view.
export async function signInController(bridge, openedUrl, { timeoutMs = 20000 } = {}) {
  await bridge.call("click", "[data-testid='nav-workstations']");
  await bridge.call("waitForText", "Sign in as controller", timeoutMs);
  await bridge.call("click", "#wsTableBody [data-action='controller-sign-in']");
  const back = await followToCallback(await openedUrl());
  if (!/Controller linked!/.test(back.text)) throw new Error(`the sign-in page said: ${back.text}`);
  await bridge.call("waitForText", "Acme Robotics", timeoutMs);
}

// A second program, signed in as a workstation, with an X server and a home
// of its own (so a controller's screen shows only the controller). Answers
// {program, bridge, install, instanceId, printOutput(), stop()}.
export async function startWorkstation(cloud, { env = {} } = {}) {
  const xvfb = await startXvfb();
  const install = prepareInstall();
  const browserless = browserlessEnv(install, cloud);
  const program = launchProgram({ display: xvfb.display, install, extraEnv: { ...browserless.extraEnv, ...env } });
  const host = {
    program, install, xvfb, bridge: null, instanceId: null,
    printOutput() {
      console.log("--- workstation output ---");
      console.log(program.output.out);
      console.log(program.output.err);
    },
    async stop() {
      await program.stop();
      install.remove();
      await xvfb.stop();
    },
  };
  try {
    host.bridge = await bridgeOf(program);
    await host.bridge.waitUntilReady({ timeoutMs: kStartMs });
    host.instanceId = await signInWorkstation(cloud, host.bridge, browserless.openedUrl);
    return host;
  } catch (error) {
    host.printOutput();
    await host.stop();
    throw error;
  }
}

// One suite of the real program against cloud-double under a private X
// server: `body` gets the double, the first program (`run.program`, which
// `run.relaunch()` replaces) and the URLs it opened; the program's output is
// shown when a step fails, and everything is stopped at the end.
export async function withCloudProgram(body, { env = {} } = {}) {
  const problem = environmentProblem() || doubleProblem();
  if (problem) throw new Skip(problem);
  const cloud = await startDouble();
  const xvfb = await startXvfb();
  const install = prepareInstall();
  const browserless = browserlessEnv(install, cloud);
  const extraEnv = { ...browserless.extraEnv, ...env };
  const { openedUrl, openedCount } = browserless;
  const run = {
    cloud,
    // The X server the programs of the suite show on.
    display: xvfb.display,
    install,
    openedUrl,
    openedCount,
    program: null,
    async relaunch() {
      await run.program?.stop();
      run.program = launchProgram({ display: xvfb.display, install, extraEnv });
      return run.program;
    },
  };
  try {
    await run.relaunch();
    await body(run);
  } catch (error) {
    printProgramOutput(run.program, error);
    throw error;
  } finally {
    await run.program?.stop();
    install.remove();
    await xvfb.stop();
    await cloud.stop();
  }
}
