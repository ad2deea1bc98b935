// The viewer's input side: requests over the data channels with their
// answers, pointer and keys, text, the clipboard both ways, file transfers
// and the local recording. Pointer moves go on the unordered "input"
// channel, where a lost one is soon replaced by the next; everything whose
// loss would stick a key or drop a letter goes on the ordered "control"
// channel. Without an open channel the remote UI commands stand in.
import {
  mapClientPoint, describeKey, textMessages, wheelSteps, planUpload, kUploadChunkBytes, sanitizeDownloadName,
  formatBytes, formatProgress, clipboardSummary,
} from "./remote-desktop-input.js";

export const kRequestTimeoutMs = 5000;
const kBufferedLimit = 256 * 1024;
const kBufferedPollMs = 16;
const kUnorderedTypes = new Set(["move", "move_pointer"]);
const kNotInput = new Set(["ping", "video_control", "video_target"]);

const message = (e) => e?.message || (typeof e === "string" ? e : String(e));

function randomSuffix(win) {
  try { return win.crypto.randomUUID(); } catch { /* below */ }
  return `${Date.now()}-${Math.floor(Math.random() * 0xffffffff).toString(16).padStart(8, "0")}`;
}

function toBase64(bytes) {
  let s = "";
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

export function createViewerInput({ state, channel, invoke, remoteUi, now, setTimeout, clearTimeout, changed, status, refresh, mediaStream, window: win }) {
  const pending = new Map();
  const held = [];
  let sequence = 0;
  let lastInputAt = 0;
  let lastAck = null;
  const transfer = { upload: null, download: null, cancelRequested: false, text: "File transfer idle." };
  const clip = { text: "Clipboard sync idle.", pushes: 0, pulls: 0, fetched: null };
  const rec = { recorder: null, chunks: [], text: "", starts: 0, saves: 0 };
  let pointerFrame = null;

  const policy = (key) => state().mediaSessionBootstrap?.remoteSessionPolicy?.[key] !== false;
  const open = (name) => channel(name)?.readyState === "open";

  function frameSize() {
    const video = win.document?.getElementById?.("remoteDesktopVideo");
    if (state().remoteVideoActive && video?.videoWidth > 0) return { width: video.videoWidth, height: video.videoHeight };
    return null;
  }

  // Sends one message; with `answer` waits for its input_ack.
  function send(msg, { answer = true, timeoutMs = kRequestTimeoutMs } = {}) {
    const st = state();
    const full = { ...msg, sessionId: st.attemptId, clientSentAtMs: now() };
    if (("x" in msg || "startX" in msg) && !("frameWidth" in msg)) {
      const size = frameSize();
      if (size) { full.frameWidth = size.width; full.frameHeight = size.height; }
    }
    if (!kNotInput.has(msg.type)) lastInputAt = now();
    const name = kUnorderedTypes.has(msg.type) ? "input" : "control";
    const ch = channel(name);
    if (!ch || ch.readyState !== "open") return Promise.reject(new Error("Remote input channel closed"));
    if (!answer) { ch.send(JSON.stringify(full)); return Promise.resolve(null); }
    sequence += 1;
    full.requestId = `${msg.type}:${now()}:${sequence}`;
    const ms = Math.max(500, timeoutMs);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        pending.delete(full.requestId);
        reject(new Error(`Remote ${msg.type} timed out after ${ms} ms`));
      }, ms);
      pending.set(full.requestId, { resolve, reject, timer, commandType: msg.type });
      try { ch.send(JSON.stringify(full)); } catch (e) { clearTimeout(timer); pending.delete(full.requestId); reject(e); }
    });
  }

  function failPending(text) {
    for (const [id, p] of pending) { clearTimeout(p.timer); p.reject(new Error(text)); pending.delete(id); }
  }

  function onChannelMessage(name, data) {
    let msg;
    try { msg = JSON.parse(typeof data === "string" ? data : ""); } catch { return; }
    if (!msg || typeof msg !== "object") return;
    if (msg.type === "input_ack" || msg.type === "input_error") {
      lastAck = { atMs: now(), ackMs: msg.clientSentAtMs ? now() - msg.clientSentAtMs : null,
        hostMs: msg.hostCommandDurationMs ?? null, commandType: msg.commandType || null };
      // The host's clipboard worker answers without the request id: such an
      // answer settles the oldest request of its command type.
      let id = msg.requestId;
      if (!id && msg.commandType) id = [...pending].find(([, p]) => p.commandType === msg.commandType)?.[0];
      const p = id && pending.get(id);
      if (p) {
        pending.delete(id);
        clearTimeout(p.timer);
        if (msg.type === "input_ack") p.resolve(msg);
        else p.reject(new Error(msg.error || `Remote ${p.commandType} failed`));
      }
      return;
    }
    if (msg.type && msg.type.startsWith("file_transfer_")) onTransferMessage(msg);
  }

  // --- pointer ---------------------------------------------------------------

  function mediaGeometry() {
    const st = state();
    const doc = win.document;
    const video = doc?.getElementById?.("remoteDesktopVideo");
    const image = doc?.getElementById?.("remoteDesktopImage");
    const live = st.remoteVideoActive && video?.videoWidth > 0;
    const el = live ? video : image;
    if (!el) return null;
    const r = el.getBoundingClientRect();
    const capture = st.lastCapture;
    const media = live ? { width: video.videoWidth, height: video.videoHeight }
      : { width: Number(capture?.width) || image?.naturalWidth || 0, height: Number(capture?.height) || image?.naturalHeight || 0 };
    const fitMode = doc.body.classList.contains("rd-fit-cover") ? "cover" : doc.body.classList.contains("rd-fit-stretch") ? "stretch" : "contain";
    return { element: { left: r.left, top: r.top, width: r.width, height: r.height }, media, fitMode, live, capture };
  }

  // A client point on the frame. Over the channel the point is relative to
  // the video frame; the UI commands want screen points, so they add the
  // still capture's origin.
  function mapPoint(clientX, clientY, { forCommand = false } = {}) {
    const g = mediaGeometry();
    if (!g) throw new Error("Pointer is outside the remote frame");
    const origin = forCommand ? { left: Number(g.capture?.left) || 0, top: Number(g.capture?.top) || 0 } : { left: 0, top: 0 };
    const at = mapClientPoint(clientX, clientY, { ...g, origin });
    if (!at) throw new Error("Pointer is outside the remote frame");
    return { ...at, frameWidth: g.media.width, frameHeight: g.media.height };
  }

  const uiArgs = (extra) => {
    const st = state();
    return st.selectedWindowId ? { ...extra, windowId: st.selectedWindowId } : extra;
  };

  async function afterCommand(x, y) {
    const point = await remoteUi("read_ui_at_point_cmd", { args: uiArgs({ x, y }) });
    if (point) state().lastPointSemantic = point;
    refresh(false).catch(() => {});
  }

  async function clickPreview(clientX, clientY, options = {}) {
    const button = options.button || "left";
    if (open("control")) {
      const at = mapPoint(clientX, clientY);
      await send({ type: "click", x: at.x, y: at.y, frameWidth: at.frameWidth, frameHeight: at.frameHeight, button, doubleClick: Boolean(options.doubleClick) });
      return at;
    }
    const at = mapPoint(clientX, clientY, { forCommand: true });
    await remoteUi("ui_click_cmd", { args: uiArgs({ x: at.x, y: at.y, button, doubleClick: Boolean(options.doubleClick) }) });
    await afterCommand(at.x, at.y);
    return at;
  }

  async function movePreview(clientX, clientY, options = {}) {
    if (open("input")) {
      const at = mapPoint(clientX, clientY);
      await send({ type: "move_pointer", x: at.x, y: at.y, frameWidth: at.frameWidth, frameHeight: at.frameHeight }, { answer: false });
      return at;
    }
    const at = mapPoint(clientX, clientY, { forCommand: true });
    await remoteUi("ui_move_cmd", { args: uiArgs({ x: at.x, y: at.y }) });
    if (options.readPoint) await afterCommand(at.x, at.y);
    return at;
  }

  async function dragPreview(sx, sy, ex, ey, options = {}) {
    const button = options.button || "left";
    const steps = options.steps ?? 18;
    const viaChannel = open("control");
    const a = mapPoint(sx, sy, { forCommand: !viaChannel });
    const b = mapPoint(ex, ey, { forCommand: !viaChannel });
    if (viaChannel) {
      await send({ type: "drag", startX: a.x, startY: a.y, endX: b.x, endY: b.y, button, steps, frameWidth: a.frameWidth, frameHeight: a.frameHeight });
    } else {
      await remoteUi("ui_drag_cmd", { args: uiArgs({ startX: a.x, startY: a.y, endX: b.x, endY: b.y, button, steps }) });
      await afterCommand(b.x, b.y);
    }
    return { start: a, end: b };
  }

  async function scrollPreview(clientX, clientY, deltaY = 0) {
    const viaChannel = open("control");
    const at = mapPoint(clientX, clientY, { forCommand: !viaChannel });
    if (viaChannel) await send({ type: "scroll", x: at.x, y: at.y, deltaY, frameWidth: at.frameWidth, frameHeight: at.frameHeight });
    else { await remoteUi("ui_scroll_cmd", { args: uiArgs({ x: at.x, y: at.y, deltaY }) }); await afterCommand(at.x, at.y); }
    return at;
  }

  // Pointer events of the preview: one gesture at a time.
  let gesture = null;
  const buttons = ["left", "middle", "right"];
  function pointerDown(e) {
    if (e.button > 2) return;
    let at;
    try { at = mapPoint(e.clientX, e.clientY); } catch { return; }
    gesture = { startX: e.clientX, startY: e.clientY, lastX: e.clientX, lastY: e.clientY, moved: false, button: buttons[e.button] || "left" };
    if (open("input") && open("control")) {
      send({ type: "move_pointer", x: at.x, y: at.y }, { answer: false }).catch(() => {});
      send({ type: "mouse_down", x: at.x, y: at.y, button: gesture.button }).catch(() => {});
    }
  }
  function pointerMove(e) {
    if (gesture) {
      gesture.lastX = e.clientX; gesture.lastY = e.clientY;
      if (Math.abs(e.clientX - gesture.startX) > 4 || Math.abs(e.clientY - gesture.startY) > 4) gesture.moved = true;
    }
    if (!open("input")) return;
    const x = e.clientX;
    const y = e.clientY;
    if (pointerFrame) { pointerFrame.x = x; pointerFrame.y = y; return; }
    pointerFrame = { x, y };
    const flush = () => {
      const p = pointerFrame;
      pointerFrame = null;
      let at;
      try { at = mapPoint(p.x, p.y); } catch { return; }
      send({ type: "move_pointer", x: at.x, y: at.y }, { answer: false }).catch(() => {});
    };
    (win.requestAnimationFrame || ((f) => setTimeout(f, 16)))(flush);
  }
  function pointerUp(e, { doubleClick = false } = {}) {
    const g = gesture;
    gesture = null;
    if (!g) return;
    if (open("input") && open("control")) {
      let at;
      try { at = mapPoint(g.lastX, g.lastY); } catch { at = null; }
      if (at) send({ type: "move_pointer", x: at.x, y: at.y }, { answer: false }).catch(() => {});
      send({ type: "mouse_up", ...(at ? { x: at.x, y: at.y } : {}), button: g.button }).catch(() => {});
      if (doubleClick && g.button === "left" && !g.moved && at) {
        send({ type: "mouse_down", x: at.x, y: at.y, button: "left" }).then(() => send({ type: "mouse_up", x: at.x, y: at.y, button: "left" })).catch(() => {});
      }
      return;
    }
    const done = g.moved ? dragPreview(g.startX, g.startY, g.lastX, g.lastY, { button: g.button })
      : clickPreview(g.lastX, g.lastY, { button: g.button, doubleClick });
    done.catch((err) => status(`Remote input failed: ${message(err)}`));
  }
  function wheel(e) {
    scrollPreview(e.clientX, e.clientY, wheelSteps(e.deltaY)).catch(() => {});
  }

  // --- keys and text -------------------------------------------------------

  async function keyDown(event) {
    const k = describeKey(event);
    if (k.text !== null) return sendText(k.text);
    if (held.includes(k.key)) {
      if (k.modifier) return null;
    } else held.push(k.key);
    if (!open("control")) return remoteUi("ui_press_key_cmd", { key: k.name });
    return send({ type: "key_down", key: k.key });
  }
  async function keyUp(event) {
    const k = describeKey(event);
    if (k.text !== null) return null;
    const at = held.indexOf(k.key);
    if (at >= 0) held.splice(at, 1);
    if (!open("control")) return null;
    return send({ type: "key_up", key: k.key });
  }
  function releaseHeldKeys() {
    while (held.length) {
      const key = held.pop();
      if (open("control")) send({ type: "key_up", key }).catch(() => {});
    }
  }

  async function sendText(text, { preferUi = false } = {}) {
    const value = String(text ?? "");
    if (!preferUi && open("control")) {
      for (const m of textMessages(value)) await send(m);
      return { ok: true, length: value.length };
    }
    if (state().selectedWindowId) await activateSelectedWindow().catch(() => {});
    if (open("control")) {
      for (const ch of value.replace(/\r\n/g, "\n")) {
        const key = ch === "\n" ? "Enter" : ch === "\t" ? "Tab" : ch;
        await send({ type: "key_down", key });
        await send({ type: "key_up", key });
      }
    } else {
      await remoteUi("ui_type_text_cmd", { text: value });
    }
    refresh(false).catch(() => {});
    return { ok: true, length: value.length };
  }

  async function pressKey(key, { preferUi = true } = {}) {
    if (open("control") && !(preferUi && state().localDirect)) return send({ type: "press_key", key: String(key) });
    if (state().selectedWindowId) await activateSelectedWindow().catch(() => {});
    const answer = await remoteUi("ui_press_key_cmd", { key: String(key) });
    refresh(false).catch(() => {});
    return answer;
  }

  async function activateSelectedWindow() {
    const st = state();
    if (!st.selectedWindowId) throw new Error("Select a window first");
    const w = st.lastWindows.find((x) => String(x.id) === st.selectedWindowId);
    const title = w?.title || st.selectedWindowId;
    const answer = await remoteUi("activate_window_cmd", { windowId: st.selectedWindowId, titleQuery: w?.title || null });
    if (!answer || answer.ok === false || answer.activated === false) throw new Error(`Target window activation was rejected for ${title}`);
    return answer;
  }

  async function sendVideoTarget() {
    if (!open("control")) return null;
    const st = state();
    const target = st.selectedWindowId ? { mode: "window", windowId: st.selectedWindowId }
      : st.selectedMonitorId ? { mode: "monitor", monitorId: st.selectedMonitorId } : { mode: "desktop" };
    const answer = await send({ type: "video_target", ...target });
    await send({ type: "request_keyframe", reason: target.mode === "desktop" ? "desktop_restore" : "target_change" }).catch(() => {});
    return answer;
  }

  // --- clipboard ------------------------------------------------------------

  function clipboardReady() {
    if (!policy("clipboardTransfer")) throw new Error("Clipboard sync is disabled by organization policy");
    if (!open("control")) throw new Error("Remote clipboard requires an open WebRTC input channel");
  }
  const setClip = (text) => { clip.text = text; changed(); };

  async function clipboardPush() {
    try {
      clipboardReady();
      let text;
      try { text = await win.navigator.clipboard.readText(); } catch { throw new Error("Local clipboard read is not available in this runtime"); }
      setClip(text ? `Pushing local clipboard… ${clipboardSummary(text)}` : "Pushing empty local clipboard…");
      const ack = await send({ type: "clipboard_set", text });
      clip.pushes += 1;
      setClip(`Remote clipboard updated (${ack?.result?.length ?? text.length} chars).`);
      return ack;
    } catch (e) {
      setClip(`Clipboard sync failed: ${message(e)}`);
      throw e;
    }
  }

  async function clipboardPull() {
    try {
      clipboardReady();
      setClip("Requesting remote clipboard…");
      const ack = await send({ type: "clipboard_get" });
      clip.pulls += 1;
      const text = String(ack?.result?.text ?? ack?.text ?? "");
      try {
        await win.navigator.clipboard.writeText(text);
        clip.fetched = null;
        setClip(`Remote clipboard copied locally (${text.length} chars). ${clipboardSummary(text)}`);
      } catch (err) {
        if (!copyThroughField(text)) {
          clip.fetched = text;
          setClip(`Remote clipboard fetched (${text.length} chars), but local copy failed: ${message(err)}`);
        } else setClip(`Remote clipboard copied locally (${text.length} chars). ${clipboardSummary(text)}`);
      }
      return { text };
    } catch (e) {
      setClip(`Clipboard sync failed: ${message(e)}`);
      throw e;
    }
  }

  function copyThroughField(text) {
    const doc = win.document;
    if (!doc?.createElement) return false;
    const field = doc.createElement("textarea");
    field.value = text;
    field.style.position = "fixed"; field.style.opacity = "0";
    doc.body.appendChild(field);
    field.select();
    let ok = false;
    try { ok = doc.execCommand("copy"); } catch { ok = false; }
    field.remove();
    return ok;
  }

  // --- file transfer --------------------------------------------------------

  const setTransfer = (text) => { transfer.text = text; changed(); };
  function transferReady() {
    if (!policy("fileTransfer")) throw new Error("File transfer is disabled by organization policy");
    if (!open("control")) throw new Error("Remote file transfer requires an open WebRTC control channel");
  }
  const waitTransfer = (id, type) => new Promise((resolve, reject) => {
    transfer.waiters = transfer.waiters || [];
    transfer.waiters.push({ id, type, resolve, reject });
  });

  function onTransferMessage(msg) {
    const id = msg.transferId;
    for (const w of [...(transfer.waiters || [])]) {
      if (w.id !== id) continue;
      if (msg.type === "file_transfer_error") { transfer.waiters.splice(transfer.waiters.indexOf(w), 1); w.reject(new Error(msg.error || "File transfer failed")); }
      else if (msg.commandType === w.type || msg.type === w.type) { transfer.waiters.splice(transfer.waiters.indexOf(w), 1); w.resolve(msg); }
    }
    const d = transfer.download;
    if (!d || d.id !== id) return;
    if (msg.type === "file_transfer_download_start") {
      d.name = sanitizeDownloadName(msg.fileName);
      d.total = Number(msg.totalBytes) || 0;
      setTransfer(`Downloading ${d.name} (${formatBytes(d.total)})…`);
    } else if (msg.type === "file_transfer_download_chunk" && msg.data) {
      const bin = atob(msg.data);
      const bytes = new Uint8Array(bin.length);
      for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
      d.parts.push(bytes);
      d.received += bytes.length;
    } else if (msg.type === "file_transfer_download_complete") {
      const blob = new win.Blob(d.parts, { type: "application/octet-stream" });
      saveBlob(blob, d.name);
      transfer.download = null;
      setTransfer(`Downloaded ${d.name} (${formatBytes(d.received)}).`);
      d.resolve?.({ name: d.name, size: d.received });
    } else if (msg.type === "file_transfer_download_cancelled" || msg.type === "file_transfer_cancelled") {
      transfer.download = null;
      setTransfer(`Download cancelled for ${d.name}.`);
    } else if (msg.type === "file_transfer_error") {
      transfer.download = null;
      setTransfer(`File transfer failed: ${msg.error}`);
      d.reject?.(new Error(msg.error || "File transfer failed"));
    }
  }

  function saveBlob(blob, name) {
    const url = win.URL.createObjectURL(blob);
    const a = win.document.createElement("a");
    a.href = url; a.download = name;
    win.document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => win.URL.revokeObjectURL(url), 60000);
  }

  async function uploadFile(file) {
    try {
      transferReady();
      const plan = planUpload(file?.size);
      if (plan.error) throw new Error(plan.error);
      const id = `upload-${randomSuffix(win)}`;
      transfer.upload = { id, name: file.name };
      transfer.cancelRequested = false;
      const control = channel("control");
      const started = waitTransfer(id, "file_transfer_upload_start");
      control.send(JSON.stringify({ type: "file_transfer_upload_start", transferId: id, fileName: file.name, totalBytes: file.size }));
      await started;
      setTransfer(`Remote upload slot ready for ${file.name} (${formatBytes(file.size)}).`);
      const bytes = new Uint8Array(await file.arrayBuffer());
      for (let at = 0; at < bytes.length; at += kUploadChunkBytes) {
        if (transfer.cancelRequested) {
          control.send(JSON.stringify({ type: "file_transfer_upload_cancel", transferId: id }));
          transfer.upload = null;
          setTransfer(`Upload cancelled for ${file.name}.`);
          throw new Error("File transfer cancelled by operator");
        }
        while (control.bufferedAmount > kBufferedLimit) await new Promise((r) => { setTimeout(r, kBufferedPollMs); });
        control.send(JSON.stringify({ type: "file_transfer_upload_chunk", transferId: id, data: toBase64(bytes.subarray(at, at + kUploadChunkBytes)) }));
        setTransfer(`Uploading ${file.name} (${formatProgress(Math.min(bytes.length, at + kUploadChunkBytes), bytes.length)})…`);
      }
      const done = waitTransfer(id, "file_transfer_upload_complete");
      control.send(JSON.stringify({ type: "file_transfer_upload_complete", transferId: id }));
      const ack = await done;
      transfer.upload = null;
      transfer.uploads = (transfer.uploads || 0) + 1;
      setTransfer(`Uploaded ${file.name} to ${ack.savedPath}.`);
      return ack;
    } catch (e) {
      if (message(e) !== "File transfer cancelled by operator") setTransfer(`File transfer failed: ${message(e)}`);
      transfer.upload = null;
      throw e;
    }
  }

  async function downloadFile(path) {
    try {
      transferReady();
      if (!String(path ?? "").trim()) throw new Error("Enter a remote file path to download");
      const id = `download-${randomSuffix(win)}`;
      const done = new Promise((resolve, reject) => {
        transfer.download = { id, name: "download.bin", total: 0, received: 0, parts: [], resolve, reject };
      });
      channel("control").send(JSON.stringify({ type: "file_transfer_download_request", transferId: id, path: String(path) }));
      const result = await done;
      transfer.downloads = (transfer.downloads || 0) + 1;
      return result;
    } catch (e) {
      setTransfer(`File transfer failed: ${message(e)}`);
      throw e;
    }
  }

  function cancelTransfer() {
    if (transfer.upload) transfer.cancelRequested = true;
    if (transfer.download && open("control")) {
      channel("control").send(JSON.stringify({ type: "file_transfer_download_cancel", transferId: transfer.download.id }));
    }
  }

  // --- recording -----------------------------------------------------------------

  function toggleRecording() {
    if (rec.recorder) { rec.recorder.stop(); return { recording: false }; }
    if (state().mediaSessionBootstrap?.remoteSessionPolicy?.recording === false) throw new Error("Recording is disabled by organization policy");
    const stream = mediaStream();
    if (!stream || !state().remoteVideoActive) { rec.text = "Recording becomes available when the remote media stream is live."; changed(); throw new Error("Remote media stream is not ready"); }
    const Recorder = win.MediaRecorder;
    if (typeof Recorder !== "function") throw new Error("MediaRecorder is not available in this runtime");
    const type = ["video/webm;codecs=vp9,opus", "video/webm;codecs=vp8,opus", "video/webm;codecs=h264,opus", "video/webm"]
      .find((t) => Recorder.isTypeSupported?.(t)) || "";
    const recorder = new Recorder(stream, type ? { mimeType: type } : {});
    rec.chunks = [];
    recorder.ondataavailable = (e) => { if (e.data?.size) rec.chunks.push(e.data); };
    recorder.onerror = (e) => { rec.text = `Recording failed: ${message(e.error || e)}`; changed(); };
    recorder.onstop = () => {
      const blob = new win.Blob(rec.chunks, { type: "video/webm" });
      const name = `korvanel-remote-session-${new Date(now()).toISOString().replace(/[:.]/g, "-")}.webm`;
      rec.recorder = null;
      if (blob.size > 0) {
        saveBlob(blob, name);
        rec.saves += 1;
        rec.lastFile = name;
        rec.text = rec.stopReason || `Recording saved (${Math.round(blob.size / 1024)} KiB).`;
      } else {
        // Nothing was encoded: say so rather than claim a file that was never written.
        rec.text = "Recording failed: no media was recorded.";
      }
      rec.stopReason = null;
      changed();
    };
    recorder.start(1000);
    rec.recorder = recorder;
    rec.starts += 1;
    rec.text = "Recording…";
    changed();
    return { recording: true };
  }

  function onConnectionClosed() {
    failPending("Remote input channel closed");
    if (rec.recorder) { rec.stopReason = "Recording stopped because the remote session ended."; rec.recorder.stop(); }
    clip.text = "Clipboard sync idle.";
    transfer.text = "File transfer idle.";
  }

  return {
    request: (msg) => send(msg),
    onChannelMessage,
    onInputOpen: () => { sendVideoTarget().catch(() => {}); },
    onInputClosed: () => failPending("Remote input channel closed"),
    onConnectionClosed,
    releaseHeldKeys,
    sendVideoTarget,
    lastInputAtMs: () => lastInputAt,
    lastAck: () => lastAck,
    pointer: { down: pointerDown, move: pointerMove, up: pointerUp, wheel },
    publicState: () => ({
      heldKeys: [...held], clipboardStatus: clip.text, clipboardPushCount: clip.pushes, clipboardPullCount: clip.pulls,
      clipboardFetchedText: clip.fetched, fileTransferStatus: transfer.text, fileUploadCount: transfer.uploads || 0,
      fileDownloadCount: transfer.downloads || 0, recording: Boolean(rec.recorder), recordingStatus: rec.text,
      recordingStartCount: rec.starts, recordingSaveCount: rec.saves, lastRecordingFile: rec.lastFile || null,
      lastInputAck: lastAck,
    }),
    operations: {
      clickPreview, movePreview, dragPreview, scrollPreview, sendText, pressKey, keyDown, keyUp, activateSelectedWindow,
      clipboardPush, clipboardPull, uploadFile, downloadFile, cancelTransfer, toggleRecording,
    },
  };
}
