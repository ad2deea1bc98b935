// The viewer window's page: draws the viewer's state (video or still
// preview, statistics, lists, status texts) and turns the page's controls,
// pointer and keys into viewer calls. The toolbar retracts while the remote
// screen is showing and comes back with the pointer.
import { kFitStorageKey, normalizeFitMode } from "./remote-desktop-input.js";

export const kChrome = { open: 2400, video: 1500, pointer: 1800, click: 1600, key: 1500, drawerClosed: 900, floor: 250, edgePx: 72 };
const kCursorHideMs = 1400;
const kTouchShadowMs = 700;

const editable = (el) => el && (el.tagName === "INPUT" || el.tagName === "TEXTAREA" || el.isContentEditable);

export function bindRemoteDesktopView({ viewer, window: win, getCurrentWindow, fitMode }) {
  const doc = win.document;
  const $ = (id) => doc.getElementById(id);
  const body = doc.body;
  const shell = $("remoteDesktopPreviewShell");
  const video = $("remoteDesktopVideo");
  const image = $("remoteDesktopImage");
  const cursor = $("remoteDesktopLocalCursor");
  const toolbar = $("rdToolbar");
  const drawer = $("rdDrawer");
  const popover = $("rdAssessmentPopover");
  let chromeTimer = null;
  let cursorTimer = null;
  let lastTouchAt = 0;
  let fullscreen = false;
  let shownCapture = null;

  const currentWindow = () => { try { return getCurrentWindow(); } catch { return null; } };
  const setText = (id, text) => { const el = $(id); if (el && el.textContent !== text) el.textContent = text ?? ""; };

  function applyFit(mode) {
    const fit = normalizeFitMode(mode);
    for (const m of ["contain", "cover", "stretch"]) body.classList.toggle(`rd-fit-${m}`, m === fit);
    const select = $("remoteDesktopFitSelect");
    if (select) select.value = fit;
    return fit;
  }
  applyFit(fitMode);

  function hideChromeLater(ms) {
    clearTimeout(chromeTimer);
    body.classList.remove("rd-chrome-hidden");
    const st = viewer.getState();
    if (drawer.classList.contains("open") || !(st.remoteVideoActive || st.lastCapture)) return;
    chromeTimer = setTimeout(() => {
      // Never pull the toolbar away from under the pointer.
      if (toolbar?.matches?.(":hover")) hideChromeLater(ms);
      else body.classList.add("rd-chrome-hidden");
    }, Math.max(kChrome.floor, ms));
  }

  async function setFullscreen(on) {
    fullscreen = Boolean(on);
    body.classList.toggle("rd-fullscreen", fullscreen);
    await currentWindow()?.setFullscreen?.(fullscreen)?.catch?.(() => {});
  }

  function render() {
    const st = viewer.getState();
    const error = st.lastWebRtcError;
    setText("remoteDesktopSubtitle", error || st.statusText || (st.loading ? "Connecting…" : ""));
    const dot = $("rdConnDot");
    if (dot) dot.style.background = st.remoteVideoActive ? "#a6e3a1" : st.sessionId ? "#f9e2af" : "";
    setText("rdStatLatency", st.lastInputRttMs != null ? `${Math.round(st.lastInputRttMs)} ms` : "–");
    setText("rdStatFps", st.decodedFrameRateEstimate != null ? `${st.decodedFrameRateEstimate} fps` : "–");
    const w = st.remoteVideoActive && video.videoWidth ? video.videoWidth : st.lastCapture?.width;
    const h = st.remoteVideoActive && video.videoHeight ? video.videoHeight : st.lastCapture?.height;
    setText("rdStatRes", w && h ? `${w}×${h}` : "–");
    video.classList.toggle("shown", Boolean(st.remoteVideoActive));
    const capture = st.lastCapture;
    if (!st.remoteVideoActive && capture?.base64 && capture !== shownCapture) {
      shownCapture = capture;
      image.src = `data:${capture.mimeType || "image/jpeg"};base64,${capture.base64}`;
    }
    image.classList.toggle("shown", !st.remoteVideoActive && Boolean(shownCapture));
    const empty = $("remoteDesktopEmpty");
    if (empty) empty.style.display = st.remoteVideoActive || shownCapture ? "none" : "";
    if (empty && !st.remoteVideoActive && !shownCapture) empty.textContent = error || (st.loading ? "Connecting…" : "Waiting for the remote screen…");
    fillSelect("remoteDesktopWindowSelect", "Desktop (full screen)", st.lastWindows, st.selectedWindowId,
      (x) => [x.title, x.processName].filter(Boolean).join(" · ") || String(x.id));
    fillSelect("remoteDesktopMonitorSelect", "Desktop (all monitors)", st.lastMonitors, st.selectedMonitorId,
      (m) => [m.primary ? "Primary" : null, m.deviceName || m.name || m.id, m.width && m.height ? `${m.width}x${m.height}` : null].filter(Boolean).join(" · "));
    setText("remoteDesktopAutoBtn", st.autoRefresh ? "Auto: on" : "Auto: off");
    setText("remoteDesktopAudioBtn", st.remoteAudioMuted ? "Unmute" : "Mute");
    setText("remoteDesktopAudioStatus", st.remoteAudioActive ? (st.remoteAudioMuted ? "Remote audio muted." : "Remote audio live.") : "Remote audio inactive.");
    setText("remoteDesktopClipboardStatus", st.clipboardStatus);
    setText("remoteDesktopClipboardFetched", st.clipboardFetchedText ? `${st.clipboardFetchedText.slice(0, 180)}${st.clipboardFetchedText.length > 180 ? "…" : ""}` : "");
    setText("remoteDesktopRecordingStatus", st.recordingStatus);
    setText("remoteDesktopRecordBtn", st.recording ? "Stop recording" : "Record");
    setText("remoteDesktopFileTransferStatus", st.fileTransferStatus);
    setText("remoteDesktopQualityStatus", st.qualityStatus);
    const a = st.lastAssessment;
    const assessment = a ? [a.level, a.reason, a.recommendedMode].join(" · ") : "No assessment yet";
    setText("remoteDesktopAssessmentStatus", assessment);
    setText("rdAssessmentPill", a?.level || "Assessment");
    setText("rdAssessmentPopover", `Assessment\n${assessment}\n\n${st.diagnostics || ""}`);
    setText("remoteDesktopDiagnostics", st.diagnostics || "");
    setText("remoteDesktopCaptureStatus", capture ? `Capture ${capture.width || "?"}×${capture.height || "?"} (${capture.method || "preview"})` : "");
    setText("rdPerfHud", st.remoteVideoActive ? `${st.decodedFrameRateEstimate ?? "–"} fps · ${st.videoControl?.profile || "auto"}` : "");
  }

  function fillSelect(id, first, items, selected, label) {
    const select = $(id);
    if (!select) return;
    const list = Array.isArray(items) ? items : [];
    const key = JSON.stringify(list.map((x) => [x.id, label(x)]));
    if (select.dataset.key !== key) {
      select.dataset.key = key;
      select.replaceChildren(new win.Option(first, ""), ...list.map((x) => new win.Option(label(x), String(x.id))));
    }
    select.value = selected || "";
  }

  // --- pointer --------------------------------------------------------------------
  shell.addEventListener("pointerdown", (e) => {
    if (e.pointerType === "mouse" && win.performance.now() - lastTouchAt < kTouchShadowMs) return;
    if (e.pointerType !== "mouse") { lastTouchAt = win.performance.now(); try { shell.setPointerCapture(e.pointerId); } catch { /* gone */ } }
    shell.focus();
    viewer.pointer?.down(e);
    hideChromeLater(kChrome.click);
  });
  shell.addEventListener("pointermove", (e) => {
    const samples = e.getCoalescedEvents ? e.getCoalescedEvents() : [];
    const latest = samples.length ? samples[samples.length - 1] : e;
    viewer.pointer?.move(latest);
    const r = shell.getBoundingClientRect();
    cursor.style.left = `${e.clientX - r.left}px`;
    cursor.style.top = `${e.clientY - r.top}px`;
    cursor.classList.add("visible");
    shell.classList.add("remote-cursor-active");
    clearTimeout(cursorTimer);
    cursorTimer = setTimeout(() => cursor.classList.remove("visible"), kCursorHideMs);
  });
  // Pointer movement anywhere in the window brings the toolbar back; in full
  // screen only near the top edge, so the remote screen stays clear.
  doc.addEventListener("pointermove", (e) => {
    if (!fullscreen || e.clientY <= kChrome.edgePx) hideChromeLater(kChrome.pointer);
  });
  shell.addEventListener("pointerleave", () => { cursor.classList.remove("visible"); shell.classList.remove("remote-cursor-active"); });
  shell.addEventListener("pointerup", (e) => {
    if (e.pointerType === "mouse" && win.performance.now() - lastTouchAt < kTouchShadowMs) return;
    viewer.pointer?.up(e, { doubleClick: $("remoteDesktopDoubleClick")?.checked === true });
  });
  shell.addEventListener("wheel", (e) => { e.preventDefault(); viewer.pointer?.wheel(e); }, { passive: false });
  shell.addEventListener("contextmenu", (e) => e.preventDefault());
  shell.addEventListener("dblclick", (e) => e.preventDefault());

  // --- keys -------------------------------------------------------------------------
  win.addEventListener("keydown", (e) => {
    if (e.key === "F11") { e.preventDefault(); setFullscreen(!fullscreen); return; }
    if (e.key === "Escape" && fullscreen) { e.preventDefault(); setFullscreen(false); return; }
    const typing = editable(doc.activeElement);
    if (!typing && doc.activeElement !== shell && e.key === "k" && !e.ctrlKey && !e.altKey && !e.metaKey) {
      e.preventDefault(); toggleDrawer(); return;
    }
    if (doc.activeElement !== shell) return;
    e.preventDefault();
    viewer.keyDown(e).catch(() => {});
    hideChromeLater(kChrome.key);
  });
  win.addEventListener("keyup", (e) => {
    if (doc.activeElement !== shell) return;
    e.preventDefault();
    viewer.keyUp(e).catch(() => {});
  });
  win.addEventListener("blur", () => viewer.releaseHeldKeys?.());

  // --- controls ---------------------------------------------------------------------
  const on = (id, event, fn) => $(id)?.addEventListener(event, fn);
  const report = (p) => Promise.resolve().then(p).catch((e) => { viewer.setStatus?.(e?.message || String(e)); render(); });
  function toggleDrawer() {
    drawer.classList.toggle("open");
    if (drawer.classList.contains("open")) { clearTimeout(chromeTimer); body.classList.remove("rd-chrome-hidden"); }
    else hideChromeLater(kChrome.drawerClosed);
  }
  on("rdWinMinimize", "click", () => currentWindow()?.minimize()?.catch(() => {}));
  on("rdWinMaximize", "click", () => currentWindow()?.toggleMaximize()?.catch(() => {}));
  on("rdWinClose", "click", async () => {
    if (fullscreen) await setFullscreen(false);
    await viewer.close().catch(() => {});
    currentWindow()?.close()?.catch(() => {});
  });
  on("rdAssessmentPill", "click", (e) => { e.stopPropagation(); popover.classList.toggle("open"); });
  doc.addEventListener("click", (e) => { if (!popover.contains(e.target)) popover.classList.remove("open"); });
  on("remoteDesktopFitSelect", "change", (e) => {
    const fit = applyFit(e.target.value);
    try { win.localStorage.setItem(kFitStorageKey, fit); } catch { /* storage off */ }
  });
  on("remoteDesktopWindowSelect", "change", (e) => report(() => viewer.setTarget({ windowId: e.target.value })));
  on("remoteDesktopMonitorSelect", "change", (e) => report(() => viewer.setTarget({ monitorId: e.target.value })));
  on("remoteDesktopActivateBtn", "click", () => report(() => viewer.activateSelectedWindow()));
  on("remoteDesktopRefreshBtn", "click", () => report(() => viewer.refresh()));
  on("remoteDesktopAutoBtn", "click", () => report(() => viewer.setAutoRefresh(!viewer.getState().autoRefresh)));
  const quality = () => viewer.setQuality($("remoteDesktopQualitySelect").value, $("remoteDesktopResolutionSelect").value);
  on("remoteDesktopQualitySelect", "change", quality);
  on("remoteDesktopResolutionSelect", "change", quality);
  on("remoteDesktopAudioBtn", "click", () => viewer.setAudioMuted(!viewer.getState().remoteAudioMuted));
  on("remoteDesktopRecordBtn", "click", () => report(() => viewer.toggleRecording()));
  on("rdDrawerBtn", "click", toggleDrawer);
  on("remoteDesktopFullscreenBtn", "click", () => setFullscreen(!fullscreen));
  on("rdPinBtn", "click", () => { toolbar.classList.toggle("pinned"); });
  for (const button of doc.querySelectorAll("[data-rd-key]")) {
    button.addEventListener("click", () => report(() => viewer.pressKey(button.dataset.rdKey, { preferUi: true })));
  }
  on("remoteDesktopTypeBtn", "click", () => {
    const field = $("remoteDesktopTypeInput");
    const st = viewer.getState();
    report(async () => { await viewer.sendText(field.value, { preferUi: !st.inputChannelOpen || st.localDirect }); field.value = ""; });
  });
  on("remoteDesktopClipboardPushBtn", "click", () => report(() => viewer.clipboardPush()));
  on("remoteDesktopClipboardPullBtn", "click", () => report(() => viewer.clipboardPull()));
  on("remoteDesktopUploadBtn", "click", () => {
    const file = $("remoteDesktopFileInput").files?.[0];
    report(() => viewer.uploadFile(file || { size: 0 }));
  });
  on("remoteDesktopDownloadBtn", "click", () => report(() => viewer.downloadFile($("remoteDesktopDownloadPathInput").value)));
  on("remoteDesktopCancelTransferBtn", "click", () => viewer.cancelTransfer());
  video.addEventListener("playing", () => hideChromeLater(kChrome.video));
  hideChromeLater(kChrome.open);
  render();
  return { render, applyFit };
}
