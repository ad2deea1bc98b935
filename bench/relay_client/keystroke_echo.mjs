// Keystroke echo through the relay against a local panel, in one run: the
// real program signs in as a workstation on the program cloud-double, and
// the controller's side (relay_keystroke_echo, built beside this build's
// benchmarks) signs in as a controller with a code the double mints, opens a
// relay client session to it and times pty_write → echoed output, through
// the relay and to a terminal of its own, turn about. Goal through the
// relay: p50 ≤ 3 ms, p99 ≤ 15 ms.
//
//   node bench/relay_client/keystroke_echo.mjs [keystrokes]
// KORVANEL_BUILD_DIR picks the build; it must be one with test endpoints
// (debug, asan, ci, or release configured with
// -DKORVANEL_CLOUD_TEST_ENDPOINTS=ON, which gives the figures that count).
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { startDouble, startWorkstation } from "../../tests/e2e/support/cloud-double.mjs";
import { buildDir, environmentProblem } from "../../tests/e2e/support/program.mjs";

const keystrokes = Number(process.argv[2] || 500);
const probe = path.join(buildDir, "bench", "relay_keystroke_echo");

async function main() {
  const problem = environmentProblem() || (fs.existsSync(probe) ? null : `${probe} is not built`);
  if (problem) {
    console.error(problem);
    process.exit(2);
  }
  const cloud = await startDouble();
  let host = null;
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "korvanel-keystroke-bench-"));
  try {
    host = await startWorkstation(cloud);
    const minted = await fetch(`${cloud.control}/control/codes`, {
      method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify({ kind: "controller" }),
    });
    const { code } = await minted.json();
    console.log(`build: ${buildDir}`);
    console.log(`uptime: ${execFileSync("uptime", { encoding: "utf8" }).trim()}`);
    const child = spawn(probe, [], {
      stdio: ["ignore", "inherit", "inherit"],
      env: {
        PATH: process.env.PATH, HOME: home, SHELL: "/bin/bash", LANG: process.env.LANG || "C.UTF-8",
        XDG_CONFIG_HOME: path.join(home, ".config"), XDG_DATA_HOME: path.join(home, ".local", "share"),
        XDG_CACHE_HOME: path.join(home, ".cache"), XDG_RUNTIME_DIR: home,
        KORVANEL_TEST_CLOUD_RELAY_URL: cloud.settings.KORVANEL_TEST_CLOUD_RELAY_URL,
        KORVANEL_TEST_CLOUD_WEB_URL: cloud.settings.KORVANEL_TEST_CLOUD_WEB_URL,
        KORVANEL_BENCH_INSTANCE_ID: host.instanceId, KORVANEL_BENCH_CONTROLLER_CODE: code,
        KORVANEL_BENCH_KEYSTROKES: String(keystrokes),
        ...(process.env.LSAN_OPTIONS ? { LSAN_OPTIONS: process.env.LSAN_OPTIONS } : {}),
      },
    });
    const status = await new Promise((resolve) => { child.on("exit", (c) => resolve(c)); });
    console.log(`uptime: ${execFileSync("uptime", { encoding: "utf8" }).trim()}`);
    if (status !== 0) {
      host.printOutput();
      process.exitCode = 1;
    }
  } finally {
    await host?.stop();
    await cloud.stop();
    fs.rmSync(home, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error?.stack || String(error));
  process.exit(1);
});
