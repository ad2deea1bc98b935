// Glass to glass on loopback: glass_clock draws the wall clock in ms as a
// bar code on a private Xvfb; headless Chromium receives the screen and, in
// requestVideoFrameCallback, decodes the bars and takes (now - drawn). Our
// media session (the session harness, signalled as the relay would) against
// Chromium itself sharing the same screen (getDisplayMedia in a windowed
// Chromium on that Xvfb, H.264 only) to the same kind of receiving page, in
// the same run, one after the other. Per screen: latency p50/p95, offer to
// "ready" (Chromium: offer to its sender's "connected"), decoded frames
// against the target rate, and the sender's CPU (ours: the harness process;
// Chromium: its whole process tree, renderer and GPU process included).
// Prints "name value goal (reference ...)" and the load.
//
//   node bench/remote_desktop/glass_bench.mjs [seconds per measurement] [screen, e.g. 1600x900]
// KORVANEL_SESSION_HARNESS and KORVANEL_GLASS_CLOCK pick the programs
// (default: the release build).
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";
import { sourceDir, launchChromium, browserEnvironmentProblem } from "../../tests/webrtc/browser/chromium.mjs";
import { startPeer, loopbackOnly, reexecInPrivateNetwork } from "../../tests/webrtc/browser/peer.mjs";
import { startXvfb, sleep, which } from "../../tests/remote_desktop/browser/viewer_page.mjs";

const release = path.join(sourceDir, "build", "release");
const harness = process.env.KORVANEL_SESSION_HARNESS || path.join(release, "tests", "remote_desktop", "media_session_harness");
const clock = process.env.KORVANEL_GLASS_CLOCK || path.join(release, "bench", "glass_clock");
const seconds = Number(process.argv[2] || 20);
const only = process.argv[3];
const warmupMs = 5000;
const kCells = 40;      // glass_clock's cells across the screen
const kBarHeight = 48;  // and the bar's height, in screen pixels

// 1280x720 asks for 30 fps by a manual video control (the software caps
// would hold it at 12); 1600x900 runs at the desktop cap as it comes.
const screens = [
  { size: "1280x720", width: 1280, height: 720, fps: 30, manual: true },
  { size: "1600x900", width: 1600, height: 900, fps: 12, manual: false },
];

const quantile = (values, q) => {
  if (!values.length) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * (sorted.length - 1)))];
};
const load = () => os.loadavg().map((l) => l.toFixed(2)).join(" ");

// Parent and CPU seconds (user + system) of every process now running.
function processTable() {
  const tick = 100;  // USER_HZ on Linux
  const table = new Map();
  for (const p of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(p)) continue;
    try {
      const text = fs.readFileSync(`/proc/${p}/stat`, "utf8");
      const f = text.slice(text.lastIndexOf(")") + 2).split(" ");
      table.set(Number(p), { ppid: Number(f[1]), cpu: (Number(f[11]) + Number(f[12])) / tick });
    } catch { /* gone meanwhile */ }
  }
  return table;
}

// CPU seconds of `pid` and, with `tree`, of everything it started.
function cpuSeconds(pid, tree = false) {
  const table = processTable();
  if (!tree) return table.get(pid)?.cpu ?? 0;
  const inTree = (p) => { for (let q = p; q > 1; q = table.get(q)?.ppid ?? 0) if (q === pid) return true; return false; };
  let total = 0;
  for (const [p, s] of table) if (inTree(p)) total += s.cpu;
  return total;
}

// This process's children: the browser launched between two calls is the new one.
const children = () => new Set([...processTable()].filter(([, s]) => s.ppid === process.pid).map(([p]) => p));

// Runs in the receiving page: decodes the bar code of each presented frame.
function installGlassReader([cells, barHeight, screenWidth]) {
  const glass = { samples: [], bad: 0, presented: 0, recording: false };
  window.glass = glass;
  glass.start = async () => {
    let v;
    while (!(v = document.querySelector("video")) || v.readyState < 2 || v.videoWidth === 0)
      await new Promise((r) => setTimeout(r, 20));
    const canvas = document.createElement("canvas");
    const g = canvas.getContext("2d", { willReadFrequently: true });
    const onFrame = (now, meta) => {
      const wall = Date.now();
      if (glass.recording) glass.lastPresented = meta.presentedFrames;
      else glass.firstPresented = meta.presentedFrames;
      const w = v.videoWidth;
      const h = Math.max(4, Math.round((barHeight * w) / screenWidth));
      if (canvas.width !== w || canvas.height !== h) { canvas.width = w; canvas.height = h; }
      g.drawImage(v, 0, 0, w, h, 0, 0, w, h);
      const data = g.getImageData(0, 0, w, h).data;
      const cell = w / cells;
      const bit = (i) => {
        let sum = 0, n = 0;
        for (let y = Math.floor(h / 4); y < Math.ceil((3 * h) / 4); y++)
          for (let x = Math.floor((i + 0.3) * cell); x < Math.floor((i + 0.7) * cell); x++) { sum += data[(y * w + x) * 4 + 1]; n++; }
        return sum / n > 128 ? 1 : 0;
      };
      let ms = 0, check = 0;
      for (let i = 0; i < 32; i++) ms = ms * 2 + bit(i);
      for (let i = 32; i < cells; i++) check = check * 2 + bit(i);
      const sum = ((ms >>> 24) + ((ms >>> 16) & 0xff) + ((ms >>> 8) & 0xff) + (ms & 0xff)) & 0xff;
      if (glass.recording) {
        glass.presented++;
        if ((sum ^ 0xa5) !== check) glass.bad++;
        else glass.samples.push((wall % 2 ** 32 - ms + 2 ** 32) % 2 ** 32);
      }
      v.requestVideoFrameCallback(onFrame);
    };
    v.requestVideoFrameCallback(onFrame);
  };
}

// Runs in the sharing page: the screen as the video of an answer to the
// viewer's offer, H.264 only. Capture is up before the offer, so offer to
// "connected" is the transport alone, as our "ready" is.
async function startSharing({ fps, width, height }) {
  const stream = await navigator.mediaDevices.getDisplayMedia({
    video: { frameRate: { ideal: fps, max: fps }, width: { ideal: width }, height: { ideal: height } }, audio: false });
  window.share = { track: stream.getVideoTracks()[0] };
  return window.share.track.getSettings();
}
async function answerSharing(offer) {
  const pc = new RTCPeerConnection({ bundlePolicy: "max-bundle", rtcpMuxPolicy: "require" });
  window.share.pc = pc;
  window.share.connected = new Promise((resolve) => {
    pc.onconnectionstatechange = () => { if (pc.connectionState === "connected") resolve(Date.now()); };
  });
  await pc.setRemoteDescription({ type: "offer", sdp: offer });
  const video = pc.getTransceivers().find((t) => t.receiver.track.kind === "video");
  video.direction = "sendonly";
  await video.sender.replaceTrack(window.share.track);
  video.setCodecPreferences(RTCRtpReceiver.getCapabilities("video").codecs.filter((c) => /h264/i.test(c.mimeType)));
  await pc.setLocalDescription(await pc.createAnswer());
  if (pc.iceGatheringState !== "complete")
    await new Promise((r) => { pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === "complete") r(); }; });
  return pc.localDescription.sdp;
}

// The receiver's cumulative video figures: where its share of the time goes.
const receiverTotals = (page) => page.evaluate(async () => {
  let out = {};
  (await window.viewer.pc.getStats()).forEach((r) => {
    if (r.type === "inbound-rtp" && r.kind === "video")
      out = { decoded: r.framesDecoded ?? 0, jitterBuffer: r.jitterBufferDelay ?? 0, emitted: r.jitterBufferEmittedCount ?? 0,
              decode: r.totalDecodeTime ?? 0, processing: r.totalProcessingDelay ?? 0 };
  });
  return out;
});

// Latency, decoded frames and sender CPU over `seconds` once warmed up.
async function measure(page, fps, senderCpu) {
  await page.evaluate(() => window.glass.start());
  await sleep(warmupMs);
  const [r0, c0, t0] = [await receiverTotals(page), senderCpu(), Date.now()];
  const load0 = load();
  await page.evaluate(() => { window.glass.recording = true; });
  await sleep(seconds * 1000);
  const got = await page.evaluate(() => { window.glass.recording = false; return window.glass; });
  const [r1, c1, t1] = [await receiverTotals(page), senderCpu(), Date.now()];
  const secs = (t1 - t0) / 1000;
  const [d0, d1] = [r0.decoded, r1.decoded];
  const perFrameMs = (key, count) => (1000 * (r1[key] - r0[key])) / Math.max(1, r1[count] - r0[count]);
  const stats = await page.evaluate(() => window.viewer.videoStats());
  return {
    composited: got.lastPresented - got.firstPresented,
    p50: quantile(got.samples, 0.5), p95: quantile(got.samples, 0.95), read: got.samples.length, bad: got.bad,
    decodedRate: (d1 - d0) / secs / fps, fpsDecoded: (d1 - d0) / secs, cpu: (c1 - c0) / secs, codec: stats.codec,
    load: `${load0} -> ${load()}`,
    receiver: `jitter buffer ${perFrameMs("jitterBuffer", "emitted").toFixed(1)} ms, decode ${perFrameMs("decode", "decoded").toFixed(1)} ms, ` +
      `receive to decoded ${perFrameMs("processing", "decoded").toFixed(1)} ms a frame`,
  };
}

async function receivingPage(viewer, screen) {
  const page = await viewer.newPage();
  await page.evaluate(installGlassReader, [kCells, kBarHeight, screen.width]);
  return page;
}

async function ours(viewer, display, screen) {
  const host = startPeer([], { program: harness, env: { ...process.env, DISPLAY: display, KORVANEL_REMOTE_WEBRTC_BIND_IP: "127.0.0.1" } });
  const page = await receivingPage(viewer, screen);
  try {
    await host.next((m) => m.started || m.error);
    const offer = loopbackOnly(await page.evaluate(() => window.viewer.offer()));
    const sentAt = Date.now();
    const ready = host.next((m) => m.frame === "ready").then((m) => ({ at: Date.now(), snapshot: m.payload.snapshot }));
    host.send({ type: "offer", payload: { sdp: offer, sessionId: "glass-1" } });
    const answer = await host.next((m) => m.frame === "answer" || m.error);
    if (answer.frame !== "answer") throw new Error(JSON.stringify(answer));
    await page.evaluate((sdp) => window.viewer.answer(sdp), answer.payload.sdp);
    const { at: readyAt, snapshot } = await ready;
    const offerToReady = readyAt - sentAt;
    if (screen.manual) {
      if (await page.evaluate(() => window.viewer.channelOpen("control", 45000)) !== "open") throw new Error("control channel not open");
      await page.evaluate((fps) => window.viewer.channels.control.send(JSON.stringify(
        { type: "video_control", profile: "glass", manual: true, targetFps: fps, captureMaxWidth: 1920 })), screen.fps);
      await page.evaluate(() => window.viewer.nextMessage("control", "(m) => m.text && JSON.parse(m.text).type === 'input_ack'", 20000));
    }
    const result = await measure(page, screen.fps, () => cpuSeconds(host.pid));
    host.send({ status: true });
    const status = (await host.next((m) => m.status && m.status.activeSession?.targetFps !== undefined)).status.activeSession;
    return { ...result, offerToReady, hostSetupMs: snapshot.setupLatencyMs, targetFps: status.targetFps,
             pipelineMs: status.workerPipelineMs,
             backend: status.videoEncoderBackend };
  } finally {
    await page.close();
    await host.stop();
  }
}

async function chromiumSharing(viewer, display, screen) {
  const before = children();
  // Off the screen it shares, and kept running while covered.
  const sharer = await launchChromium({ display, args: ["--window-position=5000,5000", "--window-size=320,240",
    "--disable-backgrounding-occluded-windows", "--disable-renderer-backgrounding", "--disable-background-timer-throttling"] });
  const pid = [...children()].find((p) => !before.has(p));
  const page = await receivingPage(viewer, screen);
  try {
    const share = await sharer.newPage();
    const settings = await share.evaluate(startSharing, screen);
    const offer = loopbackOnly(await page.evaluate(() => window.viewer.offer()));
    const sentAt = Date.now();
    const answer = await share.evaluate(answerSharing, offer);
    await page.evaluate((sdp) => window.viewer.answer(sdp), loopbackOnly(answer));
    const offerToReady = (await share.evaluate(() => window.share.connected)) - sentAt;
    const result = await measure(page, screen.fps, () => cpuSeconds(pid, true));
    return { ...result, offerToReady, targetFps: screen.fps, backend: `chromium ${settings.width}x${settings.height}@${settings.frameRate}` };
  } finally {
    await page.close();
    await sharer.close();
  }
}

function startClock(display) {
  const child = spawn(clock, [], { env: { ...process.env, DISPLAY: display }, stdio: ["ignore", "pipe", "inherit"] });
  const drawing = new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).on("line", (l) => { if (l.startsWith("drawing")) resolve(l); });
    child.on("exit", (code) => reject(new Error(`glass_clock exited (${code})`)));
  });
  return { child, drawing };
}

const fmt = (v, digits = 0) => (Number.isFinite(v) ? v.toFixed(digits) : "none");

if (!reexecInPrivateNetwork(fileURLToPath(import.meta.url))) {
  const problem = browserEnvironmentProblem() || (!which("Xvfb") && "Xvfb is missing") ||
    (!fs.existsSync(harness) && `${harness} is missing (build media_session_harness)`) ||
    (!fs.existsSync(clock) && `${clock} is missing (build bench_glass_clock)`);
  if (problem) { console.log(`skip: ${problem}`); process.exit(0); }
  console.log(`# ${os.cpus().length} cores, load ${load()}; ${seconds} s per measurement after ${warmupMs / 1000} s`);
  console.log(`# host: ${harness}`);
  const viewer = await launchChromium();
  try {
    for (const screen of screens.filter((s) => !only || s.size === only)) {
      const xvfb = await startXvfb(380, `${screen.size}x24`);
      const drawer = startClock(xvfb.display);
      try {
        await drawer.drawing;
        const our = await ours(viewer, xvfb.display, screen);
        const ref = await chromiumSharing(viewer, xvfb.display, screen);
        const tag = `${screen.size}/${screen.fps}`;
        const side = (name, o, r, digits, goal) =>
          console.log(`${name}[${tag}] ${fmt(o, digits)} ${goal} (chromium ${fmt(r, digits)})`);
        side("glass_p50_ms", our.p50, ref.p50, 0, `<=${fmt(ref.p50)}${screen.fps === 30 ? " and <100" : ""}`);
        side("glass_p95_ms", our.p95, ref.p95, 0, "-");
        side("offer_to_ready_ms", our.offerToReady, ref.offerToReady, 0, "<300");
        side("decoded_per_target", our.decodedRate, ref.decodedRate, 3, ">=0.95");
        side("sender_cpu_core", our.cpu, ref.cpu, 3, screen.manual ? "-" : "<=0.25");
        console.log(`#   ours: ${our.read} of ${our.composited} presented frames read, ${our.bad} unreadable, ${fmt(our.fpsDecoded, 1)} fps decoded ` +
          `(target ${our.targetFps} at the end, ${our.backend}, ${our.codec}), host's own set-up ${our.hostSetupMs} ms, ` +
          `capture to encoded ${fmt(our.pipelineMs, 1)} ms; receiver: ${our.receiver}; load ${our.load}`);
        console.log(`#   chromium: ${ref.read} of ${ref.composited} presented frames read, ${ref.bad} unreadable, ${fmt(ref.fpsDecoded, 1)} fps decoded ` +
          `(${ref.backend}, ${ref.codec}); receiver: ${ref.receiver}; load ${ref.load}`);
      } finally {
        drawer.child.kill();
        xvfb.child.kill();
      }
    }
  } finally {
    await viewer.close();
  }
}
