// What the viewer reports about a remote-desktop session: the media usage
// payload for the controller API and the diagnostics shown in the window.
// Pure functions of the figures the viewer keeps.

// Reload the bootstrap when it has less than this left: a report must not
// carry a session token the cloud is about to refuse.
export const kBootstrapRefreshMs = 60000;

const positive = (v) => typeof v === "number" && Number.isFinite(v) && v > 0;
const orNull = (v) => (v === undefined ? null : v);

// The bootstrap's expiry in ms since the epoch ("expiresAtMs", or
// "expiresAt" as a number or an ISO date), or null when it names none.
export function bootstrapExpiryMs(boot) {
  if (positive(boot?.expiresAtMs)) return boot.expiresAtMs;
  const at = boot?.expiresAt;
  if (positive(at)) return at;
  if (typeof at === "string" && at.trim()) {
    const ms = Date.parse(at);
    return Number.isFinite(ms) ? ms : null;
  }
  return null;
}

export function bootstrapExpiresSoon(boot, nowMs) {
  const at = bootstrapExpiryMs(boot);
  return at !== null && at - nowMs <= kBootstrapRefreshMs;
}

const kHostCompatibleCodecs = ["audio/pcmu", "audio/pcma", "audio/opus"];

// The host's latest note about audio publishing, or null.
export function hostAudioNote(notes) {
  const list = Array.isArray(notes) ? notes.filter((n) => typeof n === "string") : [];
  for (let i = list.length - 1; i >= 0; i -= 1) {
    if (/audio published over the|publishing remote audio|continuing video-only/i.test(list[i])) return list[i];
  }
  return null;
}

// From the inbound codec when there is one, else from what the host noted.
export function audioCompatibility(mimeType, notes) {
  const mime = String(mimeType || "").toLowerCase();
  if (mime) return kHostCompatibleCodecs.includes(mime) ? "host_compatible" : "host_incompatible";
  const note = hostAudioNote(notes);
  if (!note) return null;
  return /continuing video-only/i.test(note) ? "host_incompatible" : "host_compatible";
}

// The latest figure when positive, else the average of the positive ones in
// the history, else null.
export function usageFigure(latest, history, key) {
  if (positive(latest)) return latest;
  const values = (history || []).map((h) => h?.[key]).filter(positive);
  return values.length ? values.reduce((a, b) => a + b, 0) / values.length : null;
}

function targetMode(st) {
  if (st.selectedWindowId) return "window";
  if (st.selectedMonitorId) return "monitor";
  return "desktop";
}

const byId = (list, id) => (Array.isArray(list) && id ? list.find((x) => String(x?.id) === String(id)) : null) || null;

// `st` the viewer state; `host` the chosen host session snapshot; `stats`
// the latest statistics step; `history` the diagnostic samples; `usage` the
// viewer's counters (clipboard, transfers, recording); `control` the last
// sent video control and the operator's choice; `audioTrackCount` the
// remote stream's audio tracks; `session` {startedAt}; `nowMs`; `final`.
export function mediaUsagePayload({ st, host = {}, stats = null, history = [], decodedFps = null, frame = {}, usage = {},
  control = {}, audioTrackCount = 0, session, nowMs, final = false }) {
  const boot = st.mediaSessionBootstrap || {};
  const config = st.mediaTransportConfig || {};
  const hostStatus = st.hostWebRtcStatus || {};
  const candidateMode = hostStatus.candidateMode ?? host.candidateMode ?? null;
  const bitrate = usageFigure(stats?.bitrateKbps, history, "bitrateKbps");
  const durationSeconds = Math.max(0, Math.round((nowMs - session.startedAt) / 1000));
  let turnBytes = [null, null];
  if (host.turnRelayBytesRx != null || host.turnRelayBytesTx != null) {
    turnBytes = [orNull(host.turnRelayBytesRx), orNull(host.turnRelayBytesTx)];
  } else if (String(candidateMode || "").includes("relay") && bitrate) {
    const estimate = Math.round((bitrate * 1000 * durationSeconds) / 8);
    turnBytes = [estimate, estimate];
  }
  const path = stats?.path || {};
  const audioCodec = stats?.audioCodec || null;
  const notes = host.notes || hostStatus.activeSession?.notes;
  const compatibility = audioCompatibility(audioCodec?.mimeType, notes);
  const window = byId(st.lastWindows, st.selectedWindowId);
  const monitor = byId(st.lastMonitors, st.selectedMonitorId);
  const { last = null, choice = {}, manualApplies = 0 } = control;
  const loss = usageFigure(stats?.lossPercent, history, "lossPercent");
  const clipboardPushCount = usage.clipboardPushCount || 0;
  const clipboardPullCount = usage.clipboardPullCount || 0;
  const recordingStartCount = usage.recordingStartCount || 0;
  const recordingSaveCount = usage.recordingSaveCount || 0;
  const fileUploadCount = usage.fileUploadCount || 0;
  const fileDownloadCount = usage.fileDownloadCount || 0;
  return {
    sessionId: boot.sessionId,
    sessionToken: boot.sessionToken,
    transportFamily: "webrtc",
    negotiatedMode: hostStatus.transportMode ?? host.transportMode ?? null,
    turnBackend: config.turnBackend || "cloudflare",
    turnProvider: config.selectedTurnProvider || "none",
    estimatedTurnIngressBytes: turnBytes[0],
    estimatedTurnEgressBytes: turnBytes[1],
    averageBitrateKbps: bitrate,
    roundTripMs: usageFigure(stats?.roundTripMs, history, "roundTripMs"),
    jitterMs: usageFigure(stats?.jitterMs, history, "jitterMs"),
    packetLossPercent: loss === null ? (stats ? 0 : null) : Math.round(loss * 100) / 100,
    sessionStartedAt: session.startedAt,
    ...(final ? { sessionEndedAt: nowMs } : {}),
    durationSeconds,
    source: "desktop_remote_desktop",
    metadata: {
      runtimeSessionId: st.attemptId ?? null,
      relaySessionId: st.sessionId ?? null,
      candidateMode,
      localCandidateType: path.localCandidateType ?? null,
      remoteCandidateType: path.remoteCandidateType ?? null,
      relayProtocol: path.relayProtocol ?? null,
      selectedCandidateProtocol: path.selectedCandidateProtocol ?? null,
      localNetworkType: path.localNetworkType ?? null,
      targetMode: targetMode(st),
      selectedWindowId: st.selectedWindowId || null,
      selectedWindowTitle: window?.title ?? null,
      selectedMonitorId: st.selectedMonitorId || null,
      selectedMonitorName: monitor?.name ?? null,
      usingTurnRelay: path.usingTurnRelay === true,
      connectionState: st.connectionState ?? null,
      iceConnectionState: st.iceConnectionState ?? null,
      remoteVideoActive: st.remoteVideoActive === true,
      audioCodec: audioCodec?.mimeType ?? null,
      audioClockRate: audioCodec?.clockRate ?? null,
      audioChannels: audioCodec?.channels ?? null,
      audioCompatibility: compatibility,
      audioCodecMismatchDetected: compatibility === "host_incompatible",
      hostAudioNegotiationNote: hostAudioNote(notes),
      sessionConnectTimeMs: st.firstConnectAtMs ?? null,
      sessionReconnectCount: st.reconnectCount || 0,
      sessionLastReconnectTimeMs: st.lastReconnectAtMs ?? null,
      sessionReconnectInFlight: Boolean(st.reconnectInFlightSinceMs),
      webrtcIceRestartCount: st.iceRestartCount || 0,
      webrtcIceRestartInFlight: st.iceRestartInFlight === true,
      decodedFps: usageFigure(decodedFps, history, "decodedFps"),
      inputRttMs: usageFigure(st.lastInputRttMs, history, "inputRttMs"),
      frameWidth: usageFigure(frame.width || stats?.width, history, "width"),
      frameHeight: usageFigure(frame.height || stats?.height, history, "height"),
      freezeCount: stats?.freezeCount ?? null,
      hostVideoEncoderBackend: host.videoEncoderBackend ?? null,
      hostVideoEncoderProfile: host.videoEncoderProfile ?? null,
      hostFrameRateEstimate: host.videoFrameRateEstimate ?? null,
      lastError: st.lastWebRtcError ?? null,
      remoteAudioActive: st.remoteAudioActive === true,
      audioUsed: st.remoteAudioActive === true && audioTrackCount > 0 && st.remoteAudioMuted !== true,
      audioTrackCount,
      clipboardPushCount,
      clipboardPullCount,
      clipboardSyncUsed: clipboardPushCount + clipboardPullCount > 0,
      recordingStartCount,
      recordingSaveCount,
      recordingUsed: recordingStartCount > 0,
      fileUploadCount,
      fileDownloadCount,
      fileTransferUsed: fileUploadCount + fileDownloadCount > 0,
      videoQualityMode: choice.qualityMode ?? "auto",
      videoResolutionPreset: choice.resolutionPreset ?? "auto",
      videoControlProfile: last?.profile ?? null,
      videoControlOrigin: last?.origin ?? null,
      videoControlManualPreset: last?.manualPreset ?? null,
      videoControlResolutionPreset: last?.resolutionPreset ?? null,
      videoControlRequestedMaxWidth: last?.requestedWidth ?? null,
      videoControlManualOverrideUsed: manualApplies > 0,
      videoControlManualApplyCount: manualApplies,
    },
  };
}

// A TURN configuration that offers TCP or TLS relays: "turns:" URLs or
// "transport=tcp".
function offersTcpTurn(config) {
  const servers = Array.isArray(config?.iceServers) ? config.iceServers : [];
  return servers.some((s) => (Array.isArray(s?.urls) ? s.urls : [s?.urls])
    .some((u) => typeof u === "string" && (/^turns:/i.test(u) || (/^turn:/i.test(u) && /transport=tcp/i.test(u)))));
}

// The diagnosis parts, in order; "stable" when none applies. `link`:
// {roundTripMs, lossPercent, decodedFps, decodedWidth}; `host`: the chosen
// host session snapshot; `audioMismatch`; `turn`: {provider, config};
// `videoActive`; `connectionState`.
export function diagnosisParts({ link = {}, host = {}, audioMismatch = false, turn = {}, videoActive = false,
  connectionState = null, iceConnectionState = null }) {
  const parts = [];
  const rtt = Number(link.roundTripMs) || 0;
  const loss = Number(link.lossPercent) || 0;
  const fps = Number(link.decodedFps) || 0;
  const targetFps = Number(host.targetFps) || 0;
  const encodeMs = Number(host.workerEncodeMs) || 0;
  const captureWidth = Number(host.captureMaxWidth) || 0;
  const decodedWidth = Number(link.decodedWidth) || 0;
  if (host.videoEncoderBackend === "openh264_software") parts.push("host on software fallback");
  if (targetFps > 0 && encodeMs > (0.85 * 1000) / targetFps) parts.push("encode over frame budget");
  if (rtt <= 90 && loss <= 2 && fps > 0 && fps < 10) parts.push("not network-bound");
  if (captureWidth > 0 && decodedWidth > 0 && decodedWidth < 0.7 * captureWidth) parts.push("decoded resolution below host capture target");
  if (rtt >= 180 || loss >= 5) parts.push("network pressure");
  if (audioMismatch) parts.push("audio codec mismatch");
  const provider = String(turn.provider || "none");
  const stuck = ["failed", "disconnected", "checking"];
  if (provider !== "none" && offersTcpTurn(turn.config) && !videoActive
    && (stuck.includes(connectionState) || stuck.includes(iceConnectionState))) parts.push("host TURN UDP-only");
  return parts.length ? parts : ["stable"];
}

const shown = (v, unit = "") => (positive(v) || v === 0 ? `${Math.round(v * 100) / 100}${unit}` : "–");

// The lines of the popover and the drawer. `figures`: {roundTripMs,
// lossPercent, bitrateKbps, decodedFps, averageDecodedFps, decodedWidth,
// inputAckMs, inputRttMs, path, audioCodec}.
export function diagnosticsLines({ st, host = {}, figures = {} }) {
  const path = figures.path || {};
  const compatibility = audioCompatibility(figures.audioCodec?.mimeType, host.notes);
  const mode = st.mediaPlane?.currentMode || "–";
  const route = path.localCandidateType ? `${path.localCandidateType}→${path.remoteCandidateType || "?"}${path.usingTurnRelay ? ` via TURN ${path.relayProtocol || ""}`.trimEnd() : ""}` : "–";
  const summary = [
    `${mode} · path ${route}`,
    `RTT ${shown(figures.roundTripMs, " ms")} · input ack ${shown(figures.inputAckMs, " ms")} · ping ${shown(figures.inputRttMs, " ms")}`,
    `loss ${shown(figures.lossPercent, " %")} · ${shown(figures.bitrateKbps, " kbps")}`,
    `decoded ${shown(figures.decodedFps, " fps")} (avg ${shown(figures.averageDecodedFps, " fps")})`,
    `state ${st.connectionState || "–"}`,
    `host ${host.videoEncoderBackend || "–"}/${host.videoEncoderProfile || "–"} · target ${shown(host.targetFps, " fps")} · rate ${shown(host.videoFrameRateEstimate, " fps")} · width ${shown(host.captureMaxWidth, " px")} · ${shown(host.targetBitrateKbps, " kbps")}`,
    `encode ${shown(host.workerEncodeMs, " ms")} · capture ${shown(host.workerCaptureMs, " ms")} · pipeline ${shown(host.workerPipelineMs, " ms")}`,
  ].join(" · ");
  const parts = diagnosisParts({
    link: figures, host, audioMismatch: compatibility === "host_incompatible",
    turn: { provider: st.mediaTransportConfig?.selectedTurnProvider, config: st.mediaTransportConfig },
    videoActive: st.remoteVideoActive === true, connectionState: st.connectionState, iceConnectionState: st.iceConnectionState,
  });
  return [
    summary,
    `Transport: ${mode} · ICE ${st.iceConnectionState || "–"} · connection ${st.connectionState || "–"} · candidates ${st.hostWebRtcStatus?.candidateMode || "–"}`,
    `Client: decoded ${shown(figures.decodedFps, " fps")} · ${figures.decodedWidth ? `${figures.decodedWidth}px wide` : "no frames"} · input RTT ${shown(figures.inputRttMs, " ms")}`,
    `Host: ${host.videoEncoderBackend || "–"} · ${host.phase || "–"} · frames ${host.videoFramesSent ?? "–"}`,
    `Audio: ${st.remoteAudioActive ? "live" : "inactive"}${figures.audioCodec?.mimeType ? ` · ${figures.audioCodec.mimeType}` : ""}${compatibility ? ` · ${compatibility}` : ""}`,
    `Diagnosis: ${parts.join(", ")}`,
  ];
}
