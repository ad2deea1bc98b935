// Start-up and idle of the real program, side by side in one run with a bare
// GTK + WebKitGTK window of our own (build/<preset>/bench/bare_webview) on
// the same private X server:
// - start-up: process start to the automation bridge's status file and to
//   its "ready", against process start to the bare window's page loaded
//   (best of the rounds, and every round printed); beside it the bare
//   window with its view set up as our shell sets up its own (a web context
//   of its own, the page from a custom scheme, a user script and a message
//   handler), which tells that set-up's cost apart from our page's;
// - idle: CPU time and context switches (each one a wakeup of a thread) of
//   the process and its web-engine helpers, read from /proc over a quiet
//   window, with no terminal and with 8, against the bare window. Each
//   window starts a settle time after the program is ready (or the bare
//   page loaded, or the terminals opened): the web engine's garbage
//   collector and compiler threads keep finishing start-up work for tens of
//   seconds, so a short settle measures the end of start-up, a long one the
//   steady state. Each window prints its figures per process and its
//   busiest threads (by wakeups, then CPU), so what still wakes shows by name.
//
//   KORVANEL_BUILD_DIR=build/release node bench/startup/startup.mjs
//   (KORVANEL_STARTUP_ROUNDS, default 5, 0 for the idle rows alone;
//   KORVANEL_IDLE_SECONDS, the window, default 30, 0 for the start-up rows alone; KORVANEL_IDLE_SETTLE_SECONDS,
//   default 30; KORVANEL_IDLE_THREADS, the threads listed per window, default 8;
//   KORVANEL_STARTUP_BEFORE=<another build's korvanel>: each round starts that
//   one too, after the bare window, before ours and after ours in turn, and
//   its start-up figures print beside ours, so a change is measured against
//   the code before it in the same run; its idle rows print beside ours too)
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { spawn } from "node:child_process";
import { BridgeClient, readStatusFile, statusFilePath } from "../../tests/e2e/support/bridge-client.mjs";
import { buildDir, environmentProblem, launchProgram, prepareInstall, startXvfb } from "../../tests/e2e/support/program.mjs";

const kRounds = Number(process.env.KORVANEL_STARTUP_ROUNDS || 5);
const kIdleSeconds = Number(process.env.KORVANEL_IDLE_SECONDS || 30);
const kSettleMs = Number(process.env.KORVANEL_IDLE_SETTLE_SECONDS ?? 30) * 1000;
const kListedThreads = Number(process.env.KORVANEL_IDLE_THREADS ?? 8);
const kTerminals = 8;
const barePath = path.join(buildDir, "bench", "bare_webview");
const beforePath = process.env.KORVANEL_STARTUP_BEFORE || null;

const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });
const now = () => Number(process.hrtime.bigint()) / 1e6;
const load = () => os.loadavg().map((v) => v.toFixed(2)).join(" ");
const ticksPerSecond = 100;

// Polls `probe` every `everyMs` until it answers something other than undefined.
async function until(probe, { everyMs, timeoutMs, what }) {
  const deadline = now() + timeoutMs;
  for (;;) {
    try {
      const value = await probe();
      if (value !== undefined) return value;
    } catch {
      // Not yet.
    }
    if (now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(everyMs);
  }
}

// The process and every descendant (the web engine's helper processes).
function processTree(root) {
  const parents = new Map();
  for (const name of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      parents.set(Number(name), ppid);
    } catch {
      // Gone meanwhile.
    }
  }
  const tree = [root];
  for (let i = 0; i < tree.length; ++i) {
    for (const [pid, ppid] of parents) if (ppid === tree[i]) tree.push(pid);
  }
  return tree;
}

// CPU ticks and context switches of each thread of a process tree, by
// thread, with the process's and the thread's names: a thread that ends
// takes its counts along, so readings are compared thread by thread, never
// as one sum.
function usage(root) {
  const threads = new Map();
  for (const pid of processTree(root)) {
    try {
      const processName = fs.readFileSync(`/proc/${pid}/comm`, "utf8").trim();
      for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
        const stat = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, "utf8");
        const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
        const name = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
        const status = fs.readFileSync(`/proc/${pid}/task/${tid}/status`, "utf8");
        let switches = 0;
        for (const key of ["voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"]) {
          const m = status.match(new RegExp(`^${key}:\\s*(\\d+)`, "m"));
          if (m) switches += Number(m[1]);
        }
        threads.set(`${pid}/${tid}`, { process: `${processName}[${pid}]`, name, ticks: Number(fields[11]) + Number(fields[12]), switches });
      }
    } catch {
      // A helper that ended meanwhile.
    }
  }
  return threads;
}

// What each thread did between two readings: threads seen in both count
// their difference, threads started meanwhile all of theirs; those that
// ended meanwhile are lost, so the sums are a floor.
function between(before, after) {
  const rows = [];
  for (const [key, t] of after) {
    const b = before.get(key);
    rows.push({ ...t, ticks: t.ticks - (b?.ticks ?? 0), switches: t.switches - (b?.switches ?? 0) });
  }
  return rows;
}

const percent = (ticks, seconds) => (ticks / ticksPerSecond / seconds) * 100;

async function idle(root, what) {
  await sleep(kSettleMs);
  const before = usage(root);
  const started = now();
  await sleep(kIdleSeconds * 1000);
  const after = usage(root);
  const seconds = (now() - started) / 1000;
  const rows = between(before, after);
  const sum = (list, key) => list.reduce((total, r) => total + r[key], 0);
  const cpu = percent(sum(rows, "ticks"), seconds);
  const wakeups = sum(rows, "switches") / seconds;
  console.log(`# idle ${what}: ${cpu.toFixed(2)} % of a core, ${wakeups.toFixed(1)} wakeups/s over ${seconds.toFixed(0)} s, ` +
    `${(kSettleMs / 1000).toFixed(0)} s after start [load ${load()}]`);
  const processes = new Map();
  for (const r of rows) processes.set(r.process, [...(processes.get(r.process) ?? []), r]);
  for (const [name, list] of processes) {
    console.log(`#   ${name}: ${percent(sum(list, "ticks"), seconds).toFixed(2)} %, ${(sum(list, "switches") / seconds).toFixed(2)} wakeups/s, ${list.length} threads`);
  }
  const busiest = rows.filter((r) => r.switches > 0 || r.ticks > 0)
    .sort((x, y) => y.switches - x.switches || y.ticks - x.ticks).slice(0, kListedThreads);
  for (const r of busiest) {
    console.log(`#     ${r.process} ${r.name}: ${percent(r.ticks, seconds).toFixed(2)} %, ${(r.switches / seconds).toFixed(2)} wakeups/s`);
  }
  return { cpu, wakeups };
}

function startBare(display, stay, shellSetup = false) {
  const started = now();
  const child = spawn(barePath, [...(stay ? ["--stay"] : []), ...(shellSetup ? ["--shell-setup"] : [])], {
    env: { ...process.env, DISPLAY: display, MESA_SHADER_CACHE_DISABLE: "true" },
    stdio: ["ignore", "pipe", "ignore"],
  });
  const loaded = new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      if (out.includes("loaded")) resolve((now() - started) / 1000);
    });
    child.on("exit", () => reject(new Error("the bare window ended before its page loaded")));
  });
  const exited = new Promise((resolve) => { child.on("exit", resolve); });
  return { child, loaded, exited };
}

async function ourStart(display, programFile = undefined) {
  const install = prepareInstall({ program: programFile });
  // Room for the idle run's eight terminals (the default grid holds six).
  const config = path.join(install.programFolder, "korvanel.json");
  fs.writeFileSync(config, JSON.stringify({ ...JSON.parse(fs.readFileSync(config, "utf8")), gridCols: 4, gridRows: 2 }, null, 2),
    { mode: 0o600 });
  const started = now();
  const program = launchProgram({ display, install });
  try {
    const file = statusFilePath(program.configFolder, program.child.pid);
    const status = await until(() => {
      const s = readStatusFile(file);
      return s && s.port && s.token ? s : undefined;
    }, { everyMs: 2, timeoutMs: 60000, what: "the status file" });
    const statusAt = (now() - started) / 1000;
    const bridge = new BridgeClient(status);
    await until(async () => ((await bridge.health()).ready === true ? true : undefined),
      { everyMs: 5, timeoutMs: 60000, what: "ready" });
    const readyAt = (now() - started) / 1000;
    return { program, bridge, install, statusAt, readyAt };
  } catch (error) {
    console.log(program.output.err);
    await program.stop();
    install.remove();
    throw error;
  }
}

async function main() {
  const problem = environmentProblem() || (fs.existsSync(barePath) ? null : `the reference is not built: ${barePath}`) ||
    (beforePath && !fs.existsSync(beforePath) ? `no program at KORVANEL_STARTUP_BEFORE: ${beforePath}` : null);
  if (problem) {
    console.log(`cannot run: ${problem}`);
    process.exit(1);
  }
  const xvfb = await startXvfb();
  try {
    const bare = [];
    const bareShell = [];
    const ours = [];
    const before = [];
    const figures = (o) => `status file ${o.statusAt.toFixed(3)} s, ready ${o.readyAt.toFixed(3)} s`;
    const timed = async (program) => {
      const o = await ourStart(xvfb.display, program);
      await o.program.stop();
      o.install.remove();
      return o;
    };
    for (let round = 0; round < kRounds; ++round) {
      const b = startBare(xvfb.display, false);
      bare.push(await b.loaded);
      await b.exited;
      const bs = startBare(xvfb.display, false, true);
      bareShell.push(await bs.loaded);
      await bs.exited;
      // Turn about: a start right after another one shares the cores with
      // that one's web-engine helpers still ending.
      if (beforePath && round % 2 === 0) before.push(await timed(beforePath));
      ours.push(await timed());
      if (beforePath && round % 2 === 1) before.push(await timed(beforePath));
      const earlier = beforePath ? `; before: ${figures(before.at(-1))}` : "";
      console.log(`# round ${round + 1}: bare window ${bare.at(-1).toFixed(3)} s, with our set-up ${bareShell.at(-1).toFixed(3)} s${earlier}; ` +
        `ours: ${figures(ours.at(-1))} [load ${load()}]`);
    }
    const best = (values) => Math.min(...values);
    if (kRounds > 0) {
      const bareBest = best(bare);
      const readyBest = best(ours.map((o) => o.readyAt));
      console.log(`startup_status_file_s ${best(ours.map((o) => o.statusAt)).toFixed(3)}`);
      console.log(`startup_ready_s ${readyBest.toFixed(3)} (bare window ${bareBest.toFixed(3)})`);
      console.log(`startup_ready_vs_bare_window ${(readyBest / bareBest).toFixed(2)} <=1.2`);
      console.log(`startup_bare_window_with_our_setup_s ${best(bareShell).toFixed(3)} (bare window ${bareBest.toFixed(3)})`);
      if (beforePath) {
        const beforeBest = best(before.map((o) => o.readyAt));
        console.log(`startup_before_status_file_s ${best(before.map((o) => o.statusAt)).toFixed(3)}`);
        console.log(`startup_before_ready_s ${beforeBest.toFixed(3)} (bare window ${bareBest.toFixed(3)})`);
        console.log(`startup_before_ready_vs_bare_window ${(beforeBest / bareBest).toFixed(2)}`);
        console.log(`startup_ready_vs_before ${(readyBest / beforeBest).toFixed(2)}`);
      }
    }

    if (kIdleSeconds <= 0) return;
    const b = startBare(xvfb.display, true);
    await b.loaded;
    const bareIdle = await idle(b.child.pid, "bare window");
    b.child.kill("SIGTERM");
    await b.exited;

    const idleRows = async (programFile, label) => {
      const o = await ourStart(xvfb.display, programFile);
      try {
        const quiet = await idle(o.program.child.pid, `${label}, no terminal`);
        await o.bridge.call("selectAgent", "terminal");
        for (let i = 0; i < kTerminals; ++i) await o.bridge.call("createLocalSession", "");
        const open = (await o.bridge.call("listOpenTerminals")).length;
        const busy = await idle(o.program.child.pid, `${label}, ${open} terminals`);
        return { quiet, busy, open };
      } finally {
        await o.program.stop();
        o.install.remove();
      }
    };
    const rows = [["", await idleRows(undefined, "ours")]];
    if (beforePath) rows.push(["before_", await idleRows(beforePath, "before")]);
    for (const [prefix, { quiet, busy, open }] of rows) {
      console.log(`${prefix}idle_cpu_percent_no_terminal ${quiet.cpu.toFixed(2)} <=0.1 (bare window ${bareIdle.cpu.toFixed(2)})`);
      console.log(`${prefix}idle_wakeups_per_s_no_terminal ${quiet.wakeups.toFixed(1)} (bare window ${bareIdle.wakeups.toFixed(1)})`);
      console.log(`${prefix}idle_cpu_percent_${open}_terminals ${busy.cpu.toFixed(2)} (bare window ${bareIdle.cpu.toFixed(2)})`);
      console.log(`${prefix}idle_wakeups_per_s_${open}_terminals ${busy.wakeups.toFixed(1)}`);
    }
  } finally {
    await xvfb.stop();
  }
}

main().then(() => process.exit(0), (error) => {
  console.error(error?.stack || String(error));
  process.exit(1);
});
