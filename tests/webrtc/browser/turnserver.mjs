// coturn on 127.0.0.1 with long-term credentials, relaying on 127.0.0.2,
// for the relay tests. Peers on 127.0.0.1 are denied, so traffic between a
// relayed candidate and anything else has to cross a relayed allocation.
import { spawn, spawnSync } from "node:child_process";
import dgram from "node:dgram";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

export const turnUser = "korvanel";
export const turnPassword = "loopback-only-test-secret";

export function turnserverProblem() {
  const which = spawnSync("sh", ["-c", "command -v turnserver"], { encoding: "utf8" });
  return which.status === 0 ? null : "turnserver is missing (scripts/install-deps installs coturn)";
}

async function freeUdpPort() {
  const s = dgram.createSocket("udp4");
  await new Promise((resolve) => s.bind(0, "127.0.0.1", resolve));
  const { port } = s.address();
  await new Promise((resolve) => s.close(resolve));
  return port;
}

// Waits until the server answers a STUN Binding request on its port.
async function waitForStun(port, timeoutMs) {
  const s = dgram.createSocket("udp4");
  await new Promise((resolve) => s.bind(0, "127.0.0.1", resolve));
  const request = Buffer.from("000100002112a442000102030405060708090a0b", "hex");
  try {
    return await new Promise((resolve) => {
      const timer = setTimeout(() => { clearInterval(tick); resolve(false); }, timeoutMs);
      const tick = setInterval(() => s.send(request, port, "127.0.0.1"), 100);
      s.on("message", () => { clearTimeout(timer); clearInterval(tick); resolve(true); });
      s.send(request, port, "127.0.0.1");
    });
  } finally {
    s.close();
  }
}

export async function startTurnserver() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "korvanel-turn-"));
  const port = await freeUdpPort();
  const log = path.join(dir, "turn.log");
  const child = spawn("turnserver", [
    "-n", "--listening-ip=127.0.0.1", `--listening-port=${port}`, "--relay-ip=127.0.0.2",
    "--lt-cred-mech", `--user=${turnUser}:${turnPassword}`, "--realm=korvanel.test", "--fingerprint",
    "--allow-loopback-peers", "--denied-peer-ip=127.0.0.1",
    "--no-tls", "--no-dtls", "--no-tcp", "--no-cli", "--no-stdout-log", `--log-file=${log}`, "--simple-log",
    `--pidfile=${path.join(dir, "turn.pid")}`, "--min-port=50000", "--max-port=59999",
  ], { stdio: "ignore" });
  const exited = new Promise((resolve) => child.on("exit", resolve));
  if (!(await waitForStun(port, 10000))) {
    child.kill();
    await exited;
    throw new Error(`turnserver did not answer on 127.0.0.1:${port}: ${fs.existsSync(log) ? fs.readFileSync(log, "utf8").slice(-2000) : ""}`);
  }
  return {
    url: `turn:127.0.0.1:${port}`,
    log: () => (fs.existsSync(log) ? fs.readFileSync(log, "utf8") : ""),
    async stop() {
      child.kill();
      await exited;
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}
