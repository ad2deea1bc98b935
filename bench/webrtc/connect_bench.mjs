// Offer to ICE and DTLS connected, headless Chromium on loopback: Chromium
// offering as the viewer against our stack (stack_harness), and against a
// second Chromium peer connection measured in the same run. Candidates
// trickle both ways as they do in the viewer. Prints "name value goal".
//
//   node bench/webrtc/connect_bench.mjs [runs]
// KORVANEL_STACK_HARNESS picks the peer program (default: the release build).
import path from "node:path";
import { performance } from "node:perf_hooks";
import { sourceDir, launchChromium, browserEnvironmentProblem } from "../../tests/webrtc/browser/chromium.mjs";

process.env.KORVANEL_STACK_HARNESS ||= path.join(sourceDir, "build", "release", "tests", "webrtc", "stack_harness");
const { startPeer, peerProblem, reexecInPrivateNetwork } = await import("../../tests/webrtc/browser/peer.mjs");

const runs = Number(process.argv[2] || 50);

function p50(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor((sorted.length - 1) / 2)];
}

// Runs in the page: a second peer connection that answers like a browser.
async function chromiumPair() {
  const offerer = new RTCPeerConnection({ bundlePolicy: "max-bundle", rtcpMuxPolicy: "require" });
  const answerer = new RTCPeerConnection({ bundlePolicy: "max-bundle", rtcpMuxPolicy: "require" });
  offerer.onicecandidate = (e) => { if (e.candidate && / 127\.0\.0\.\d+ /.test(e.candidate.candidate)) answerer.addIceCandidate(e.candidate); };
  answerer.onicecandidate = (e) => { if (e.candidate && / 127\.0\.0\.\d+ /.test(e.candidate.candidate)) offerer.addIceCandidate(e.candidate); };
  offerer.addTransceiver("video", { direction: "recvonly" });
  offerer.addTransceiver("audio", { direction: "recvonly" });
  offerer.createDataChannel("control", { ordered: true });
  offerer.createDataChannel("input", { ordered: false, maxRetransmits: 0 });
  const t0 = performance.now();
  const connected = new Promise((resolve) => {
    offerer.onconnectionstatechange = () => { if (offerer.connectionState === "connected") resolve(); };
  });
  await offerer.setLocalDescription(await offerer.createOffer());
  await answerer.setRemoteDescription(offerer.localDescription);
  await answerer.setLocalDescription(await answerer.createAnswer());
  await offerer.setRemoteDescription(answerer.localDescription);
  await connected;
  const ms = performance.now() - t0;
  offerer.close();
  answerer.close();
  return ms;
}

async function ourStack(page) {
  const peer = startPeer();
  try {
    await peer.next((m) => m.ready);
    await page.evaluate(() => {
      window.bench = { candidates: [], t0: 0 };
      const pc = new RTCPeerConnection({ bundlePolicy: "max-bundle", rtcpMuxPolicy: "require" });
      window.bench.pc = pc;
      pc.onicecandidate = (e) => { if (e.candidate) window.bench.candidates.push(e.candidate.candidate); };
      pc.addTransceiver("video", { direction: "recvonly" });
      pc.addTransceiver("audio", { direction: "recvonly" });
      pc.createDataChannel("control", { ordered: true });
      pc.createDataChannel("input", { ordered: false, maxRetransmits: 0 });
      window.bench.connected = new Promise((resolve) => {
        pc.onconnectionstatechange = () => { if (pc.connectionState === "connected") resolve(performance.now() - window.bench.t0); };
      });
    });
    const offer = await page.evaluate(async () => {
      window.bench.t0 = performance.now();
      const pc = window.bench.pc;
      await pc.setLocalDescription(await pc.createOffer());
      return pc.localDescription.sdp;
    });
    peer.send({ offer });
    const { answer } = await peer.next((m) => m.answer || m.fatal);
    if (!answer) throw new Error(JSON.stringify(peer.messages));
    await page.evaluate((sdp) => window.bench.pc.setRemoteDescription({ type: "answer", sdp }), answer);
    // Trickle Chromium's loopback candidates to our stack until connected.
    let done = false;
    const ms = page.evaluate(() => window.bench.connected).then((v) => { done = true; return v; });
    let sent = 0;
    while (!done) {
      const all = await page.evaluate(() => window.bench.candidates);
      for (; sent < all.length; ++sent)
        if (/ udp .* 127\.0\.0\.\d+ /i.test(all[sent])) peer.send({ candidate: all[sent] });
      await new Promise((r) => setTimeout(r, 1));
    }
    const result = await ms;
    await page.evaluate(() => window.bench.pc.close());
    return result;
  } finally {
    await peer.stop();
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
    // The media grant that lets Chromium use loopback candidates.
    await page.evaluate(async () => { window.media = await navigator.mediaDevices.getUserMedia({ audio: true }); });
    const ours = [], theirs = [];
    for (let i = 0; i < runs; ++i) {
      theirs.push(await page.evaluate(chromiumPair));
      ours.push(await ourStack(page));
    }
    console.log(`# offer to connected on loopback, ${runs} runs each, interleaved; peer ${process.env.KORVANEL_STACK_HARNESS}`);
    console.log(`# ours min ${Math.min(...ours).toFixed(1)} max ${Math.max(...ours).toFixed(1)}; chromium min ${Math.min(...theirs).toFixed(1)} max ${Math.max(...theirs).toFixed(1)}`);
    console.log(`connect_two_chromium_p50_ms ${p50(theirs).toFixed(1)} reference`);
    console.log(`connect_ours_p50_ms ${p50(ours).toFixed(1)} <300`);
    console.log(`connect_ratio ${(p50(ours) / p50(theirs)).toFixed(2)} <=1.5`);
  } finally {
    await chromium.close();
  }
}
