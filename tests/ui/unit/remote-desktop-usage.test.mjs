import { test } from "node:test";
import assert from "node:assert/strict";
import {
  audioCompatibility, bootstrapExpiresSoon, diagnosisParts, diagnosticsLines, mediaUsagePayload,
} from "../../../ui/features/remote-desktop-usage.js";
import { createVideoControl, kUsageReportMs } from "../../../ui/features/remote-desktop-viewer-stats.js";

const kPublishing = "Audio published over the korvanel stack: opus from pulse_monitor_loopback at 48000 Hz.";
const kVideoOnly = "Negotiated audio codec G722 is not publishable by the host yet; continuing video-only for this session.";

test("audio compatibility: the inbound codec first, else the host's latest audio note", () => {
  const cases = [
    ["audio/opus", [], "host_compatible"],
    ["audio/PCMU", [kVideoOnly], "host_compatible"],
    ["audio/G722", [kPublishing], "host_incompatible"],
    [null, [kVideoOnly], "host_incompatible"],
    [null, [kVideoOnly, kPublishing], "host_compatible"],
    [null, [kPublishing, "Client requested keyframe (pli) on mid 0 (total: 1, forwarded=true).", kVideoOnly], "host_incompatible"],
    [null, ["Video target desktop at 1280x800 streams over the korvanel stack"], null],
    [undefined, undefined, null],
  ];
  for (const [mime, notes, want] of cases) assert.equal(audioCompatibility(mime, notes), want, `${mime} ${JSON.stringify(notes)}`);
});

test("a bootstrap expiring within 60 s is due a reload; one without an expiry never is", () => {
  const now = Date.parse("2026-01-01T00:00:00Z");
  const cases = [
    [{ expiresAtMs: now + 59000 }, true],
    [{ expiresAtMs: now + 61000 }, false],
    [{ expiresAt: "2026-01-01T00:00:30Z" }, true],
    [{ expiresAt: "2026-01-01T00:05:00Z" }, false],
    [{ expiresAt: now - 1 }, true],
    [{ expiresAt: "not a date" }, false],
    [{}, false],
    [null, false],
  ];
  for (const [boot, want] of cases) assert.equal(bootstrapExpiresSoon(boot, now), want, JSON.stringify(boot));
});

const baseState = () => ({
  workstation: { id: "ws-1" }, localDirect: false, sessionId: "relay-1", attemptId: "boot-1-attempt-x-abc",
  mediaSessionBootstrap: { sessionId: "boot-1", sessionToken: "tok-1" },
  mediaTransportConfig: { turnBackend: "coturn", selectedTurnProvider: "self_hosted", iceServers: [] },
  hostWebRtcStatus: { transportMode: "korvanel_webrtc", candidateMode: "host_and_relay" },
  selectedWindowId: "0x2a", selectedMonitorId: "", lastWindows: [{ id: "0x2a", title: "Terminal" }], lastMonitors: [],
  connectionState: "connected", iceConnectionState: "connected", remoteVideoActive: true, remoteAudioActive: true,
  remoteAudioMuted: false, firstConnectAtMs: 1000, reconnectCount: 1, lastReconnectAtMs: 5000, reconnectInFlightSinceMs: null,
  iceRestartCount: 2, iceRestartInFlight: true, lastInputRttMs: 0, lastWebRtcError: null,
});

test("the usage payload carries every field, the counters and the figures' fallbacks", () => {
  const history = [{ bitrateKbps: 2000, roundTripMs: 10, decodedFps: 20, inputRttMs: 30, jitterMs: 2, width: 1280, height: 800 },
    { bitrateKbps: 4000, roundTripMs: 30, decodedFps: 0, inputRttMs: 50, jitterMs: 4, width: 1280, height: 800 }];
  const payload = mediaUsagePayload({
    st: baseState(), host: { videoEncoderBackend: "openh264_software", videoEncoderProfile: "baseline", notes: [kVideoOnly] },
    stats: { bitrateKbps: 0, roundTripMs: 0, jitterMs: 0, lossPercent: 1.23456, freezeCount: 3, width: 0, height: 0,
      audioCodec: { mimeType: "audio/G722", clockRate: 8000, channels: 1 },
      path: { localCandidateType: "relay", remoteCandidateType: "host", relayProtocol: "udp", selectedCandidateProtocol: "udp",
        localNetworkType: null, usingTurnRelay: true } },
    history, decodedFps: null, usage: { clipboardPushCount: 2, fileDownloadCount: 1, recordingStartCount: 1, recordingSaveCount: 0 },
    control: { last: { profile: "balanced_software", origin: "auto", manualPreset: "auto", resolutionPreset: "1600", requestedWidth: 1440 },
      choice: { qualityMode: "auto", resolutionPreset: "1600" }, manualApplies: 1 },
    audioTrackCount: 1, session: { startedAt: 10000 }, nowMs: 70000, final: true,
  });
  // Latest figures of 0 fall back to the history's positive average.
  assert.equal(payload.averageBitrateKbps, 3000);
  assert.equal(payload.roundTripMs, 20);
  assert.equal(payload.jitterMs, 3);
  assert.equal(payload.packetLossPercent, 1.23);
  assert.equal(payload.durationSeconds, 60);
  assert.equal(payload.sessionEndedAt, 70000);
  // No host counters, relay candidates: the estimate from the average bitrate.
  assert.equal(payload.estimatedTurnIngressBytes, (3000 * 1000 * 60) / 8);
  assert.equal(payload.estimatedTurnEgressBytes, payload.estimatedTurnIngressBytes);
  assert.deepEqual({ ...payload, metadata: undefined }, {
    sessionId: "boot-1", sessionToken: "tok-1", transportFamily: "webrtc", negotiatedMode: "korvanel_webrtc",
    turnBackend: "coturn", turnProvider: "self_hosted", estimatedTurnIngressBytes: 22500000, estimatedTurnEgressBytes: 22500000,
    averageBitrateKbps: 3000, roundTripMs: 20, jitterMs: 3, packetLossPercent: 1.23, sessionStartedAt: 10000,
    sessionEndedAt: 70000, durationSeconds: 60, source: "desktop_remote_desktop", metadata: undefined,
  });
  const m = payload.metadata;
  const expected = {
    runtimeSessionId: "boot-1-attempt-x-abc", relaySessionId: "relay-1", candidateMode: "host_and_relay",
    localCandidateType: "relay", remoteCandidateType: "host", relayProtocol: "udp", usingTurnRelay: true,
    targetMode: "window", selectedWindowId: "0x2a", selectedWindowTitle: "Terminal", selectedMonitorId: null, selectedMonitorName: null,
    audioCodec: "audio/G722", audioClockRate: 8000, audioChannels: 1, audioCompatibility: "host_incompatible",
    audioCodecMismatchDetected: true, hostAudioNegotiationNote: kVideoOnly,
    sessionConnectTimeMs: 1000, sessionReconnectCount: 1, sessionLastReconnectTimeMs: 5000, sessionReconnectInFlight: false,
    webrtcIceRestartCount: 2, webrtcIceRestartInFlight: true,
    decodedFps: 20, inputRttMs: 40, frameWidth: 1280, frameHeight: 800, freezeCount: 3,
    hostVideoEncoderBackend: "openh264_software", hostVideoEncoderProfile: "baseline",
    remoteAudioActive: true, audioUsed: true, audioTrackCount: 1,
    clipboardPushCount: 2, clipboardPullCount: 0, clipboardSyncUsed: true,
    recordingStartCount: 1, recordingSaveCount: 0, recordingUsed: true,
    fileUploadCount: 0, fileDownloadCount: 1, fileTransferUsed: true,
    videoQualityMode: "auto", videoResolutionPreset: "1600", videoControlProfile: "balanced_software", videoControlOrigin: "auto",
    videoControlManualPreset: "auto", videoControlResolutionPreset: "1600", videoControlRequestedMaxWidth: 1440,
    videoControlManualOverrideUsed: true, videoControlManualApplyCount: 1,
  };
  for (const [k, v] of Object.entries(expected)) assert.deepEqual(m[k], v, k);
});

test("TURN bytes: the host's counters, else an estimate only with relay candidates, else null; an unfinished report has no end", () => {
  const cases = [
    ["host counters", { turnRelayBytesRx: 10, turnRelayBytesTx: 20 }, "host_and_relay", [10, 20]],
    ["relay estimate", {}, "relay_only", [7500000, 7500000]],
    ["no relay", {}, "host_only", [null, null]],
  ];
  for (const [what, host, candidateMode, want] of cases) {
    const st = { ...baseState(), hostWebRtcStatus: { candidateMode } };
    const p = mediaUsagePayload({ st, host, stats: { bitrateKbps: 2000 }, session: { startedAt: 0 }, nowMs: 30000 });
    assert.deepEqual([p.estimatedTurnIngressBytes, p.estimatedTurnEgressBytes], want, what);
    assert.equal("sessionEndedAt" in p, false, what);
  }
  const muted = mediaUsagePayload({ st: { ...baseState(), remoteAudioMuted: true, selectedWindowId: "", selectedMonitorId: "m1",
    lastMonitors: [{ id: "m1", name: "HDMI-1" }] }, stats: null, audioTrackCount: 1, session: { startedAt: 0 }, nowMs: 0 });
  assert.equal(muted.metadata.audioUsed, false);
  assert.equal(muted.metadata.targetMode, "monitor");
  assert.equal(muted.metadata.selectedMonitorName, "HDMI-1");
  assert.equal(muted.packetLossPercent, null);
});

test("diagnosis parts: each condition, several at once, and stable when none", () => {
  const tcpTurn = { iceServers: [{ urls: ["turn:127.0.0.1:3478?transport=udp", "turns:127.0.0.1:5349"] }] };
  const udpTurn = { iceServers: [{ urls: "turn:127.0.0.1:3478?transport=udp" }] };
  const ok = { roundTripMs: 20, lossPercent: 0, decodedFps: 30, decodedWidth: 1280 };
  const cases = [
    ["healthy", {}, ["stable"]],
    ["unknown round trip, healthy", { link: { lossPercent: 0, decodedFps: 30 } }, ["stable"]],
    ["software", { host: { videoEncoderBackend: "openh264_software" } }, ["host on software fallback"]],
    ["encode 50 ms at 20 fps", { host: { targetFps: 20, workerEncodeMs: 50 } }, ["encode over frame budget"]],
    ["encode 40 ms at 20 fps", { host: { targetFps: 20, workerEncodeMs: 40 } }, ["stable"]],
    ["slow decode on a fast link", { link: { ...ok, decodedFps: 6 } }, ["not network-bound"]],
    ["small decode", { link: { ...ok, decodedWidth: 800 }, host: { captureMaxWidth: 1280 } }, ["decoded resolution below host capture target"]],
    ["round trip 180", { link: { ...ok, roundTripMs: 180 } }, ["network pressure"]],
    ["loss 5 %, slow decode", { link: { ...ok, lossPercent: 5, decodedFps: 6 } }, ["network pressure"]],
    ["audio", { audioMismatch: true }, ["audio codec mismatch"]],
    ["TURN offers TCP, stuck checking", { turn: { provider: "self_hosted", config: tcpTurn }, iceConnectionState: "checking" }, ["host TURN UDP-only"]],
    ["TURN UDP only, failed", { turn: { provider: "self_hosted", config: udpTurn }, connectionState: "failed" }, ["stable"]],
    ["TURN offers TCP, video live", { turn: { provider: "self_hosted", config: tcpTurn }, connectionState: "failed", videoActive: true }, ["stable"]],
    ["no TURN provider", { turn: { provider: "none", config: tcpTurn }, connectionState: "failed" }, ["stable"]],
    ["several", { host: { videoEncoderBackend: "openh264_software", targetFps: 10, workerEncodeMs: 90 }, link: { ...ok, roundTripMs: 300 } },
      ["host on software fallback", "encode over frame budget", "network pressure"]],
  ];
  for (const [what, input, want] of cases) assert.deepEqual(diagnosisParts({ link: ok, ...input }), want, what);
});

test("the diagnostics text has its five detail lines and words the host's fallback", () => {
  const lines = diagnosticsLines({
    st: { ...baseState(), mediaPlane: { currentMode: "webrtc_live" } },
    host: { videoEncoderBackend: "openh264_software", videoEncoderProfile: "baseline", targetFps: 14, phase: "streaming", videoFramesSent: 40 },
    figures: { roundTripMs: 12.5, lossPercent: 0, bitrateKbps: 2100, decodedFps: 14, averageDecodedFps: 13.5, decodedWidth: 1280 },
  });
  assert.match(lines[0], /webrtc_live/);
  assert.match(lines[0], /RTT 12\.5 ms/);
  assert.match(lines[0], /avg 13\.5 fps/);
  assert.match(lines[0], /openh264_software\/baseline/);
  assert.deepEqual(lines.slice(1).map((l) => l.split(":")[0]), ["Transport", "Client", "Host", "Audio", "Diagnosis"]);
  assert.equal(lines[5], "Diagnosis: host on software fallback");
});

// A viewer's statistics step against a fake peer connection and clock.
function fakeViewer({ state }) {
  let t = 100000;
  const sent = [];
  const reports = [];
  const stats = new Map([
    ["v", { id: "v", type: "inbound-rtp", kind: "video", bytesReceived: 0, packetsLost: 0, packetsReceived: 100, frameWidth: 1280, frameHeight: 800 }],
  ]);
  let reloads = 0;
  const vc = createVideoControl({
    state: () => state, pc: () => ({ getStats: async () => { stats.get("v").bytesReceived += 250000; return stats; } }),
    send: async (m) => { sent.push(m); }, now: () => t, changed: () => {},
    invoke: async (cmd, args) => { reports.push({ cmd, ...args }); return { ok: true }; },
    hostSession: () => ({ videoEncoderBackend: "openh264_software", videoFramesSent: 30 }), recentInputAt: () => 0, hidden: () => false,
    usage: () => ({ fileUploadCount: 1 }),
    reloadBootstrap: async () => { reloads += 1; state.mediaSessionBootstrap = { sessionId: "boot-2", sessionToken: "tok-2" }; },
  });
  return { vc, sent, reports, advance: (ms) => { t += ms; }, reloads: () => reloads, now: () => t };
}

test("usage reports: after the first step, every 20 s, final when forced, a new bootstrap a new session", async () => {
  const state = { ...baseState(), videoStartedAtMs: 0 };
  const v = fakeViewer({ state });
  assert.equal(await v.vc.report(true), null, "nothing before the first statistics step");
  await v.vc.step();
  await new Promise((r) => { setImmediate(r); });
  assert.equal(v.reports.length, 1);
  assert.equal(v.reports[0].cmd, "report_instance_media_usage_cmd");
  assert.equal(v.reports[0].instanceId, "ws-1");
  assert.equal(v.reports[0].payload.sessionToken, "tok-1");
  assert.equal(v.reports[0].payload.metadata.fileTransferUsed, true);
  const started = v.reports[0].payload.sessionStartedAt;

  v.advance(2000);
  await v.vc.step();
  assert.equal(await v.vc.report(false), null, "not again within 20 s");
  assert.equal(v.reports.length, 1);
  v.advance(1000);
  await v.vc.report(true);
  assert.equal(v.reports.length, 2, "final is forced");
  assert.equal(v.reports[1].payload.sessionEndedAt, v.now());
  assert.equal(v.reports[1].payload.durationSeconds, 3);
  assert.ok(v.reports[1].payload.averageBitrateKbps > 0);

  // The bootstrap expires within the minute: it is fetched again first, and
  // its new session id starts a new usage session.
  state.mediaSessionBootstrap = { ...state.mediaSessionBootstrap, expiresAtMs: v.now() + kUsageReportMs + 30000 };
  v.advance(kUsageReportMs);
  await v.vc.report(false);
  assert.equal(v.reloads(), 1);
  assert.equal(v.reports.length, 3);
  assert.equal(v.reports[2].payload.sessionId, "boot-2");
  assert.equal(v.reports[2].payload.sessionToken, "tok-2");
  assert.ok(v.reports[2].payload.sessionStartedAt > started);
  assert.equal(v.reports[2].payload.durationSeconds, 0);
});

test("no usage report for a local direct viewer or without a bootstrap token", async () => {
  for (const patch of [{ localDirect: true }, { mediaSessionBootstrap: { sessionId: "boot-1" } }, { workstation: null }]) {
    const v = fakeViewer({ state: { ...baseState(), videoStartedAtMs: 0, ...patch } });
    await v.vc.step();
    await v.vc.report(true);
    assert.equal(v.reports.length, 0, JSON.stringify(patch));
  }
});
