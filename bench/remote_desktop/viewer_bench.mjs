// The viewer page against the session harness on a private Xvfb: time from
// opening the page to its first decoded frame against a bare Chromium
// viewer signalled by hand in the same run; decoded frames against the
// frames the host sent over a stretch of streaming; the cost and size of
// one automation publish. Prints "name value goal".
//
//   node bench/remote_desktop/viewer_bench.mjs [seconds]
// KORVANEL_SESSION_HARNESS picks the harness (default: the release build).
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { sourceDir, launchChromium, browserEnvironmentProblem } from "../../tests/webrtc/browser/chromium.mjs";
import { startPeer, loopbackOnly, reexecInPrivateNetwork } from "../../tests/webrtc/browser/peer.mjs";
import { startXvfb, launchViewerBrowser, openViewerPage, waitForVideo, sleep } from "../../tests/remote_desktop/browser/viewer_page.mjs";

const harness = process.env.KORVANEL_SESSION_HARNESS ||
  path.join(sourceDir, "build", "release", "tests", "remote_desktop", "media_session_harness");
const seconds = Number(process.argv[2] || 60);

function startHost(display) {
  return startPeer([], { program: harness, env: { ...process.env, DISPLAY: display, KORVANEL_REMOTE_WEBRTC_BIND_IP: "127.0.0.1" } });
}

async function hostStatus(host) {
  const before = host.messages.length;
  host.send({ status: true });
  return (await host.next((m) => m.status && host.messages.indexOf(m) >= before)).status;
}

// The reference: the bare viewer of the media session test, by hand.
async function bareFirstFrameMs(display) {
  const host = startHost(display);
  const chromium = await launchChromium();
  try {
    await host.next((m) => m.started || m.error);
    const page = await chromium.newPage();
    const t0 = Date.now();
    const offer = await page.evaluate(() => window.viewer.offer());
    host.send({ type: "offer", payload: { sdp: loopbackOnly(offer), sessionId: "ref-1" } });
    const answer = await host.next((m) => m.frame === "answer" || m.error);
    await page.evaluate((sdp) => window.viewer.answer(sdp), answer.payload.sdp);
    await page.evaluate(async () => {
      const v = document.querySelector("video");
      while (v.readyState < 2 || v.videoWidth === 0) await new Promise((r) => setTimeout(r, 20));
    });
    return Date.now() - t0;
  } finally {
    await chromium.close();
    await host.stop();
  }
}

if (!reexecInPrivateNetwork(fileURLToPath(import.meta.url))) {
  const problem = browserEnvironmentProblem() || (!fs.existsSync(harness) && `${harness} is missing (build media_session_harness)`);
  if (problem) { console.log(`skip: ${problem}`); process.exit(0); }
  const xvfb = await startXvfb(290);
  try {
    const reference = await bareFirstFrameMs(xvfb.display);

    const host = startHost(xvfb.display);
    const chromium = await launchViewerBrowser();
    try {
      await host.next((m) => m.started || m.error);
      const viewer = await openViewerPage(chromium.browser, host);
      await waitForVideo(viewer.page);
      const firstFrame = Date.now() - viewer.openedAt;
      console.log(`open_to_first_frame_ms ${firstFrame} <=${Math.round(reference * 1.5)} (bare viewer ${reference})`);

      // Decoded against sent over the stretch, once streaming settled.
      await sleep(3000);
      const decoded = () => viewer.page.evaluate(async () => {
        const { getRemoteDesktopFeature } = await import("/features/remote-desktop.js");
        const pc = getRemoteDesktopFeature().peerConnection;
        let n = 0;
        (await pc.getStats()).forEach((r) => { if (r.type === "inbound-rtp" && r.kind === "video") n = r.framesDecoded; });
        return n;
      });
      const sent = async () => (await hostStatus(host)).activeSession?.videoFramesSent ?? 0;
      const [d0, s0] = [await decoded(), await sent()];
      await sleep(seconds * 1000);
      const [s1, d1] = [await sent(), await decoded()];
      const ratio = s1 > s0 ? (d1 - d0) / (s1 - s0) : 0;
      console.log(`decoded_per_sent ${ratio.toFixed(3)} >=0.98 (${d1 - d0} of ${s1 - s0} in ${seconds} s)`);

      // One publish: the state without image bytes or secrets, serialised.
      const publish = await viewer.page.evaluate(async () => {
        const { getRemoteDesktopFeature } = await import("/features/remote-desktop.js");
        const { redactForPublishing } = await import("/features/remote-desktop-session.js");
        const feature = getRemoteDesktopFeature();
        const rounds = 200;
        let text = "";
        const t0 = performance.now();
        for (let i = 0; i < rounds; i++) text = JSON.stringify(redactForPublishing({ ...feature.getState(), visible: true }));
        return { ms: (performance.now() - t0) / rounds, bytes: text.length };
      });
      console.log(`publish_ms ${publish.ms.toFixed(3)} <=1`);
      console.log(`publish_bytes ${publish.bytes} <=65536`);
      await viewer.close();
    } finally {
      await chromium.close();
      await host.stop();
    }
  } finally {
    xvfb.child.kill();
  }
}
