// Data channels on loopback with headless Chromium: the "ping" round trip
// and 64 MiB in 12 KiB messages, Chromium (as the viewer) against our
// stack (stack_harness), and the same between two Chromium peer
// connections measured in the same run. Prints "name value goal".
//
//   node bench/webrtc/datachannel_bench.mjs [pings]
// KORVANEL_STACK_HARNESS picks the peer program (default: the release build).
import path from "node:path";
import { sourceDir, launchChromium, browserEnvironmentProblem } from "../../tests/webrtc/browser/chromium.mjs";

process.env.KORVANEL_STACK_HARNESS ||= path.join(sourceDir, "build", "release", "tests", "webrtc", "stack_harness");
const { startPeer, peerProblem, loopbackOnly, reexecInPrivateNetwork } = await import("../../tests/webrtc/browser/peer.mjs");

const pings = Number(process.argv[2] || 300);
const kTotal = 64 * 1024 * 1024;
const kMessage = 12 * 1024;

function p50(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor((sorted.length - 1) / 2)];
}

// Runs in the page: helpers on a channel whose far end answers "ping".
function installBench() {
  window.bench = {
    async pings(channel, count) {
      const times = [];
      for (let i = 0; i < count; ++i) {
        const answered = new Promise((resolve) => { channel.onmessage = () => resolve(); });
        const t0 = performance.now();
        channel.send("ping");
        await answered;
        times.push(performance.now() - t0);
      }
      channel.onmessage = null;
      return times;
    },
    // Sends `total` bytes in `size` messages, keeping at most 4 MiB buffered.
    async upload(channel, total, size) {
      const chunk = new Uint8Array(size);
      channel.bufferedAmountLowThreshold = 1 << 20;
      for (let sent = 0; sent < total;) {
        if (channel.bufferedAmount > 4 << 20)
          await new Promise((resolve) => { channel.onbufferedamountlow = resolve; });
        const n = Math.min(size, total - sent);
        channel.send(n === size ? chunk : chunk.subarray(0, n));
        sent += n;
      }
    },
    received(channel, total) {
      let got = 0;
      return new Promise((resolve) => {
        channel.onmessage = (e) => {
          got += e.data.byteLength ?? e.data.length;
          if (got >= total) resolve(performance.now());
        };
      });
    },
  };
}

// Two Chromium peer connections in the page; the answerer's end of
// "control" answers "ping" as our harness does.
async function chromiumPair(args) {
  const { pings, total, size } = args;
  const a = new RTCPeerConnection();
  const b = new RTCPeerConnection();
  a.onicecandidate = (e) => { if (e.candidate && / 127\.0\.0\.\d+ /.test(e.candidate.candidate)) b.addIceCandidate(e.candidate); };
  b.onicecandidate = (e) => { if (e.candidate && / 127\.0\.0\.\d+ /.test(e.candidate.candidate)) a.addIceCandidate(e.candidate); };
  const control = a.createDataChannel("control", { ordered: true });
  control.binaryType = "arraybuffer";
  const far = new Promise((resolve) => { b.ondatachannel = (e) => resolve(e.channel); });
  await a.setLocalDescription(await a.createOffer());
  await b.setRemoteDescription(a.localDescription);
  await b.setLocalDescription(await b.createAnswer());
  await a.setRemoteDescription(b.localDescription);
  const remote = await far;
  remote.binaryType = "arraybuffer";
  if (control.readyState !== "open") await new Promise((resolve) => { control.onopen = resolve; });
  remote.onmessage = (e) => { if (e.data === "ping") remote.send('{"type":"pong"}'); };
  const times = await window.bench.pings(control, pings);
  const done = window.bench.received(remote, total);
  const t0 = performance.now();
  await window.bench.upload(control, total, size);
  const ms = (await done) - t0;
  a.close();
  b.close();
  return { times, ms };
}

async function ourStack(chromium) {
  const page = await chromium.newPage();
  const peer = startPeer();
  try {
    await peer.next((m) => m.ready);
    const offer = await page.evaluate(() => window.viewer.offer());
    peer.send({ offer: loopbackOnly(offer) });
    const { answer } = await peer.next((m) => m.answer || m.fatal);
    if (!answer) throw new Error(JSON.stringify(peer.messages.slice(-3)));
    await page.evaluate((sdp) => window.viewer.answer(sdp), answer);
    if (await page.evaluate(() => window.viewer.channelOpen("control", 15000)) !== "open") throw new Error("no channel");
    await page.evaluate(installBench);
    const times = await page.evaluate((n) => window.bench.pings(window.viewer.channels.control, n), pings);
    peer.send({ expect_bytes: kTotal });
    await new Promise((r) => setTimeout(r, 100));  // the harness has read the line
    const t0 = Date.now();
    await page.evaluate(({ total, size }) => window.bench.upload(window.viewer.channels.control, total, size),
      { total: kTotal, size: kMessage });
    await peer.next((m) => m.received_all, 120000);
    const ms = Date.now() - t0;

    // The other way: the harness sends, the page counts.
    const control = peer.messages.find((m) => m.channel_open?.label === "control").channel_open.id;
    const done = page.evaluate((total) => {
      const got = window.bench.received(window.viewer.channels.control, total);
      window.bench.t0 = performance.now();
      return got.then((t) => t - window.bench.t0);
    }, kTotal);
    peer.send({ blast: { channel: control, bytes: kTotal, size: kMessage } });
    const downMs = await done;
    return { times, ms, downMs };
  } finally {
    await peer.stop();
    await page.close();
  }
}

if (!reexecInPrivateNetwork(new URL(import.meta.url).pathname)) {
  const problem = browserEnvironmentProblem() || peerProblem();
  if (problem) {
    console.error(problem);
    process.exit(1);
  }
  const chromium = await launchChromium();
  try {
    const page = await chromium.newPage();
    await page.evaluate(installBench);
    const args = { pings, total: kTotal, size: kMessage };
    const theirs = await page.evaluate(chromiumPair, args);
    const ours = await ourStack(chromium);
    const theirs2 = await page.evaluate(chromiumPair, args);
    const refMs = Math.min(theirs.ms, theirs2.ms);
    const refTimes = [...theirs.times, ...theirs2.times];
    const mibps = (ms) => (kTotal / (1024 * 1024)) / (ms / 1000);
    console.log(`# data channel on loopback, ${pings} pings, 64 MiB in 12 KiB messages; reference: two Chromium peer connections before and after ours; peer ${process.env.KORVANEL_STACK_HARNESS}`);
    console.log(`datachannel_ping_two_chromium_p50_ms ${p50(refTimes).toFixed(3)} reference`);
    console.log(`datachannel_ping_ours_p50_ms ${p50(ours.times).toFixed(3)}`);
    console.log(`datachannel_ping_ratio ${(p50(ours.times) / p50(refTimes)).toFixed(2)} <=1.5`);
    console.log(`datachannel_64mib_two_chromium_mib_per_s ${mibps(refMs).toFixed(1)} reference`);
    console.log(`datachannel_64mib_chromium_to_ours_mib_per_s ${mibps(ours.ms).toFixed(1)}`);
    console.log(`datachannel_64mib_ours_to_chromium_mib_per_s ${mibps(ours.downMs).toFixed(1)}`);
    console.log(`datachannel_64mib_ratio_up ${(refMs / ours.ms).toFixed(2)} >=0.5`);
    console.log(`datachannel_64mib_ratio_down ${(refMs / ours.downMs).toFixed(2)} >=0.5`);
  } finally {
    await chromium.close();
  }
}
