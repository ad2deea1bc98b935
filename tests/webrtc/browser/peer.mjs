// Our stack's test program (stack_harness) as a child process that speaks
// JSON lines, and the private network namespace the browser tests run in.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { buildDir } from "./chromium.mjs";

export const peerPath = process.env.KORVANEL_STACK_HARNESS || path.join(buildDir, "tests", "webrtc", "stack_harness");

// `program` and `env`: another JSON-lines program of ours in the same role
// (the remote-desktop session harness).
export function startPeer(args = [], { program = peerPath, env = process.env } = {}) {
  const child = spawn(program, args, { stdio: ["pipe", "pipe", "inherit"], env });
  const messages = [];
  const waiters = [];
  readline.createInterface({ input: child.stdout }).on("line", (line) => {
    let msg;
    try { msg = JSON.parse(line); } catch { return; }
    messages.push(msg);
    for (const w of [...waiters]) if (w.match(msg)) { waiters.splice(waiters.indexOf(w), 1); w.resolve(msg); }
  });
  let exitedWith = null;
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => {
    exitedWith = signal ?? code;
    // Nothing more will come: a waiter learns that now, not at its timeout.
    for (const w of waiters.splice(0)) w.reject(new Error(`peer: exited (${exitedWith}) before a matching message; got ${JSON.stringify(messages)}`));
    resolve(code);
  }));
  return {
    messages,
    exited,
    pid: child.pid,
    send(msg) { child.stdin.write(JSON.stringify(msg) + "\n"); },
    // The first message (already seen or still to come) that matches. The
    // limit is generous: a sanitizer build starting on a loaded machine
    // takes seconds before its first line.
    next(match, timeoutMs = 60000) {
      const seen = messages.find(match);
      if (seen) return Promise.resolve(seen);
      if (exitedWith !== null) return Promise.reject(new Error(`peer: exited (${exitedWith}); got ${JSON.stringify(messages)}`));
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`peer: no matching message in ${timeoutMs} ms; got ${JSON.stringify(messages)}`)), timeoutMs);
        waiters.push({
          match,
          resolve: (m) => { clearTimeout(timer); resolve(m); },
          reject: (e) => { clearTimeout(timer); reject(e); },
        });
      });
    },
    async stop() {
      if (child.exitCode === null) { child.stdin.end(); child.kill(); }
      await exited;
    },
  };
}

// Only 127.0.0.x candidates go to our stack: nothing may leave loopback.
export function loopbackOnly(sdp) {
  return sdp.split("\r\n").filter((line) => {
    if (!line.startsWith("a=candidate:")) return true;
    const parts = line.split(" ");
    return parts[2].toLowerCase() === "udp" && /^127\.0\.0\.\d+$/.test(parts[4]);
  }).join("\r\n");
}

// Runs this script again inside a network namespace of its own that has
// only a loopback interface, when the machine allows it (root or user
// namespaces): then not even Chromium can see another address. Returns
// true when the caller is the outer process and should stop.
export function reexecInPrivateNetwork(script, args = process.argv.slice(2)) {
  if (process.env.KORVANEL_WEBRTC_NETNS === "1") return false;
  const probe = spawnSync("unshare", ["-rn", "true"], { stdio: "ignore" });
  if (probe.status !== 0) return false;
  const inner = spawnSync("unshare", ["-rn", "sh", "-c", 'ip link set lo up && exec "$0" "$@"', process.execPath, script, ...args],
    { stdio: "inherit", env: { ...process.env, KORVANEL_WEBRTC_NETNS: "1" } });
  process.exitCode = inner.status ?? 1;
  return true;
}

export function peerProblem() {
  return fs.existsSync(peerPath) ? null : `${peerPath} is missing (build the stack_harness target)`;
}
