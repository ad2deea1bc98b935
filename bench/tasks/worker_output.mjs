// A worker that prints as fast as it can, through the real program signed in
// on the standalone cloud double: every append_log message put together must
// be exactly what the worker printed, in order; the step's preview the last
// 2000 characters; the program's memory may grow by at most the output
// channel's bound (8 MiB) plus 16 MiB while it runs. The reference, in the
// same run: the same worker printing 1 MiB. Also printed: the run's time and
// the lease heartbeats (none may follow the finish).
//
//   node bench/tasks/worker_output.mjs [MiB]
// KORVANEL_BUILD_DIR picks the build (one with test endpoints: debug, asan);
// under AddressSanitizer run it with ASAN_OPTIONS=quarantine_size_mb=0 so
// that freed blocks are not counted as growth.
import fs from "node:fs";
import { browserlessEnv, followToCallback, relayedInstanceId, startDouble } from "../../tests/e2e/support/cloud-double.mjs";
import { launchProgram, prepareInstall, startXvfb } from "../../tests/e2e/support/program.mjs";
import { bridgeOf, kStartMs } from "../../tests/e2e/support/suite.mjs";

const kMiB = 1024 * 1024;
const kLine = 64;  // bytes a line, newline included
const kBoundMiB = 8;
const kAllowanceMiB = 16;
const kPreviewChars = 2000;
const mib = Number(process.argv[2] || 64);

const json = async (url) => (await fetch(url)).json();
const rssKiB = (pid) => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"))[1]);

// What awk prints: numbered lines of 64 bytes.
function expectedOutput(lines) {
  const parts = new Array(lines);
  for (let i = 0; i < lines; ++i) parts[i] = `${String(i).padStart(kLine - 1, "0")}\n`;
  return parts.join("");
}

async function signIn(cloud) {
  const xvfb = await startXvfb();
  const install = prepareInstall();
  const { extraEnv, openedUrl } = browserlessEnv(install, cloud);
  const program = launchProgram({ display: xvfb.display, install, extraEnv });
  const bridge = await bridgeOf(program);
  await bridge.waitUntilReady({ timeoutMs: kStartMs });
  await bridge.call("click", "#btnCloud");
  await followToCallback(await openedUrl());
  const instanceId = await relayedInstanceId(cloud, bridge);
  return { xvfb, install, program, instanceId };
}

// One task of `size` MiB: its time, peak growth and whether every byte came.
async function runTask(cloud, host, id, size) {
  const lines = (size * kMiB) / kLine;
  const pid = host.program.child.pid;
  const before = rssKiB(pid);
  let peak = before;
  const sampler = setInterval(() => { peak = Math.max(peak, rssKiB(pid)); }, 50);
  const started = Date.now();
  const task = { id, mode: "command", plan: { command: `awk 'BEGIN { for (i = 0; i < ${lines}; i++) printf "%0${kLine - 1}d\\n", i }'` } };
  await fetch(`${cloud.control}/control/tasks`, {
    method: "POST", headers: { "content-type": "application/json" },
    body: JSON.stringify({ instanceId: host.instanceId, task, assign: true }),
  });
  // The action log holds all the output: it is read every 2 s, not faster.
  let actions = [];
  for (const deadline = Date.now() + 30 * 60000; ;) {
    actions = (await json(`${cloud.control}/control/task-actions`)).filter((a) => a.taskId === id);
    if (actions.at(-1)?.body?.action === "finish_execution") break;
    if (Date.now() > deadline) throw new Error(`task ${id} did not finish`);
    await new Promise((resolve) => { setTimeout(resolve, 2000); });
  }
  const seconds = (Date.now() - started) / 1000;
  clearInterval(sampler);
  const expected = expectedOutput(lines);
  const logged = actions.filter((a) => a.body.action === "append_log").map((a) => a.body.message).join("");
  const step = actions.find((a) => a.body.action === "update_step");
  const finishAt = actions.findIndex((a) => a.body.action === "finish_execution");
  return {
    seconds,
    growthMiB: (peak - before) / 1024,
    exact: logged === expected,
    preview: step?.body?.outputPreview === expected.slice(-kPreviewChars),
    appends: actions.filter((a) => a.body.action === "append_log").length,
    heartbeats: actions.filter((a) => a.body.action === "heartbeat_execution").length,
    heartbeatsAfterFinish: actions.slice(finishAt + 1).filter((a) => a.body.action === "heartbeat_execution").length,
    status: actions.at(-1).body.status,
  };
}

async function main() {
  const cloud = await startDouble();
  let host = null;
  try {
    host = await signIn(cloud);
    const reference = await runTask(cloud, host, "bench-small", 1);
    const big = await runTask(cloud, host, "bench-big", mib);
    const row = (name, r) => console.log(`${name.padEnd(8)} ${r.seconds.toFixed(1).padStart(7)} s  ${r.growthMiB.toFixed(1).padStart(6)} MiB growth  ${String(r.appends).padStart(6)} appends  exact ${r.exact}  preview ${r.preview}  heartbeats ${r.heartbeats} (${r.heartbeatsAfterFinish} after the finish)  ${r.status}`);
    row("1 MiB", reference);
    row(`${mib} MiB`, big);
    const ok = big.exact && big.preview && big.status === "completed" && big.heartbeatsAfterFinish === 0 &&
      big.growthMiB <= kBoundMiB + kAllowanceMiB;
    console.log(`goal: exact, preview, no heartbeat after the finish, growth <= ${kBoundMiB + kAllowanceMiB} MiB: ${ok ? "met" : "not met"}`);
    process.exitCode = ok ? 0 : 1;
  } finally {
    await host?.program.stop();
    host?.install.remove();
    await host?.xvfb.stop();
    await cloud.stop();
  }
}

main().catch((error) => { console.error(error); process.exit(1); });
