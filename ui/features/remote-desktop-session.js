// The viewer's negotiation rules apart from the page: attempt ids, the
// retry budget, codec order of the offer, the preview profile, the choice of
// the host's session and the media descriptors. Pure functions of their
// inputs (the clock and the random source are passed in).

export const kRetryWindowMs = 90000;
export const kRetryLimit = 6;
export const kOfferTimeoutMs = 3500;
export const kRetryStoppedText =
  "WebRTC retry stopped after 6 attempts. Check NAT/TURN reachability and host online status.";
export const kStackToken = "native";
export const kHostImplementation = `${kStackToken}_foundation`;

const base36 = (random, n) => {
  let out = "";
  for (let i = 0; i < n; i++) out += Math.floor(random() * 36).toString(36);
  return out;
};

export function attemptId({ bootstrapSessionId, relaySessionId, nowMs, random = Math.random }) {
  const base = bootstrapSessionId || `desktop-${relaySessionId}`;
  return `${base}-attempt-${nowMs.toString(36)}-${base36(random, 6)}`;
}

export function pingId(nowMs, random = Math.random) {
  return `desktop-${nowMs.toString(36)}-${base36(random, 6)}`;
}

// The retry budget: attempts counted in a 90 s window. Answers the delay of
// the next attempt, or null when the budget is spent.
export function createRetryBudget() {
  return { windowStartMs: 0, attempts: 0 };
}

export function nextRetryDelay(budget, baseMs, nowMs) {
  if (!budget.windowStartMs || nowMs - budget.windowStartMs > kRetryWindowMs) {
    budget.windowStartMs = nowMs;
    budget.attempts = 0;
  }
  budget.attempts += 1;
  if (budget.attempts > kRetryLimit) return null;
  return Math.min(15000, Math.max(400, baseMs + Math.min(budget.attempts - 1, 5) * 700));
}

export function fallbackDelay(delayMs) {
  return Math.max(1400, delayMs + 1200);
}

const kTrailingCodecs = /^(video|audio)\/(rtx|red|ulpfec|flexfec-03)$/i;

function h264Rank(codec) {
  const m = /profile-level-id=([0-9a-f]+)/i.exec(codec.sdpFmtpLine || "");
  const id = m ? m[1].toLowerCase() : "";
  const order = ["4d", "64", "42e0", "42"];
  const at = order.findIndex((prefix) => id.startsWith(prefix));
  return at < 0 ? order.length : at;
}

// Video: H.264 (Main, High, Constrained Baseline, Baseline), VP9, VP8;
// retransmission, RED and FEC after all others.
export function orderVideoCodecs(codecs) {
  const rank = (c) => {
    const mime = String(c.mimeType || "").toLowerCase();
    if (kTrailingCodecs.test(mime)) return 100;
    if (mime === "video/h264") return h264Rank(c);
    if (mime === "video/vp9") return 10;
    if (mime === "video/vp8") return 11;
    return 50;
  };
  return codecs.map((c, i) => ({ c, i, r: rank(c) })).sort((a, b) => a.r - b.r || a.i - b.i).map((x) => x.c);
}

// Audio: Opus, PCMU, PCMA first; comfort noise, telephone events and RED
// after them; other codecs dropped when a preferred one exists.
export function orderAudioCodecs(codecs) {
  const preferred = ["audio/opus", "audio/pcmu", "audio/pcma"];
  const kept = ["audio/cn", "audio/telephone-event", "audio/red"];
  const mime = (c) => String(c.mimeType || "").toLowerCase();
  const first = preferred.flatMap((m) => codecs.filter((c) => mime(c) === m));
  if (!first.length) return codecs;
  return [...first, ...codecs.filter((c) => kept.includes(mime(c)))];
}

export function previewProfile(shellWidth, focused) {
  const w = Number(shellWidth) > 0 ? Number(shellWidth) : 0;
  const maxWidth = w ? Math.max(960, Math.min(1920, Math.round(w * 1.35))) : 1920;
  const quality = maxWidth >= 1760 ? 64 : maxWidth >= 1480 ? 61 : maxWidth >= 1240 ? 58 : 55;
  const intervalMs = focused ? 48 : w >= 1480 ? 58 : w >= 1180 ? 66 : 78;
  return { maxWidth, quality, intervalMs, key: `${maxWidth}:${quality}:${intervalMs}` };
}

const identityOf = (s) => s?.clientId || s?.sessionId || null;

export function hostSessionScore(s, { snapshotIdentity, activeIdentity }) {
  let score = 0;
  const id = identityOf(s);
  if (id && id === snapshotIdentity) score += 1200;
  if (id && id === activeIdentity) score += 900;
  if (s.phase === "video_streaming") score += 500;
  else if (s.phase === "awaiting_offer") score += 120;
  const conn = s.iceConnectionState || (s.connected ? "connected" : null);
  if (conn === "connected" || conn === "completed") score += 420;
  else if (conn === "new") score += 40;
  const open = Array.isArray(s.dataChannels) ? s.dataChannels : [];
  if (open.includes("control")) score += 90;
  if (open.includes("input")) score += 90;
  score += Math.min(200, Number(s.videoFramesSent) || 0);
  return score;
}

// The host session this viewer talks to: the best scoring one among the
// last snapshot and the status's sessions that belong to this attempt.
export function chooseHostSession({ snapshot, status, attempt }) {
  const list = [snapshot, status?.activeSession, ...(Array.isArray(status?.sessions) ? status.sessions : [])]
    .filter((s) => s && typeof s === "object")
    .filter((s) => !s.controllerSessionId || s.controllerSessionId === attempt);
  const ctx = { snapshotIdentity: identityOf(snapshot), activeIdentity: identityOf(status?.activeSession) };
  const best = new Map();
  for (const s of list) {
    const id = identityOf(s) || `#${best.size}`;
    const score = hostSessionScore(s, ctx);
    if (!best.has(id) || best.get(id).score < score) best.set(id, { s, score });
  }
  let top = null;
  for (const entry of best.values()) if (!top || entry.score > top.score) top = entry;
  return top ? top.s : null;
}

const live = (v) => v === "connected" || v === "completed";

export function mediaPlaneDescriptor(st) {
  let currentMode;
  const host = st.hostSession;
  if (st.remoteVideoActive || st.remoteAudioActive || live(st.connectionState) || live(st.iceConnectionState)
    || host?.connected === true || host?.phase === "video_streaming" || host?.phase === "audio_streaming") currentMode = "webrtc_live";
  else if (st.attemptId && (["new", "connecting", "checking"].includes(st.connectionState)
    || ["new", "checking"].includes(st.iceConnectionState) || st.channelOpen)) currentMode = "webrtc_connecting";
  else if (st.selectedWindowId) currentMode = "targeted_window_capture";
  else if (st.selectedMonitorId) currentMode = "targeted_monitor_capture";
  else if (st.previewStreamActive) currentMode = "relay_preview_stream";
  else if (st.localDirect) currentMode = "session_helper_preview";
  else currentMode = "polled_preview_capture";
  let previewQuality = "unavailable";
  if (st.lastCapture) {
    const age = st.nowMs - (Number(st.lastCapture.capturedAt) || st.lastCaptureAtMs || st.nowMs);
    if (age > 1200 || st.lastAssessment?.reason === "capture_failed") previewQuality = "degraded";
    else if (st.previewFps > 0 && st.previewFps < 5) previewQuality = "limited";
    else previewQuality = "responsive";
  }
  const policy = st.policy || {};
  const allowed = (k) => policy[k] !== false;
  return {
    contractVersion: 1, plane: "remote_desktop_media", currentMode, previewQuality,
    capabilities: {
      clipboard: currentMode === "webrtc_live" && allowed("clipboardTransfer"),
      fileTransfer: (st.controlOpen || (host?.dataChannels || []).includes?.("control")) && allowed("fileTransfer"),
      recording: Boolean(st.hasMediaRecorder) && allowed("recording"),
      audio: Boolean(st.remoteAudioActive),
    },
  };
}

export function natMode(candidateMode) {
  const m = String(candidateMode || "");
  const srflx = m.includes("srflx");
  const relay = m.includes("relay");
  if (srflx && relay) return "stun_and_turn";
  if (srflx) return "stun_only";
  if (relay) return "turn_only";
  return "unconfigured";
}

export function mediaSessionDescriptor({ sessionId, localDirect, hostStatus }) {
  const hostReady = hostStatus?.implementation === kHostImplementation;
  const phase = !sessionId && !localDirect ? "not_ready"
    : hostReady ? "relay_signaling_plus_host_runtime_foundation" : "relay_signaling_foundation";
  return {
    contractVersion: 1, plane: "remote_desktop_media_session", phase,
    signaling: localDirect ? { transport: "local_session_helper" } : { transport: "relay_v2", channel: "media" },
    supportedMessages: ["offer", "answer", "ice_candidate", "renegotiate", "close", "quality_ping"],
    natMode: natMode(hostStatus?.candidateMode),
    negotiation: sessionId || localDirect ? "signaling_ready" : "not_ready",
  };
}

export function webrtcBootstrapDescriptor({ sessionId, transportConfig, hostStatus, live: isLive }) {
  const missing = [];
  if (!sessionId) missing.push("media_signaling");
  const configReady = transportConfig?.clientConfigurationReady === true;
  if (!configReady) missing.push("transport_config");
  const servers = Array.isArray(transportConfig?.iceServers) ? transportConfig.iceServers : [];
  if (configReady && !servers.some((s) => JSON.stringify(s?.urls ?? "").includes("turn"))) missing.push("turn_path");
  const hostReady = hostStatus?.implementation === kHostImplementation;
  if (!hostReady) missing.push("host_runtime");
  let phase = "not_ready";
  if (isLive) phase = "webrtc_live";
  else if (sessionId && configReady && hostReady) phase = "host_runtime_foundation_ready";
  else if (sessionId && configReady) phase = "transport_config_ready";
  else if (sessionId) phase = "signaling_ready_config_pending";
  return { contractVersion: 1, phase, missingRequirements: missing };
}

// The state as published for automation: presence flags and lengths in
// place of the image bytes and of every credential or SDP.
const kSecretKeys = new Set(["credential", "sessionToken", "password", "sdp", "token", "accessToken"]);

export function redactForPublishing(value, depth = 0) {
  if (depth > 12 || value === null || typeof value !== "object") return value;
  if (Array.isArray(value)) return value.map((v) => redactForPublishing(v, depth + 1));
  const out = {};
  for (const [k, v] of Object.entries(value)) {
    if (k === "base64" || kSecretKeys.has(k) || (k === "candidate" && typeof v === "string")) {
      const flag = `has${k[0].toUpperCase()}${k.slice(1)}`;
      out[flag] = typeof v === "string" ? v.length > 0 : v != null;
      if (typeof v === "string") out[`${k}Length`] = v.length;
    } else {
      out[k] = redactForPublishing(v, depth + 1);
    }
  }
  return out;
}
