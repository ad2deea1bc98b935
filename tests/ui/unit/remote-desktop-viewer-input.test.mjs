import { test } from "node:test";
import assert from "node:assert/strict";
import { createViewerInput } from "../../../ui/features/remote-desktop-viewer-input.js";

function channelPair() {
  const make = (label) => ({ label, readyState: "open", bufferedAmount: 0, sent: [], send(text) { this.sent.push(JSON.parse(text)); } });
  return { control: make("control"), input: make("input") };
}

function setup({ policy = {}, mediaStream = () => null, window = { document: null } } = {}) {
  const channels = channelPair();
  const timers = [];
  const state = { attemptId: "att-1", remoteVideoActive: false, selectedWindowId: "", lastWindows: [], mediaSessionBootstrap: { remoteSessionPolicy: policy } };
  const ui = [];
  const input = createViewerInput({
    state: () => state, channel: (n) => channels[n], invoke: async () => null,
    remoteUi: async (cmd, args) => { ui.push({ cmd, args }); return { ok: true }; },
    now: () => 1000, setTimeout: (fn, ms) => { timers.push({ fn, ms }); return timers.length; }, clearTimeout: () => {},
    changed: () => {}, status: () => {}, refresh: async () => {}, mediaStream, window,
  });
  // Every request answered at once.
  const ack = (name) => {
    for (const m of channels[name].sent) if (m.requestId && !m.acked) { m.acked = true; input.onChannelMessage(name, JSON.stringify({ type: "input_ack", requestId: m.requestId, clientSentAtMs: m.clientSentAtMs })); }
  };
  return { channels, input, ui, timers, ack, state };
}

const key = (over) => ({ key: "", code: "", ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...over });

test("keys go on the ordered channel: Ctrl+C by code, Shift held once", async () => {
  const { channels, input, ack } = setup();
  const pending = [input.operations.keyDown(key({ key: "Control", code: "ControlLeft", ctrlKey: true })),
    input.operations.keyDown(key({ key: "с", code: "KeyC", ctrlKey: true }))];
  ack("control");
  await Promise.all(pending);
  const p2 = [input.operations.keyDown(key({ key: "Shift", code: "ShiftLeft", shiftKey: true })),
    input.operations.keyDown(key({ key: "Shift", code: "ShiftLeft", shiftKey: true }))];
  ack("control");
  await Promise.all(p2);
  const p3 = input.operations.keyUp(key({ key: "Shift", code: "ShiftLeft" }));
  ack("control");
  await p3;
  assert.deepEqual(channels.control.sent.map((m) => [m.type, m.key]),
    [["key_down", "Control"], ["key_down", "C"], ["key_down", "Shift"], ["key_up", "Shift"]]);
  assert.equal(channels.input.sent.length, 0, "nothing that could stick travels unordered");
  for (const m of channels.control.sent) {
    assert.equal(m.sessionId, "att-1");
    assert.match(m.requestId, new RegExp(`^${m.type}:1000:\\d+$`));
  }
  // Every key still held (Control and C were never let go) is released,
  // last pressed first.
  const p4 = [input.operations.keyDown(key({ key: "Alt", code: "AltLeft", altKey: true })), input.operations.keyDown(key({ key: "x", code: "KeyX", altKey: true }))];
  ack("control");
  await Promise.all(p4);
  channels.control.sent.length = 0;
  input.releaseHeldKeys();
  assert.deepEqual(channels.control.sent.map((m) => [m.type, m.key]), [["key_up", "X"], ["key_up", "Alt"], ["key_up", "C"], ["key_up", "Control"]]);
});

test("text: letters typed, line feeds and tabs pressed, in order on the ordered channel", async () => {
  const { channels, input, ack } = setup();
  const done = input.operations.sendText("a\r\nb");
  for (let i = 0; i < 5; i++) { ack("control"); await new Promise((r) => setImmediate(r)); }
  await done;
  assert.deepEqual(channels.control.sent.map((m) => [m.type, m.text ?? m.key]), [["type_text", "a"], ["press_key", "Enter"], ["type_text", "b"]]);
});

test("requests fail on time-out and when the channel closes", async () => {
  const { input, timers } = setup();
  const a = input.request({ type: "clipboard_get" });
  timers.at(-1).fn();
  await assert.rejects(a, { message: "Remote clipboard_get timed out after 5000 ms" });
  const b = input.request({ type: "video_target", mode: "desktop" });
  input.onInputClosed();
  await assert.rejects(b, { message: "Remote input channel closed" });
});

test("an answer without a request id settles the oldest request of its type", async () => {
  const { channels, input } = setup();
  const first = input.request({ type: "clipboard_get" });
  const second = input.request({ type: "clipboard_get" });
  const other = input.request({ type: "clipboard_set", text: "x" });
  input.onChannelMessage("control", JSON.stringify({ type: "input_ack", commandType: "clipboard_get", result: { text: "one" } }));
  assert.equal((await first).result.text, "one");
  input.onChannelMessage("control", JSON.stringify({ type: "input_error", commandType: "clipboard_set", error: "no owner" }));
  await assert.rejects(other, { message: "no owner" });
  input.onChannelMessage("control", JSON.stringify({ type: "input_ack", commandType: "clipboard_get", result: { text: "two" } }));
  assert.equal((await second).result.text, "two");
  assert.equal(channels.control.sent.length, 3);
});

test("uploads and clipboard refused before any message when too large, empty or off by policy", async () => {
  const { channels, input } = setup();
  await assert.rejects(input.operations.uploadFile({ name: "big", size: 64 * 1024 * 1024 + 1 }), { message: "Files above 64 MiB are not allowed" });
  await assert.rejects(input.operations.uploadFile({ name: "none", size: 0 }), { message: "Local file is empty" });
  await assert.rejects(input.operations.downloadFile("  "), { message: "Enter a remote file path to download" });
  assert.equal(channels.control.sent.length, 0);
  const off = setup({ policy: { clipboardTransfer: false, fileTransfer: false } });
  await assert.rejects(off.input.operations.clipboardPull(), { message: "Clipboard sync is disabled by organization policy" });
  await assert.rejects(off.input.operations.uploadFile({ name: "f", size: 5 }), { message: "File transfer is disabled by organization policy" });
  assert.equal(off.input.publicState().clipboardStatus, "Clipboard sync failed: Clipboard sync is disabled by organization policy");
});

// A recorder that hands over the given chunks when stopped; the page's
// download link is recorded instead of clicked.
function recordingWindow(chunks) {
  const saved = [];
  class Recorder {
    static isTypeSupported(t) { return t === "video/webm"; }
    start() {}
    stop() { for (const c of chunks) this.ondataavailable({ data: c }); this.onstop(); }
  }
  const win = {
    MediaRecorder: Recorder, Blob,
    URL: { createObjectURL: () => "blob:1", revokeObjectURL: () => {} },
    document: { body: { appendChild: () => {} }, createElement: () => ({ click() { saved.push(this.download); }, remove() {} }) },
  };
  return { win, saved };
}

test("a recording is saved only when media was recorded, and says which happened", () => {
  const cases = [
    { chunks: [new Blob([new Uint8Array(4096)])], saves: 1, status: "Recording saved (4 KiB).", file: /^korvanel-remote-session-.*\.webm$/ },
    { chunks: [], saves: 0, status: "Recording failed: no media was recorded.", file: null },
  ];
  for (const c of cases) {
    const { win, saved } = recordingWindow(c.chunks);
    const { input, state } = setup({ mediaStream: () => ({}), window: win });
    state.remoteVideoActive = true;
    assert.deepEqual(input.operations.toggleRecording(), { recording: true });
    assert.equal(input.publicState().recordingStatus, "Recording…");
    assert.deepEqual(input.operations.toggleRecording(), { recording: false });
    const after = input.publicState();
    assert.equal(after.recordingStatus, c.status);
    assert.equal(after.recordingSaveCount, c.saves);
    assert.equal(saved.length, c.saves);
    if (c.file) assert.match(after.lastRecordingFile, c.file);
    else assert.equal(after.lastRecordingFile, null);
  }
});
