// Terminal grid and panels: layout, focus, zoom, toolbars, the status-bar
// counts, the sidebar sections' refresh timers, and the panels themselves
// (the terminal widget, its output path from the core and its input path
// back). The output and input rules live in terminal-output.js, the markup in
// terminal-panel.js.
import { invoke, listen, open, openUrl } from "../bridge/shell.js";
import {
  $, panels, setPanels, gridCols, gridRows, zoomedTermId, setZoomedTermId, focusedTermId, setFocusedTermId,
  setStatus, getMaxTerminals, termFontSize, locallyCreatedTermIds, setLocalSpawnInProgress, reportNotSaved,
} from "../app/state.js";
import { rawToken, argToken, optionTokens } from "../app/agent-shell.js";
import { syncRemoteWorkspaceFromPanel, clearRemoteWorkspaceContext } from "./remote-workspace.js";
import { computeGridLayout, moveItem } from "./grid-layout.js";
import {
  createOutputAckScheduler, createDrawQueue, createOutputSequencer, createRepeatFilter, createWorkingState,
  createInputWriter, createCursorBlinkTimeout, utf8Bytes,
} from "./terminal-output.js";
import { buildPanelElements, buildTodoItem, kZoomGlyph, kRestoreGlyph } from "./terminal-panel.js";
import { saveTodos, loadTodos, toggleTodoPanel, sendSelectedTodos } from "../widgets/components.js";

// Whether panels show their toolbar, and the sections refreshing on a timer.
export let showToolbar = true;
let autoRefreshTimers = {};

// File drags over the window, reported by the application shell with the
// pointer position in page pixels ({position: {x, y}}, and `paths` for the
// drop).
export const kFileDragOverEvent = "file-drag-over";
export const kFileDragLeaveEvent = "file-drag-leave";
export const kFileDropEvent = "file-drop";

const kStatusFlashMs = 1500;
const kRenameMaxLength = 60;
// requestAnimationFrame stops while the window is hidden; output must still
// be drawn and acknowledged then, or the core's backlog only grows.
const kHiddenFrameFallbackMs = 250;
const kSessionEnded = "\r\n\x1b[90m[Session ended \u2014 press any key to close]\x1b[0m\r\n";

const kTheme = {
  background: "#1e1e2e", foreground: "#cdd6f4", cursor: "#f5e0dc", selectionBackground: "#45475a",
  black: "#45475a", red: "#f38ba8", green: "#a6e3a1", yellow: "#f9e2af", blue: "#89b4fa", magenta: "#cba6f7",
  cyan: "#94e2d5", white: "#bac2de", brightBlack: "#585b70", brightRed: "#f38ba8", brightGreen: "#a6e3a1",
  brightYellow: "#f9e2af", brightBlue: "#89b4fa", brightMagenta: "#cba6f7", brightCyan: "#94e2d5",
  brightWhite: "#a6adc8",
};

const kSearchOptions = {
  caseSensitive: false,
  decorations: {
    matchBackground: "#45475a", matchOverviewRuler: "#45475a",
    activeMatchBackground: "#f9e2af", activeMatchColorOverviewRuler: "#f9e2af",
  },
};

// Widget options shared by local and relay panels.
export function terminalOptions() {
  return {
    fontFamily: "'Cascadia Code', 'JetBrains Mono', 'Fira Code', Consolas, monospace",
    fontSize: termFontSize,
    cursorBlink: true,
    scrollback: 10000,
    allowProposedApi: true,
    theme: { ...kTheme },
  };
}

// The terminal widget and its add-ons are nearly half of the page's script,
// and a page with no panel open needs none of it: they are loaded, once,
// with the first panel or once start-up is over, whichever comes first. A
// failed load is tried again by the next panel.
let widgetModules = null;
export function loadTerminalWidget() {
  if (!widgetModules) {
    const loading = Promise.all([
      import("../lib/xterm.mjs"), import("../lib/addon-fit.mjs"), import("../lib/addon-search.mjs"),
      import("../lib/addon-web-links.mjs"),
    ]).then(([xterm, fit, search, links]) => ({
      Terminal: xterm.Terminal, FitAddon: fit.FitAddon, SearchAddon: search.SearchAddon, WebLinksAddon: links.WebLinksAddon,
    }));
    widgetModules = loading;
    loading.catch(() => { if (widgetModules === loading) widgetModules = null; });
  }
  return widgetModules;
}

let renderSessionsHook = () => {};
let panelsOpenedInThisPage = false;
let draggedTermId = null;

export function _bindSessionsRenderer(renderSessions) {
  renderSessionsHook = renderSessions;
}

function nextFrame(fn) {
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(fn);
  else setTimeout(fn, 0);
}

// A frame, or a short timer when frames do not come (hidden window).
export function drawFrame(fn) {
  let ran = false;
  const once = () => {
    if (ran) return;
    ran = true;
    fn();
  };
  nextFrame(once);
  setTimeout(once, kHiddenFrameFallbackMs);
}

export function updateGrid() {
  const grid = $("termGrid");
  const empty = $("termEmpty");
  if (!grid) return;
  const layout = computeGridLayout(panels.length, gridCols, gridRows);
  grid.style.gridTemplateColumns = `repeat(${layout.cols}, 1fr)`;
  grid.style.gridTemplateRows = `repeat(${layout.rows}, 1fr)`;
  if (panels.length === 0) {
    grid.style.background = "var(--bg)";
    if (empty) empty.style.display = "";
    return;
  }
  grid.style.background = "";
  if (empty) empty.style.display = "none";
  panels.forEach((p, i) => {
    if (p.panel) p.panel.style.gridColumn = layout.spanFirst && i === 0 ? "span 2" : "";
  });
  nextFrame(fitAllTerminals);
}

export function fitAllTerminals() {
  for (const p of panels) {
    if (!p.fitAddon || !p.terminal) continue;
    try {
      p.fitAddon.fit();
      const proposal = p.fitAddon.proposeDimensions?.();
      if (!proposal) continue;
      const rows = Math.max(1, Math.floor(proposal.rows));
      const cols = Math.max(1, Math.floor(proposal.cols));
      if (!Number.isFinite(rows) || !Number.isFinite(cols)) continue;
      if (p.isRelay) p.resizeRemote?.(rows, cols);
      else invoke("pty_resize", { termId: p.termId, rows, cols }).catch(() => {});
    } catch {
      // A panel whose widget is not laid out yet is fitted on the next pass.
    }
  }
}

export function updateGridSelector() {
  const current = `${gridRows}x${gridCols}`;
  document.querySelectorAll("[data-grid]").forEach((el) => {
    el.classList.toggle("active", el.getAttribute("data-grid") === current);
  });
}

export function focusTerminal(termId) {
  const target = panels.find((p) => p.termId === termId);
  if (!target) return;
  setFocusedTermId(termId);
  target.header?.classList.remove("has-activity");
  target.terminal?.focus?.();
  for (const p of panels) p.panel?.classList.toggle("focused", p.termId === termId);
  syncRemoteWorkspaceFromPanel(target);
}

function stopAll(list) {
  for (const stop of list) {
    try { if (typeof stop === "function") stop(); } catch { /* already gone */ }
  }
}

export async function closePanel(termId, options = {}) {
  const index = panels.findIndex((p) => p.termId === termId);
  if (index < 0) return;
  const p = panels[index];
  if (p.isRelay) stopAll([() => p.reportTerminalUsage?.({ force: true, final: true })]);
  stopAll([p.unlisten, p.unlistenExit, p.unlistenDrop, p.unlistenDragOver, p.unlistenDragLeave,
    p.unlistenRelayConnected, p.unlistenRelayDisconnected, p.unlistenRelayHostStatus]);
  stopAll([p.disposeOutputAck]);
  try { p.terminal?.dispose?.(); } catch { /* widget already disposed */ }
  p.panel?.remove();
  if (p.isRelay) stopAll([() => p.relayCleanup?.(options)]);
  else invoke("pty_kill", { termId }).catch(() => {});
  const rest = panels.filter((x) => x.termId !== termId);
  setPanels(rest);
  updateStatusBar();
  // The zoomed grid hides every panel but the zoomed one: with that one
  // gone it must be a plain grid again.
  if (zoomedTermId === termId) unzoom();
  if (focusedTermId === termId) {
    setFocusedTermId(null);
    if (rest.length) focusTerminal(rest[0].termId);
  }
  updateGrid();
  renderSessionsHook();
  saveOpenSessions();
  invoke("update_tray_tooltip", {}).catch(() => {});
  const focused = panels.find((x) => x.termId === focusedTermId);
  if (focused) syncRemoteWorkspaceFromPanel(focused);
  else if (p.isRelay) clearRemoteWorkspaceContext(p.relaySessionId);
}

export function toggleZoom(termId) {
  if (zoomedTermId === termId) { unzoom(); return; }
  const grid = $("termGrid");
  setZoomedTermId(termId);
  grid?.classList.add("zoomed");
  for (const p of panels) {
    const on = p.termId === termId;
    p.panel?.classList.toggle("zoomed", on);
    const btn = p.panel?.querySelector(".term-zoom-btn");
    if (btn) btn.textContent = on ? kRestoreGlyph : kZoomGlyph;
  }
  nextFrame(fitAllTerminals);
}

export function unzoom() {
  setZoomedTermId(null);
  $("termGrid")?.classList.remove("zoomed");
  for (const p of panels) {
    p.panel?.classList.remove("zoomed");
    const btn = p.panel?.querySelector(".term-zoom-btn");
    if (btn) btn.textContent = kZoomGlyph;
  }
  nextFrame(fitAllTerminals);
}

export function checkGridSpace() {
  const max = getMaxTerminals();
  if (panels.length < max) return true;
  setStatus(`Grid full (${max} max). Change grid layout in Agent menu or close a terminal.`);
  const bar = document.querySelector(".statusbar");
  if (bar) {
    bar.style.background = "var(--red)";
    setTimeout(() => { bar.style.background = ""; }, kStatusFlashMs);
  }
  return false;
}

// The configuration keeps the sessions of the last run for the next start;
// a page that never opened a panel has nothing newer to put there.
export function saveOpenSessions() {
  if (!panelsOpenedInThisPage) return Promise.resolve();
  const openSessions = panels
    .filter((p) => p.sessionId && !p.isRelay)
    .map((p) => ({ sessionId: p.sessionId, name: p.name, cwd: p.cwd || "" }));
  return invoke("save_config_cmd", { data: { openSessions } }).catch((e) => reportNotSaved("Open sessions", e));
}

export function toggleToolbar() {
  showToolbar = !showToolbar;
  document.querySelectorAll(".term-toolbar").forEach((el) => el.classList.toggle("hidden", !showToolbar));
  document.querySelectorAll(".term-toolbar-show").forEach((el) => el.classList.toggle("visible", !showToolbar));
  $("dotToolbar")?.classList.toggle("on", showToolbar);
  nextFrame(fitAllTerminals);
}

export function toggleSidebar() {
  const sidebar = document.querySelector(".sidebar");
  if (!sidebar) return;
  const hidden = sidebar.classList.toggle("hidden");
  $("sidebarShowTab")?.classList.toggle("visible", hidden);
  $("dotSidebar")?.classList.toggle("on", !hidden);
  nextFrame(fitAllTerminals);
}

export function updateStatusBar() {
  const n = panels.length;
  const running = document.querySelectorAll(".term-spinner.active").length;
  const terminals = $("statusTerminals");
  const runningEl = $("statusRunning");
  if (terminals) terminals.textContent = n > 0 ? `${n} terminal${n > 1 ? "s" : ""}` : "";
  if (runningEl) runningEl.textContent = running > 0 ? `${running} running` : "";
  const terminalsSep = document.querySelector(".status-sep-terminals");
  if (terminalsSep) terminalsSep.style.display = n > 0 ? "" : "none";
  const runningSep = $("statusRunningSep");
  if (runningSep) runningSep.style.display = running > 0 ? "" : "none";
}

export function startAutoRefresh(sectionId, fn, intervalMs) {
  stopAutoRefresh(sectionId);
  autoRefreshTimers[sectionId] = setInterval(() => {
    if (!$(sectionId)?.classList.contains("open")) { stopAutoRefresh(sectionId); return; }
    Promise.resolve().then(fn).catch(() => {});
  }, intervalMs);
}

export function stopAutoRefresh(sectionId) {
  if (autoRefreshTimers[sectionId]) {
    clearInterval(autoRefreshTimers[sectionId]);
    delete autoRefreshTimers[sectionId];
  }
}

export async function getAgentFlags(agent = "claude") {
  const [config, settings] = await Promise.all([
    invoke("get_config", {}).catch(() => ({})),
    invoke("get_agent_settings_cmd", {}).catch(() => ({})),
  ]);
  const cfg = config && typeof config === "object" ? config : {};
  const name = String(agent || "claude").toLowerCase();
  const tokens = [];
  if (cfg.skipPermissions === true) {
    if (name === "claude") tokens.push(rawToken("--dangerously-skip-permissions"));
    if (name === "codex") tokens.push(rawToken("--dangerously-bypass-approvals-and-sandbox"));
  }
  if (name !== "claude") return { config: cfg, tokens };
  const asObject = (v) => (v && typeof v === "object" && !Array.isArray(v) ? v : {});
  const project = asObject(settings?.projectSettings);
  const global = asObject(settings?.globalSettings);
  const model = project.model || global.model || "";
  tokens.push(...optionTokens("--model", model));
  const effort = project.effortLevel || global.effortLevel || "";
  if (effort && effort !== "auto") tokens.push(rawToken("--effort"), argToken(effort));
  return { config: cfg, tokens };
}

function reorderPanels(fromId, toId) {
  const from = panels.findIndex((p) => p.termId === fromId);
  const to = panels.findIndex((p) => p.termId === toId);
  if (from < 0 || to < 0 || from === to) return;
  setPanels(moveItem(panels, from, to));
  const grid = $("termGrid");
  for (const p of panels) if (p.panel) grid?.appendChild(p.panel);
  updateGrid();
}

function startRename(record) {
  const { header, headerName } = record;
  if (!headerName.isConnected) return;
  const before = record.name;
  const input = document.createElement("input");
  input.className = "term-header-name-input";
  input.type = "text";
  input.maxLength = kRenameMaxLength;
  input.value = before;
  header.draggable = false;
  headerName.replaceWith(input);
  input.focus();
  input.select();
  let finished = false;
  const finish = () => {
    if (finished) return;
    finished = true;
    record.name = input.value.trim() || before;
    headerName.textContent = record.name;
    input.replaceWith(headerName);
    header.draggable = true;
    saveOpenSessions();
  };
  input.addEventListener("keydown", (e) => {
    // The page's shortcuts (Escape unzooms, Ctrl+W closes) are not meant
    // for the name being typed.
    e.stopPropagation();
    if (e.key === "Enter") { e.preventDefault(); finish(); }
    if (e.key === "Escape") { e.preventDefault(); input.value = before; finish(); }
  });
  input.addEventListener("blur", finish);
  input.addEventListener("mousedown", (e) => e.stopPropagation());
  input.addEventListener("dblclick", (e) => e.stopPropagation());
}

function clipboardText() {
  return navigator.clipboard?.readText ? navigator.clipboard.readText() : Promise.reject(new Error("no clipboard"));
}

function copySelection(terminal) {
  const text = terminal.getSelection();
  navigator.clipboard?.writeText?.(text)?.catch?.(() => {});
  terminal.clearSelection();
}

function pasteIntoWidget(terminal) {
  clipboardText().then((text) => { if (text) terminal.paste(text); }).catch(() => {});
}

// The agent CLIs read an image from the clipboard themselves on ESC v; text
// is typed in as it is.
async function smartPaste(write) {
  try {
    const items = await navigator.clipboard.read();
    if (items.some((item) => item.types.some((type) => type.startsWith("image/")))) {
      await write("\x1bv");
      return;
    }
  } catch {
    // No item access here: plain text below.
  }
  const text = await clipboardText().catch(() => "");
  if (text) await write(text);
}

const atPath = (path) => `@${String(path).replace(/\\/g, "/")} `;

function pointerOf(payload) {
  const x = Number(payload?.position?.x);
  const y = Number(payload?.position?.y);
  return Number.isFinite(x) && Number.isFinite(y) ? { x, y } : null;
}

function isUnder(element, point) {
  if (!point) return false;
  const r = element.getBoundingClientRect();
  return point.x >= r.left && point.x < r.right && point.y >= r.top && point.y < r.bottom;
}

// Any click outside a slash-command menu closes it.
let commandMenusWired = false;
function wireCommandMenus() {
  if (commandMenusWired) return;
  commandMenusWired = true;
  document.addEventListener("click", (e) => {
    document.querySelectorAll(".term-cmd-dropdown.open").forEach((menu) => {
      if (!menu.parentElement?.contains(e.target)) menu.classList.remove("open");
    });
  });
}

export function wireSearch(record, els) {
  const { terminal, searchAddon } = record;
  const { searchBar, searchInput, searchClose } = els;
  const clear = () => {
    searchAddon.clearDecorations();
    terminal.clearSelection();
  };
  const closeSearch = () => {
    searchBar.classList.remove("open");
    clear();
    terminal.focus();
  };
  record.openSearch = () => {
    searchBar.classList.add("open");
    searchInput.focus();
    searchInput.select();
  };
  searchInput.addEventListener("input", () => {
    if (searchInput.value) searchAddon.findNext(searchInput.value, { ...kSearchOptions, incremental: true });
    else clear();
  });
  searchInput.addEventListener("keydown", (e) => {
    if (e.key === "Enter") {
      e.preventDefault();
      e.stopPropagation();
      if (!searchInput.value) return;
      if (e.shiftKey) searchAddon.findPrevious(searchInput.value, kSearchOptions);
      else searchAddon.findNext(searchInput.value, kSearchOptions);
    } else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      closeSearch();
    }
  });
  searchClose.addEventListener("click", closeSearch);
}

function wireToolbar(record, els, write) {
  const { terminal, termId } = record;
  els.hideBtn.addEventListener("click", () => toggleToolbar());
  els.toolbarShow.addEventListener("click", () => toggleToolbar());
  els.pasteBtn.addEventListener("click", async () => {
    await smartPaste(write).catch(() => {});
    terminal.focus();
  });
  els.attachBtn.addEventListener("click", async () => {
    const path = await open({ multiple: false, title: "Select file to attach" }).catch(() => null);
    if (typeof path === "string" && path) await write(atPath(path));
    terminal.focus();
  });
  els.todoBtn.addEventListener("click", () => toggleTodoPanel(termId));
  wireCommandMenus();
  els.cmdBtn.addEventListener("click", () => els.cmdDropdown.classList.toggle("open"));
  els.cmdDropdown.addEventListener("click", (e) => {
    const item = e.target.closest?.("[data-cmd]");
    if (!item) return;
    write(`${item.dataset.cmd}\r`);
    els.cmdDropdown.classList.remove("open");
    terminal.focus();
  });
}

function wireTodos(record, els) {
  const { termId } = record;
  const { todoPanel, todoList, todoInput } = els;
  const add = () => {
    const text = todoInput.value.trim();
    if (!text) return;
    todoList.append(buildTodoItem(text, () => saveTodos(termId, todoList)));
    saveTodos(termId, todoList);
    todoInput.value = "";
    todoInput.focus();
  };
  els.todoAdd.addEventListener("click", add);
  todoInput.addEventListener("keydown", (e) => {
    e.stopPropagation();
    if (e.key === "Enter") { e.preventDefault(); add(); }
  });
  els.todoSend.addEventListener("click", () => sendSelectedTodos(termId, todoList));
  els.todoClose.addEventListener("click", () => todoPanel.classList.remove("open"));
}

// `rename` false: the name is fixed (relay panels show the workstation's).
export function wireHeader(record, els, { rename = true } = {}) {
  const { termId, panel, header } = record;
  if (rename) {
    els.headerName.addEventListener("dblclick", (e) => {
      e.stopPropagation();
      startRename(record);
    });
  }
  header.addEventListener("dblclick", (e) => {
    if (e.target.closest?.("button, input")) return;
    toggleZoom(termId);
  });
  els.zoomBtn.addEventListener("click", () => toggleZoom(termId));
  els.closeBtn.addEventListener("click", () => closePanel(termId));

  header.addEventListener("dragstart", (e) => {
    draggedTermId = termId;
    e.dataTransfer?.setData("text/plain", termId);
    if (e.dataTransfer) e.dataTransfer.effectAllowed = "move";
    panel.classList.add("dragging");
  });
  header.addEventListener("dragend", () => {
    draggedTermId = null;
    panel.classList.remove("dragging");
    document.querySelectorAll(".term-panel.drag-over").forEach((p) => p.classList.remove("drag-over"));
  });
  panel.addEventListener("dragover", (e) => {
    if (!draggedTermId || draggedTermId === termId) return;
    e.preventDefault();
    panel.classList.add("drag-over");
  });
  panel.addEventListener("dragleave", (e) => {
    if (!panel.contains(e.relatedTarget)) panel.classList.remove("drag-over");
  });
  panel.addEventListener("drop", (e) => {
    panel.classList.remove("drag-over");
    const from = e.dataTransfer?.getData("text/plain") || draggedTermId;
    if (!from || from === termId || !panels.some((p) => p.termId === from)) return;
    e.preventDefault();
    reorderPanels(from, termId);
  });
}

export function wireKeys(record, els) {
  const { terminal } = record;
  terminal.attachCustomKeyEventHandler((e) => {
    if (e.type !== "keydown" || !e.ctrlKey || e.altKey || e.metaKey) return true;
    const key = e.key.toLowerCase();
    if (key === "c" && terminal.hasSelection()) {
      e.preventDefault();
      copySelection(terminal);
      return false;
    }
    if (key === "v") {
      // Without preventDefault the browser would paste a second time.
      e.preventDefault();
      pasteIntoWidget(terminal);
      return false;
    }
    if (key === "f" && !e.shiftKey) {
      e.preventDefault();
      record.openSearch();
      return false;
    }
    return true;
  });
  els.body.addEventListener("contextmenu", (e) => {
    e.preventDefault();
    if (terminal.hasSelection()) copySelection(terminal);
    else pasteIntoWidget(terminal);
  });
}

// The terminal widget of a panel with its add-ons (local and relay panels),
// made from the modules loadTerminalWidget answered.
export function createWidget({ Terminal, FitAddon, SearchAddon, WebLinksAddon }) {
  const terminal = new Terminal(terminalOptions());
  const fitAddon = new FitAddon();
  const searchAddon = new SearchAddon();
  terminal.loadAddon(fitAddon);
  terminal.loadAddon(searchAddon);
  terminal.loadAddon(new WebLinksAddon((event, uri) => { openUrl(uri).catch(() => {}); }));
  return { terminal, fitAddon, searchAddon };
}

// Puts a built panel into the grid and opens its widget there.
export function mountPanel(els, terminal) {
  $("termGrid")?.appendChild(els.panel);
  const empty = $("termEmpty");
  if (empty) empty.style.display = "none";
  terminal.open(els.body);
  const input = terminal.textarea;
  const blink = createCursorBlinkTimeout({
    setBlinking: (on) => {
      try {
        terminal.options.cursorBlink = on;
      } catch {
        // The widget was disposed meanwhile.
      }
      // The widget's hidden input field has a caret of its own, which the
      // engine blinks for as long as the field can be typed into: about 200
      // wakeups a second for a caret nobody sees. Read-only while the cursor
      // stays lit, it has none; the next key, paste or click makes it
      // writable again before the browser acts on it.
      if (input) input.readOnly = !on;
    },
  });
  terminal.onData(() => blink.activity());
  terminal.onWriteParsed(() => blink.activity());
  for (const event of ["focus", "keydown", "paste", "compositionstart", "pointerdown"]) {
    input?.addEventListener(event, () => blink.activity());
  }
}

// A panel whose subscriptions stand joins the list, the grid and the
// session list.
export function addPanelRecord(record) {
  setPanels([...panels, record]);
  updateStatusBar();
  updateGrid();
  renderSessionsHook();
}

// Opens a panel: on a new terminal of the core, or on an existing one
// (`existingTermId`), whose output so far is drawn from its snapshot.
export async function spawnTerminal(sessionId, name, cwd, command, existingTermId, metadata = {}) {
  // Asked for first: the widget loads while the core starts the terminal.
  const widgetLoading = loadTerminalWidget();
  let termId = existingTermId || null;
  const attaching = Boolean(termId);
  if (attaching) {
    await widgetLoading;
    if (panels.some((p) => p.termId === termId)) return termId;
  } else {
    setStatus("Starting terminal...");
    setLocalSpawnInProgress(true);
    try {
      termId = String(await invoke("pty_spawn", { cwd: cwd || "", command: command || "" }));
      locallyCreatedTermIds.add(termId);
    } finally {
      setLocalSpawnInProgress(false);
    }
  }
  const displayName = name || "Terminal";

  let widget;
  try {
    widget = await widgetLoading;
  } catch (error) {
    // No widget, no panel: the terminal this page started goes again.
    if (!attaching) invoke("pty_kill", { termId }).catch(() => {});
    throw error;
  }
  const { terminal, fitAddon, searchAddon } = createWidget(widget);

  const els = buildPanelElements({ termId, name: displayName, cwd: cwd || "", showToolbar });
  const record = {
    termId, sessionId: sessionId || null, name: displayName, cwd: cwd || "",
    terminal, fitAddon, searchAddon, openSearch: () => {},
    panel: els.panel, header: els.header, headerName: els.headerName,
    unlisten: null, unlistenExit: null, unlistenDrop: null, unlistenDragOver: null, unlistenDragLeave: null,
    disposeOutputAck: null, isRunning: false, isRelay: false, terminated: false, lastOutputAt: 0,
    pendingAgent: metadata?.pendingAgent ?? null, pendingPrompt: metadata?.pendingPrompt ?? null,
    pendingSessionIds: metadata?.pendingSessionIds ?? null, createdAtMs: Date.now(),
  };

  // Input: one serial writer per panel keeps keystrokes, pastes and drops in
  // the order they were made.
  const write = createInputWriter((data) => invoke("pty_write", { termId, data }));
  const acceptInput = createRepeatFilter();

  const working = createWorkingState({
    onChange: (busy) => {
      record.isRunning = busy;
      els.spinner.classList.toggle("active", busy);
      updateStatusBar();
      if (!busy && !document.hasFocus()) {
        invoke("send_notification", { title: "Korvanel", body: `${record.name} has finished` }).catch(() => {});
      }
    },
  });

  const ack = createOutputAckScheduler((seq) => invoke("ack_pty_output", { termId, seq }));
  record.disposeOutputAck = () => ack.dispose();
  const drawQueue = createDrawQueue({
    write: (bytes, done) => terminal.write(bytes, done),
    requestFrame: drawFrame,
    onDrawn: (bytes, seq) => {
      if (seq) ack.schedule(seq);
      if (!bytes.length) return;
      record.lastOutputAt = Date.now();
      working.output(bytes);
      if (focusedTermId !== termId) els.header.classList.add("has-activity");
    },
  });
  const sequencer = createOutputSequencer({
    draw: (bytes, seq) => drawQueue.push(bytes, seq),
    reset: () => drawQueue.reset(),
    fetchSince: (afterSeq) => invoke("get_pty_output_since", { termId, afterSeq }),
  });

  wireHeader(record, els);
  wireSearch(record, els);
  wireToolbar(record, els, write);
  wireTodos(record, els);
  els.panel.addEventListener("mousedown", () => { if (focusedTermId !== termId) focusTerminal(termId); });

  mountPanel(els, terminal);
  wireKeys(record, els);

  terminal.onData((data) => {
    if (record.terminated) { closePanel(termId); return; }
    if (focusedTermId !== termId) focusTerminal(termId);
    else els.header.classList.remove("has-activity");
    if (!acceptInput(data)) return;
    if (data === "\r" || data === "\n") working.userSentLine();
    write(data);
  });

  const stopOutput = () => {
    sequencer.stop();
    drawQueue.stop();
    working.dispose();
  };

  try {
    const unlistenData = await listen(`pty-data-${termId}`, (e) => sequencer.handle(e?.payload));
    record.unlisten = () => { unlistenData(); stopOutput(); };
    record.unlistenExit = await listen(`pty-exit-${termId}`, () => {
      if (record.terminated) return;
      record.terminated = true;
      working.stop();
      drawQueue.push(utf8Bytes(kSessionEnded));
      els.header.classList.add("terminated");
    });
    const overThis = (e) => isUnder(els.panel, pointerOf(e?.payload));
    record.unlistenDragOver = await listen(kFileDragOverEvent, (e) => {
      els.panel.classList.toggle("file-drop-target", overThis(e));
    });
    record.unlistenDragLeave = await listen(kFileDragLeaveEvent, () => els.panel.classList.remove("file-drop-target"));
    record.unlistenDrop = await listen(kFileDropEvent, (e) => {
      els.panel.classList.remove("file-drop-target");
      if (!overThis(e)) return;
      const paths = Array.isArray(e?.payload?.paths) ? e.payload.paths.filter((p) => typeof p === "string" && p) : [];
      if (!paths.length) return;
      write(paths.map(atPath).join(""));
      terminal.focus();
    });
  } catch (error) {
    // A panel that cannot hear its terminal is no use: take it down again,
    // and the terminal with it when this page started it.
    stopAll([record.unlisten || stopOutput, record.unlistenExit, record.unlistenDrop, record.unlistenDragOver,
      record.unlistenDragLeave, record.disposeOutputAck]);
    try { terminal.dispose(); } catch { /* already gone */ }
    els.panel.remove();
    if (!attaching) invoke("pty_kill", { termId }).catch(() => {});
    updateGrid();
    throw error;
  }

  panelsOpenedInThisPage = true;
  addPanelRecord(record);
  // The list is stored under the panel's name, found through `panels`.
  loadTodos(termId, els.todoList);
  if (!attaching) saveOpenSessions();
  focusTerminal(termId);
  invoke("update_tray_tooltip", {}).catch(() => {});

  // Whatever the terminal wrote before the subscription above (a new shell's
  // prompt, an attached terminal's history) comes from its snapshot; live
  // events wait for it so nothing is drawn twice.
  await sequencer.load(() => invoke("get_pty_output_snapshot", { termId }));
  setStatus(attaching ? `Attached to terminal: ${displayName}` : `Terminal opened: ${displayName}`);
  return termId;
}

export { spawnRelayTerminal } from "./relay-terminals.js";
