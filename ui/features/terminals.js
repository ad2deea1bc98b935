// Terminal grid: layout, focus, zoom, toolbars, the status-bar counts and the
// sidebar sections' refresh timers. Panels themselves (the xterm widget and
// its output path) are not available yet: spawnTerminal says so instead of
// opening an empty panel.
import { invoke } from "../bridge/shell.js";
import {
  $, panels, setPanels, gridCols, gridRows, zoomedTermId, setZoomedTermId, focusedTermId,
  setFocusedTermId, showToolbar, setShowToolbar, autoRefreshTimers, setStatus, getMaxTerminals,
} from "../app/state.js";
import { rawToken, argToken, optionTokens } from "../app/agent-shell.js";
import { syncRemoteWorkspaceFromPanel, clearRemoteWorkspaceContext } from "./remote-workspace.js";

export const kTerminalsUnavailable = "Terminals are not available yet";

let renderSessionsHook = () => {};
let panelsOpenedInThisPage = false;

export function _bindSessionsRenderer(renderSessions) {
  renderSessionsHook = renderSessions;
}

function nextFrame(fn) {
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(fn);
  else setTimeout(fn, 0);
}

// Rows and columns for `count` panels in a grid of at most rows x cols.
export function computeGridLayout(count, maxCols, maxRows) {
  if (count <= 0) return { rows: 1, cols: 1, spanFirst: false };
  let rows = 1;
  let cols = count;
  while (cols > maxCols && rows < maxRows) {
    rows += 1;
    cols = Math.ceil(count / rows);
  }
  cols = Math.min(cols, maxCols);
  return { rows, cols, spanFirst: count === 3 && rows === 2 && cols === 2 };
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
      if (!p.isRelay) invoke("pty_resize", { termId: p.termId, rows, cols }).catch(() => {});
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

export async function closePanel(termId, options = {}) {
  const index = panels.findIndex((p) => p.termId === termId);
  if (index < 0) return;
  const p = panels[index];
  for (const stop of [p.unlisten, p.unlistenExit, p.unlistenDrop, p.unlistenDragOver, p.unlistenDragLeave]) {
    try { if (typeof stop === "function") stop(); } catch { /* already gone */ }
  }
  try { p.disposeOutputAck?.(); } catch { /* nothing pending */ }
  try { p.terminal?.dispose?.(); } catch { /* widget already disposed */ }
  p.panel?.remove();
  if (!p.isRelay && !options.suppressRemoteKill) invoke("pty_kill", { termId }).catch(() => {});
  const rest = panels.filter((x) => x.termId !== termId);
  setPanels(rest);
  if (zoomedTermId === termId) setZoomedTermId(null);
  const wasFocused = focusedTermId === termId;
  if (wasFocused) {
    setFocusedTermId(null);
    if (rest.length) focusTerminal(rest[0].termId);
  }
  updateGrid();
  renderSessionsHook();
  saveOpenSessions();
  invoke("update_tray_tooltip", {}).catch(() => {});
  if (!focusedTermId && p.isRelay) clearRemoteWorkspaceContext(p.relaySessionId);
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
    if (btn) btn.textContent = on ? "\u2750" : "\u25A1";
  }
  nextFrame(fitAllTerminals);
}

export function unzoom() {
  setZoomedTermId(null);
  $("termGrid")?.classList.remove("zoomed");
  for (const p of panels) {
    p.panel?.classList.remove("zoomed");
    const btn = p.panel?.querySelector(".term-zoom-btn");
    if (btn) btn.textContent = "\u25A1";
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
    setTimeout(() => { bar.style.background = ""; }, 1500);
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
  return invoke("save_config_cmd", { data: { openSessions } }).catch(() => {});
}

export function toggleToolbar() {
  setShowToolbar(!showToolbar);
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

export async function spawnTerminal(sessionId, name, cwd, command, existingTermId) {
  if (existingTermId && panels.some((p) => p.termId === existingTermId)) return null;
  setStatus(kTerminalsUnavailable);
  throw new Error(kTerminalsUnavailable);
}

export async function spawnRelayTerminal() {
  const text = "Relay terminals are not available yet";
  setStatus(text);
  throw new Error(text);
}
