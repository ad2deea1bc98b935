// The viewer's negotiation against a fake relay and a fake peer connection,
// on a clock that only moves when the test says so.
import { test } from "node:test";
import assert from "node:assert/strict";
import { initRemoteDesktopFeature } from "../../../ui/features/remote-desktop.js";
import { kRetryStoppedText } from "../../../ui/features/remote-desktop-session.js";

function fakeClock() {
  let t = 1_000_000;
  let id = 0;
  const timers = new Map();
  const clock = {
    now: () => t,
    setTimeout: (fn, ms) => { timers.set(++id, { at: t + Math.max(0, ms || 0), fn }); return id; },
    clearTimeout: (h) => timers.delete(h),
    setInterval: (fn, ms) => { const h = ++id; const tick = () => { timers.set(h, { at: t + ms, fn: () => { tick(); fn(); } }); }; tick(); return h; },
    clearInterval: (h) => timers.delete(h),
    async advance(ms) {
      const end = t + ms;
      for (;;) {
        await new Promise((r) => setImmediate(r));
        let next = null;
        for (const [h, timer] of timers) if (timer.at <= end && (!next || timer.at < next[1].at)) next = [h, timer];
        if (!next) break;
        timers.delete(next[0]);
        t = next[1].at;
        next[1].fn();
      }
      t = end;
      await new Promise((r) => setImmediate(r));
    },
  };
  return clock;
}

class FakePeer {
  static made = [];
  constructor(config) {
    this.config = config; this.signalingState = "stable"; this.iceConnectionState = "new"; this.connectionState = "new";
    this.channels = []; this.transceivers = [];
    FakePeer.made.push(this);
  }
  addTransceiver(kind, init) { const t = { kind, init, setCodecPreferences() {} }; this.transceivers.push(t); return t; }
  createDataChannel(label, init) { const c = { label, init, readyState: "connecting", send() {}, close() {} }; this.channels.push(c); return c; }
  async createOffer() { return { type: "offer", sdp: `v=0 offer ${FakePeer.made.length}` }; }
  async setLocalDescription(d) { this.localDescription = d; this.signalingState = "have-local-offer"; }
  async setRemoteDescription(d) { this.remoteDescription = d; this.signalingState = "stable"; }
  async addIceCandidate() {}
  getConfiguration() { return this.config; }
  setConfiguration(c) { this.config = c; }
  restartIce() {}
  close() { this.signalingState = "closed"; }
}

function setup({ peer = FakePeer, bootstrap = { sessionId: "boot-1", sessionToken: "tok" }, config = { clientConfigurationReady: true, iceServers: [{ urls: ["stun:127.0.0.1:3478"] }] } } = {}) {
  FakePeer.made = [];
  const clock = fakeClock();
  const calls = [];
  const listeners = new Map();
  const invoke = async (cmd, args) => {
    calls.push({ cmd, args });
    switch (cmd) {
      case "get_cloud_status": return { instanceId: "me", enabled: true, hasToken: true };
      case "get_current_cloud_device_cmd": return { id: "me" };
      case "relay_client_connect": return { sessionId: "rs-1" };
      case "relay_client_probe": return { ok: true, hostOnline: true };
      case "get_instance_media_transport_config_cmd": return config;
      case "get_instance_media_session_bootstrap_cmd": return bootstrap;
      case "relay_client_invoke": return null;
      default: return null;
    }
  };
  const listen = async (event, handler) => { listeners.set(event, handler); return () => listeners.delete(event); };
  const win = { ...clock, RTCPeerConnection: peer, MediaStream: class { addTrack() {} }, document: { hidden: false } };
  const viewer = initRemoteDesktopFeature({ invoke, listen, window: win, now: clock.now });
  const signals = () => calls.filter((c) => c.cmd === "relay_client_send_envelope").map((c) => c.args);
  const emit = (suffix, payload) => listeners.get(`relay-client-rs-1-${suffix}`)?.({ payload });
  return { clock, calls, viewer, signals, emit };
}

const ws = { id: "w-2", name: "Other", status: "relay_online" };

test("opening offers over the relay; another attempt's answer is ignored, ours is taken", async () => {
  const { viewer, signals, emit, clock } = setup();
  const state = await viewer.openForWorkstation(ws);
  assert.equal(state.sessionId, "rs-1");
  assert.equal(state.ownsSession, true);
  const sent = signals();
  const types = sent.map((s) => s.messageType);
  assert.deepEqual(types.slice(0, 2), ["transport_config", "offer"]);
  const attempt = sent[1].payload.sessionId;
  assert.match(attempt, /^boot-1-attempt-[0-9a-z]+-[0-9a-z]{6}$/);
  assert.equal(sent[0].payload.turnBackend, "cloudflare");
  assert.equal(sent[0].payload.selectedTurnProvider, "none");
  const pc = FakePeer.made[0];
  assert.equal(pc.config.bundlePolicy, "max-bundle");
  assert.deepEqual(pc.channels.map((c) => [c.label, c.init]), [["control", { ordered: true }], ["input", { ordered: false, maxRetransmits: 0 }]]);
  assert.deepEqual(pc.transceivers.map((t) => [t.kind, t.init.direction]), [["video", "recvonly"], ["audio", "recvonly"]]);
  emit("media-signal", { channel: "media", type: "answer", payload: { sessionId: "someone-else", sdp: "v=0 theirs" } });
  await clock.advance(0);
  assert.equal(pc.remoteDescription, undefined);
  emit("media-signal", { channel: "media", type: "answer", payload: { sessionId: attempt, sdp: "v=0 ours" } });
  await clock.advance(0);
  assert.equal(pc.remoteDescription.sdp, "v=0 ours");
  await viewer.close();
  assert.ok(signals().some((s) => s.messageType === "close" && s.payload.sessionId === attempt));
});

test("a silent host: retries, ICE restarts and full retries, then the stop text after six", async () => {
  const { viewer, signals, clock } = setup();
  await viewer.openForWorkstation(ws);
  await clock.advance(89_000);
  const offers = signals().filter((s) => s.messageType === "offer");
  assert.ok(offers.length >= 3 && offers.length <= 8, `offers: ${offers.length}`);
  assert.equal(viewer.getState().lastWebRtcError, kRetryStoppedText);
  assert.equal(viewer.getState().retryAttempts, 7);
  const countAfterStop = signals().filter((s) => s.messageType === "offer").length;
  await clock.advance(30_000);
  assert.equal(signals().filter((s) => s.messageType === "offer").length, countAfterStop, "no offer after the stop");
  await viewer.close();
});

test("without a bootstrap the viewer stays on the preview and says what is missing", async () => {
  const { viewer, signals } = setup({ bootstrap: null });
  const state = await viewer.openForWorkstation(ws);
  assert.equal(FakePeer.made.length, 0);
  assert.equal(state.lastWebRtcError, "WebRTC bootstrap incomplete: media_session_bootstrap");
  assert.ok(!signals().some((s) => s.messageType === "offer"));
  assert.equal(state.webrtcBootstrap.phase, "transport_config_ready");
  await viewer.close();
});

test("the viewer refuses this machine and a workstation without a relay", async () => {
  const { viewer, calls } = setup();
  await assert.rejects(viewer.openForWorkstation({ id: "me", status: "relay_online" }), /cannot target this same device \(me\)/);
  await assert.rejects(viewer.openForWorkstation({ id: "w-3", status: "offline" }), { message: "Workstation is not relay-connected" });
  await assert.rejects(viewer.openForWorkstation({}), { message: "Workstation not found" });
  assert.ok(!calls.some((c) => c.cmd === "relay_client_connect"), "no relay contact");
});

test("a runtime without WebRTC says so and keeps the preview", async () => {
  const { viewer, signals, calls, emit, clock } = setup({ peer: null });
  const state = await viewer.openForWorkstation(ws);
  // A host coming online again does not turn the reason into a retry count.
  emit("host-status", { online: true });
  await clock.advance(120_000);
  assert.equal(viewer.getState().lastWebRtcError, "WebRTC is not available in this runtime");
  assert.equal(state.lastWebRtcError, "WebRTC is not available in this runtime");
  assert.ok(!signals().some((s) => s.messageType === "offer"));
  const listen = calls.find((c) => c.cmd === "relay_client_listen");
  assert.equal(listen.args.event, "desktop-preview-stream");
  assert.equal(state.previewStreamActive, true);
  await viewer.close();
});
