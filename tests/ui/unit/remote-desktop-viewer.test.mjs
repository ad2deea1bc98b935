import { test } from "node:test";
import assert from "node:assert/strict";
import {
  chooseVideoControlProfile, hostEncoderFacts, profileSeverity, videoControlSendDecision, inStartupGrace, decodedFrameRate,
  normalizeQualityMode, qualityStatusText,
} from "../../../ui/features/remote-desktop-video-control.js";
import {
  mapClientPoint, describeKey, textMessages, wheelSteps, planUpload, sanitizeDownloadName, formatBytes, formatProgress,
  clipboardSummary, normalizeFitMode,
} from "../../../ui/features/remote-desktop-input.js";
import {
  createRetryBudget, nextRetryDelay, orderVideoCodecs, orderAudioCodecs, previewProfile, chooseHostSession,
  redactForPublishing, attemptId,
} from "../../../ui/features/remote-desktop-session.js";

// Host snapshots as the status command names their members.
const host = (backend, preferredNow, extra) => {
  const names = { framesSent: "videoFramesSent", captureWidth: "captureMaxWidth", pipelineMs: "workerPipelineMs",
    captureMs: "workerCaptureMs", frameRateEstimate: "videoFrameRateEstimate" };
  const snapshot = { videoEncoderBackend: backend, videoFramesSent: 30 };
  for (const [k, v] of Object.entries(extra)) snapshot[names[k] || k] = v;
  return hostEncoderFacts(snapshot, { preferredNow });
};
const hw = (extra = {}) => host("windows_media_hardware", true, extra);
const sw = (extra = {}) => host("openh264_software", false, extra);
const clean = { roundTripMs: 20, lossPercent: 0, bitrateKbps: 3000, decodedFps: 30, frameAgeMs: 30, inputRttMs: 20 };
const pick = (host, extra = {}) => chooseVideoControlProfile({ qualityMode: "auto", resolutionPreset: "auto", host, link: clean,
  window: false, hidden: false, recentInput: false, ...extra });

test("profile choice: automatic rules, manual table, presets, emergency, software constraint", () => {
  const cases = [
    ["hardware monitor_wgc, clean link", pick(hw({ captureMethod: "monitor_wgc" })), ["monitor_wgc_hardware_gold", 10000, 60, 1920]],
    ["after a click", pick(hw({ captureMethod: "monitor_wgc" }), { recentInput: true }), ["monitor_wgc_hardware_interactive", 12000, 60, 1920]],
    ["backend unknown", pick(hostEncoderFacts({}, {})), ["bootstrap_probe", 2400, 12, 1600]],
    ["unstable software window", pick(sw({ framesSent: 2 }), { window: true }), ["startup_stabilize_window_software", 2400, 10, 1440]],
    ["hidden hardware", pick(hw(), { hidden: true }), ["background", 900, 6, 960]],
    ["frozen hardware", pick(hw(), { link: { ...clean, frameAgeMs: 2500 } }), ["freeze_recovery", 950, 7, 960]],
    ["lossy hardware", pick(hw(), { link: { ...clean, lossPercent: 8 } }), ["very_low_latency_recovery", 1200, 8, 960]],
    ["slow input hardware", pick(hw(), { link: { ...clean, inputRttMs: 200 } }), ["input_latency_recovery", 1800, 9, 1024]],
    ["balanced hardware desktop", pick(hw()), ["balanced", 3800, 22, 1600]],
    // No upscaling in automatic mode: 2560 stays at the profile's 1440.
    ["preset 2560, software desktop auto", pick(sw({ captureWidth: 1920, captureMs: 10, pipelineMs: 20 }), { resolutionPreset: "2560" }),
      ["balanced_software", 3000, 10, 1440]],
    ["preset 2560, manual performance software desktop", pick(sw(), { qualityMode: "performance", resolutionPreset: "2560" }),
      ["manual_performance_desktop_software", 7333, 30, 1760]],
    ["preset 1280 on hardware balanced", pick(hw(), { resolutionPreset: "1280" }), ["balanced", 3040, 22, 1280]],
    ["manual saver hardware desktop", pick(hw(), { qualityMode: "saver" }), ["manual_saver", 1600, 8, 1280]],
    ["severe software host held", pick(sw({ targetFps: 2, captureWidth: 1100, targetBitrateKbps: 5000 })),
      ["host_emergency_hold_software", 1600, 2, 1100]],
    ["software under pressure capped at 1280", pick(sw({ captureWidth: 1920, pipelineMs: 160, frameRateEstimate: 10 }), { window: true }),
      ["window_balanced_software", 3360, 14, 1280]],
  ];
  for (const [name, got, [profile, kbps, fps, width]] of cases) {
    assert.deepEqual([got.profile, got.targetBitrateKbps, got.targetFps, got.captureMaxWidth], [profile, kbps, fps, width], name);
  }
});

test("a hardware bootstrap error on a software host is stale once frames flow", () => {
  const cases = [
    ["Hardware encoder unavailable, falling back to software: no MFT", true],
    ["hardware encoder produced no readable H.264 bytes", true],
    ["Hardware encoder failed; software fallback engaged", true],
    ["Capture failed", false],
  ];
  for (const [lastError, stable] of cases) assert.equal(sw({ lastError }).stable, stable, lastError);
  assert.equal(hw({ lastError: "hardware encoder produced no readable H.264 bytes" }).stable, false);
});

test("severity, dwell, resend and start-up grace", () => {
  for (const [name, want] of [["manual_saver", "balanced"], ["freeze_recovery_software", "recovery"], ["background", "recovery"],
    ["interactive_window", "interactive"], ["manual_sharp_window", "sharp"], ["window_balanced", "balanced"], ["x", "unknown"]]) {
    assert.equal(profileSeverity(name), want, name);
  }
  const last = { profile: "balanced_software", origin: "auto", manualPreset: "auto", resolutionPreset: "auto", requestedWidth: 1440, sentAtMs: 0 };
  const opts = (nowMs) => ({ nowMs, origin: "auto", manualPreset: "auto", resolutionPreset: "auto", software: true, staticWindowClean: false });
  const next = { profile: "interactive_desktop_software", captureMaxWidth: 1440 };
  // Two software profiles 3 s apart: held back until 6 s after the first.
  assert.equal(videoControlSendDecision(next, last, opts(3000)), false);
  assert.equal(videoControlSendDecision(next, last, opts(6000)), true);
  // Leaving a recovery profile waits 8 s unless a clean static window.
  const recovering = { ...last, profile: "freeze_recovery_software" };
  assert.equal(videoControlSendDecision(next, recovering, opts(7000)), false);
  assert.equal(videoControlSendDecision(next, recovering, { ...opts(7000), staticWindowClean: true }), true);
  // The same profile is re-sent every 12 s, not before.
  const same = { profile: "balanced_software", captureMaxWidth: 1440 };
  assert.equal(videoControlSendDecision(same, last, opts(11999)), false);
  assert.equal(videoControlSendDecision(same, last, opts(12000)), true);
  assert.equal(videoControlSendDecision(same, null, opts(0)), true);
  assert.equal(inStartupGrace({ nowMs: 1000, videoStartedAtMs: 1, manual: false, link: clean }), true);
  assert.equal(inStartupGrace({ nowMs: 1000, videoStartedAtMs: 1, manual: false, link: { ...clean, roundTripMs: 300 } }), false);
  assert.equal(inStartupGrace({ nowMs: 5000, videoStartedAtMs: 1, manual: false, link: clean }), false);
  assert.equal(decodedFrameRate(10, 499), null);
  assert.equal(decodedFrameRate(10, 500), 20);
  assert.equal(decodedFrameRate(1000, 1000), 240);
  assert.deepEqual(["sharp", "auto", "", "bogus"].map(normalizeQualityMode), ["performance", "auto", "auto", "auto"]);
});

test("pointer mapping per fit mode, letterbox and capture origin", () => {
  const element = { left: 100, top: 50, width: 800, height: 600 };
  const media = { width: 1600, height: 900 };
  const cases = [
    // contain: 800 x 450 centred, 75 px bars above and below.
    ["contain centre", 500, 350, "contain", undefined, { x: 800, y: 450 }],
    ["contain letterbox", 500, 100, "contain", undefined, null],
    ["contain top-left corner", 100, 125, "contain", undefined, { x: 0, y: 0 }],
    ["contain with origin", 100, 125, "contain", { left: 1600, top: 20 }, { x: 1600, y: 20 }],
    ["contain far edge clamps", 900, 575, "contain", undefined, { x: 1599, y: 899 }],
    // cover: 1066.7 x 600, cropped left and right.
    ["cover left edge", 100, 350, "cover", undefined, { x: 200, y: 450 }],
    ["stretch", 300, 200, "stretch", undefined, { x: 400, y: 225 }],
  ];
  for (const [name, x, y, fitMode, origin, want] of cases) {
    assert.deepEqual(mapClientPoint(x, y, { element, media, fitMode, origin }), want, name);
  }
  assert.deepEqual(["stretch", "bogus", null].map(normalizeFitMode), ["stretch", "contain", "contain"]);
});

test("key names: the physical key with a chord, text without one", () => {
  const key = (over) => ({ key: "", code: "", ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...over });
  const cases = [
    [key({ key: "Control", code: "ControlLeft", ctrlKey: true }), "Control", "Control", null],
    // A Russian layout gives "с" for the C key: Ctrl+C still goes out as C.
    [key({ key: "с", code: "KeyC", ctrlKey: true }), "Ctrl+C", "C", null],
    [key({ key: "Shift", code: "ShiftLeft", shiftKey: true }), "Shift", "Shift", null],
    [key({ key: "a", code: "KeyA" }), "a", "a", "a"],
    [key({ key: "Esc", code: "Escape" }), "Escape", "Escape", null],
    [key({ key: " ", code: "Space", ctrlKey: true, shiftKey: true }), "Ctrl+Shift+Space", "Space", null],
    [key({ key: "F5", code: "F5", altKey: true }), "Alt+F5", "F5", null],
    [key({ key: "ArrowLeft", code: "ArrowLeft", shiftKey: true }), "Shift+ArrowLeft", "ArrowLeft", null],
    [key({ key: "!", code: "Digit1", shiftKey: true, ctrlKey: true }), "Ctrl+Shift+1", "1", null],
  ];
  for (const [event, name, k, text] of cases) {
    const got = describeKey(event);
    assert.deepEqual([got.name, got.key, got.text], [name, k, text], JSON.stringify(event));
  }
  assert.deepEqual(textMessages("a\r\nb\tc"), [
    { type: "type_text", text: "a" }, { type: "press_key", key: "Enter" }, { type: "type_text", text: "b" },
    { type: "press_key", key: "Tab" }, { type: "type_text", text: "c" },
  ]);
  assert.deepEqual([120, -120, 10, 5000, -360].map(wheelSteps), [-1, 1, -1, -10, 3]);
});

test("transfers: chunk plan, names, sizes; clipboard summary", () => {
  assert.deepEqual(planUpload(64 * 1024 * 1024), { chunks: 5462, chunkBytes: 12288 });
  assert.deepEqual(planUpload(64 * 1024 * 1024 + 1), { error: "Files above 64 MiB are not allowed" });
  assert.deepEqual(planUpload(0), { error: "Local file is empty" });
  for (const [name, want] of [["a<b>:c.txt", "a_b__c.txt"], ["..hidden..", "hidden"], ["", "download.bin"], ["...", "download.bin"],
    ["x\u0001y/z\\w|q?*", "x_y_z_w_q__"]]) assert.equal(sanitizeDownloadName(name), want, name);
  assert.deepEqual([0, 1023, 1024, 5000, 1024 * 1024, 1.5 * 1024 * 1024].map(formatBytes),
    ["0 B", "1023 B", "1 KiB", "4 KiB", "1.0 MiB", "1.5 MiB"]);
  assert.equal(formatProgress(512, 2048), "512 B / 2 KiB · 25%");
  assert.equal(clipboardSummary("  "), "Clipboard empty");
  assert.equal(clipboardSummary("a \n b"), "a b");
  const long = "x".repeat(121);
  assert.equal(clipboardSummary(long), `${"x".repeat(117)}...`);
  assert.equal(clipboardSummary("y".repeat(120)), "y".repeat(120));
});

test("retries: six in 90 s with growing delays, then a new window", () => {
  const budget = createRetryBudget();
  const delays = [];
  for (let i = 0; i < 7; i++) delays.push(nextRetryDelay(budget, 3500, 1000 + i * 1000));
  assert.deepEqual(delays, [3500, 4200, 4900, 5600, 6300, 7000, null]);
  assert.equal(nextRetryDelay(budget, 0, 1000 + 90001), 400, "a new window after 90 s");
  assert.equal(nextRetryDelay(createRetryBudget(), 20000, 5), 15000);
});

test("offer codec order, preview profile, host session choice, attempt ids", () => {
  const video = [
    { mimeType: "video/VP8" }, { mimeType: "video/rtx" }, { mimeType: "video/H264", sdpFmtpLine: "profile-level-id=42001f" },
    { mimeType: "video/VP9" }, { mimeType: "video/H264", sdpFmtpLine: "profile-level-id=4d001f" },
    { mimeType: "video/H264", sdpFmtpLine: "profile-level-id=42e01f" }, { mimeType: "video/AV1" },
    { mimeType: "video/H264", sdpFmtpLine: "profile-level-id=640032" }, { mimeType: "video/ulpfec" },
  ];
  assert.deepEqual(orderVideoCodecs(video).map((c) => (c.sdpFmtpLine || c.mimeType).replace("profile-level-id=", "")),
    ["4d001f", "640032", "42e01f", "42001f", "video/VP9", "video/VP8", "video/AV1", "video/rtx", "video/ulpfec"]);
  const audio = [{ mimeType: "audio/G722" }, { mimeType: "audio/CN" }, { mimeType: "audio/PCMA" }, { mimeType: "audio/opus" },
    { mimeType: "audio/telephone-event" }, { mimeType: "audio/PCMU" }];
  assert.deepEqual(orderAudioCodecs(audio).map((c) => c.mimeType), ["audio/opus", "audio/PCMU", "audio/PCMA", "audio/CN", "audio/telephone-event"]);
  assert.deepEqual(orderAudioCodecs([{ mimeType: "audio/G722" }]).map((c) => c.mimeType), ["audio/G722"]);
  assert.equal(previewProfile(1284, false).key, "1733:61:66");
  assert.equal(previewProfile(600, true).key, "960:55:48");
  assert.equal(previewProfile(undefined, false).key, "1920:64:78");
  const attempt = "boot-1-attempt-x";
  const status = { activeSession: { clientId: "a", phase: "video_streaming", videoFramesSent: 50, controllerSessionId: attempt },
    sessions: [{ clientId: "b", phase: "awaiting_offer", controllerSessionId: "other" }, { clientId: "c", phase: "awaiting_offer" }] };
  assert.equal(chooseHostSession({ snapshot: null, status, attempt }).clientId, "a");
  const otherAttempt = { ...status, activeSession: { ...status.activeSession, controllerSessionId: "other" } };
  assert.equal(chooseHostSession({ snapshot: null, status: otherAttempt, attempt }).clientId, "c", "another attempt's session is not ours");
  assert.match(attemptId({ bootstrapSessionId: null, relaySessionId: "r1", nowMs: 36 ** 3, random: () => 0.5 }), /^desktop-r1-attempt-1000-iiiiii$/);
});

test("the published state holds no secret", () => {
  const state = {
    lastCapture: { base64: "QUJD", width: 10, left: 0 },
    mediaTransportConfig: { iceServers: [{ urls: ["turn:x"], username: "u", credential: "secret-pass" }] },
    mediaSessionBootstrap: { sessionId: "s", sessionToken: "tok-123" },
    lastMediaSignal: { type: "offer", payload: { sdp: "v=0\r\na=ice-pwd:abc", candidate: "candidate:1 1 udp 1 127.0.0.1 9 typ host" } },
  };
  const out = redactForPublishing(state);
  const text = JSON.stringify(out);
  for (const secret of ["QUJD", "secret-pass", "tok-123", "ice-pwd", "127.0.0.1"]) assert.ok(!text.includes(secret), `${secret} in ${text}`);
  assert.deepEqual(out.lastCapture, { hasBase64: true, base64Length: 4, width: 10, left: 0 });
  assert.equal(out.mediaTransportConfig.iceServers[0].hasCredential, true);
  assert.equal(out.mediaSessionBootstrap.sessionTokenLength, 7);
  assert.equal(out.mediaSessionBootstrap.sessionId, "s");
  assert.equal(JSON.stringify(state).includes("secret-pass"), true, "the viewer's own state is untouched");
});

test("quality status texts", () => {
  const sent = (profile, origin, manualPreset, resolutionPreset = "auto", requestedWidth = 1600) => ({ profile, origin, manualPreset, resolutionPreset, requestedWidth });
  const cases = [
    [{ qualityMode: "auto", resolutionPreset: "auto" }, null, "Adaptive mode active. Bitrate, frame rate, and capture width are tuned automatically."],
    [{ qualityMode: "auto", resolutionPreset: "auto" }, sent("balanced", "auto", "auto"), "Adaptive mode active. Last applied profile: balanced (auto)."],
    [{ qualityMode: "performance", resolutionPreset: "auto" }, null,
      "Manual mode performance selected. It will bias toward higher resolution and bitrate when the remote input channel is live."],
    [{ qualityMode: "performance", resolutionPreset: "1920" }, sent("manual_performance_desktop", "manual", "performance", "1920", 1920),
      "Manual mode performance. Last applied profile: manual_performance_desktop. Resolution and bitrate are biased toward crisp text and UI fidelity. Resolution preset: 1920w (1920w requested)."],
    [{ qualityMode: "saver", resolutionPreset: "1280" }, sent("balanced", "auto", "auto"),
      "Manual mode saver selected. It will apply when the remote input channel is live. Resolution preset: 1280w."],
  ];
  for (const [choice, last, want] of cases) assert.equal(qualityStatusText(choice, last), want);
});
