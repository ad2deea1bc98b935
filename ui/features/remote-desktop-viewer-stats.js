// The viewer's statistics step: the peer connection's figures every quality
// ping, the decoded frame rate from presented frames, the video control sent
// to the host when the chosen profile changes or is due again, and the
// media usage report to the controller API.
import {
  chooseVideoControlProfile, videoControlSendDecision, inStartupGrace, hostEncoderFacts, isStaticScene,
  profileSeverity, decodedFrameRate, normalizeQualityMode, normalizeResolutionPreset, kRecentInputMs, qualityStatusText,
} from "./remote-desktop-video-control.js";
import { audioCompatibility, bootstrapExpiresSoon, mediaUsagePayload } from "./remote-desktop-usage.js";

export const kUsageReportMs = 20000;
const kHistory = 48;
const kSoftwareDecoders = ["ffmpeg", "openh264", "libvpx", "dav1d"];

// `usage` the viewer's counters, `audioTrackCount` the remote stream's audio
// tracks, `lastAck` the last input acknowledgement, `reloadBootstrap` fetches
// the media session bootstrap again.
export function createVideoControl({ state, pc, send, now, invoke, changed, hostSession, recentInputAt, hidden,
  usage = () => ({}), audioTrackCount = () => 0, lastAck = () => null, reloadBootstrap = null }) {
  let last = null;
  let manualApplies = 0;
  let choice = { qualityMode: "auto", resolutionPreset: "auto" };
  let stats = null;
  let history = [];
  let frames = { windowStart: 0, count: 0, fps: null, lastFrameAt: 0, width: 0, height: 0 };
  let lastReport = 0;
  let usageSession = null;
  let steps = 0;
  let softwareDecodeLogged = false;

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
    out.audioCompatibility = audioCompatibility(out.audioCodec?.mimeType, hostSession()?.notes);
    return out;
  }

  async function step() {
    const connection = pc();
    const st = state();
    if (!connection || !st.remoteVideoActive) return null;
    stats = await readStats(connection);
    steps += 1;
    const decoder = String(stats.decoderImplementation || "").toLowerCase();
    if (!softwareDecodeLogged && (decoder === "unknown" || kSoftwareDecoders.some((k) => decoder.includes(k)))) {
      softwareDecodeLogged = true;
      console.info(`Remote desktop: software video decoding (${stats.decoderImplementation})`);
    }
    const t = now();
    const link = {
      roundTripMs: stats.roundTripMs, lossPercent: stats.lossPercent, bitrateKbps: stats.bitrateKbps,
      decodedFps: frames.fps || 0, frameAgeMs: frames.lastFrameAt ? t - frames.lastFrameAt : 0, inputRttMs: st.lastInputRttMs || 0,
    };
    const ack = lastAck();
    history.push({ atMs: t, decodedFps: frames.fps, bitrateKbps: stats.bitrateKbps, roundTripMs: stats.roundTripMs,
      inputRttMs: st.lastInputRttMs, inputAckMs: ack?.ackMs ?? null, hostInputApplyMs: ack?.hostMs ?? null,
      lossPercent: stats.lossPercent, jitterMs: stats.jitterMs, width: stats.width, height: stats.height,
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

  async function report(final) {
    let st = state();
    if (!st.workstation || st.localDirect || steps === 0) return null;
    const t = now();
    if (!final && t - lastReport < kUsageReportMs) return null;
    lastReport = t;
    // A token about to expire would be refused: fetch a fresh bootstrap first.
    if (bootstrapExpiresSoon(st.mediaSessionBootstrap, t) && reloadBootstrap) {
      await reloadBootstrap();
      st = state();
    }
    const boot = st.mediaSessionBootstrap;
    if (!boot?.sessionId || !boot?.sessionToken) return null;
    if (!usageSession || usageSession.id !== boot.sessionId) usageSession = { id: boot.sessionId, startedAt: t };
    const payload = mediaUsagePayload({
      st, host: hostSession() || {}, stats, history, decodedFps: frames.fps, frame: { width: frames.width, height: frames.height },
      usage: usage(), control: { last, choice, manualApplies }, audioTrackCount: audioTrackCount(),
      session: usageSession, nowMs: t, final,
    });
    return invoke("report_instance_media_usage_cmd", { instanceId: st.workstation.id, payload });
  }

  // The figures the diagnostics text shows.
  function figures() {
    const fps = history.map((h) => h.decodedFps).filter((v) => typeof v === "number" && v > 0);
    const ack = lastAck();
    return {
      roundTripMs: stats?.roundTripMs ?? null, lossPercent: stats?.lossPercent ?? null, bitrateKbps: stats?.bitrateKbps ?? null,
      decodedFps: frames.fps, averageDecodedFps: fps.length ? fps.reduce((a, b) => a + b, 0) / fps.length : null,
      decodedWidth: frames.width || stats?.width || 0, inputAckMs: ack?.ackMs ?? null, inputRttMs: state().lastInputRttMs ?? null,
      path: stats?.path ?? null, audioCodec: stats?.audioCodec ?? null,
    };
  }

  return {
    step, report, watchFrames, figures,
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
