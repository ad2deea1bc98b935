// The remote-desktop data channels against headless Chromium on loopback,
// through the session harness on a private Xvfb: "move_pointer"
// acknowledged against the bare "ping" round trip on the same channel and
// run; a 64 MiB upload in file-transfer messages against two Chromium peer
// connections moving the same messages; a 64 MiB download. Prints
// "name value goal".
//
//   node bench/remote_desktop/input_bench.mjs [rounds]
// KORVANEL_SESSION_HARNESS picks the harness (default: the release build).
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { sourceDir, launchChromium, browserEnvironmentProblem } from "../../tests/webrtc/browser/chromium.mjs";
import { startPeer, loopbackOnly, reexecInPrivateNetwork } from "../../tests/webrtc/browser/peer.mjs";
import { sleep, startXvfb } from "../../tests/remote_desktop/browser/viewer_page.mjs";

const harness = process.env.KORVANEL_SESSION_HARNESS ||
  path.join(sourceDir, "build", "release", "tests", "remote_desktop", "media_session_harness");
const rounds = Number(process.argv[2] || 300);
const kTotal = 64 * 1024 * 1024;
const kChunk = 12288;

// Datagrams the system dropped for a full receive buffer, every socket of
// the machine (the loopback peers are among them); null where unreadable.
function udpReceiveDrops() {
  try {
    const lines = fs.readFileSync("/proc/net/snmp", "utf8").split("\n").filter((l) => l.startsWith("Udp:"));
    const names = lines[0].split(/\s+/), values = lines[1].split(/\s+/);
    return Number(values[names.indexOf("RcvbufErrors")]);
  } catch {
    return null;
  }
}
const load = () => os.loadavg().map((l) => l.toFixed(1)).join(" ");

function quantile(values, q) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * (sorted.length - 1)))];
}

// Runs in the page.
function installBench() {
  const chunkText = (transferId, b64) => JSON.stringify({ type: "file_transfer_upload_chunk", transferId, data: b64 });
  window.bench = {
    chunkText,
    // Alternating raw pings and move_pointer commands on one channel.
    async latencies(channel, count) {
      const ping = [], move = [], inject = [];
      let resolve = null, last = null;
      channel.onmessage = (e) => {
        if (resolve && typeof e.data === "string") { const r = resolve; resolve = null; last = e.data; r(e.data); }
      };
      const ask = async (text) => {
        const answered = new Promise((r) => { resolve = r; });
        const t0 = performance.now();
        channel.send(text);
        await answered;
        return performance.now() - t0;
      };
      for (let i = 0; i < count; ++i) {
        ping.push(await ask("ping"));
        const ms = await ask(JSON.stringify({ type: "move_pointer", requestId: i, x: (i * 7) % 1280, y: (i * 3) % 720 }));
        move.push(ms);
        // The host's own time for the injection, out of the round trip.
        const ack = JSON.parse(last);
        if (typeof ack.hostCommandDurationMs === "number") inject.push(ack.hostCommandDurationMs);
      }
      channel.onmessage = null;
      return { ping, move, inject };
    },
    async sendAll(channel, messages, total) {
      channel.bufferedAmountLowThreshold = 1 << 20;
      for (let i = 0; i < total; ++i) {
        if (channel.bufferedAmount > 4 << 20) await new Promise((r) => { channel.onbufferedamountlow = r; });
        channel.send(messages(i));
      }
    },
  };
}

// Two Chromium peer connections moving the same upload messages.
async function chromiumPair({ count, b64 }) {
  const a = new RTCPeerConnection();
  const b = new RTCPeerConnection();
  a.onicecandidate = (e) => { if (e.candidate && / 127\.0\.0\.\d+ /.test(e.candidate.candidate)) b.addIceCandidate(e.candidate); };
  b.onicecandidate = (e) => { if (e.candidate && / 127\.0\.0\.\d+ /.test(e.candidate.candidate)) a.addIceCandidate(e.candidate); };
  const control = a.createDataChannel("control", { ordered: true });
  const far = new Promise((resolve) => { b.ondatachannel = (e) => resolve(e.channel); });
  await a.setLocalDescription(await a.createOffer());
  await b.setRemoteDescription(a.localDescription);
  await b.setLocalDescription(await b.createAnswer());
  await a.setRemoteDescription(b.localDescription);
  const remote = await far;
  if (control.readyState !== "open") await new Promise((r) => { control.onopen = r; });
  let got = 0;
  const done = new Promise((resolve) => { remote.onmessage = () => { if (++got === count) resolve(performance.now()); }; });
  const text = window.bench.chunkText("ref", b64);
  const t0 = performance.now();
  await window.bench.sendAll(control, () => text, count);
  const ms = (await done) - t0;
  a.close();
  b.close();
  return ms;
}

if (!reexecInPrivateNetwork(new URL(import.meta.url).pathname)) {
  const problem = browserEnvironmentProblem() || (!fs.existsSync(harness) && `${harness} is missing`);
  if (problem) {
    console.error(problem);
    process.exit(1);
  }
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "korvanel-input-bench-"));
  const xvfb = await startXvfb(190);
  const chromium = await launchChromium();
  const env = { ...process.env, DISPLAY: xvfb.display, HOME: home, KORVANEL_REMOTE_WEBRTC_BIND_IP: "127.0.0.1" };
  delete env.XDG_DOWNLOAD_DIR;
  const host = startPeer([], { program: harness, env });
  const page = await chromium.newPage();
  try {
    await host.next((m) => m.started);
    const offer = await page.evaluate(() => window.viewer.offer());
    host.send({ type: "offer", payload: { sdp: loopbackOnly(offer), sessionId: "bench" } });
    const answer = await host.next((m) => m.frame === "answer" || m.error);
    await page.evaluate((sdp) => window.viewer.answer(sdp), answer.payload.sdp);
    for (const name of ["control", "input"]) await page.evaluate((n) => window.viewer.channelOpen(n, 45000), name);
    await page.evaluate(installBench);
    await sleep(1000);  // the channel_open messages are in

    const { ping, move, inject } = await page.evaluate((n) => window.bench.latencies(window.viewer.channels.input, n), rounds);

    const chunk = crypto.randomBytes(kChunk);
    const b64 = chunk.toString("base64");
    const count = kTotal / kChunk;  // 5461.33: the last chunk is short
    const whole = Math.ceil(count);
    const lastBytes = kTotal - (whole - 1) * kChunk;
    const loadBefore = load();
    const dropsBefore = udpReceiveDrops();
    const upMs = await page.evaluate(async ({ whole, b64, lastB64, total }) => {
      const control = window.viewer.channels.control;
      const wait = (type) => window.viewer.nextMessage("control", `(m) => m.text && JSON.parse(m.text).commandType === "${type}"`, 300000);
      control.send(JSON.stringify({ type: "file_transfer_upload_start", transferId: "up", fileName: "bench.bin", totalBytes: total }));
      await wait("file_transfer_upload_start");
      const text = window.bench.chunkText("up", b64);
      const last = window.bench.chunkText("up", lastB64);
      const t0 = performance.now();
      await window.bench.sendAll(control, (i) => (i === whole - 1 ? last : text), whole);
      control.send(JSON.stringify({ type: "file_transfer_upload_complete", transferId: "up" }));
      await wait("file_transfer_upload_complete");
      return performance.now() - t0;
    }, { whole, b64, lastB64: chunk.subarray(0, lastBytes).toString("base64"), total: kTotal });
    const dropsUp = udpReceiveDrops();
    const refA = await page.evaluate(chromiumPair, { count: whole, b64 });
    const refB = await page.evaluate(chromiumPair, { count: whole, b64 });
    const refMs = Math.min(refA, refB);

    const dropsRef = udpReceiveDrops();
    const source = path.join(home, "Downloads", "Korvanel Transfers", "bench.bin");
    // The page takes the chunks as a viewer does, decoding each as it comes;
    // polling the list of everything received would cost the page more than
    // the transfer as it grows.
    const down = await page.evaluate(async ({ p, b64 }) => {
      const control = window.viewer.channels.control;
      const kept = control.onmessage;
      let bytes = 0, differing = 0, resolve;
      const done = new Promise((r) => { resolve = r; });
      control.onmessage = (e) => {
        const m = JSON.parse(e.data);
        if (m.type === "file_transfer_download_chunk") {
          bytes += atob(m.data).length;
          if (m.data !== b64 && !b64.startsWith(m.data.slice(0, -4))) ++differing;
        } else if (m.type === "file_transfer_download_complete" || m.type === "file_transfer_error") {
          resolve(m);
        }
      };
      const t0 = performance.now();
      control.send(JSON.stringify({ type: "file_transfer_download_request", transferId: "down", path: p }));
      const last = await Promise.race([done, new Promise((r) => setTimeout(() => r(null), 600000))]);
      const ms = performance.now() - t0;
      control.onmessage = kept;
      return { ms, bytes, differing, last: last && last.type };
    }, { p: source, b64 });
    const downMs = down.ms;

    const dropsDown = udpReceiveDrops();
    const p95Ping = quantile(ping, 0.95), p95Move = quantile(move, 0.95);
    const dropped = (a, b) => (a === null || b === null ? "unknown" : String(b - a));
    const mbps = (ms) => kTotal / 1e6 / (ms / 1000);
    console.log(`# ${rounds} pings and move_pointer commands alternating on "input"; 64 MiB in 12 KiB file-transfer messages; harness ${harness}`);
    console.log(`# load average (1, 5, 15 min) ${loadBefore} before the upload, ${load()} at the end`);
    console.log(`# UDP datagrams dropped for full receive buffers: upload ${dropped(dropsBefore, dropsUp)}, two Chromium ${dropped(dropsUp, dropsRef)}, download ${dropped(dropsRef, dropsDown)}`);
    console.log(`input_ping_p50_ms ${quantile(ping, 0.5).toFixed(3)} reference`);
    console.log(`input_ping_p95_ms ${p95Ping.toFixed(3)} reference`);
    console.log(`input_move_pointer_p50_ms ${quantile(move, 0.5).toFixed(3)}`);
    console.log(`input_move_pointer_p95_ms ${p95Move.toFixed(3)} <=${(p95Ping + 2).toFixed(3)} and <5`);
    console.log(`input_move_pointer_host_inject_p50_ms ${quantile(inject, 0.5).toFixed(3)} part of the above`);
    console.log(`input_move_pointer_host_inject_p95_ms ${quantile(inject, 0.95).toFixed(3)} part of the above`);
    console.log(`upload_64mib_two_chromium_mb_per_s ${mbps(refMs).toFixed(1)} reference`);
    console.log(`upload_64mib_ours_mb_per_s ${mbps(upMs).toFixed(1)}`);
    console.log(`upload_64mib_ratio ${(refMs / upMs).toFixed(2)} >=0.5`);
    console.log(`download_64mib_ours_mb_per_s ${mbps(downMs).toFixed(1)} >=5`);
    console.log(`# download ended with ${down.last}: ${down.bytes} of ${kTotal} bytes, ${down.differing} chunks not as uploaded`);
  } finally {
    await page.close();
    await host.stop();
    await chromium.close();
    xvfb.child.kill();
    fs.rmSync(home, { recursive: true, force: true });
  }
}
