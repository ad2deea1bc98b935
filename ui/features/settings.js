// The settings module: the View, Agents and Help menus, the skip-permissions
// switch, the workspace folder, the welcome screen, the pin button, the
// sidebar's default tab and the update check. The project, file, GitHub and
// agent configuration views, the file editor and the grid's functions live
// in files of their own.
import { invoke, open, openUrl, getVersion } from "../bridge/shell.js";
import {
  $, esc, setStatus, errorText, reportNotSaved, gridRows, gridCols, setGridRows, setGridCols, panels,
  setTermFontSize, setSelectedId, setProjectExpandedId, setSearchQuery, isMobile,
} from "../app/state.js";
import { invokeWorkspaceCommand } from "./remote-workspace.js";
import { loadSessions, updateProviderStatuses } from "./sessions.js";
import { loadProjects } from "./projects.js";
import { loadFiles } from "./files.js";
import { loadProject } from "./project-info.js";
import { loadGithub } from "./github.js";
import { gridFunctions } from "./grid-binding.js";

// Whether the workspace has projects: the tabs offer a projects view then.
let hasSubprojects = false;

// Re-exported for the callers that reach these through this module.
export { _bindSettings, gridFunctions, spawnWorkspaceTerminal } from "./grid-binding.js";
export { showFileDetail, closeDetail, saveDetail } from "./file-editor.js";

const kWebsiteUrl = "https://korvanel.dev";
const kSourceUrl = "https://korvanel.dev/source";
const kAgentDocsUrl = "https://korvanel.dev/docs/agents";
const kUpdateCheckLimitMs = 35000;
const kUpdatePollMs = 4 * 3600 * 1000;

export function getApplyFontSize() {
  return gridFunctions().applyFontSize;
}

function applyFontSize(size) {
  const px = Math.round(Number(size));
  if (!Number.isFinite(px) || px <= 0) return;
  setTermFontSize(px);
  const slider = $("fontSlider");
  if (slider) slider.value = String(px);
  const label = $("fontSizeLabel");
  if (label) label.textContent = `${px}px`;
  for (const p of panels) {
    if (p.terminal?.options) p.terminal.options.fontSize = px;
  }
  // The grid's fit also tells each terminal its new rows and columns: a
  // widget refitted alone would wrap at a width the program never learns.
  gridFunctions().fitAllTerminals();
}

export { loadProjects, loadFiles, loadProject, loadGithub };

function toggleCheatsheet() {
  $("cheatsheet")?.classList.toggle("open");
}

async function showAbout() {
  let version = "?";
  try { version = (await getVersion()) || "?"; } catch { /* shown as unknown */ }
  const el = $("aboutVersion");
  if (el) el.textContent = `v${version}`;
  $("aboutOverlay")?.classList.add("open");
}

function closeAbout() {
  $("aboutOverlay")?.classList.remove("open");
}

export function initAgentMenu() {
  document.querySelectorAll("[data-grid]").forEach((item) => {
    item.addEventListener("click", () => {
      const [rows, cols] = item.getAttribute("data-grid").split("x").map(Number);
      setGridRows(rows);
      setGridCols(cols);
      const saved = invoke("save_config_cmd", { data: { gridRows: rows, gridCols: cols } });
      gridFunctions().updateGridSelector();
      gridFunctions().updateGrid();
      setStatus(`Grid: ${rows} × ${cols} (max ${rows * cols} terminals)`);
      // The grid is in use either way; a size that was not stored comes back
      // at the next start, so that is said.
      saved.catch((e) => reportNotSaved("Grid", e));
    });
  });
  gridFunctions().applyFontSize = gridFunctions().applyFontSize || applyFontSize;
  $("fontSlider")?.addEventListener("input", (e) => applyFontSize(e.target.value));
  $("fontReset")?.addEventListener("click", () => applyFontSize(13));

  updateProviderStatuses();

  for (const id of ["menuToggleSidebar", "sidebarCollapseBtn", "sidebarShowTab"]) {
    $(id)?.addEventListener("click", () => gridFunctions().toggleSidebar());
  }
  $("menuToggleToolbar")?.addEventListener("click", () => gridFunctions().toggleToolbar());

  if (isMobile() && document.body.classList.contains("remote-mode")) {
    const sidebar = document.querySelector(".sidebar");
    if (sidebar && !sidebar.classList.contains("hidden")) gridFunctions().toggleSidebar();
    $("terminal-area")?.addEventListener("click", () => {
      const s = document.querySelector(".sidebar");
      if (s && !s.classList.contains("hidden")) gridFunctions().toggleSidebar();
    });
  }

  $("menuCheatsheet")?.addEventListener("click", toggleCheatsheet);
  $("menuCheckUpdates")?.addEventListener("click", () => checkForUpdates(true));
  $("menuAlphaChannel")?.addEventListener("click", () => setStatus("The alpha channel is not available yet"));
  $("menuAbout")?.addEventListener("click", showAbout);
  $("aboutClose")?.addEventListener("click", closeAbout);
  $("aboutOverlay")?.addEventListener("click", (e) => { if (e.target === $("aboutOverlay")) closeAbout(); });
  const link = (id, url) => $(id)?.addEventListener("click", (e) => { e.preventDefault(); openUrl(url).catch(() => {}); });
  link("aboutWebsite", kWebsiteUrl);
  link("aboutSource", kSourceUrl);
  $("updateDismiss")?.addEventListener("click", () => { const b = $("updateBanner"); if (b) b.style.display = "none"; });
}

// The Claude dashboard's own skip-permissions button, when the dashboard is
// shown: the attribute holds the state it shows ("true" or "false").
const kDashboardSkipButton = "#providerModal.open [data-skip-permissions]";

function showDashboardSkip(on) {
  const btn = document.querySelector(kDashboardSkipButton);
  if (!btn) return;
  btn.setAttribute("data-skip-permissions", String(on));
  btn.classList.toggle("active", on);
  btn.textContent = on ? "On" : "Off";
}

export async function toggleSkipPerms() {
  const dot = $("skipDot");
  const on = !dot?.classList.contains("on");
  dot?.classList.toggle("on", on);
  showDashboardSkip(on);
  setStatus(`Skip permissions: ${on ? "ON" : "OFF"}`);
  try {
    await invoke("save_config_cmd", { data: { skipPermissions: on } });
  } catch (e) {
    // New agent command lines read the stored value: the switch must not
    // show a state they will not use.
    dot?.classList.toggle("on", !on);
    showDashboardSkip(!on);
    reportNotSaved("Skip permissions", e);
  }
}

function showBranch(branch) {
  const text = typeof branch === "string" ? branch : "";
  const el = $("statusBranch");
  if (el) el.textContent = text;
  const sep = $("statusBranchSep");
  if (sep) sep.style.display = text ? "" : "none";
}

export function refreshGitBranch() {
  return invoke("get_git_branch", {}).then(showBranch, () => showBranch(""));
}

// The workspace in the title bar; the bar may cut it, the tooltip never does.
function showWorkspace(path) {
  const folder = $("folderPath");
  if (!folder) return;
  folder.textContent = path;
  folder.title = path;
}

export function applyConfigToView(config) {
  showWorkspace(config?.workspaceRoot || "");
  $("skipDot")?.classList.toggle("on", config?.skipPermissions === true);
  setGridCols(Number(config?.gridCols) > 0 ? Number(config.gridCols) : 3);
  setGridRows(Number(config?.gridRows) > 0 ? Number(config.gridRows) : 2);
  gridFunctions().updateGridSelector();
  gridFunctions().updateGrid();
}

async function chooseFolder(title) {
  const chosen = await open({ directory: true, multiple: false, title });
  return typeof chosen === "string" && chosen ? chosen : null;
}

export async function browseFolder() {
  let folder;
  try { folder = await chooseFolder("Select workspace folder"); } catch (e) { setStatus(errorText(e)); return; }
  if (!folder) return;
  try {
    await invoke("save_config_cmd", { data: { workspaceRoot: folder } });
  } catch (e) {
    reportNotSaved("Workspace folder", e);
    return;
  }
  showWorkspace(folder);
  setSelectedId(null);
  setProjectExpandedId(null);
  for (const id of ["sessionSearch", "projectSearch", "fileSearch"]) { const el = $(id); if (el) el.value = ""; }
  setSearchQuery("");
  // An unreadable configuration leaves the view as it is rather than
  // blanking the folder that was just stored.
  const config = await invoke("get_config", {}).catch(() => null);
  if (config) {
    applyConfigToView(config);
    initPinButton(config);
  }
  refreshGitBranch();
  await loadSessions().catch(() => {});
  await initDefaultTab();
  await Promise.allSettled([loadProjects(), loadFiles(), loadProject()]);
  setStatus("Workspace updated");
}

export async function openFolderNewWindow() {
  let folder;
  try { folder = await chooseFolder("Select workspace folder for new window"); } catch (e) { setStatus(errorText(e)); return; }
  if (!folder) return;
  try { await invoke("open_new_window", { workspace: folder }); } catch (e) { setStatus(errorText(e)); }
}

export function showWelcome() {
  const overlay = $("welcomeOverlay");
  if (!overlay) return Promise.resolve();
  // The status line is under the overlay, so a refused save is shown in the
  // welcome box itself; the overlay stays until a choice is stored.
  const error = $("welcomeError");
  const choose = async (path) => {
    if (error) error.textContent = "";
    try {
      await invoke("save_config_cmd", { data: { workspaceRoot: path } });
      showWorkspace(path);
      overlay.classList.remove("visible");
    } catch (e) {
      reportNotSaved("Workspace folder", e);
      if (error) error.textContent = `Workspace folder not saved: ${errorText(e)}`;
    }
  };
  const list = $("welcomeWorkspaces");
  invoke("detect_workspaces", {}).catch(() => []).then((found) => {
    const items = Array.isArray(found) ? found : [];
    if (!list) return;
    if (!items.length) {
      list.innerHTML = `<div class="welcome-empty">No git repositories found. Browse manually below.</div>`;
      return;
    }
    list.innerHTML = items.map((w, i) => {
      const n = Number(w.repoCount) || 0;
      return `<button class="welcome-ws" type="button" data-index="${i}"><span class="welcome-ws-path">${esc(w.path)}</span><span class="welcome-ws-count">${n} repo${n > 1 ? "s" : ""}</span></button>`;
    }).join("");
    list.onclick = (e) => {
      const item = e.target.closest?.(".welcome-ws");
      if (item) choose(items[Number(item.getAttribute("data-index"))].path);
    };
  });
  $("welcomeBrowse").onclick = async () => {
    const folder = await chooseFolder("Select workspace folder").catch(() => null);
    if (folder) choose(folder);
  };
  $("welcomeAgentLink").onclick = (e) => { e.preventDefault(); openUrl(kAgentDocsUrl).catch(() => {}); };
  return new Promise((resolve) => {
    const observer = new MutationObserver(() => {
      if (!overlay.classList.contains("visible")) { observer.disconnect(); resolve(); }
    });
    observer.observe(overlay, { attributes: true, attributeFilter: ["class"] });
    overlay.classList.add("visible");
  });
}

export function initPinButton(config) {
  const btn = $("btnPinWorkspace");
  if (!btn) return;
  const root = config?.workspaceRoot || "";
  const pinned = Array.isArray(config?.pinnedWorkspaces) ? config.pinnedWorkspaces : [];
  btn.classList.toggle("pinned", Boolean(root) && pinned.includes(root));
  btn.onclick = async () => {
    try {
      const cfg = await invoke("get_config", {});
      const current = cfg?.workspaceRoot || "";
      // A pinned empty root would start a copy with no workspace, which is
      // not a pinned instance and so starts the pinned ones again, and so on.
      if (!current) {
        setStatus("No workspace to pin");
        return;
      }
      const list = Array.isArray(cfg?.pinnedWorkspaces) ? [...cfg.pinnedWorkspaces] : [];
      const at = list.indexOf(current);
      if (at >= 0) list.splice(at, 1); else list.push(current);
      try {
        await invoke("save_config_cmd", { data: { pinnedWorkspaces: list } });
      } catch (e) {
        reportNotSaved("Pinned workspaces", e);
        return;
      }
      btn.classList.toggle("pinned", at < 0);
    } catch (e) {
      setStatus(errorText(e));
    }
  };
}

export async function initDefaultTab() {
  try {
    const projects = await invokeWorkspaceCommand("get_workspace_projects_cmd", {});
    hasSubprojects = Array.isArray(projects) && projects.length > 0;
  } catch {
    // Keeps what the last workspace had.
  }
  const tabs = $("sidebarTabs");
  if (tabs) tabs.style.display = "";
  const sessionsBtn = $("tabBtnSessions");
  const projectsBtn = $("tabBtnProjects");
  const filesBtn = $("tabBtnFiles");
  if (sessionsBtn) {
    sessionsBtn.textContent = hasSubprojects ? "History" : "Sessions";
    sessionsBtn.title = hasSubprojects ? "Browse all session history" : "Browse sessions";
  }
  if (projectsBtn) {
    projectsBtn.textContent = "Projects";
    projectsBtn.title = "Browse workspace projects";
    projectsBtn.style.display = hasSubprojects ? "" : "none";
  }
  if (filesBtn) {
    filesBtn.textContent = "Files";
    filesBtn.title = "Browse workspace files";
    filesBtn.style.display = "";
  }
  let active = document.querySelector(".sidebar-tab.active")?.getAttribute("data-tab") || "sessions";
  if (active === "projects" && !hasSubprojects) active = "sessions";
  const contents = { sessions: "tabSessions", projects: "tabProjects", files: "tabFiles" };
  document.querySelectorAll(".sidebar-tab").forEach((t) => t.classList.toggle("active", t.getAttribute("data-tab") === active));
  for (const [tab, id] of Object.entries(contents)) { const el = $(id); if (el) el.style.display = tab === active ? "" : "none"; }
}

let updateCheckRunning = false;
let updatePollTimer = null;

function withLimit(promise, ms) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error("Update check timed out")), ms); }),
  ]).finally(() => clearTimeout(timer));
}

export async function checkForUpdates(manual = false) {
  if (updateCheckRunning) {
    if (manual) setStatus("Update check already in progress...");
    return;
  }
  updateCheckRunning = true;
  if (manual) setStatus("Checking for updates...");
  try {
    const answer = await withLimit(invoke("check_for_updates_cmd", {}), kUpdateCheckLimitMs);
    const update = answer?.update;
    if (update && update.version) {
      const banner = $("updateBanner");
      const msg = $("updateMsg");
      if (msg) msg.textContent = `Update available: v${update.version}`;
      const btn = $("updateBtn");
      if (btn) {
        btn.onclick = () => {
          btn.disabled = true;
          invoke("download_and_install_update_cmd", {}).catch((e) => {
            btn.disabled = false;
            setStatus(`Update failed: ${errorText(e)}`);
          });
        };
      }
      if (banner) banner.style.display = "";
    } else if (manual) {
      setStatus("You are on the latest version");
    }
  } catch (e) {
    if (manual) setStatus(`Update check failed: ${errorText(e)}`);
  } finally {
    updateCheckRunning = false;
  }
}

export function startUpdatePolling() {
  if (updatePollTimer) return;
  updatePollTimer = setInterval(() => { checkForUpdates(false); }, kUpdatePollMs);
}
