// Headless Chromium as the remote-desktop viewer against the workstation's
// media sessions, signalled through handle_media_signal over JSON lines
// (the relay's place): the answer, "ready", both channels' channel_open and
// ping, the Xvfb desktop decoded as H.264 with its pattern, the private
// PulseAudio null sink's tone heard in the audio, the status listing the
// session and its phases through to "closed".
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchChromium, browserEnvironmentProblem, skipOrFail, buildDir } from "../../webrtc/browser/chromium.mjs";
import { startPeer, loopbackOnly, reexecInPrivateNetwork } from "../../webrtc/browser/peer.mjs";
import { sleep, startXvfb, which } from "./viewer_page.mjs";

const harness = process.env.KORVANEL_SESSION_HARNESS || path.join(buildDir, "tests", "remote_desktop", "media_session_harness");

// A private PulseAudio whose default sink is a null sink playing a 440 Hz tone.
async function startPulse(dir) {
  const socket = path.join(dir, "pulse.sock");
  const env = { ...process.env, HOME: dir, XDG_RUNTIME_DIR: dir, PULSE_RUNTIME_PATH: dir };
  const daemon = spawn("pulseaudio", ["-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
    `--load=module-native-protocol-unix socket=${socket} auth-anonymous=1`,
    "--load=module-null-sink sink_name=tone_sink", "--load=module-always-sink"], { env, stdio: "ignore" });
  const server = `unix:${socket}`;
  for (let i = 0; i < 100; i++) {
    if (spawnSync("pactl", ["--server", server, "info"], { stdio: "ignore" }).status === 0) break;
    await sleep(100);
  }
  spawnSync("pactl", ["--server", server, "set-default-sink", "tone_sink"]);
  const player = spawn("pacat", ["--server", server, "--playback", "-d", "tone_sink", "--format=s16le", "--rate=48000", "--channels=1", "--latency-msec=50"],
    { stdio: ["pipe", "ignore", "ignore"] });
  let phase = 0;
  const chunk = () => {
    const b = Buffer.alloc(4800 * 2);
    for (let i = 0; i < 4800; i++) { b.writeInt16LE(Math.round(12000 * Math.sin(phase)), i * 2); phase += 2 * Math.PI * 440 / 48000; }
    return b;
  };
  const timer = setInterval(() => { if (player.stdin.writable) player.stdin.write(chunk()); }, 100);
  player.stdin.on("error", () => {});
  return { server, stop() { clearInterval(timer); player.kill(); daemon.kill(); } };
}

// Goertzel power at 440 Hz (the tone) and 1000 Hz (none) in the received audio.
async function hearTone(page) {
  return page.evaluate(async () => {
    const receiver = window.viewer.pc.getReceivers().find((r) => r.track.kind === "audio");
    const stream = new MediaStream([receiver.track]);
    const el = new Audio();
    el.muted = true;
    el.srcObject = stream;
    await el.play().catch(() => {});
    const ctx = new AudioContext({ sampleRate: 48000 });
    const source = ctx.createMediaStreamSource(stream);
    const analyser = ctx.createAnalyser();
    analyser.fftSize = 8192;
    source.connect(analyser);
    const goertzel = (buf, f) => {
      const k = 2 * Math.cos((2 * Math.PI * f) / ctx.sampleRate);
      let s1 = 0, s2 = 0;
      for (const x of buf) { const s0 = x + k * s1 - s2; s2 = s1; s1 = s0; }
      return s1 * s1 + s2 * s2 - k * s1 * s2;
    };
    const buf = new Float32Array(analyser.fftSize);
    let best = { at440: 0, at1000: 0 };
    for (let i = 0; i < 50; i++) {
      await new Promise((r) => setTimeout(r, 200));
      analyser.getFloatTimeDomainData(buf);
      const r = { at440: goertzel(buf, 440), at1000: goertzel(buf, 1000) };
      if (r.at440 > best.at440) best = r;
      if (best.at440 > 1 && best.at440 > 20 * best.at1000) break;
    }
    return best;
  });
}

// The offer with only PCMA left on its audio section.
function pcmaOnly(sdp) {
  return sdp.replace(/^(m=audio \d+ [A-Z/]+) [\d ]+$/m, "$1 8");
}

if (!reexecInPrivateNetwork(fileURLToPath(import.meta.url))) {
  const problem = browserEnvironmentProblem() || (!fs.existsSync(harness) && `${harness} is missing (build media_session_harness)`) ||
    (!which("Xvfb") && "Xvfb is missing") || (!which("pulseaudio") && "pulseaudio is missing");
  if (problem) skipOrFail(problem);

  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "korvanel-media-session-"));
  const xvfb = await startXvfb(90);
  const pulse = await startPulse(dir);
  const chromium = await launchChromium();
  test.after(async () => {
    await chromium.close();
    pulse.stop();
    xvfb.child.kill();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  test("a viewer negotiates through the signalling, receives the desktop and its sound", async () => {
    const host = startPeer(["--paint"], { program: harness, env: {
      ...process.env, DISPLAY: xvfb.display, PULSE_SERVER: pulse.server, KORVANEL_REMOTE_WEBRTC_BIND_IP: "127.0.0.1" } });
    const page = await chromium.newPage();
    try {
      await host.next((m) => m.started || m.error);
      const offer = await page.evaluate(() => window.viewer.offer());
      host.send({ type: "offer", payload: { sdp: loopbackOnly(offer), sessionId: "ctl-1" } });
      const answer = await host.next((m) => m.frame === "answer" || m.error);
      assert.equal(answer.frame, "answer", JSON.stringify(answer));
      assert.equal(answer.payload.sessionId, "ctl-1");
      assert.equal(answer.payload.clientId, "viewer");
      assert.equal(answer.payload.implementation, "native");
      await page.evaluate((sdp) => window.viewer.answer(sdp), answer.payload.sdp);
      assert.equal(await page.evaluate(() => window.viewer.waitFor("connected", 45000)), "connected");
      const ready = await host.next((m) => m.frame === "ready");
      assert.equal(ready.payload.sessionId, "ctl-1");
      assert.equal(ready.payload.snapshot.connected, true);

      for (const name of ["control", "input"]) {
        assert.equal(await page.evaluate((n) => window.viewer.channelOpen(n, 45000), name), "open");
        const open = await page.evaluate((n) => window.viewer.nextMessage(n, "(m) => m.text && JSON.parse(m.text).type === 'channel_open'", 20000), name);
        assert.ok(open, `channel_open on ${name}`);
        assert.equal(JSON.parse(open.text).label, name);
      }
      await page.evaluate(() => window.viewer.channels.control.send("ping"));
      const pong = await page.evaluate(() => window.viewer.nextMessage("control", "(m) => m.text && JSON.parse(m.text).type === 'pong'", 20000));
      assert.deepEqual(JSON.parse(pong.text), { type: "pong", sessionId: "ctl-1", clientId: "viewer" });
      await host.next((m) => m.frame === "datachannel_pong");

      // The desktop, decoded: red on the left, blue on the right.
      const pixels = await page.evaluate(async () => {
        const v = document.querySelector("video");
        const deadline = Date.now() + 60000;
        while ((v.readyState < 2 || v.videoWidth === 0) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
        await new Promise((r) => setTimeout(r, 1500));
        const c = document.createElement("canvas");
        c.width = v.videoWidth;
        c.height = v.videoHeight;
        const g = c.getContext("2d");
        g.drawImage(v, 0, 0);
        const at = (x, y) => [...g.getImageData(x, y, 1, 1).data.slice(0, 3)];
        return { width: c.width, left: at(c.width / 4, c.height / 2), right: at((3 * c.width) / 4, c.height / 2) };
      });
      assert.ok(pixels.width > 0, JSON.stringify(pixels));
      assert.ok(pixels.left[0] > 180 && pixels.left[2] < 80, `left should be red: ${JSON.stringify(pixels)}`);
      assert.ok(pixels.right[2] > 180 && pixels.right[0] < 80, `right should be blue: ${JSON.stringify(pixels)}`);
      const stats = await page.evaluate(() => window.viewer.videoStats());
      assert.equal(stats.codec, "video/H264");

      // The tone: Goertzel power at 440 Hz against 1000 Hz on the received audio.
      const tone = await hearTone(page);
      assert.ok(tone.at440 > 1 && tone.at440 > 20 * tone.at1000, `no 440 Hz tone: ${JSON.stringify(tone)}`);

      host.send({ status: true });
      const status = await host.next((m) => m.status);
      assert.equal(status.status.activeSession.clientId, "viewer");
      assert.equal(status.status.activeSession.phase, "video_streaming");
      assert.equal(status.status.implementation, "native_foundation");

      host.send({ type: "close", payload: { sessionId: "ctl-1" } });
      await host.next((m) => m.event === "remote-webrtc-session-update" && m.phase === "closed");
      const phases = host.messages.filter((m) => m.event === "remote-webrtc-session-update").map((m) => m.phase);
      for (const p of ["awaiting_offer", "offer_received", "answer_ready", "data_channel_open", "video_streaming", "closed"])
        assert.ok(phases.includes(p), `phase ${p} in ${[...new Set(phases)]}`);
    } finally {
      await page.close();
      await host.stop();
    }
  });

  test("a viewer that offers only PCMA hears the tone in A-law", async () => {
    const host = startPeer([], { program: harness, env: {
      ...process.env, DISPLAY: xvfb.display, PULSE_SERVER: pulse.server, KORVANEL_REMOTE_WEBRTC_BIND_IP: "127.0.0.1" } });
    const page = await chromium.newPage();
    try {
      await host.next((m) => m.started || m.error);
      const offer = pcmaOnly(loopbackOnly(await page.evaluate(() => window.viewer.offer())));
      assert.match(offer, /^m=audio \d+ [A-Z/]+ 8$/m);
      host.send({ type: "offer", payload: { sdp: offer, sessionId: "ctl-2" } });
      const answer = await host.next((m) => m.frame === "answer" || m.error);
      assert.equal(answer.frame, "answer", JSON.stringify(answer));
      assert.match(answer.payload.sdp, /^m=audio \d+ [A-Z/]+ 8\r?$/m);
      await page.evaluate((sdp) => window.viewer.answer(sdp), answer.payload.sdp);
      assert.equal(await page.evaluate(() => window.viewer.waitFor("connected", 45000)), "connected");
      const tone = await hearTone(page);
      assert.ok(tone.at440 > 1 && tone.at440 > 20 * tone.at1000, `no 440 Hz tone: ${JSON.stringify(tone)}`);
      host.send({ status: true });
      const status = await host.next((m) => m.status);
      const notes = status.status.activeSession.notes;
      assert.ok(notes.some((n) => /PCMA .* at 8000 Hz/.test(n)), JSON.stringify(notes));
    } finally {
      await page.close();
      await host.stop();
    }
  });
}
