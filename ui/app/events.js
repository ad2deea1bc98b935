// Wiring of the page's fixed controls that belong to no single feature:
// window buttons, title-bar menus, the File menu, the sidebar's sections,
// tabs and filters, the global-session input, overlays, keyboard shortcuts,
// window resizing and the quit confirmation the tray asks for.
import { invoke, listen, getCurrentWindow } from "../bridge/shell.js";
import {
  $, panels, focusedTermId, zoomedTermId, detailFilePath, setDetailDirty, setSearchQuery, selectedAgent,
  sessions, devicesFeature, errorText, setStatus,
} from "./state.js";
import { rawToken, joinShellTokens } from "./agent-shell.js";
import {
  closePanel, focusTerminal, unzoom, fitAllTerminals, saveOpenSessions, startAutoRefresh, stopAutoRefresh,
  checkGridSpace, getAgentFlags, spawnTerminal, spawnRelayTerminal,
} from "../features/terminals.js";
import { loadSessions, renderSessions, newSession } from "../features/sessions.js";
import {
  browseFolder, openFolderNewWindow, initAgentMenu, toggleSkipPerms, loadProject, loadProjects, loadFiles, loadGithub,
  closeDetail, saveDetail,
} from "../features/settings.js";
import { loadAgentConfig, loadDesktopMcpClients, initAgentConfig, openProviderModal } from "../features/agent-config.js";
import { openCommandPalette, initCommandPaletteInput } from "../widgets/components.js";
import { switchSection } from "../features/navigation.js";
import { getRemoteWorkspaceContext, isRemoteWorkspaceActive, invokeWorkspaceCommand } from "../features/remote-workspace.js";

const kResizeSettleMs = 100;
const kNewSessionListDelayMs = 3000;
const kAltSections = { 1: "local", 2: "workstations", 3: "approvals", 4: "governance", 5: "organization" };

// "1 agent still running. Quit anyway?" / "3 agents still running. Quit anyway?"
export function quitConfirmationText(n) {
  return `${n}${n > 1 ? " agents" : " agent"} still running. Quit anyway?`;
}

function currentWindow() {
  try { return getCurrentWindow(); } catch { return null; }
}

async function persistThenQuit() {
  try { await invoke("persist_window_state", {}); } catch { /* quitting anyway */ }
  await invoke("quit_app", {});
}

async function exitApp() {
  let running;
  try {
    running = await invoke("list_running_terminals", {});
  } catch (error) {
    setStatus(errorText(error));
    return;
  }
  const n = Array.isArray(running) ? running.length : 0;
  if (n > 0 && !window.confirm(quitConfirmationText(n))) return;
  await persistThenQuit();
}

function setupWindowButtons() {
  $("btnMin")?.addEventListener("click", () => { currentWindow()?.minimize().catch(() => {}); });
  $("btnMax")?.addEventListener("click", async () => {
    const w = currentWindow();
    if (!w) return;
    try {
      if (await w.isMaximized()) await w.unmaximize(); else await w.maximize();
    } catch { /* the window manager refused */ }
  });
  $("btnClose")?.addEventListener("click", async () => {
    try { await invoke("persist_window_state", {}); } catch { /* hiding anyway */ }
    currentWindow()?.hide().catch(() => {});
  });
  // Dragging starts only on the bar itself and its title texts, never on a
  // menu or button inside it.
  document.querySelectorAll("[data-drag-region]").forEach((region) => {
    region.addEventListener("mousedown", (e) => {
      if (e.button !== 0 || e.target !== region) return;
      if (e.detail === 2) { currentWindow()?.toggleMaximize?.().catch(() => {}); return; }
      currentWindow()?.startDragging?.().catch(() => {});
    });
  });
}

function closeAllDropdowns(except) {
  document.querySelectorAll(".titlebar-menu .titlebar-dropdown.open").forEach((d) => {
    if (d !== except) d.classList.remove("open");
  });
}

function setupMenus() {
  document.querySelectorAll(".titlebar-menu").forEach((menu) => {
    const btn = menu.querySelector(".titlebar-menu-btn");
    const dropdown = menu.querySelector(".titlebar-dropdown");
    btn?.addEventListener("click", (e) => {
      e.stopPropagation();
      closeAllDropdowns(dropdown);
      dropdown?.classList.toggle("open");
    });
  });
  document.addEventListener("click", () => closeAllDropdowns(null));
  document.querySelectorAll(".dropdown-slider").forEach((row) => row.addEventListener("click", (e) => e.stopPropagation()));

  $("menuOpenFolder")?.addEventListener("click", () => { browseFolder(); });
  $("menuOpenNewWindow")?.addEventListener("click", () => { openFolderNewWindow(); });
  $("menuExit")?.addEventListener("click", () => { exitApp().catch((e) => setStatus(errorText(e))); });
}

const kSectionLoaders = {
  secAgentConfig: () => loadAgentConfig(),
  secMcpClients: () => loadDesktopMcpClients(),
  secDevices: async () => {
    await devicesFeature?.updateDevicesVisibility();
    startAutoRefresh("secDevices", () => devicesFeature?.loadDevices(), 30000);
  },
  secGithub: async () => {
    await loadGithub();
    startAutoRefresh("secGithub", () => loadGithub(), 60000);
  },
  secProject: () => loadProject(),
};

function setupSidebar() {
  document.querySelectorAll(".sb-section-header").forEach((header) => {
    header.addEventListener("click", (e) => {
      if (e.target.closest(".sb-section-actions button, .sb-action")) return;
      const section = header.closest(".sb-section");
      if (!section) return;
      const open = section.classList.toggle("open");
      if (open) Promise.resolve().then(kSectionLoaders[section.id] || (() => {})).catch(() => {});
      else stopAutoRefresh(section.id);
    });
  });
  const ignore = () => {};
  $("btnRefresh")?.addEventListener("click", () => { loadSessions().catch((e) => setStatus(errorText(e))); });
  $("btnRefreshGithub")?.addEventListener("click", () => { loadGithub().catch(ignore); });
  $("btnRefreshDevices")?.addEventListener("click", () => { devicesFeature?.loadDevices(); });
  $("btnRefreshMcpClients")?.addEventListener("click", () => { loadDesktopMcpClients().catch(ignore); });

  $("taskInput")?.addEventListener("keydown", (e) => {
    if (e.key === "Enter") { e.preventDefault(); newSession(); }
  });
  $("sessionSearch")?.addEventListener("input", (e) => {
    setSearchQuery(e.target.value.trim().toLowerCase());
    renderSessions();
  });

  const contents = { sessions: "tabSessions", projects: "tabProjects", files: "tabFiles" };
  document.querySelectorAll(".sidebar-tab").forEach((tab) => {
    tab.addEventListener("click", () => {
      const name = tab.getAttribute("data-tab");
      document.querySelectorAll(".sidebar-tab").forEach((t) => t.classList.toggle("active", t === tab));
      for (const [key, id] of Object.entries(contents)) { const el = $(id); if (el) el.style.display = key === name ? "" : "none"; }
      if (name === "projects") loadProjects().catch(ignore);
      if (name === "files") loadFiles().catch(ignore);
    });
  });

  const filter = (inputId, selector) => $(inputId)?.addEventListener("input", (e) => {
    const q = e.target.value.trim().toLowerCase();
    document.querySelectorAll(selector).forEach((el) => {
      const name = (el.getAttribute("data-name") || "").toLowerCase();
      el.style.display = !q || name.includes(q) ? "" : "none";
    });
  });
  filter("projectSearch", "#projectsTabList .project-card");
  filter("fileSearch", "#filesTabList .file-item");

  $("globalSessionsHeader")?.addEventListener("click", () => {
    const header = $("globalSessionsHeader");
    const open = header.classList.toggle("open");
    const list = $("globalSessionsList");
    if (list) list.style.display = open ? "" : "none";
  });

  $("globalSessionInput")?.addEventListener("keydown", (e) => {
    if (e.key !== "Enter") return;
    e.preventDefault();
    startGlobalSession(e.target).catch((err) => setStatus(errorText(err)));
  });

  $("skipToggle")?.addEventListener("click", () => { toggleSkipPerms(); });
}

async function startGlobalSession(input) {
  const name = input.value.trim();
  if (!name) return;
  if (!checkGridSpace()) return;
  input.value = "";
  const config = await invokeWorkspaceCommand("get_config").catch(() => ({}));
  const root = config?.workspaceRoot || "";
  const listed = [...new Set(sessions.map((s) => s.id).filter(Boolean))];
  const agent = selectedAgent;
  let command = "";
  if (agent === "claude" || agent === "codex") {
    command = await joinShellTokens([rawToken(agent), (await getAgentFlags(agent)).tokens]);
  } else if (agent === "gemini") {
    command = await joinShellTokens([rawToken("gemini")]);
  }
  const pending = { pendingAgent: agent === "terminal" ? null : agent, pendingPrompt: name, pendingSessionIds: listed };
  if (isRemoteWorkspaceActive()) {
    const ctx = getRemoteWorkspaceContext();
    await spawnRelayTerminal(ctx.sessionId, ctx.name || "Remote workstation", ctx.instanceId, {
      forceNew: true, label: name, cwd: root, command, ...pending,
    });
  } else {
    await spawnTerminal(null, name, root, command, null, pending);
  }
  setTimeout(() => { loadSessions(true).catch(() => {}); }, kNewSessionListDelayMs);
}

function setupOverlays() {
  const cheatsheet = $("cheatsheet");
  $("cheatsheetClose")?.addEventListener("click", () => cheatsheet?.classList.remove("open"));
  cheatsheet?.addEventListener("click", (e) => { if (e.target === cheatsheet) cheatsheet.classList.remove("open"); });
  $("detailClose")?.addEventListener("click", () => closeDetail());
  $("detailSave")?.addEventListener("click", () => { saveDetail(); });
  $("detailContent")?.addEventListener("input", () => {
    setDetailDirty(true);
    $("detailSave")?.classList.add("dirty");
  });
}

function onKeyDown(e) {
  const key = e.key;
  if (key === "F1") {
    e.preventDefault();
    $("cheatsheet")?.classList.toggle("open");
  }
  if (key === "F5") {
    e.preventDefault();
    loadSessions().catch((err) => setStatus(errorText(err)));
  }
  if (key === "Escape") {
    const palette = $("commandPalette");
    const cheatsheet = $("cheatsheet");
    if (palette?.classList.contains("open")) palette.classList.remove("open");
    else if (cheatsheet?.classList.contains("open")) cheatsheet.classList.remove("open");
    else if (zoomedTermId) unzoom();
    else closeDetail();
  }
  if (e.ctrlKey && key === "s") {
    e.preventDefault();
    if (detailFilePath) saveDetail();
  }
  if (e.ctrlKey && key === "t") {
    e.preventDefault();
    $("taskInput")?.focus();
  }
  if (e.ctrlKey && key === "w") {
    e.preventDefault();
    if (focusedTermId) closePanel(focusedTermId);
  }
  if (e.ctrlKey && key === "f") {
    e.preventDefault();
    panels.find((p) => p.termId === focusedTermId)?.openSearch?.();
  }
  if (e.ctrlKey && e.shiftKey && key === "P") {
    e.preventDefault();
    openCommandPalette();
  }
  if (e.ctrlKey && key >= "1" && key <= "9" && key.length === 1) {
    e.preventDefault();
    const panel = panels[Number(key) - 1];
    if (panel) focusTerminal(panel.termId);
  }
  if (e.altKey && kAltSections[key]) {
    e.preventDefault();
    switchSection(kAltSections[key]);
  }
}

function setupWindowEvents() {
  let resizeTimer = null;
  window.addEventListener("resize", () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(fitAllTerminals, kResizeSettleMs);
  });
  window.addEventListener("beforeunload", () => { saveOpenSessions(); });
  listen("tray-quit-requested", async (event) => {
    const n = Number(event?.payload) || 0;
    const w = currentWindow();
    try { await w?.show(); await w?.setFocus(); } catch { /* asking anyway */ }
    if (n > 0 && !window.confirm(quitConfirmationText(n))) return;
    await persistThenQuit();
  }).catch(() => {});
}

export function setupDOMEvents() {
  setupWindowButtons();
  setupMenus();
  setupSidebar();
  setupOverlays();
  initAgentMenu();
  initAgentConfig();
  document.querySelectorAll(".agent-provider-item[data-provider]").forEach((item) => {
    item.addEventListener("click", () => { openProviderModal(item.getAttribute("data-provider")).catch((e) => setStatus(errorText(e))); });
  });
  document.addEventListener("keydown", onKeyDown);
  setupWindowEvents();
  initCommandPaletteInput();
}
