// The viewer's input rules apart from the page: where a pointer lands on the
// remote frame under each fit mode, what a key is called on the wire, the
// names and sizes of transferred files. Pure functions of their inputs.

export const FIT_MODES = [
  { value: "contain", label: "Fit" }, { value: "cover", label: "Fill" }, { value: "stretch", label: "Stretch" },
];
export const kFitStorageKey = "korvanel.remoteDesktop.viewFitMode";
export const kUploadChunkBytes = 12 * 1024;
export const kUploadLimitBytes = 64 * 1024 * 1024;

export function normalizeFitMode(value) {
  return FIT_MODES.some((m) => m.value === value) ? value : "contain";
}

// The rectangle of the element that shows the media under the fit mode.
export function contentRect(element, media, fitMode) {
  const { left, top, width, height } = element;
  if (fitMode === "stretch" || !(media.width > 0 && media.height > 0)) return { left, top, width, height };
  const elementRatio = width / height;
  const mediaRatio = media.width / media.height;
  // Contain fits by width when the element is relatively narrower; cover
  // when it is relatively wider.
  const byWidth = fitMode === "cover" ? elementRatio > mediaRatio : elementRatio <= mediaRatio;
  const w = byWidth ? width : height * mediaRatio;
  const h = byWidth ? width / mediaRatio : height;
  return { left: left + (width - w) / 2, top: top + (height - h) / 2, width: w, height: h };
}

// A client point as a remote pixel, or null outside the shown frame.
// `origin`: the still capture's left and top on the remote screen.
export function mapClientPoint(clientX, clientY, { element, media, fitMode, origin = { left: 0, top: 0 } }) {
  if (!(media.width > 0 && media.height > 0)) return null;
  const rect = contentRect(element, media, fitMode);
  const dx = clientX - rect.left;
  const dy = clientY - rect.top;
  const visibleLeft = Math.max(rect.left, element.left) - rect.left;
  const visibleTop = Math.max(rect.top, element.top) - rect.top;
  const visibleRight = Math.min(rect.left + rect.width, element.left + element.width) - rect.left;
  const visibleBottom = Math.min(rect.top + rect.height, element.top + element.height) - rect.top;
  if (dx < visibleLeft || dy < visibleTop || dx > visibleRight || dy > visibleBottom) return null;
  const ox = Number(origin?.left) || 0;
  const oy = Number(origin?.top) || 0;
  const x = Math.round(ox + (dx * media.width) / rect.width);
  const y = Math.round(oy + (dy * media.height) / rect.height);
  return {
    x: Math.min(ox + media.width - 1, Math.max(ox, x)),
    y: Math.min(oy + media.height - 1, Math.max(oy, y)),
  };
}

const kCodeKeys = {
  Backquote: "`", Minus: "-", Equal: "=", BracketLeft: "[", BracketRight: "]", Backslash: "\\",
  Semicolon: ";", Quote: "'", Comma: ",", Period: ".", Slash: "/",
  Space: "Space", Escape: "Escape", Enter: "Enter", Tab: "Tab", Backspace: "Backspace", Delete: "Delete",
  Insert: "Insert", Home: "Home", End: "End", PageUp: "PageUp", PageDown: "PageDown",
  ArrowUp: "ArrowUp", ArrowDown: "ArrowDown", ArrowLeft: "ArrowLeft", ArrowRight: "ArrowRight",
};

function keyFromCode(code) {
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1];
  m = /^(?:Digit|Numpad)(\d)$/.exec(code);
  if (m) return m[1];
  m = /^F([1-9]|1[0-2])$/.exec(code);
  if (m) return code;
  return kCodeKeys[code] || null;
}

const kModifierKeys = new Set(["Control", "Alt", "Shift", "Meta"]);

// The key of a keyboard event as sent to the host: {name, key, text}.
// With Ctrl, Alt or Meta held the physical key decides, so shortcuts work
// on any layout; a printable character alone is typed as text.
export function describeKey(event) {
  const chord = event.ctrlKey || event.altKey || event.metaKey;
  let key = (chord && keyFromCode(event.code)) || event.key || "";
  if (key === "Esc") key = "Escape";
  if (key === "Spacebar" || key === " ") key = chord ? "Space" : " ";
  if (!chord && [...key].length === 1) return { name: key, key, text: key };
  if ([...key].length === 1) key = key.toUpperCase();
  const mods = [];
  if (event.ctrlKey && key !== "Control") mods.push("Ctrl");
  if (event.altKey && key !== "Alt") mods.push("Alt");
  if (event.shiftKey && key !== "Shift") mods.push("Shift");
  if (event.metaKey && key !== "Meta") mods.push("Meta");
  return { name: [...mods, key].join("+"), key, text: null, modifier: kModifierKeys.has(key) };
}

// The messages of a text over the input channel: line feeds are Enter,
// tabs are Tab, every other character is typed.
export function textMessages(text) {
  const out = [];
  for (const ch of String(text ?? "").replace(/\r\n/g, "\n")) {
    if (ch === "\n") out.push({ type: "press_key", key: "Enter" });
    else if (ch === "\t") out.push({ type: "press_key", key: "Tab" });
    else out.push({ type: "type_text", text: ch });
  }
  return out;
}

export function wheelSteps(deltaY) {
  const steps = Math.min(10, Math.max(1, Math.round(Math.abs(deltaY) / 120)));
  return deltaY > 0 ? -steps : steps;
}

export function sanitizeDownloadName(name) {
  // eslint-disable-next-line no-control-regex
  const cleaned = String(name ?? "").replace(/[<>:"/\\|?*\u0000-\u001f]/g, "_").replace(/^\.+|\.+$/g, "");
  return cleaned || "download.bin";
}

export function formatBytes(n) {
  if (n >= 1024 * 1024) return `${(n / (1024 * 1024)).toFixed(1)} MiB`;
  if (n >= 1024) return `${Math.floor(n / 1024)} KiB`;
  return `${Math.floor(n)} B`;
}

export function formatProgress(done, total) {
  const percent = total > 0 ? Math.floor((done * 100) / total) : 0;
  return `${formatBytes(done)} / ${formatBytes(total)} · ${percent}%`;
}

// The chunks of an upload, or the refusal before any message goes out.
export function planUpload(size) {
  if (!(size > 0)) return { error: "Local file is empty" };
  if (size > kUploadLimitBytes) return { error: "Files above 64 MiB are not allowed" };
  return { chunks: Math.ceil(size / kUploadChunkBytes), chunkBytes: kUploadChunkBytes };
}

export function clipboardSummary(text) {
  const flat = String(text ?? "").replace(/\s+/g, " ").trim();
  if (!flat) return "Clipboard empty";
  return flat.length > 120 ? `${flat.slice(0, 117)}...` : flat;
}
