// The viewer's statistics step: the peer connection's figures every quality
// ping, the decoded frame rate from presented frames, the video control sent
// to the host when the chosen profile changes or is due again, and the
// media usage report to the controller API.
import {
  chooseVideoControlProfile, videoControlSendDecision, inStartupGrace, hostEncoderFacts, isStaticScene,
  profileSeverity, decodedFrameRate, normalizeQualityMode, normalizeResolutionPreset, kRecentInputMs, qualityStatusText,
} from "./remote-desktop-video-control.js";

export const kUsageReportMs = 20000;
const kHistory = 48;

export function createVideoControl({ state, pc, send, now, invoke, changed, hostSession, recentInputAt, hidden }) {
  let last = null;
  let manualApplies = 0;
  let choice = { qualityMode: "auto", resolutionPreset: "auto" };
  let stats = null;
  let history = [];
  let frames = { windowStart: 0, count: 0, fps: null, lastFrameAt: 0, width: 0, height: 0 };
  let lastReport = 0;
  let usageSession = null;
  let steps = 0;

  function watchFrames(video) {
    if (!video?.requestVideoFrameCallback) return;
    const onFrame = () => {
      const t = now();
      frames.lastFrameAt = t;
      frames.width = video.videoWidth;
      frames.height = video.videoHeight;
      if (!frames.windowStart) frames.windowStart = t;
      frames.count += 1;
      const rate = decodedFrameRate(frames.count, t - frames.windowStart);
      if (rate !== null) { const moved = rate !== frames.fps; frames.fps = rate; frames.count = 0; frames.windowStart = t; if (moved) changed(); }
      if (state().remoteVideoActive) video.requestVideoFrameCallback(onFrame);
    };
    video.requestVideoFrameCallback(onFrame);
  }

  async function readStats(connection) {
    const report = await connection.getStats();
    const out = { bitrateKbps: 0, roundTripMs: 0, lossPercent: 0, jitterMs: 0, width: 0, height: 0, framesDecoded: 0,
      freezeCount: 0, decoderImplementation: null, jitterBufferMs: 0, audioCodec: null, path: null };
    let pair = null;
    const byId = new Map();
    report.forEach((r) => byId.set(r.id, r));
    report.forEach((r) => {
      if (r.type === "candidate-pair" && r.nominated && r.state === "succeeded") pair = r;
      if (r.type === "inbound-rtp" && r.kind === "video") {
        const t = now();
        if (stats?.bytes != null && t > stats.at) out.bitrateKbps = Math.round(((r.bytesReceived - stats.bytes) * 8) / (t - stats.at));
        out.bytes = r.bytesReceived; out.at = t;
        const lost = Number(r.packetsLost) || 0;
        const received = Number(r.packetsReceived) || 0;
        out.lossPercent = received + lost > 0 ? Math.round((lost * 10000) / (received + lost)) / 100 : 0;
        out.jitterMs = (Number(r.jitter) || 0) * 1000;
        out.width = r.frameWidth || 0; out.height = r.frameHeight || 0;
        out.framesDecoded = r.framesDecoded || 0; out.framesDropped = r.framesDropped || 0;
        out.freezeCount = r.freezeCount || 0;
        out.decoderImplementation = r.decoderImplementation || null;
        out.jitterBufferMs = r.jitterBufferEmittedCount ? (r.jitterBufferDelay / r.jitterBufferEmittedCount) * 1000 : 0;
      }
      if (r.type === "inbound-rtp" && r.kind === "audio" && r.codecId) {
        const c = byId.get(r.codecId);
        if (c) out.audioCodec = { mimeType: c.mimeType, clockRate: c.clockRate, channels: c.channels ?? null };
      }
    });
    if (pair) {
      out.roundTripMs = (Number(pair.currentRoundTripTime) || 0) * 1000;
      const local = byId.get(pair.localCandidateId);
      const remote = byId.get(pair.remoteCandidateId);
      out.path = {
        localCandidateType: local?.candidateType ?? null, remoteCandidateType: remote?.candidateType ?? null,
        relayProtocol: local?.relayProtocol ?? null, selectedCandidateProtocol: local?.protocol ?? null,
        localNetworkType: local?.networkType ?? null, usingTurnRelay: local?.candidateType === "relay",
      };
    }
    const mime = String(out.audioCodec?.mimeType || "").toLowerCase();
    out.audioCompatibility = mime ? (["audio/pcmu", "audio/pcma", "audio/opus"].includes(mime) ? "host_compatible" : "host_incompatible") : null;
    return out;
  }

  async function step() {
    const connection = pc();
    const st = state();
    if (!connection || !st.remoteVideoActive) return null;
    stats = await readStats(connection);
    steps += 1;
    const t = now();
    const link = {
      roundTripMs: stats.roundTripMs, lossPercent: stats.lossPercent, bitrateKbps: stats.bitrateKbps,
      decodedFps: frames.fps || 0, frameAgeMs: frames.lastFrameAt ? t - frames.lastFrameAt : 0, inputRttMs: st.lastInputRttMs || 0,
    };
    history.push({ atMs: t, decodedFps: frames.fps, bitrateKbps: stats.bitrateKbps, roundTripMs: stats.roundTripMs,
      inputRttMs: st.lastInputRttMs, lossPercent: stats.lossPercent, width: stats.width, height: stats.height,
      framesDecoded: stats.framesDecoded, framesDropped: stats.framesDropped, jitterBufferMs: stats.jitterBufferMs,
      decoderImplementation: stats.decoderImplementation });
    if (history.length > kHistory) history = history.slice(-kHistory);
    if (t - lastReport >= kUsageReportMs) report(false).catch(() => {});
    const manual = choice.qualityMode !== "auto";
    if (inStartupGrace({ nowMs: t, videoStartedAtMs: st.videoStartedAtMs, manual, link })) return null;
    const host = hostEncoderFacts(hostSession(), state().hostWebRtcStatus?.hardwareEncoderProcess);
    const win = Boolean(st.selectedWindowId || st.selectedMonitorId);
    const recentInput = recentInputAt() > 0 && t - recentInputAt() <= kRecentInputMs;
    const picked = chooseVideoControlProfile({ ...choice, host, link, window: win, hidden: hidden(), recentInput });
    const origin = manual ? "manual" : "auto";
    const staticWindowClean = isStaticScene(host, link) && win && link.roundTripMs >= 1 && link.roundTripMs <= 120 && link.lossPercent <= 2;
    if (!videoControlSendDecision(picked, last, { nowMs: t, origin, manualPreset: choice.qualityMode,
      resolutionPreset: choice.resolutionPreset, software: host.software, staticWindowClean })) return null;
    // The host reads a missing "manual" as "not automatic": always say it.
    await send({ type: "video_control", ...picked, manual });
    const changedManual = last && (last.manualPreset !== choice.qualityMode || last.resolutionPreset !== choice.resolutionPreset);
    if (changedManual) manualApplies += 1;
    last = { profile: picked.profile, origin, manualPreset: choice.qualityMode, resolutionPreset: choice.resolutionPreset,
      requestedWidth: picked.captureMaxWidth, severity: profileSeverity(picked.profile), sentAtMs: t,
      targetBitrateKbps: picked.targetBitrateKbps, targetFps: picked.targetFps };
    changed();
    return picked;
  }

  const average = (key) => {
    const values = history.map((h) => h[key]).filter((v) => typeof v === "number" && v > 0);
    return values.length ? values.reduce((a, b) => a + b, 0) / values.length : null;
  };
  const figure = (latest, key) => (latest > 0 ? latest : average(key));

  async function report(final) {
    const st = state();
    const boot = st.mediaSessionBootstrap;
    if (!st.workstation || st.localDirect || !boot?.sessionId || !boot?.sessionToken || steps === 0) return null;
    const t = now();
    if (!final && t - lastReport < kUsageReportMs) return null;
    lastReport = t;
    if (!usageSession || usageSession.id !== boot.sessionId) usageSession = { id: boot.sessionId, startedAt: t };
    const host = hostSession() || {};
    const bitrate = figure(stats?.bitrateKbps, "bitrateKbps");
    const durationSeconds = Math.max(0, Math.round((t - usageSession.startedAt) / 1000));
    const relayMode = String(st.hostWebRtcStatus?.candidateMode || "").includes("relay");
    const turnBytes = host.turnRelayBytesRx != null ? [host.turnRelayBytesRx, host.turnRelayBytesTx]
      : relayMode && bitrate ? [Math.round((bitrate * 1000 * durationSeconds) / 8), Math.round((bitrate * 1000 * durationSeconds) / 8)] : [null, null];
    const payload = {
      sessionId: boot.sessionId, sessionToken: boot.sessionToken, transportFamily: "webrtc",
      negotiatedMode: st.hostWebRtcStatus?.transportMode ?? null,
      turnBackend: st.mediaTransportConfig?.turnBackend || "cloudflare", turnProvider: st.mediaTransportConfig?.selectedTurnProvider || "none",
      estimatedTurnIngressBytes: turnBytes[0], estimatedTurnEgressBytes: turnBytes[1],
      averageBitrateKbps: bitrate, roundTripMs: figure(stats?.roundTripMs, "roundTripMs"), jitterMs: stats?.jitterMs ?? null,
      packetLossPercent: stats ? Math.round(stats.lossPercent * 100) / 100 : null,
      sessionStartedAt: usageSession.startedAt, ...(final ? { sessionEndedAt: t } : {}), durationSeconds,
      source: "desktop_remote_desktop",
      metadata: {
        runtimeSessionId: st.attemptId, relaySessionId: st.sessionId, candidateMode: st.hostWebRtcStatus?.candidateMode ?? null,
        ...(stats?.path || {}), targetMode: st.selectedWindowId ? "window" : st.selectedMonitorId ? "monitor" : "desktop",
        selectedWindowId: st.selectedWindowId || null, selectedMonitorId: st.selectedMonitorId || null,
        connectionState: st.connectionState, iceConnectionState: st.iceConnectionState, remoteVideoActive: st.remoteVideoActive,
        remoteAudioActive: st.remoteAudioActive, audioCodec: stats?.audioCodec?.mimeType ?? null,
        audioCompatibility: stats?.audioCompatibility ?? null, sessionConnectTimeMs: st.firstConnectAtMs,
        sessionReconnectCount: st.reconnectCount, webrtcIceRestartCount: st.iceRestartCount, decodedFps: frames.fps,
        inputRttMs: st.lastInputRttMs, frameWidth: frames.width || stats?.width || null, frameHeight: frames.height || stats?.height || null,
        freezeCount: stats?.freezeCount ?? null, hostVideoEncoderBackend: host.videoEncoderBackend ?? null,
        hostVideoEncoderProfile: host.videoEncoderProfile ?? null, hostFrameRateEstimate: host.videoFrameRateEstimate ?? null, lastError: st.lastWebRtcError,
        videoQualityMode: choice.qualityMode, videoResolutionPreset: choice.resolutionPreset,
        videoControlProfile: last?.profile ?? null, videoControlOrigin: last?.origin ?? null,
        videoControlManualPreset: last?.manualPreset ?? null, videoControlResolutionPreset: last?.resolutionPreset ?? null,
        videoControlRequestedMaxWidth: last?.requestedWidth ?? null, videoControlManualOverrideUsed: manualApplies > 0,
        videoControlManualApplyCount: manualApplies,
      },
    };
    return invoke("report_instance_media_usage_cmd", { instanceId: st.workstation.id, payload });
  }

  return {
    step, report, watchFrames,
    decodedFps: () => frames.fps,
    lastSent: () => (last ? { ...last, manualApplyCount: manualApplies } : null),
    statusText: () => qualityStatusText(choice, last),
    setChoice(mode, preset) {
      choice = { qualityMode: normalizeQualityMode(mode), resolutionPreset: normalizeResolutionPreset(preset) };
      changed();
      return choice;
    },
    reset() {
      stats = null; history = []; steps = 0;
      frames = { windowStart: 0, count: 0, fps: null, lastFrameAt: 0, width: 0, height: 0 };
    },
  };
}
