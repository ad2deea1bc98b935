// Small page components: the command palette, the QR code drawer and the
// terminals' TODO lists.
import { invoke } from "../bridge/shell.js";
import { $, esc, sessions, panels, setStatus, errorText } from "../app/state.js";
import { buildTodoItem } from "../features/terminal-panel.js";
import { textToBase64 } from "../features/terminal-output.js";
import { encodeQr, qrLayout } from "./qr.js";

// The command palette's highlighted row.
let cpSelectedIdx = 0;

const kTodoSubmitDelayMs = 100;

let fns = {
  loadSessions: async () => {}, openSession: async () => {}, focusTerminal: () => {},
  toggleSidebar: () => {}, toggleToolbar: () => {}, browseFolder: async () => {},
  openProviderModal: () => {}, getApplyFontSize: () => null, openFolderNewWindow: async () => {},
};

export function _bindComponents(bound) {
  fns = { ...fns, ...bound };
}

function run(action) {
  Promise.resolve().then(action).catch((e) => setStatus(errorText(e)));
}

function clickGrid(value) {
  document.querySelector(`[data-grid="${value}"]`)?.click();
}

export function paletteItems() {
  const items = [
    { label: "New Session", hint: "Ctrl+T", action: () => $("taskInput")?.focus() },
    { label: "Refresh Sessions", hint: "F5", action: () => fns.loadSessions() },
    { label: "Toggle Sidebar", hint: "", action: () => fns.toggleSidebar() },
    { label: "Toggle Toolbar", hint: "", action: () => fns.toggleToolbar() },
    { label: "Keyboard Shortcuts", hint: "F1", action: () => $("cheatsheet")?.classList.toggle("open") },
    { label: "Open Folder...", hint: "", action: () => fns.browseFolder() },
    { label: "Open Folder in New Window...", hint: "", action: () => fns.openFolderNewWindow() },
    { label: "Claude Code Settings", hint: "", action: () => fns.openProviderModal("claude") },
    { label: "Codex CLI Settings", hint: "", action: () => fns.openProviderModal("codex") },
    { label: "Gemini CLI Settings", hint: "", action: () => fns.openProviderModal("gemini") },
    { label: "Reset Font Size", hint: "", action: () => { const apply = fns.getApplyFontSize(); if (apply) apply(13); } },
    ...["1x1", "1x2", "2x2", "2x3", "3x3"].map((g) => ({ label: `Grid ${g}`, hint: "", action: () => clickGrid(g) })),
    { label: "Switch to Sessions tab", hint: "", action: () => $("tabBtnSessions")?.click() },
    {
      label: "Switch to Projects tab", hint: "",
      action: () => { const t = $("tabBtnProjects"); if (t && t.style.display !== "none") t.click(); },
    },
    { label: "Switch to Files tab", hint: "", action: () => $("tabBtnFiles")?.click() },
  ];
  for (const s of sessions) {
    items.push({ label: `Open: ${s.name}`, hint: s.project || "", action: () => fns.openSession(s.id) });
  }
  panels.forEach((p, i) => {
    items.push({ label: `Focus: ${p.name}`, hint: `Ctrl+${i + 1}`, action: () => fns.focusTerminal(p.termId) });
  });
  return items;
}

export function filterPaletteItems(items, query) {
  const q = String(query ?? "").toLowerCase();
  if (!q) return items;
  return items.filter((it) => it.label.toLowerCase().includes(q) || it.hint.toLowerCase().includes(q));
}

function filtered() {
  return filterPaletteItems(paletteItems(), $("cpInput")?.value);
}

function drawPalette() {
  const results = $("cpResults");
  if (!results) return [];
  const items = filtered();
  if (!items.length) {
    results.innerHTML = `<div class="cp-empty">No commands found</div>`;
    return items;
  }
  if (cpSelectedIdx > items.length - 1) cpSelectedIdx = items.length - 1;
  results.innerHTML = items.map((it, i) =>
    `<div class="cp-item${i === cpSelectedIdx ? " selected" : ""}" data-index="${i}"><span class="cp-label">${esc(it.label)}</span>${it.hint ? `<span class="cp-hint">${esc(it.hint)}</span>` : ""}</div>`,
  ).join("");
  results.querySelector(".cp-item.selected")?.scrollIntoView?.({ block: "nearest" });
  return items;
}

// The input gives up the focus too: a hidden input that kept it would take
// the next Escape meant for the cheat sheet or a zoomed terminal.
function closePalette() {
  $("commandPalette")?.classList.remove("open");
  const input = $("cpInput");
  if (input && document.activeElement === input) input.blur();
}

export function openCommandPalette() {
  const palette = $("commandPalette");
  const input = $("cpInput");
  if (!palette || !input) return;
  palette.classList.add("open");
  input.value = "";
  cpSelectedIdx = 0;
  drawPalette();
  input.focus();
}

export function initCommandPaletteInput() {
  const palette = $("commandPalette");
  const input = $("cpInput");
  const results = $("cpResults");
  if (!palette || !input || !results) return;
  input.addEventListener("input", () => { cpSelectedIdx = 0; drawPalette(); });
  input.addEventListener("keydown", (e) => {
    const items = filtered();
    if (e.key === "ArrowDown") {
      e.preventDefault();
      cpSelectedIdx = Math.min(cpSelectedIdx + 1, Math.max(items.length - 1, 0));
      drawPalette();
    } else if (e.key === "ArrowUp") {
      e.preventDefault();
      cpSelectedIdx = Math.max(cpSelectedIdx - 1, 0);
      drawPalette();
    } else if (e.key === "Enter") {
      e.preventDefault();
      if (!items.length) return;
      const item = items[Math.min(cpSelectedIdx, items.length - 1)];
      closePalette();
      run(item.action);
    } else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      closePalette();
    }
  });
  results.addEventListener("click", (e) => {
    const row = e.target.closest?.(".cp-item");
    if (!row) return;
    const item = filtered()[Number(row.getAttribute("data-index"))];
    closePalette();
    if (item) run(item.action);
  });
  palette.addEventListener("click", (e) => { if (e.target === palette) closePalette(); });
}

// The symbol of `text` on a white canvas, as large as the canvas allows with
// a quiet zone of at least one module.
export function drawQrCode(canvas, text) {
  const { size, modules } = encodeQr(text);
  if (!canvas) return;
  const ctx = canvas.getContext("2d");
  if (!ctx) throw new Error("The canvas cannot be drawn on");
  const { scale, offset } = qrLayout(canvas.width, size);
  ctx.fillStyle = "#ffffff";
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  ctx.fillStyle = "#000000";
  for (let row = 0; row < size; row++) {
    for (let col = 0; col < size; col++) {
      if (modules[row][col]) ctx.fillRect(offset + col * scale, offset + row * scale, scale, scale);
    }
  }
}

// TODO lists are kept per panel name, so a session reopened under the same
// name finds its list again.
export function todoStorageKey(termId, panelList = panels) {
  const p = panelList.find((x) => x.termId === termId);
  return `korvanel-todos-${p ? p.name : termId}`;
}

// The texts of a stored list; anything that is not a JSON array of texts
// reads as no list.
export function parseStoredTodos(raw) {
  if (raw === null || raw === undefined) return [];
  let value;
  try { value = JSON.parse(raw); } catch { return []; }
  return Array.isArray(value) ? value.filter((t) => typeof t === "string") : [];
}

// One item goes as it is; several become a numbered list the agent can work
// through in order.
export function todoMessage(texts) {
  return texts.length === 1 ? texts[0] : texts.map((t, i) => `${i + 1}. ${t}`).join("\n");
}

export function saveTodos(termId, list) {
  const texts = [...list.querySelectorAll(".todo-item .todo-text")].map((t) => t.textContent);
  try {
    localStorage.setItem(todoStorageKey(termId), JSON.stringify(texts));
  } catch (e) {
    setStatus(`Failed to save TODOs: ${errorText(e)}`);
  }
}

export function loadTodos(termId, list) {
  let raw = null;
  try { raw = localStorage.getItem(todoStorageKey(termId)); } catch { /* storage switched off: no saved list */ }
  for (const text of parseStoredTodos(raw)) {
    list.append(buildTodoItem(text, () => saveTodos(termId, list)));
  }
}

export function toggleTodoPanel(termId) {
  const panel = $(`todo-${termId}`);
  if (!panel) return;
  if (panel.classList.toggle("open")) panel.querySelector(".todo-input")?.focus();
}

// Terminals whose TODOs are on their way: a second click on Send meanwhile
// would type the same items twice.
const sendingTodos = new Set();

export async function sendSelectedTodos(termId, list) {
  if (sendingTodos.has(termId)) return;
  let rows = [...list.querySelectorAll(".todo-item")].filter((r) => r.querySelector(".todo-check")?.checked);
  if (!rows.length) {
    rows = [...list.querySelectorAll(".todo-item")];
    if (!rows.length) return;
    for (const r of rows) { const check = r.querySelector(".todo-check"); if (check) check.checked = true; }
  }
  const message = todoMessage(rows.map((r) => r.querySelector(".todo-text")?.textContent ?? ""));
  sendingTodos.add(termId);
  try {
    await invoke("pty_write", { termId, data: textToBase64(message) });
  } catch (e) {
    // The items stay in the list: nothing reached the terminal.
    setStatus(`Failed to send TODOs: ${errorText(e)}`);
    return;
  } finally {
    sendingTodos.delete(termId);
  }
  // The agent reads the text first; the carriage return then submits it.
  setTimeout(() => {
    invoke("pty_write", { termId, data: textToBase64("\r") }).catch((e) => setStatus(`Failed to send TODOs: ${errorText(e)}`));
  }, kTodoSubmitDelayMs);
  for (const r of rows) r.remove();
  saveTodos(termId, list);
  if (!list.querySelector(".todo-item")) $(`todo-${termId}`)?.classList.remove("open");
}
