// The viewer's choice of a video-control profile for the host's encoder:
// target bitrate (kbps), frame rate and capture width from the link, the
// decoder and the host's encoder facts. Pure functions of their inputs.

export const kStartupGraceMs = 4500;
export const kRecoveryDwellMs = 8000;
export const kProfileDwellMs = 6000;
export const kResendMs = 12000;
export const kRecentInputMs = 3500;

export const QUALITY_MODES = [
  { value: "auto", label: "Auto" }, { value: "performance", label: "Performance" },
  { value: "interactive", label: "Interactive" }, { value: "sharp", label: "Sharp" },
  { value: "balanced", label: "Balanced" }, { value: "saver", label: "Saver" },
];
export const RESOLUTION_PRESETS = [
  { value: "auto", label: "Auto" }, { value: "1280", label: "1280w" }, { value: "1600", label: "1600w" },
  { value: "1920", label: "1920w" }, { value: "2560", label: "2560w" },
];

// The operator's select offers auto and performance; the other known
// names mean performance to the operator.
export function normalizeQualityMode(value) {
  const mode = String(value ?? "").trim().toLowerCase();
  if (mode === "auto" || mode === "") return "auto";
  return QUALITY_MODES.some((m) => m.value === mode) ? "performance" : "auto";
}

export function normalizeResolutionPreset(value) {
  const preset = String(value ?? "").trim().toLowerCase();
  return RESOLUTION_PRESETS.some((p) => p.value === preset) ? preset : "auto";
}

const p = (profile, targetBitrateKbps, targetFps, captureMaxWidth) => ({ profile, targetBitrateKbps, targetFps, captureMaxWidth });

export function profileSeverity(name) {
  const n = String(name ?? "");
  if (n.includes("saver")) return "balanced";
  if (["bootstrap_probe", "freeze_recovery", "very_low_latency_recovery", "input_latency_recovery", "background"]
    .some((k) => n.includes(k))) return "recovery";
  if (n.includes("interactive")) return "interactive";
  if (n.includes("performance") || n.includes("sharp")) return "sharp";
  if (n.includes("balanced")) return "balanced";
  return "unknown";
}

// What the host's session says about its encoder.
export function hostEncoderFacts(session, processState) {
  const backend = session?.videoEncoderBackend || null;
  const preferredNow = (processState ?? session?.hardwareEncoderProcess)?.preferredNow;
  const framesSent = Number(session?.videoFramesSent) || 0;
  const lastError = session?.lastError || "";
  const software = backend === "openh264_software" || preferredNow === false;
  // The host words its fallback "falling back to software" and keeps it as
  // the last error for the whole session: with frames flowing it is stale.
  const staleBootstrapError = software && framesSent >= 4 && /hardware encoder/i.test(lastError)
    && /readable H\.264 bytes|software fallback|falling back to software/i.test(lastError);
  const known = Boolean(backend) && backend !== "uninitialized" && backend !== "unknown";
  return {
    backend: known ? backend : null,
    software,
    hardwareDisabled: preferredNow === false,
    framesSent,
    dedupSkips: Number(session?.videoDedupSkips) || 0,
    pipelineMs: Number(session?.workerPipelineMs) || 0,
    captureMs: Number(session?.workerCaptureMs) || 0,
    encodeMs: Number(session?.workerEncodeMs) || 0,
    captureMethod: String(session?.captureMethod || ""),
    captureWidth: Number(session?.captureMaxWidth) || 0,
    frameRateEstimate: Number(session?.videoFrameRateEstimate) || 0,
    targetFps: Number(session?.targetFps) || 0,
    targetBitrateKbps: Number(session?.targetBitrateKbps) || 0,
    stable: (known && framesSent >= 4 && !lastError) || staleBootstrapError,
  };
}

export function isStaticScene(host, link) {
  return host.software && host.framesSent >= 8 && host.dedupSkips >= Math.max(10, host.framesSent)
    && host.pipelineMs > 0 && host.pipelineMs <= 14 && link.roundTripMs > 0 && link.roundTripMs <= 120
    && link.lossPercent <= 2;
}

// The automatic rules, first that applies. `ctx`: {host, link {roundTripMs,
// lossPercent, bitrateKbps, decodedFps, frameAgeMs, inputRttMs}, window
// (window or monitor target), hidden, recentInput}.
export function deriveVideoControlProfile(ctx) {
  const { host, link, window: win, hidden, recentInput } = ctx;
  const sw = host.software;
  if (!host.backend && !host.hardwareDisabled) return win ? p("bootstrap_probe", 2600, 18, 1760) : p("bootstrap_probe", 2400, 12, 1600);
  if (!host.stable) {
    if (sw) return win ? p("startup_stabilize_window_software", 2400, 10, 1440) : p("startup_stabilize_desktop_software", 2000, 6, 1280);
    return win ? p("startup_stabilize_window", 2800, 18, 1760) : p("startup_stabilize_desktop", 2200, 8, 1600);
  }
  if (hidden) return sw ? p("background_software", 1200, 3, 1280) : p("background", 900, 6, 960);
  const rtt = link.roundTripMs || 0;
  const loss = link.lossPercent || 0;
  const fps = link.decodedFps || 0;
  const age = link.frameAgeMs || 0;
  const bitrate = link.bitrateKbps || 0;
  const inputRtt = link.inputRttMs || 0;
  if (!sw && host.captureMethod.startsWith("monitor_wgc") && loss <= 2 && (fps === 0 || fps >= 18 || host.frameRateEstimate >= 18)
    && (host.pipelineMs === 0 || host.pipelineMs <= 45) && (age === 0 || age <= 650)) {
    return recentInput ? p("monitor_wgc_hardware_interactive", 12000, 60, 1920) : p("monitor_wgc_hardware_gold", 10000, 60, 1920);
  }
  if (!isStaticScene(host, link) && (age >= 1800 || (fps > 0 && fps < 4)) && bitrate > 0) {
    return sw ? p("freeze_recovery_software", 2200, 7, 1280) : p("freeze_recovery", 950, 7, 960);
  }
  const rttLimit = sw && win ? 160 : 120;
  if (recentInput && rtt <= rttLimit && inputRtt <= rttLimit && loss <= 2
    && (!sw || ((fps === 0 || fps >= 5) && (age === 0 || age <= 900)))) {
    if (sw) return win ? p("interactive_window_software", 5000, 16, 1600) : p("interactive_desktop_software", 3000, 10, 1440);
    return win ? p("interactive_window", 5200, 30, 1920) : p("interactive_desktop", 4600, 28, 1600);
  }
  if ((rtt >= 220 || loss >= 7) && bitrate > 0) {
    return sw ? p("very_low_latency_recovery_software", 2200, 7, 1152) : p("very_low_latency_recovery", 1200, 8, 960);
  }
  if (inputRtt >= 185 && bitrate > 0) {
    return sw ? p("input_latency_recovery_software", 2600, 8, 1280) : p("input_latency_recovery", 1800, 9, 1024);
  }
  if (sw) return win ? p("window_balanced_software", 4200, 14, 1600) : p("balanced_software", 3000, 10, 1440);
  return win ? p("window_balanced", 4800, 24, 1920) : p("balanced", 3800, 22, 1600);
}

const kManual = {
  performance: {
    hw: [p("manual_performance_window", 15000, 60, 1920), p("manual_performance_desktop", 15000, 60, 1920)],
    sw: [p("manual_performance_window_software", 8000, 30, 1920), p("manual_performance_desktop_software", 8000, 30, 1920)],
  },
  interactive: {
    hw: [p("manual_interactive_window", 5200, 30, 1920), p("manual_interactive_desktop", 4600, 28, 1600)],
    sw: [p("manual_interactive_window_software", 5000, 16, 1600), p("manual_interactive_desktop_software", 3000, 12, 1440)],
  },
  sharp: {
    hw: [p("manual_sharp_window", 7800, 20, 2560), p("manual_sharp_desktop", 6800, 18, 2304)],
    sw: [p("manual_sharp_window_software", 5600, 18, 1600), p("manual_sharp_desktop_software", 3600, 12, 1600)],
  },
  saver: {
    hw: [p("manual_saver_window", 2200, 10, 1440), p("manual_saver", 1600, 8, 1280)],
    sw: [p("manual_saver_window_software", 1800, 7, 1280), p("manual_saver_software", 1400, 5, 1152)],
  },
  balanced: {
    hw: [p("manual_window_balanced", 4800, 24, 1920), p("manual_balanced", 3800, 22, 1600)],
    sw: [p("manual_window_balanced_software", 4600, 16, 1600), p("manual_balanced_software", 3000, 12, 1440)],
  },
};

export function deriveManualVideoControlProfile(mode, { software, window: win }) {
  const row = kManual[mode] || kManual.balanced;
  return { ...(software ? row.sw : row.hw)[win ? 0 : 1] };
}

// A fixed capture width asked for by the operator.
export function applyResolutionPreset(profile, preset, { software, window: win, allowUpscale }) {
  if (preset === "auto" || !Number(preset)) return profile;
  const limit = software ? (win ? 1920 : 1760) : (win ? 2560 : 2304);
  let width = Math.min(Number(preset), limit);
  if (!allowUpscale) width = Math.min(width, profile.captureMaxWidth);
  return rescale(profile, width, true);
}

function rescale(profile, width, allowUp) {
  const current = profile.captureMaxWidth;
  if (width === current) return profile;
  const r = width / current;
  let bitrate = profile.targetBitrateKbps;
  if (r > 1 && allowUp) bitrate = current > 0 ? profile.targetBitrateKbps * Math.min(1.45, 1 + (r - 1) * 0.6) : bitrate;
  else if (r < 1) bitrate = Math.max(900, profile.targetBitrateKbps * Math.max(0.72, r));
  return { ...profile, captureMaxWidth: width, targetBitrateKbps: Math.round(bitrate) };
}

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

// A struggling software host is held at a small, slow profile.
export function softwareEmergencyProfile(host) {
  const t = host.targetFps;
  const w = host.captureWidth;
  const b = host.targetBitrateKbps;
  const e = host.frameRateEstimate;
  const pm = host.pipelineMs;
  const f = host.framesSent;
  const severe = (t > 0 && t <= 3) || (w > 0 && w <= 1280 && pm >= 100) || (e > 0 && e < 3 && f >= 8);
  const moderate = severe || (w > 0 && w <= 1280 && pm >= 80) || (e > 0 && e < 4.5 && f >= 8);
  if (!moderate) return null;
  const [bLo, bHi] = severe ? [1200, 1600] : [1400, 1800];
  const fHi = severe ? 3 : 4;
  return p("host_emergency_hold_software", b > 0 ? clamp(b, bLo, bHi) : bHi, t > 0 ? clamp(t, 2, fHi) : fHi,
    w > 0 ? clamp(w, 960, 1280) : 1280);
}

export function applySoftwareConstraint(profile, host, { window: win }) {
  if (!host.software) return profile;
  const healthyWindow = host.captureMethod.includes("window") && host.framesSent >= 8 && host.frameRateEstimate >= 9
    && host.captureMs > 0 && host.captureMs < 25 && host.pipelineMs > 0 && host.pipelineMs < 45;
  if (healthyWindow) return profile;
  const upper = win ? 1600 : 1440;
  let cap = Math.max(win ? 1280 : 960, Math.min(upper, host.captureWidth || upper));
  const pressure = (host.framesSent >= 8 && host.pipelineMs >= 150) || host.captureMs >= 90
    || (host.frameRateEstimate > 0 && host.frameRateEstimate < 5.8);
  if (pressure) cap = Math.min(cap, 1280);
  const width = Math.min(profile.captureMaxWidth, cap);
  return width === profile.captureMaxWidth ? profile : rescale(profile, width, false);
}

// The whole choice: the manual table as the operator asked for it, or the
// automatic rules, the preset and the software constraint.
export function chooseVideoControlProfile({ qualityMode, resolutionPreset, ...ctx }) {
  const opts = { software: ctx.host.software, window: ctx.window };
  if (qualityMode !== "auto") {
    return applyResolutionPreset(deriveManualVideoControlProfile(qualityMode, opts), resolutionPreset, { ...opts, allowUpscale: true });
  }
  const profile = (ctx.host.software && softwareEmergencyProfile(ctx.host))
    || applyResolutionPreset(deriveVideoControlProfile(ctx), resolutionPreset, { ...opts, allowUpscale: false });
  return applySoftwareConstraint(profile, ctx.host, opts);
}

// Should this choice go out now? `last`: the last send or null.
export function videoControlSendDecision(choice, last, { nowMs, origin, manualPreset, resolutionPreset, software, staticWindowClean }) {
  if (!last) return true;
  const differs = choice.profile !== last.profile || origin !== last.origin || manualPreset !== last.manualPreset
    || resolutionPreset !== last.resolutionPreset || choice.captureMaxWidth !== last.requestedWidth;
  if (origin === "auto" && software && choice.profile !== last.profile) {
    const since = nowMs - last.sentAtMs;
    const leavingRecovery = profileSeverity(last.profile) === "recovery" && profileSeverity(choice.profile) !== "recovery";
    if (leavingRecovery && since < kRecoveryDwellMs && !staticWindowClean) return false;
    if (!leavingRecovery && profileSeverity(last.profile) !== "recovery" && profileSeverity(choice.profile) !== "recovery"
      && since < kProfileDwellMs) return false;
  }
  return differs || nowMs - last.sentAtMs >= kResendMs;
}

// Severe distress lifts the start-up grace.
export function inStartupGrace({ nowMs, videoStartedAtMs, manual, link }) {
  if (manual || !videoStartedAtMs || nowMs - videoStartedAtMs >= kStartupGraceMs) return false;
  const severe = link.roundTripMs >= 220 || link.lossPercent >= 5 || link.frameAgeMs >= 1600
    || (link.decodedFps > 0 && link.decodedFps < 4) || link.inputRttMs >= 160;
  return !severe;
}

// Frames presented in a window of at least 500 ms, as a rate.
export function decodedFrameRate(newFrames, elapsedMs) {
  if (elapsedMs < 500 || newFrames < 1) return null;
  return Math.min(240, Math.round((newFrames * 1000) / elapsedMs));
}

const labelOf = (list, value) => list.find((x) => x.value === value)?.label || value;

// The quality line of the drawer. `last`: the last sent control or null.
export function qualityStatusText({ qualityMode, resolutionPreset }, last) {
  let text;
  const sentManual = last && last.origin === "manual" && last.manualPreset === qualityMode;
  if (qualityMode === "auto") {
    text = last ? `Adaptive mode active. Last applied profile: ${last.profile} (${last.origin}).`
      : "Adaptive mode active. Bitrate, frame rate, and capture width are tuned automatically.";
  } else if (qualityMode === "performance" || qualityMode === "sharp") {
    text = sentManual
      ? `Manual mode ${qualityMode}. Last applied profile: ${last.profile}. Resolution and bitrate are biased toward crisp text and UI fidelity.`
      : `Manual mode ${qualityMode} selected. It will bias toward higher resolution and bitrate when the remote input channel is live.`;
  } else {
    text = sentManual ? `Manual mode ${qualityMode}. Last applied profile: ${last.profile}.`
      : `Manual mode ${qualityMode} selected. It will apply when the remote input channel is live.`;
  }
  if (resolutionPreset && resolutionPreset !== "auto") {
    const requested = last?.resolutionPreset === resolutionPreset && last?.requestedWidth ? ` (${last.requestedWidth}w requested)` : "";
    text += ` Resolution preset: ${labelOf(RESOLUTION_PRESETS, resolutionPreset)}${requested}.`;
  }
  return text;
}
