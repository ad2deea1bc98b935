// The remote-desktop feature. The main window keeps its launcher here; the
// viewer window keeps its viewer: a relay client session to the
// workstation, the JPEG preview while WebRTC is not live, and a receive-only
// peer connection (we offer) whose "control" and "input" data channels carry
// input, clipboard, files and video controls.
import { normalizeRemoteAccessMode, getRemoteAccessModeLabel } from "./remote-access-modes.js";
import { isRelayReadyWorkstation } from "./workstation-canonical.js";
import { sameDeviceRefusal } from "./remote-desktop-launcher.js";
import {
  attemptId, createRetryBudget, nextRetryDelay, fallbackDelay, kOfferTimeoutMs, kRetryStoppedText, orderVideoCodecs,
  orderAudioCodecs, previewProfile, chooseHostSession, mediaPlaneDescriptor, mediaSessionDescriptor,
  webrtcBootstrapDescriptor, pingId,
} from "./remote-desktop-session.js";
import { createViewerInput } from "./remote-desktop-viewer-input.js";
import { createVideoControl } from "./remote-desktop-viewer-stats.js";
import { diagnosticsLines } from "./remote-desktop-usage.js";
import * as bridge from "../bridge/shell.js";
import { setRemoteDesktopFeature } from "./remote-desktop-feature.js";

export const kQualityPingMs = 2000;
export const kPollRefreshMs = 1800;
const kProbeTries = 8;
const kProbeGapMs = 250;
const kHostOnlineTries = 12;
const kHostOnlineGapMs = 300;
const kUiTimeouts = {
  list_ui_windows_cmd: 2500, list_ui_monitors_cmd: 2500,
  capture_window_cmd: 4500, capture_monitor_cmd: 4500, capture_screen_preview_cmd: 4500, capture_screen_cmd: 4500,
  read_window_ui_cmd: 3000, read_focused_ui_cmd: 3000,
};

const message = (e) => e?.message || (typeof e === "string" ? e : String(e));
const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

function initialState() {
  return {
    visible: true, loading: false, workstation: null, remoteMode: "interactive_remote", sessionId: null,
    ownsSession: false, localDirect: false, selectedWindowId: "", selectedMonitorId: "", desktopMode: true,
    autoRefresh: true, lastCapture: null, lastWindows: [], lastMonitors: [], lastAssessment: null, lastSemantic: null,
    lastPointSemantic: null, relayHostOnline: null, mediaTransportConfig: null, mediaSessionBootstrap: null,
    hostWebRtcStatus: null, hostSnapshot: null, previewStreamKey: null, previewStreamActive: false,
    remoteVideoActive: false, remoteAudioActive: false, remoteAudioMuted: false, attemptId: null,
    lastOfferAtMs: null, iceRestartInFlight: false, iceRestartCount: 0, retryAttempts: 0, lastWebRtcError: null,
    firstConnectAtMs: null, reconnectCount: 0, lastReconnectAtMs: null, reconnectInFlightSinceMs: null,
    mediaSignalCount: 0, lastMediaSignal: null, connectionState: null, iceConnectionState: null,
    lastInputRttMs: null, decodedFrameRateEstimate: null, statusText: "",
  };
}

// deps: invoke, listen, window (for RTCPeerConnection, document, timers),
// now, panels (relay terminal panels), onChange.
export function initRemoteDesktopFeature(deps = {}) {
  const invoke = deps.invoke || bridge.invoke;
  const listen = deps.listen || bridge.listen;
  const win = deps.window || globalThis;
  const now = deps.now || (() => Date.now());
  const setT = (fn, ms) => win.setTimeout(fn, ms);
  const clearT = (t) => win.clearTimeout(t);
  const sleep = (ms) => new Promise((r) => { setT(r, ms); });
  const panels = deps.panels || (() => []);
  const onChange = deps.onChange || (() => {});

  let st = initialState();
  let pc = null;
  let channels = { control: null, input: null };
  let stream = null;
  let unlisteners = [];
  let previewUnlisten = null;
  let retryTimer = null;
  let offerTimer = null;
  let pingTimer = null;
  let pollTimer = null;
  let budget = createRetryBudget();
  let generation = 0;
  const media = { video: null, audio: null };
  let pendingPing = null;

  const changed = () => { try { onChange(st); } catch { /* view gone */ } };
  const setError = (text) => { st.lastWebRtcError = text; changed(); };
  const status = (text) => { st.statusText = text; changed(); };

  const relayEvent = (suffix) => `relay-client-${st.sessionId}-${suffix}`;
  const sendSignal = (messageType, payload) => invoke("relay_client_send_envelope", {
    sessionId: st.sessionId, channel: "media", messageType, payload,
  });

  // One remote UI command with its time-out; a time-out gives no answer.
  async function remoteUi(cmd, args = {}) {
    const ms = kUiTimeouts[cmd] || 4500;
    let timer;
    const timeout = new Promise((resolve) => {
      timer = setT(() => { setError(`Remote UI command failed: ${cmd} timed out after ${ms} ms`); resolve(null); }, ms);
    });
    const call = st.localDirect ? invoke(cmd, args) : invoke("relay_client_invoke", { sessionId: st.sessionId, cmd, args });
    try {
      return await Promise.race([call, timeout]);
    } finally {
      clearT(timer);
    }
  }

  const input = createViewerInput({
    state: () => st, channel: (name) => channels[name], invoke, remoteUi, now, setTimeout: setT, clearTimeout: clearT,
    changed, status, refresh: (full) => refresh(full), mediaStream: () => stream, window: win,
  });
  const videoControl = createVideoControl({
    state: () => st, pc: () => pc, send: (msg) => input.request(msg), now, invoke, changed,
    hostSession: () => hostSession(), recentInputAt: () => input.lastInputAtMs(), hidden: () => win.document?.hidden === true,
    usage: () => input.publicState(), audioTrackCount: () => stream?.getAudioTracks?.().length || 0,
    lastAck: () => input.lastAck(), reloadBootstrap: () => loadBootstrap(),
  });

  function hostSession() {
    return chooseHostSession({ snapshot: st.hostSnapshot, status: st.hostWebRtcStatus, attempt: st.attemptId });
  }

  // --- relay session ---------------------------------------------------

  async function probe(sessionId) {
    const answer = await invoke("relay_client_probe", { sessionId }).catch(() => null);
    return answer?.ok === true;
  }

  async function ensureSession() {
    const ws = st.workstation;
    for (const panel of panels()) {
      if (panel?.isRelay && panel.relayInstanceId === ws.id && panel.relaySessionId && await probe(panel.relaySessionId)) {
        st.sessionId = panel.relaySessionId;
        st.ownsSession = false;
        return st.sessionId;
      }
    }
    if (st.sessionId && await probe(st.sessionId)) return st.sessionId;
    const connected = await invoke("relay_client_connect", { instanceId: ws.id });
    const sessionId = connected?.sessionId;
    if (!sessionId) throw new Error("Relay client connect did not return a sessionId");
    for (let i = 0; i < kProbeTries; i++) {
      if (await probe(sessionId)) {
        st.sessionId = sessionId;
        st.ownsSession = true;
        return sessionId;
      }
      await sleep(kProbeGapMs);
    }
    throw new Error("Relay session did not become healthy in time");
  }

  async function disconnectOwned() {
    if (st.sessionId && st.ownsSession && !panels().some((p) => p?.isRelay && p.relaySessionId === st.sessionId)) {
      await invoke("relay_client_disconnect", { sessionId: st.sessionId }).catch(() => {});
    }
  }

  function stopFeeds() {
    for (const off of unlisteners) { try { off(); } catch { /* gone */ } }
    unlisteners = [];
  }

  async function startFeeds() {
    stopFeeds();
    const gen = generation;
    const on = async (suffix, handler) => {
      const off = await listen(relayEvent(suffix), (e) => { if (gen === generation) handler(e?.payload); });
      unlisteners.push(off);
    };
    await on("welcome", (p) => {
      st.relayHostOnline = p?.hostOnline === true ? true : st.relayHostOnline;
      if (p?.hostOnline && !st.remoteVideoActive) scheduleRetry("relay_welcome", 250);
      changed();
    });
    await on("host-status", (p) => {
      st.relayHostOnline = p?.online === true;
      if (p?.online) scheduleRetry("host_online", 300);
      else setError(st.remoteVideoActive ? "Relay control plane reconnecting while WebRTC stays live" : "Relay host went offline");
    });
    await on("disconnected", (p) => {
      const reason = p?.reason || "unknown";
      if (st.remoteVideoActive) setError(`Relay control plane reconnecting: ${reason}`);
      else { setError(`Relay client disconnected: ${reason}`); scheduleRetry("relay_disconnected", 1200); }
    });
    await on("media-signal", (p) => onMediaSignal(p));
    clearInterval(pingTimer);
    setT(() => qualityPing(), 50);
    pingTimer = win.setInterval(() => qualityPing(), kQualityPingMs);
  }

  function onMediaSignal(frame) {
    const type = frame?.type;
    const payload = isObject(frame?.payload) ? frame.payload : {};
    if (payload.sessionId && payload.sessionId !== st.attemptId) return;
    st.mediaSignalCount += 1;
    st.lastMediaSignal = { direction: "inbound", type, atMs: now(), payload };
    if (type === "error") {
      const text = String(payload.message || payload.error || "Media signalling failed");
      if (/offline|not connected/i.test(text) && (st.remoteVideoActive || hostSession()?.phase === "video_streaming")) {
        setError("Relay control plane reconnecting while WebRTC stays live");
      } else {
        setError(text);
        scheduleRetry("signal_error", 1200);
      }
      return;
    }
    if (type === "answer" && pc && payload.sdp) {
      pc.setRemoteDescription({ type: "answer", sdp: payload.sdp }).catch((e) => setError(`WebRTC answer failed: ${message(e)}`));
      st.iceRestartInFlight = false;
      clearT(offerTimer);
      clearT(retryTimer);
      retryTimer = null;
    } else if (type === "ice_candidate" && pc) {
      const c = payload.candidate;
      const init = isObject(c) ? c : { candidate: String(c || ""), sdpMid: payload.sdpMid ?? "0", sdpMLineIndex: payload.sdpMLineIndex ?? 0 };
      if (init.candidate) pc.addIceCandidate(init).catch(() => {});
    } else if (type === "close") {
      closeConnection({ signal: false, resumePreview: true });
    } else if (type === "quality_pong" && isObject(payload.snapshot)) {
      const snap = payload.snapshot;
      const id = snap.clientId || snap.sessionId;
      const activeId = st.hostWebRtcStatus?.activeSession?.clientId;
      const storedId = st.hostSnapshot?.clientId || st.hostSnapshot?.sessionId;
      if (!st.hostSnapshot || !id || id === activeId || id === storedId) st.hostSnapshot = snap;
    }
    changed();
  }

  function qualityPing() {
    if (!st.visible || !st.sessionId || !st.attemptId) return;
    if (channels.input?.readyState === "open" && !pendingPing) {
      pendingPing = pingId(now());
      const sentAt = now();
      input.request({ type: "ping", pingId: pendingPing }).then(() => {
        st.lastInputRttMs = now() - sentAt;
      }).catch(() => {}).finally(() => { pendingPing = null; });
    }
    videoControl.step().catch(() => {});
    sendSignal("quality_ping", { sessionId: st.attemptId, controller: "desktop_integrated", sentAtMs: now() }).catch(() => {});
  }

  // --- controller API -------------------------------------------------------

  // One controller API record of the workstation; its failure is the last
  // error and leaves the record as it was.
  async function loadRecord(cmd, what, into) {
    try {
      const record = await invoke(cmd, { instanceId: st.workstation.id });
      if (!isObject(record)) throw new Error(`${what} missing from controller API response`);
      st[into] = record;
    } catch (e) {
      const text = message(e);
      setError(text.startsWith(`${what} missing`) ? text : `${what} failed: ${text}`);
    }
  }
  const loadTransportConfig = () => loadRecord("get_instance_media_transport_config_cmd", "Media transport config", "mediaTransportConfig");
  const loadBootstrap = () => loadRecord("get_instance_media_session_bootstrap_cmd", "Media session bootstrap", "mediaSessionBootstrap");
  async function loadHostStatus() {
    const answer = st.localDirect ? await invoke("get_remote_webrtc_status_cmd", {}).catch(() => null)
      : await invoke("relay_client_invoke", { sessionId: st.sessionId, cmd: "get_remote_webrtc_status_cmd", args: {} }).catch(() => null);
    if (isObject(answer)) st.hostWebRtcStatus = answer;
  }

  // --- preview ---------------------------------------------------------------

  function previewWanted() {
    return !st.localDirect && st.sessionId && !st.selectedWindowId && !st.selectedMonitorId && st.autoRefresh && !st.remoteVideoActive;
  }

  async function stopPreviewStream() {
    if (previewUnlisten) { try { previewUnlisten(); } catch { /* gone */ } previewUnlisten = null; }
    if (st.previewStreamActive && st.sessionId) {
      await invoke("relay_client_unlisten", { sessionId: st.sessionId, event: "desktop-preview-stream" }).catch(() => {});
    }
    st.previewStreamActive = false;
    st.previewStreamKey = null;
  }

  async function startPreviewTransport() {
    clearInterval(pollTimer);
    pollTimer = null;
    if (previewWanted()) {
      const shell = win.document?.getElementById?.("remoteDesktopPreviewShell");
      const profile = previewProfile(shell?.clientWidth, win.document?.activeElement === shell);
      if (st.previewStreamActive && st.previewStreamKey === profile.key) return;
      await stopPreviewStream();
      const gen = generation;
      let lastAt = 0;
      previewUnlisten = await listen(relayEvent("desktop-preview-stream"), (e) => {
        if (gen !== generation) return;
        const frame = e?.payload;
        if (!isObject(frame) || !frame.base64) return;
        const at = Number(frame.capturedAt) || now();
        const fps = lastAt && at > lastAt ? Math.round(1000 / (at - lastAt)) : null;
        lastAt = at;
        st.lastCapture = { ...frame, previewFps: fps };
        st.lastCaptureAtMs = now();
        if (!st.lastAssessment || st.lastAssessment.reason === "capture_failed") {
          st.lastAssessment = { level: "available", reason: "stream", recommendedMode: "screen_and_window" };
        }
        changed();
      });
      await invoke("relay_client_listen", {
        sessionId: st.sessionId, event: "desktop-preview-stream",
        options: { maxWidth: profile.maxWidth, quality: profile.quality, intervalMs: profile.intervalMs },
      }).catch((e) => setError(`Preview stream failed: ${message(e)}`));
      st.previewStreamActive = true;
      st.previewStreamKey = profile.key;
    } else {
      await stopPreviewStream();
      if (!st.remoteVideoActive) pollTimer = win.setInterval(() => { if (!st.remoteVideoActive) refresh(false); }, kPollRefreshMs);
    }
  }

  let refreshing = null;
  function refresh(full) {
    if (refreshing) return refreshing;
    refreshing = doRefresh(full).finally(() => { refreshing = null; });
    return refreshing;
  }

  async function doRefresh(full) {
    if (!st.workstation || (!st.sessionId && !st.localDirect)) return st;
    if (full) {
      const [windows, monitors] = await Promise.all([remoteUi("list_ui_windows_cmd"), remoteUi("list_ui_monitors_cmd")]);
      if (windows) st.lastWindows = Array.isArray(windows.windows) ? windows.windows : Array.isArray(windows) ? windows : [];
      if (monitors) st.lastMonitors = Array.isArray(monitors.monitors) ? monitors.monitors : Array.isArray(monitors) ? monitors : [];
      if (st.selectedWindowId && !st.lastWindows.some((w) => String(w.id) === st.selectedWindowId)) st.selectedWindowId = "";
      if (st.selectedMonitorId && !st.lastMonitors.some((m) => String(m.id) === st.selectedMonitorId)) st.selectedMonitorId = "";
    }
    let capture = null;
    let semantic = null;
    if (st.selectedWindowId) {
      [capture, semantic] = await Promise.all([
        remoteUi("capture_window_cmd", { args: { windowId: st.selectedWindowId } }),
        remoteUi("read_window_ui_cmd", { selector: { windowId: st.selectedWindowId } }),
      ]);
    } else if (st.selectedMonitorId) {
      [capture, semantic] = await Promise.all([
        remoteUi("capture_monitor_cmd", { args: { monitorId: st.selectedMonitorId } }), remoteUi("read_focused_ui_cmd"),
      ]);
    } else if (!st.remoteVideoActive) {
      if (st.previewStreamActive && st.lastCapture) capture = st.lastCapture;
      else {
        const profile = previewProfile(win.document?.getElementById?.("remoteDesktopPreviewShell")?.clientWidth, false);
        capture = await remoteUi("capture_screen_preview_cmd", { args: { maxWidth: profile.maxWidth, quality: profile.quality } })
          || await remoteUi("capture_screen_cmd");
      }
      semantic = await remoteUi("read_focused_ui_cmd");
    }
    if (isObject(capture) && capture.base64) { st.lastCapture = capture; st.lastCaptureAtMs = now(); }
    if (isObject(semantic)) st.lastSemantic = semantic;
    const focused = semantic && (semantic.focused || semantic.window || semantic.element || semantic.root);
    if (focused) st.lastAssessment = { level: "available", reason: "semantic_focus_accessible", recommendedMode: "semantic_and_targeted" };
    else if (st.lastCapture) st.lastAssessment = { level: "available", reason: st.previewStreamActive ? "stream" : st.lastCapture.method || "capture", recommendedMode: "screen_and_window" };
    else st.lastAssessment = { level: "unavailable", reason: "capture_failed", recommendedMode: "background_only" };
    await loadHostStatus();
    changed();
    return st;
  }

  // --- peer connection ---------------------------------------------------------

  function sessionBase() {
    return st.mediaSessionBootstrap?.sessionId || (st.sessionId ? `desktop-${st.sessionId}` : null);
  }

  function healthyWebRtc() {
    return Boolean(pc) && st.remoteVideoActive && ["connected", "completed"].includes(st.iceConnectionState);
  }

  async function waitHostOnline() {
    for (let i = 0; i < kHostOnlineTries; i++) {
      if (st.relayHostOnline === true) return;
      const answer = await invoke("relay_client_probe", { sessionId: st.sessionId }).catch(() => null);
      if (answer?.hostOnline === true || (answer?.ok && answer?.hostOnline !== false)) { st.relayHostOnline = true; return; }
      await sleep(kHostOnlineGapMs);
    }
    throw new Error("Relay host is not connected yet");
  }

  function iceServers() {
    const list = Array.isArray(st.mediaTransportConfig?.iceServers) ? st.mediaTransportConfig.iceServers : [];
    return list.map((s) => {
      const urls = (Array.isArray(s?.urls) ? s.urls : [s?.urls]).filter((u) => typeof u === "string" && u.trim());
      if (!urls.length) return null;
      const out = { urls };
      if (typeof s.username === "string" && s.username) out.username = s.username;
      if (typeof s.credential === "string" && s.credential) out.credential = s.credential;
      return out;
    }).filter(Boolean);
  }

  function transportConfigPayload() {
    const c = st.mediaTransportConfig || {};
    return {
      sessionId: st.attemptId, turnBackend: c.turnBackend || "cloudflare", selectedTurnProvider: c.selectedTurnProvider || "none",
      iceServers: iceServers().map((s) => ({
        urls: s.urls, username: s.username?.trim() || null, credential: s.credential?.trim() || null,
      })),
    };
  }

  function attachChannel(channel) {
    const name = channel.label;
    if (name !== "control" && name !== "input") return;
    channels[name] = channel;
    channel.onmessage = (e) => input.onChannelMessage(name, e.data);
    channel.onopen = () => { if (name === "input") input.onInputOpen(); changed(); };
    channel.onclose = () => { if (channels[name] === channel) channels[name] = null; if (name === "input") input.onInputClosed(); changed(); };
  }

  async function ensureWebRtcConnection() {
    if (!st.visible || st.localDirect || pc) return;
    if (!st.sessionId || !(await probe(st.sessionId))) {
      const before = st.sessionId;
      await ensureSession();
      if (st.sessionId !== before) { generation += 1; await startFeeds(); await startPreviewTransport(); }
    }
    const missing = [];
    if (!st.sessionId) missing.push("relay_session");
    if (!sessionBase() || !st.mediaSessionBootstrap) missing.push("media_session_bootstrap");
    if (st.mediaTransportConfig?.clientConfigurationReady !== true) missing.push("transport_config");
    if (missing.length) { setError(`WebRTC bootstrap incomplete: ${missing.join(", ")}`); return; }
    await waitHostOnline();
    if (pc) return;
    const Peer = win.RTCPeerConnection;
    if (typeof Peer !== "function") { setError("WebRTC is not available in this runtime"); return; }
    const connection = new Peer({ iceServers: iceServers(), bundlePolicy: "max-bundle", rtcpMuxPolicy: "require" });
    pc = connection;
    st.attemptId = attemptId({ bootstrapSessionId: st.mediaSessionBootstrap?.sessionId, relaySessionId: st.sessionId, nowMs: now() });
    stream = new win.MediaStream();
    media.video = win.document?.getElementById?.("remoteDesktopVideo") || null;
    media.audio = win.document?.getElementById?.("remoteDesktopAudio") || null;
    if (media.video) {
      media.video.muted = true; media.video.playsInline = true; media.video.autoplay = true;
      media.video.controls = false; media.video.disablePictureInPicture = true; media.video.srcObject = stream;
    }
    if (media.audio) { media.audio.autoplay = true; media.audio.muted = st.remoteAudioMuted; media.audio.srcObject = stream; }
    const mine = () => pc === connection;
    connection.onicecandidate = (e) => {
      if (mine() && e.candidate) sendSignal("ice_candidate", { sessionId: st.attemptId, candidate: e.candidate.toJSON() }).catch(() => {});
    };
    connection.ontrack = (e) => {
      if (!mine()) return;
      stream.addTrack(e.track);
      try { e.receiver.playoutDelayHint = 0.05; e.receiver.jitterBufferTarget = 50; } catch { /* not offered */ }
      if (e.track.kind === "audio") st.remoteAudioActive = true;
      if (e.track.kind === "video") {
        st.remoteVideoActive = true;
        st.videoStartedAtMs = now();
        if (!st.firstConnectAtMs) st.firstConnectAtMs = now();
        if (st.reconnectInFlightSinceMs) { st.reconnectCount += 1; st.lastReconnectAtMs = now(); st.reconnectInFlightSinceMs = null; }
        clearT(retryTimer); retryTimer = null; budget = createRetryBudget();
        st.lastWebRtcError = null;
        stopPreviewStream();
        clearInterval(pollTimer); pollTimer = null;
        videoControl.watchFrames(media.video);
        media.video?.play?.().catch(() => {});
      }
      media.audio?.play?.().catch(() => {});
      changed();
    };
    connection.ondatachannel = (e) => { if (mine()) attachChannel(e.channel); };
    connection.oniceconnectionstatechange = () => {
      if (!mine()) return;
      const s = connection.iceConnectionState;
      st.iceConnectionState = s;
      if (s === "connected" || s === "completed") { st.lastWebRtcError = null; clearT(retryTimer); retryTimer = null; qualityPing(); }
      else if (s === "failed" || s === "disconnected") lost(`WebRTC ${s}`, s === "failed" ? 900 : 1600);
      changed();
    };
    connection.onconnectionstatechange = () => {
      if (!mine()) return;
      const s = connection.connectionState;
      st.connectionState = s;
      if (s === "failed" || s === "disconnected" || s === "closed") lost(`WebRTC ${s}`, 1000);
      changed();
    };
    const video = connection.addTransceiver("video", { direction: "recvonly" });
    const audio = connection.addTransceiver("audio", { direction: "recvonly" });
    try {
      const caps = win.RTCRtpReceiver?.getCapabilities?.("video")?.codecs;
      if (caps && video.setCodecPreferences) video.setCodecPreferences(orderVideoCodecs(caps));
      const acaps = win.RTCRtpReceiver?.getCapabilities?.("audio")?.codecs;
      if (acaps && audio.setCodecPreferences) audio.setCodecPreferences(orderAudioCodecs(acaps));
    } catch { /* the default order stands */ }
    attachChannel(connection.createDataChannel("control", { ordered: true }));
    attachChannel(connection.createDataChannel("input", { ordered: false, maxRetransmits: 0 }));
    await sendSignal("transport_config", transportConfigPayload());
    const offer = await connection.createOffer();
    await connection.setLocalDescription(offer);
    st.lastOfferAtMs = now();
    await sendSignal("offer", { sessionId: st.attemptId, type: "offer", sdp: connection.localDescription.sdp });
    st.lastMediaSignal = { direction: "outbound", type: "offer", atMs: now(), payload: { sessionId: st.attemptId } };
    clearT(offerTimer);
    offerTimer = setT(() => { if (mine() && !st.remoteVideoActive && connection.signalingState === "have-local-offer") scheduleRetry("offer_timeout", 0, { delayMs: kOfferTimeoutMs }); }, kOfferTimeoutMs);
    changed();
  }

  function lost(text, baseMs) {
    st.remoteVideoActive = false;
    st.remoteAudioActive = false;
    if (!st.reconnectInFlightSinceMs && st.firstConnectAtMs) st.reconnectInFlightSinceMs = now();
    setError(text);
    scheduleRetry(text.replace(/\s+/g, "_").toLowerCase(), baseMs);
    startPreviewTransport().catch(() => {});
  }

  function scheduleRetry(reason, baseMs, { full = false, delayMs = null } = {}) {
    // Without a peer connection in this runtime there is nothing to retry:
    // the preview stays and the error says why.
    if (typeof win.RTCPeerConnection !== "function") return;
    if (st.localDirect || !st.visible || !st.sessionId || healthyWebRtc() || retryTimer) return;
    const delay = nextRetryDelay(budget, baseMs, now());
    st.retryAttempts = budget.attempts;
    if (delay === null) { setError(kRetryStoppedText); return; }
    retryTimer = setT(() => { retryTimer = null; runRetry(reason, full, delay).catch(() => {}); }, delayMs ?? delay);
  }

  async function runRetry(reason, full, delay) {
    if (healthyWebRtc()) return;
    if (!full && pc && !["closed", "have-local-offer", "have-local-pranswer"].includes(pc.signalingState) && !st.iceRestartInFlight) {
      try {
        st.iceRestartInFlight = true;
        st.iceRestartCount += 1;
        setError(`Attempting ICE restart: ${reason}`);
        await loadTransportConfig();
        try { pc.setConfiguration({ ...pc.getConfiguration(), iceServers: iceServers() }); } catch { /* kept */ }
        await sendSignal("transport_config", transportConfigPayload());
        pc.restartIce?.();
        const offer = await pc.createOffer({ iceRestart: true });
        await pc.setLocalDescription(offer);
        await sendSignal("offer", { sessionId: st.attemptId, type: "offer", sdp: pc.localDescription.sdp });
      } catch (e) {
        st.iceRestartInFlight = false;
        setError(`ICE restart failed: ${message(e)}`);
      }
      retryTimer = setT(() => { retryTimer = null; scheduleRetry(`${reason}_fallback`, 0, { full: true, delayMs: 0 }); }, fallbackDelay(delay));
      return;
    }
    try {
      setError(`Retrying WebRTC bootstrap: ${reason}`);
      closeConnection({ signal: true, resumePreview: true });
      await loadTransportConfig();
      await loadBootstrap();
      await ensureWebRtcConnection();
    } catch (e) {
      setError(`WebRTC retry failed: ${message(e)}`);
    }
  }

  function closeConnection({ signal = false, resumePreview = false } = {}) {
    clearT(offerTimer);
    const connection = pc;
    if (signal && st.sessionId && st.attemptId) sendSignal("close", { sessionId: st.attemptId }).catch(() => {});
    if (connection) videoControl.report(true).catch(() => {});
    pc = null;
    for (const name of ["control", "input"]) { try { channels[name]?.close(); } catch { /* gone */ } channels[name] = null; }
    try { connection?.close(); } catch { /* gone */ }
    input.onConnectionClosed();
    if (media.video) media.video.srcObject = null;
    if (media.audio) media.audio.srcObject = null;
    stream = null;
    st.remoteVideoActive = false;
    st.remoteAudioActive = false;
    st.connectionState = null;
    st.iceConnectionState = null;
    st.iceRestartInFlight = false;
    videoControl.reset();
    if (resumePreview) startPreviewTransport().catch(() => {});
    changed();
  }

  // --- opening and closing ----------------------------------------------------

  async function resolve(workstation, allowSelf) {
    let ws = workstation;
    const cloud = await invoke("get_cloud_status", {}).catch(() => null);
    const device = await invoke("get_current_cloud_device_cmd", {}).catch(() => null);
    if (!isRelayReadyWorkstation(ws) && cloud?.instanceId === ws.id) {
      if (isObject(device) && isRelayReadyWorkstation(device)) ws = { ...ws, ...device, relayReady: true };
      else {
        const helper = await invoke("get_session_helper_status_cmd", {}).catch(() => null);
        if (cloud?.enabled && cloud?.hasToken && helper?.ok && helper?.ready && helper?.absent !== true) {
          ws = { ...ws, status: "relay_online", derivedStatus: "relay_online", relayReady: true };
        }
      }
    }
    if (!allowSelf && (ws.isCurrent === true || (cloud?.instanceId && ws.id === cloud.instanceId) || (device?.id && ws.id === device.id))) {
      throw new Error(sameDeviceRefusal(ws));
    }
    if (!isRelayReadyWorkstation(ws)) throw new Error("Workstation is not relay-connected");
    return ws;
  }

  const viewer = {
    async openForWorkstation(workstation, options = {}) {
      if (!workstation?.id) throw new Error("Workstation not found");
      const localDirect = options.localDirect === true;
      const ws = localDirect ? workstation : await resolve(workstation, options.allowSelf === true);
      if (st.workstation && st.workstation.id !== ws.id) { await viewer.close({ keepWindow: true }); }
      const keep = st.workstation?.id === ws.id ? { sessionId: st.sessionId, ownsSession: st.ownsSession } : {};
      st = { ...initialState(), ...keep, workstation: ws, remoteMode: normalizeRemoteAccessMode(options.remoteMode), localDirect, loading: true };
      generation += 1;
      const label = getRemoteAccessModeLabel(st.remoteMode);
      changed();
      if (!localDirect) {
        await ensureSession();
        await startFeeds();
        await startPreviewTransport();
        await loadTransportConfig();
        await loadBootstrap();
      }
      await loadHostStatus();
      await refresh(true).catch((e) => setError(`Remote desktop preflight refresh failed: ${message(e)}`));
      st.loading = false;
      if (!localDirect) {
        await ensureWebRtcConnection().catch((e) => setError(`WebRTC bootstrap failed: ${message(e)}`));
      }
      status(`${label} opened: ${ws.name || ws.id}`);
      refresh(false).catch(() => {});
      return viewer.getState();
    },
    async close() {
      generation += 1;
      clearT(retryTimer); retryTimer = null;
      clearInterval(pingTimer); clearInterval(pollTimer);
      input.releaseHeldKeys();
      closeConnection({ signal: true });
      await stopPreviewStream();
      stopFeeds();
      await disconnectOwned();
      st = initialState();
      changed();
      return viewer.getState();
    },
    refresh: async () => { await refresh(true); return viewer.getState(); },
    getState() {
      const live = healthyWebRtc() || st.remoteVideoActive;
      const plane = mediaPlaneDescriptor({
        ...st, nowMs: now(), hostSession: hostSession(), channelOpen: Boolean(channels.control || channels.input),
        controlOpen: channels.control?.readyState === "open", hasMediaRecorder: typeof win.MediaRecorder === "function",
        policy: st.mediaSessionBootstrap?.remoteSessionPolicy, previewFps: st.lastCapture?.previewFps,
      });
      return {
        ...st,
        mediaSession: mediaSessionDescriptor({ sessionId: st.sessionId, localDirect: st.localDirect, hostStatus: st.hostWebRtcStatus }),
        mediaTransportConfig: st.mediaTransportConfig,
        webrtcBootstrap: { ...webrtcBootstrapDescriptor({ sessionId: st.sessionId, transportConfig: st.mediaTransportConfig, hostStatus: st.hostWebRtcStatus, live }), session: st.mediaSessionBootstrap },
        mediaPlane: plane,
        decodedFrameRateEstimate: videoControl.decodedFps(),
        inputChannelOpen: channels.input?.readyState === "open",
        controlChannelOpen: channels.control?.readyState === "open",
        videoControl: videoControl.lastSent(),
        qualityStatus: videoControl.statusText(),
        diagnostics: diagnosticsLines({ st: { ...st, mediaPlane: plane }, host: hostSession() || {}, figures: videoControl.figures() }).join("\n"),
        ...input.publicState(),
      };
    },
    ...input.operations,
    pointer: input.pointer,
    releaseHeldKeys: () => input.releaseHeldKeys(),
    setStatus: (text) => status(text),
    sendMediaSignal: async (type, payload) => sendSignal(type, payload),
    setTarget: async ({ windowId = "", monitorId = "" }) => {
      st.selectedWindowId = String(windowId || "");
      st.selectedMonitorId = st.selectedWindowId ? "" : String(monitorId || "");
      st.desktopMode = !st.selectedWindowId && !st.selectedMonitorId;
      await startPreviewTransport();
      await input.sendVideoTarget().catch(() => {});
      if (!st.remoteVideoActive) refresh(false).catch(() => {});
      changed();
    },
    setAutoRefresh: async (on) => { st.autoRefresh = Boolean(on); await startPreviewTransport(); changed(); },
    setAudioMuted: (muted) => { st.remoteAudioMuted = Boolean(muted); if (media.audio) media.audio.muted = st.remoteAudioMuted; changed(); },
    setQuality: (mode, preset) => videoControl.setChoice(mode, preset),
    get peerConnection() { return pc; },
    get channels() { return channels; },
  };
  setRemoteDesktopFeature(viewer);
  return viewer;
}
