// Headless Chromium as the viewer: one browser per run, pages that build a
// peer connection the way the remote-desktop viewer does, and nothing that
// leaves loopback.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";

export const sourceDir = process.env.KORVANEL_SOURCE_DIR
  || path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..", "..");
export const buildDir = process.env.KORVANEL_BUILD_DIR || path.join(sourceDir, "build", "asan");
export const chromiumPath = process.env.KORVANEL_CHROMIUM || "/usr/bin/chromium";
export const runningInCi = process.env.CI === "true";

const require = createRequire(path.join(sourceDir, "package.json"));

export function browserEnvironmentProblem() {
  if (!fs.existsSync(chromiumPath)) return `${chromiumPath} is missing (scripts/install-deps installs chromium)`;
  const pw = path.join(sourceDir, "node_modules", "playwright-core", "package.json");
  if (!fs.existsSync(pw)) return "node_modules/playwright-core is missing (scripts/install-deps runs npm ci)";
  return null;
}

// Exits 77 (skip) with the reason, or 1 under CI=true where it must run.
export function skipOrFail(reason) {
  console.log(`skip: ${reason}`);
  process.exit(runningInCi ? 1 : 77);
}

// With `display`, a windowed Chromium on that X display instead, for
// sharing that screen: no fake camera (it would stand in for the screen
// too), the "Entire screen" source picked without asking; the shared
// screen is the grant that lists loopback candidates. `args` are added.
export async function launchChromium({ display = null, args: extra = [] } = {}) {
  const { chromium } = require("playwright-core");
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "korvanel-webrtc-home-"));
  const args = [
    "--disable-gpu", "--disable-quic", "--disable-background-networking", "--disable-component-update",
    "--disable-sync", "--no-first-run", "--no-default-browser-check",
    // Host candidates on 127.0.0.1 instead of mDNS names, and loopback
    // allowed as a candidate at all: the tests never leave the machine.
    "--allow-loopback-in-peer-connection", "--disable-features=WebRtcHideLocalIpsWithMdns",
    // Chromium enumerates every interface, loopback included, only for a
    // page that was granted media: a fake camera grants it.
    ...(display ? ["--auto-select-desktop-capture-source=Entire screen"]
      : ["--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream"]),
  ];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  args.push(...extra);
  const browser = await chromium.launch({
    executablePath: chromiumPath, headless: !display, args,
    env: {
      ...process.env, ...(display ? { DISPLAY: display } : {}), HOME: home, XDG_CONFIG_HOME: path.join(home, ".config"),
      XDG_CACHE_HOME: path.join(home, ".cache"), XDG_DATA_HOME: path.join(home, ".local", "share"),
    },
  });
  const context = await browser.newContext();
  return {
    browser,
    async newPage() {
      const page = await context.newPage();
      // A localhost origin is a secure context (media devices exist there);
      // the page is answered in-process, no server needed.
      await page.route("http://localhost/viewer", (route) =>
        route.fulfill({ contentType: "text/html", body: "<!doctype html><title>viewer</title>" }));
      await page.goto("http://localhost/viewer");
      await page.evaluate(installViewer);
      return page;
    },
    async close() {
      await browser.close();
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
}

// Runs in the page: window.viewer builds the offer as the remote-desktop
// viewer does (receive-only video with H.264 first, receive-only audio with
// Opus, PCMU, PCMA first, the "control" and "input" data channels).
function installViewer() {
  const h264Rank = (c) => {
    const m = /profile-level-id=([0-9a-f]+)/i.exec(c.sdpFmtpLine || "");
    const id = m ? m[1].toLowerCase() : "";
    for (const [i, p] of ["4d", "64", "42e0", "42"].entries()) if (id.startsWith(p)) return i;
    return 4;
  };
  const isAux = (c) => /rtx|red|ulpfec|flexfec/i.test(c.mimeType);
  const videoPrefs = () => {
    const codecs = RTCRtpReceiver.getCapabilities("video").codecs;
    const rank = (c) => {
      if (isAux(c)) return 100;
      if (/h264/i.test(c.mimeType)) return h264Rank(c);
      if (/vp9/i.test(c.mimeType)) return 10;
      if (/vp8/i.test(c.mimeType)) return 11;
      return 50;
    };
    return codecs.map((c, i) => [rank(c), i, c]).sort((a, b) => a[0] - b[0] || a[1] - b[1]).map((x) => x[2]);
  };
  const audioPrefs = () => {
    const codecs = RTCRtpReceiver.getCapabilities("audio").codecs;
    const order = ["audio/opus", "audio/pcmu", "audio/pcma"];
    const kept = (c) => /cn|telephone-event|red/i.test(c.mimeType);
    const preferred = codecs.filter((c) => order.includes(c.mimeType.toLowerCase()))
      .sort((a, b) => order.indexOf(a.mimeType.toLowerCase()) - order.indexOf(b.mimeType.toLowerCase()));
    return preferred.length ? [...preferred, ...codecs.filter(kept)] : codecs;
  };
  window.viewer = {
    pc: null,
    states: [],
    async offer({ iceServers = [], iceTransportPolicy = "all", waitForGathering = true } = {}) {
      if (!this.media) this.media = await navigator.mediaDevices.getUserMedia({ audio: true });
      const pc = new RTCPeerConnection({ iceServers, iceTransportPolicy, bundlePolicy: "max-bundle", rtcpMuxPolicy: "require" });
      this.pc = pc;
      this.candidates = [];
      pc.onicecandidate = (e) => { if (e.candidate) this.candidates.push(e.candidate.candidate); };
      pc.onconnectionstatechange = () => this.states.push(pc.connectionState);
      // A playing element is what a viewer has: it makes the frames decode.
      pc.ontrack = (e) => {
        if (e.track.kind !== "video") return;
        const v = document.createElement("video");
        v.muted = true;
        v.autoplay = true;
        v.srcObject = new MediaStream([e.track]);
        document.body.append(v);
      };
      const video = pc.addTransceiver("video", { direction: "recvonly" });
      video.setCodecPreferences(videoPrefs());
      const audio = pc.addTransceiver("audio", { direction: "recvonly" });
      audio.setCodecPreferences(audioPrefs());
      this.channels = {
        control: pc.createDataChannel("control", { ordered: true }),
        input: pc.createDataChannel("input", { ordered: false, maxRetransmits: 0 }),
      };
      this.received = { control: [], input: [] };
      for (const [name, channel] of Object.entries(this.channels)) {
        channel.binaryType = "arraybuffer";
        channel.onmessage = (e) => this.received[name].push(
          typeof e.data === "string" ? { text: e.data } : { binary: [...new Uint8Array(e.data)] });
      }
      await pc.setLocalDescription(await pc.createOffer());
      if (waitForGathering && pc.iceGatheringState !== "complete") {
        await new Promise((resolve) => {
          pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === "complete") resolve(); };
        });
      }
      return pc.localDescription.sdp;
    },
    async answer(sdp) {
      await this.pc.setRemoteDescription({ type: "answer", sdp });
    },
    async waitFor(state, timeoutMs) {
      const pc = this.pc;
      if (pc.connectionState === state) return state;
      return new Promise((resolve) => {
        const timer = setTimeout(() => resolve(`timeout in ${pc.connectionState}`), timeoutMs);
        pc.addEventListener("connectionstatechange", () => {
          if (pc.connectionState === state || pc.connectionState === "failed") {
            clearTimeout(timer);
            resolve(pc.connectionState);
          }
        });
      });
    },
    async selectedPair() {
      const stats = await this.pc.getStats();
      let pair = null;
      stats.forEach((s) => { if (s.type === "transport" && s.selectedCandidatePairId) pair = stats.get(s.selectedCandidatePairId); });
      if (!pair) return null;
      const local = stats.get(pair.localCandidateId);
      const remote = stats.get(pair.remoteCandidateId);
      return { local: local && { type: local.candidateType, address: local.address, port: local.port },
               remote: remote && { type: remote.candidateType, address: remote.address, port: remote.port },
               bytesSent: pair.bytesSent, bytesReceived: pair.bytesReceived };
    },
    // Resolves when the channel is open (or says why not in time).
    async channelOpen(name, timeoutMs) {
      const channel = this.channels[name];
      if (channel.readyState === "open") return "open";
      return new Promise((resolve) => {
        const timer = setTimeout(() => resolve(`timeout in ${channel.readyState}`), timeoutMs);
        channel.addEventListener("open", () => { clearTimeout(timer); resolve("open"); });
      });
    },
    // The first message on a channel that satisfies `test` (a function's source).
    async nextMessage(name, test, timeoutMs) {
      const match = new Function("m", `return (${test})(m);`);
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        const found = this.received[name].find(match);
        if (found) return found;
        if (Date.now() > deadline) return null;
        await new Promise((r) => setTimeout(r, 20));
      }
    },
    // Figures of the inbound video stream and the transport, from getStats.
    async videoStats() {
      const stats = await this.pc.getStats();
      const out = {};
      stats.forEach((s) => {
        if (s.type === "inbound-rtp" && s.kind === "video") {
          Object.assign(out, { framesDecoded: s.framesDecoded || 0, pliCount: s.pliCount || 0,
                               nackCount: s.nackCount || 0, packetsReceived: s.packetsReceived || 0,
                               keyFramesDecoded: s.keyFramesDecoded || 0 });
          const codec = s.codecId && stats.get(s.codecId);
          if (codec) out.codec = codec.mimeType;
        }
      });
      return out;
    },
    close() { if (this.pc) this.pc.close(); this.pc = null; },
  };
}
