// The settings module: the View, Agents and Help menus, the skip-permissions
// switch, the workspace folder, the welcome screen, the pin button, the
// sidebar's default tab, the file editor, the update check, and the
// workspace views: the Projects and Files tabs and the PROJECT and GITHUB
// sections. The agent configuration views are not available yet and say so
// in their sections.
import { invoke, open, openUrl, getVersion } from "../bridge/shell.js";
import {
  $, esc, setStatus, errorText, gridRows, gridCols, setGridRows, setGridCols, panels, setTermFontSize,
  setSelectedId, setProjectExpandedId, setSearchQuery, setHasSubprojects, hasSubprojects,
  detailFilePath, setDetailFilePath, detailDirty, setDetailDirty, isMobile, sessions, selectedAgent,
  projectExpandedId,
} from "../app/state.js";
import { rawToken, argToken, joinShellTokens } from "../app/agent-shell.js";
import { invokeWorkspaceCommand, isRemoteWorkspaceActive, getRemoteWorkspaceContext } from "./remote-workspace.js";
import { getAgentBadge, loadSessions, openSession, renderSessions, updateProviderStatuses } from "./sessions.js";

const kWebsiteUrl = "https://korvanel.dev";
const kSourceUrl = "https://korvanel.dev/source";
const kAgentDocsUrl = "https://korvanel.dev/docs/agents";
const kUpdateCheckLimitMs = 35000;
const kUpdatePollMs = 4 * 3600 * 1000;
const kProviders = { claude: "Claude Code", codex: "Codex CLI", gemini: "Gemini CLI" };

let grid = {
  spawnTerminal: null, spawnRelayTerminal: null, getAgentFlags: null, checkGridSpace: () => true,
  toggleSidebar: () => {}, toggleToolbar: () => {}, updateGridSelector: () => {}, updateGrid: () => {},
  fitAllTerminals: () => {}, toggleZoom: () => {}, applyFontSize: null,
};

export function _bindSettings(fns) {
  grid = { ...grid, ...fns };
}

export function getApplyFontSize() {
  return grid.applyFontSize;
}

function applyFontSize(size) {
  const px = Math.round(Number(size));
  if (!Number.isFinite(px)) return;
  setTermFontSize(px);
  const slider = $("fontSlider");
  if (slider) slider.value = String(px);
  const label = $("fontSizeLabel");
  if (label) label.textContent = `${px}px`;
  for (const p of panels) {
    if (p.terminal?.options) p.terminal.options.fontSize = px;
    try { p.fitAddon?.fit(); } catch { /* fitted on the next layout pass */ }
  }
}

export function spawnWorkspaceTerminal(name, cwd, command, options = {}) {
  if (isRemoteWorkspaceActive()) {
    const ctx = getRemoteWorkspaceContext();
    return grid.spawnRelayTerminal(ctx.sessionId, ctx.name, ctx.instanceId, {
      forceNew: true, label: name, cwd, command, ...options,
    });
  }
  return grid.spawnTerminal(null, name, cwd, command, null, options);
}

function notAvailable(listId, what) {
  const el = $(listId);
  if (el) el.innerHTML = `<div class="sb-empty">${esc(`${what} is not available yet.`)}</div>`;
}

export async function loadAgentConfig() { notAvailable("agentConfigList", "Agent configuration"); }
export async function loadDesktopMcpClients() { notAvailable("mcpClientList", "The MCP client list"); }

export function openProviderModal(provider) {
  const title = kProviders[provider] || String(provider ?? "");
  const t = $("providerModalTitle");
  if (t) t.textContent = title;
  const content = $("providerModalContent");
  if (content) content.innerHTML = `<div class="cloud-empty">${esc(`The ${title} dashboard is not available yet.`)}</div>`;
  $("providerModal")?.classList.add("open");
}

function closeProviderModal() {
  $("providerModal")?.classList.remove("open");
}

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
      invoke("save_config_cmd", { data: { gridRows: rows, gridCols: cols } }).catch(() => {});
      grid.updateGridSelector();
      grid.updateGrid();
      setStatus(`Grid: ${rows} × ${cols} (max ${rows * cols} terminals)`);
    });
  });
  grid.applyFontSize = grid.applyFontSize || applyFontSize;
  $("fontSlider")?.addEventListener("input", (e) => applyFontSize(e.target.value));
  $("fontReset")?.addEventListener("click", () => applyFontSize(13));

  updateProviderStatuses();
  document.querySelectorAll(".agent-provider-item[data-provider]").forEach((item) => {
    item.addEventListener("click", () => openProviderModal(item.getAttribute("data-provider")));
  });
  $("providerModalClose")?.addEventListener("click", closeProviderModal);
  $("providerModal")?.addEventListener("click", (e) => { if (e.target === $("providerModal")) closeProviderModal(); });
  $("btnInstallMcpEverywhere")?.addEventListener("click", () => setStatus("Installing the desktop MCP server is not available yet"));

  for (const id of ["menuToggleSidebar", "sidebarCollapseBtn", "sidebarShowTab"]) {
    $(id)?.addEventListener("click", () => grid.toggleSidebar());
  }
  $("menuToggleToolbar")?.addEventListener("click", () => grid.toggleToolbar());

  if (isMobile() && document.body.classList.contains("remote-mode")) {
    const sidebar = document.querySelector(".sidebar");
    if (sidebar && !sidebar.classList.contains("hidden")) grid.toggleSidebar();
    $("terminal-area")?.addEventListener("click", () => {
      const s = document.querySelector(".sidebar");
      if (s && !s.classList.contains("hidden")) grid.toggleSidebar();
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

export async function toggleSkipPerms() {
  const dot = $("skipDot");
  const on = !dot?.classList.contains("on");
  dot?.classList.toggle("on", on);
  invoke("save_config_cmd", { data: { skipPermissions: on } }).catch(() => {});
  setStatus(`Skip permissions: ${on ? "ON" : "OFF"}`);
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

export function applyConfigToView(config) {
  const folder = $("folderPath");
  if (folder) folder.textContent = config?.workspaceRoot || "";
  $("skipDot")?.classList.toggle("on", config?.skipPermissions === true);
  setGridCols(Number(config?.gridCols) > 0 ? Number(config.gridCols) : 3);
  setGridRows(Number(config?.gridRows) > 0 ? Number(config.gridRows) : 2);
  grid.updateGridSelector();
  grid.updateGrid();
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
    setStatus(errorText(e));
    return;
  }
  const folderEl = $("folderPath");
  if (folderEl) folderEl.textContent = folder;
  setSelectedId(null);
  setProjectExpandedId(null);
  for (const id of ["sessionSearch", "projectSearch", "fileSearch"]) { const el = $(id); if (el) el.value = ""; }
  setSearchQuery("");
  const config = await invoke("get_config", {}).catch(() => ({}));
  applyConfigToView(config);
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
  const choose = async (path) => {
    try {
      await invoke("save_config_cmd", { data: { workspaceRoot: path } });
      const folder = $("folderPath");
      if (folder) folder.textContent = path;
      overlay.classList.remove("visible");
    } catch (e) {
      setStatus(errorText(e));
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
      const list = Array.isArray(cfg?.pinnedWorkspaces) ? [...cfg.pinnedWorkspaces] : [];
      const at = list.indexOf(current);
      if (at >= 0) list.splice(at, 1); else list.push(current);
      await invoke("save_config_cmd", { data: { pinnedWorkspaces: list } });
      btn.classList.toggle("pinned", at < 0);
    } catch (e) {
      setStatus(errorText(e));
    }
  };
}

export async function initDefaultTab() {
  try {
    const projects = await invokeWorkspaceCommand("get_workspace_projects_cmd", {});
    setHasSubprojects(Array.isArray(projects) && projects.length > 0);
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

export async function showFileDetail(path, failurePrefix = "Error reading file: ") {
  try {
    const text = await invokeWorkspaceCommand("read_file_cmd", { path });
    setDetailFilePath(path);
    setDetailDirty(false);
    const title = $("detailTitle");
    if (title) title.textContent = String(path).split(/[/\\]/).pop();
    const content = $("detailContent");
    if (content) content.value = typeof text === "string" ? text : String(text?.content ?? "");
    $("detailSave")?.classList.remove("dirty");
    $("detailOverlay")?.classList.add("open");
    content?.focus();
  } catch (e) {
    setStatus(`${failurePrefix}${errorText(e)}`);
  }
}

export function closeDetail() {
  if (detailDirty && !window.confirm("Unsaved changes will be lost. Close anyway?")) return;
  setDetailFilePath(null);
  setDetailDirty(false);
  $("detailOverlay")?.classList.remove("open");
}

export async function saveDetail() {
  if (!detailFilePath) return;
  try {
    await invokeWorkspaceCommand("save_file_cmd", { path: detailFilePath, content: $("detailContent")?.value ?? "" });
    setDetailDirty(false);
    $("detailSave")?.classList.remove("dirty");
    setStatus(`Saved: ${String(detailFilePath).split(/[/\\]/).pop()}`);
  } catch (e) {
    setStatus(`Error saving: ${errorText(e)}`);
  }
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

// ---------- Workspace views: shared pieces ----------
// The projects, files, project and GitHub views share their empty and
// grouped list markup, the workspace root, a guard that lets only the latest
// load of a list draw it, and the Claude terminal that a double click on a
// TODO, a pull request or an issue opens.

function emptyHtml(text, hints = []) {
  const lines = hints.map((h) => `<div class="sb-empty-hint">${esc(h)}</div>`).join("");
  return `<div class="sb-empty">${esc(text)}${lines}</div>`;
}

function groupHtml(title, itemsHtml) {
  return `<div class="sb-group"><div class="sb-group-title">${esc(title)}</div>${itemsHtml}</div>`;
}

// The root of the workspace shown (this machine's or a remote one's); ""
// when its configuration cannot be read.
async function workspaceRoot() {
  try {
    const config = await invokeWorkspaceCommand("get_config", {});
    return typeof config?.workspaceRoot === "string" ? config.workspaceRoot : "";
  } catch {
    return "";
  }
}

// A list reloaded by a timer and by hand can have two loads in flight; the
// one started last must win whichever answer comes back first.
function latestOnly() {
  let current = 0;
  return () => {
    const mine = ++current;
    return () => mine === current;
  };
}

// Text cut to `n` characters (not UTF-16 units, so an emoji is never split).
export function cutText(text, n) {
  const chars = [...String(text ?? "")];
  return chars.length > n ? chars.slice(0, n).join("") : chars.join("");
}

const asList = (v) => (Array.isArray(v) ? v : []);

// A table's own entry only: a file extension or project type such as
// "constructor" must not find what every object inherits.
const ownEntry = (table, key) => (Object.hasOwn(table, key) ? table[key] : undefined);

const toSlashes = (path) => String(path ?? "").replace(/\\/g, "/");

// `claude`, the configured flags and the prompt as one quoted argument.
async function claudeCommand(prompt) {
  const flags = await grid.getAgentFlags("claude");
  return joinShellTokens([rawToken("claude"), flags?.tokens || [], argToken(prompt)]);
}

async function openClaudeTerminal(name, prompt, options = {}) {
  if (!grid.checkGridSpace()) return;
  const root = await workspaceRoot();
  const command = await claudeCommand(prompt);
  try {
    await spawnWorkspaceTerminal(name, root, command, options);
  } catch (e) {
    setStatus(errorText(e));
  }
}

// ---------- Projects tab ----------
// One card per project of the workspace, its agent sessions on a click, a
// new agent terminal in it on its button, and below the cards the sessions
// that belong to no project.

const kNewSessionListDelayMs = 3000;
const kGlobalSessionsShown = 20;
const kAgents = ["claude", "codex", "gemini", "terminal"];

const stroke = (d) => `<svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true"><path d="${d}" fill="none" stroke="currentColor" stroke-width="1.3" stroke-linecap="round" stroke-linejoin="round"/></svg>`;
const kTypeIcons = {
  rust: stroke("M8 2.5l1.2 1.3 1.7-.5.4 1.7 1.7.4-.5 1.7L13.5 8l-1.3 1.2.5 1.7-1.7.4-.4 1.7-1.7-.5L8 13.5l-1.2-1.3-1.7.5-.4-1.7-1.7-.4.5-1.7L2.5 8l1.3-1.2-.5-1.7 1.7-.4.4-1.7 1.7.5zM6 6.5h3a1 1 0 010 2H6m0-2v3m2-1l1.5 1.5"),
  node: stroke("M8 1.8l5.5 3.1v6.2L8 14.2l-5.5-3.1V4.9zM8 8v6.2M8 8l5.5-3.1M8 8L2.5 4.9"),
  python: stroke("M8 2c-3 0-3 1.3-3 2.5V6h3.5M5 6H3.5C2.3 6 2 7.2 2 8.5S2.3 11 3.5 11H5m6-1v1.5c0 1.2 0 2.5-3 2.5M11 10h1.5c1.2 0 1.5-1.2 1.5-2.5S13.7 5 12.5 5H11m0 0V4.5C11 3.3 11 2 8 2m3 8H7.5"),
  go: stroke("M1.5 7h3M2.5 9h2M6 8a3 3 0 106 0 3 3 0 10-6 0m6 0h2.5"),
  git: stroke("M5 3v10M5 6.5a5 5 0 005 3.5M11.5 10a1.5 1.5 0 11-3 0 1.5 1.5 0 013 0zM6.5 3a1.5 1.5 0 11-3 0 1.5 1.5 0 013 0z"),
};
const kTypeColours = { rust: "accent", node: "green", python: "blue", go: "teal" };

let projectCards = [];
const projectsLoad = latestOnly();
const globalLoad = latestOnly();

function projectTypeIcon(type) {
  return { svg: ownEntry(kTypeIcons, type) || kTypeIcons.git, colour: ownEntry(kTypeColours, type) || "" };
}

// "rust · git · 3 sessions"
function projectMetaText(project) {
  let meta = String(project?.projectType ?? "");
  if (project?.hasGit === true) meta += " · git";
  const n = Number(project?.sessionCount) || 0;
  if (n > 0) meta += ` · ${n} sessions`;
  return meta;
}

const hasBranch = (b) => typeof b === "string" && b !== "" && b !== "-" && b !== "HEAD";

function sessionRowHtml(s) {
  const agent = kAgents.includes(s?.agent) ? s.agent : "claude";
  const age = String(s?.age ?? "");
  const recent = age.includes("m ago") || age.includes("h ago");
  const active = panels.some((p) => p.sessionId && p.sessionId === s?.id);
  const meta = [agent, hasBranch(s?.branch) ? s.branch : null, age].filter((x) => x !== null).join(" · ");
  return `<div class="project-session${active ? " active" : ""}" data-session-id="${esc(s?.id)}" title="${esc(s?.name)}">
    <div class="project-session-top">${getAgentBadge(agent)}<span class="project-session-dot ${recent ? "recent" : "old"}"></span><span class="project-session-name">${esc(s?.name)}</span></div>
    <div class="project-session-meta">${esc(meta)}</div>
  </div>`;
}

function cardHtml(p, i) {
  const icon = projectTypeIcon(p.projectType);
  const name = String(p.name ?? "");
  return `<div class="project-card" data-index="${i}" data-name="${esc(name)}" title="${esc(p.path)}">
    <div class="project-card-row">
      <span class="project-icon${icon.colour ? ` ${icon.colour}` : ""}">${icon.svg}</span>
      <span class="project-card-text"><span class="project-card-name">${esc(name)}</span><span class="project-card-meta">${esc(projectMetaText(p))}</span></span>
      <button class="project-new-btn" type="button" title="${esc(`New session in ${name}`)}">+</button>
    </div>
    <div class="project-sessions" style="display:none"></div>
  </div>`;
}

export async function loadProjects() {
  const list = $("projectsTabList");
  if (!list) return;
  const remote = isRemoteWorkspaceActive();
  const isLatest = projectsLoad();
  list.onclick = onProjectsClick;
  list.innerHTML = emptyHtml(remote ? "Loading remote projects..." : "Scanning projects...");
  let answer;
  try {
    answer = await invokeWorkspaceCommand("get_workspace_projects_cmd", {});
  } catch (e) {
    if (isLatest()) list.innerHTML = emptyHtml(`Error: ${errorText(e)}`);
    return;
  }
  if (!isLatest()) return;
  projectCards = Array.isArray(answer) ? answer.filter((p) => p && typeof p === "object") : [];
  setProjectExpandedId(null);
  if (!projectCards.length) {
    list.innerHTML = remote
      ? emptyHtml("No remote projects found on this workstation.", ["Start a session from the Sessions tab or use the workspace root input above."])
      : emptyHtml("No subprojects found in this folder.", ["Open a parent folder that contains project directories,", "or switch to the Sessions tab."]);
  } else {
    list.innerHTML = projectCards.map(cardHtml).join("");
  }
  await loadGlobalSessions(projectCards.map((p) => p.path));
}

// Sessions whose folder lies under none of the projects: those of the
// workspace root itself and of folders that are no project.
export function sessionsOutsideProjects(all, projectPaths) {
  const prefixes = projectPaths.map(toSlashes).filter(Boolean);
  return all.filter((s) => {
    const cwd = toSlashes(s?.cwd);
    return !prefixes.some((p) => cwd.startsWith(p));
  });
}

async function loadGlobalSessions(projectPaths) {
  const header = $("globalSessionsHeader");
  const list = $("globalSessionsList");
  header?.classList.remove("open");
  if (!list) return;
  list.style.display = "none";
  list.onclick = onGlobalSessionsClick;
  const isLatest = globalLoad();
  let answer;
  try {
    answer = await invokeWorkspaceCommand("get_sessions_cmd", {});
  } catch {
    if (isLatest()) list.innerHTML = emptyHtml("Could not load sessions");
    return;
  }
  if (!isLatest()) return;
  const outside = sessionsOutsideProjects(Array.isArray(answer) ? answer : [], projectPaths).slice(0, kGlobalSessionsShown);
  list.innerHTML = outside.length ? outside.map(sessionRowHtml).join("") : emptyHtml("No global sessions");
}

function collapseAll(list) {
  list.querySelectorAll(".project-sessions").forEach((el) => { el.style.display = "none"; });
  list.querySelectorAll(".project-card.expanded").forEach((el) => el.classList.remove("expanded"));
}

async function toggleProject(card, project) {
  const list = $("projectsTabList");
  const box = card.querySelector(".project-sessions");
  if (!list || !box) return;
  if (projectExpandedId === project.path) {
    collapseAll(list);
    setProjectExpandedId(null);
    return;
  }
  collapseAll(list);
  setProjectExpandedId(project.path);
  card.classList.add("expanded");
  box.style.display = "";
  box.innerHTML = emptyHtml("Loading sessions...");
  let answer;
  try {
    answer = await invokeWorkspaceCommand("get_sessions_for_project_cmd", { projectPath: project.path });
  } catch {
    return;  // "Loading sessions..." stays: there is nothing better to show.
  }
  const rows = Array.isArray(answer) ? answer : [];
  box.innerHTML = rows.length ? rows.map(sessionRowHtml).join("") : emptyHtml("No sessions yet");
}

async function newProjectSession(project) {
  if (!grid.checkGridSpace()) return;
  const path = String(project.path ?? "");
  const name = toSlashes(path).split("/").filter(Boolean).pop() || String(project.name ?? "");
  const listed = [...new Set(sessions.map((s) => s.id).filter(Boolean))];
  const agent = selectedAgent;
  let command = "";
  if (agent === "claude" || agent === "codex") {
    command = await joinShellTokens([rawToken(agent), (await grid.getAgentFlags(agent))?.tokens || []]);
  } else if (agent === "gemini") {
    command = await joinShellTokens([rawToken("gemini")]);
  }
  try {
    await spawnWorkspaceTerminal(name, path, command, {
      pendingAgent: agent === "terminal" ? null : agent, pendingPrompt: name, pendingSessionIds: listed,
    });
  } catch (e) {
    setStatus(errorText(e));
  }
  setTimeout(() => { loadSessions(true).catch(() => {}); }, kNewSessionListDelayMs);
}

function openSessionRow(row) {
  const id = row.getAttribute("data-session-id");
  if (!id) return;
  setSelectedId(id);
  renderSessions();
  openSession(id).catch((e) => setStatus(errorText(e)));
}

function onProjectsClick(event) {
  const row = event.target.closest?.(".project-session[data-session-id]");
  if (row) { openSessionRow(row); return; }
  const card = event.target.closest?.(".project-card[data-index]");
  const project = card ? projectCards[Number(card.getAttribute("data-index"))] : null;
  if (!project) return;
  if (event.target.closest(".project-new-btn")) {
    newProjectSession(project).catch((e) => setStatus(errorText(e)));
    return;
  }
  toggleProject(card, project).catch(() => {});
}

function onGlobalSessionsClick(event) {
  const row = event.target.closest?.(".project-session[data-session-id]");
  if (row) openSessionRow(row);
}

// ---------- Files tab ----------
// The workspace's file tree as the scanner lists it (folders before files, a
// few levels deep); files open in the editor on a click, are dragged into a
// terminal as an @path, or are handed to Claude for a look.

const kIndentPx = 6;
const kIndentPerLevelPx = 12;

const kExtensionLabels = {
  rs: "\u{1F980}", js: "JS", ts: "TS", jsx: "JX", tsx: "TX", py: "\u{1F40D}", go: "Go", json: "{}", toml: "TM",
  yaml: "YM", yml: "YM", md: "MD", html: "HT", css: "CS", scss: "SC", sh: "SH", bat: "BA", ps1: "PS",
  lock: "\u{1F512}", sql: "SQ", env: "\u2699",
};
const kFolderIcon = `<svg viewBox="0 0 16 16" width="13" height="13" aria-hidden="true"><path d="M1.5 4.5v8h13v-7H7.5l-1.5-1.5h-4.5z" fill="none" stroke="currentColor" stroke-width="1.2" stroke-linejoin="round"/></svg>`;
const kFileIcon = `<svg viewBox="0 0 16 16" width="13" height="13" aria-hidden="true"><path d="M3.5 1.5h6l3 3v10h-9zM9.5 1.5v3h3" fill="none" stroke="currentColor" stroke-width="1.2" stroke-linejoin="round"/></svg>`;

let fileEntries = [];
const filesLoad = latestOnly();

// The icon of a tree entry: a short label for the extensions we know, else a
// folder or a plain file.
function fileIconHtml(entry) {
  if (entry?.isDir === true) return `<span class="file-icon">${kFolderIcon}</span>`;
  const label = ownEntry(kExtensionLabels, String(entry?.extension ?? "").toLowerCase());
  if (!label) return `<span class="file-icon">${kFileIcon}</span>`;
  const short = [...label].length <= 2;
  return `<span class="file-icon${short ? " file-icon-text" : ""}">${esc(label)}</span>`;
}

function analyzePrompt(path) {
  return `Read and analyze the file @${path} in depth. `
    + "Share one genuinely interesting or non-obvious insight about this file \u2014 "
    + "something about its design, patterns, hidden complexity, or role in the project that would surprise or inform the developer. "
    + "Keep it concise (a short paragraph). "
    + "Then ask: \"Is there something specific about this file you'd like to know, or a task you'd like me to do with it?\"";
}

function fileRowHtml(entry, i) {
  const depth = Math.max(0, Math.floor(Number(entry.depth) || 0));
  const isDir = entry.isDir === true;
  const kb = Math.floor(Number(entry.sizeKb) || 0);
  const size = !isDir && kb >= 1 ? `<span class="file-size">${kb}KB</span>` : "";
  const analyze = isDir ? "" : `<button class="file-analyze-btn" type="button" title="Analyze with agent">\u2728</button>`;
  return `<div class="file-item${isDir ? " is-dir" : ""}" data-index="${i}" data-name="${esc(entry.name)}" title="${esc(entry.path)}"${isDir ? "" : ` draggable="true"`} style="padding-left:${kIndentPx + kIndentPerLevelPx * depth}px">${fileIconHtml(entry)}<span class="file-name">${esc(entry.name)}</span>${size}${analyze}</div>`;
}

export async function loadFiles() {
  const list = $("filesTabList");
  if (!list) return;
  const isLatest = filesLoad();
  list.onclick = onFilesClick;
  list.ondragstart = onFileDragStart;
  list.innerHTML = emptyHtml(isRemoteWorkspaceActive() ? "Loading remote files..." : "Loading files...");
  let answer;
  try {
    answer = await invokeWorkspaceCommand("get_workspace_files_cmd", {});
  } catch (e) {
    if (isLatest()) list.innerHTML = emptyHtml(`Error: ${errorText(e)}`);
    return;
  }
  if (!isLatest()) return;
  fileEntries = Array.isArray(answer) ? answer.filter((e) => e && typeof e === "object") : [];
  list.innerHTML = fileEntries.length ? fileEntries.map(fileRowHtml).join("") : emptyHtml("No files found");
}

function entryOf(target) {
  const row = target.closest?.(".file-item[data-index]");
  const entry = row ? fileEntries[Number(row.getAttribute("data-index"))] : null;
  return entry && entry.isDir !== true ? entry : null;
}

async function analyzeFile(entry) {
  const path = toSlashes(entry.path);
  const prompt = analyzePrompt(path);
  const relay = isRemoteWorkspaceActive() ? { pendingAgent: "claude", pendingPrompt: prompt, createdAtMs: Date.now() } : {};
  await openClaudeTerminal(String(entry.name ?? ""), prompt, relay);
}

function onFilesClick(event) {
  const entry = entryOf(event.target);
  if (!entry) return;
  if (event.target.closest(".file-analyze-btn")) {
    analyzeFile(entry).catch((e) => setStatus(errorText(e)));
    return;
  }
  showFileDetail(entry.path, "Cannot preview: ");
}

function onFileDragStart(event) {
  const entry = entryOf(event.target);
  if (!entry || !event.dataTransfer) return;
  event.dataTransfer.setData("text/plain", `@${toSlashes(entry.path)}`);
  event.dataTransfer.effectAllowed = "copy";
}

// ---------- PROJECT section ----------
// What the scanner makes of the workspace: git branch and counts, languages,
// dependency files, recent commits and TODO lines, with a Claude terminal on
// a TODO's double click.

const kLanguagesShown = 8;
const kTodosShown = 10;
const kTodoTextChars = 80;
const kHashChars = 7;

let projectTodos = [];
const projectLoad = latestOnly();

const nonNegative = (v) => Math.max(0, Number(v) || 0);

function itemHtml(name, detail, extra = "", attrs = "") {
  return `<div class="sb-item"${attrs}><div class="sb-item-top"><span class="sb-item-name">${esc(name)}</span><span class="sb-item-detail">${esc(detail)}</span></div>${extra}</div>`;
}

// Each language's bar is its share of the largest count, in whole percent.
export function languageBars(languages) {
  const shown = asList(languages).slice(0, kLanguagesShown);
  const max = Math.max(0, ...shown.map((l) => nonNegative(l?.fileCount)));
  return shown.map((l) => ({
    name: String(l?.name ?? ""),
    fileCount: nonNegative(l?.fileCount),
    percent: max > 0 ? Math.round((nonNegative(l?.fileCount) / max) * 100) : 0,
  }));
}

// "abc1234 Fix the parser" → hash "abc1234", message "Fix the parser".
export function splitCommit(line) {
  const words = String(line ?? "").split(" ");
  return { hash: words[0].slice(0, kHashChars), message: words.slice(1).join(" ") };
}

function todoPrompt(todo) {
  return `Fix the TODO/FIXME at ${todo.file}:${todo.line}. Read the file, understand the TODO, and implement the fix.`;
}

function projectInfoHtml(info) {
  const contributors = nonNegative(info?.contributorsCount);
  const files = nonNegative(info?.totalFiles);
  let html = groupHtml("Git", itemHtml(info?.branch || "No git branch", `${contributors} contributors · ${files} files`));
  const bars = languageBars(info?.languages);
  if (bars.length) {
    html += groupHtml("Languages", bars.map((b) => itemHtml(b.name, `${b.fileCount} files`,
      `<div class="lang-bar"><div class="lang-bar-fill" style="width:${b.percent}%"></div></div>`)).join(""));
  }
  const deps = asList(info?.dependencyFiles);
  if (deps.length) {
    html += groupHtml("Dependencies", deps.map((d) => itemHtml(d?.filename, `${nonNegative(d?.depCount)} dependencies`)).join(""));
  }
  const commits = asList(info?.recentCommits).filter((c) => typeof c === "string" && c.trim() !== "");
  if (commits.length) {
    html += groupHtml("Recent Commits", commits.map((c) => {
      const { hash, message } = splitCommit(c);
      return `<div class="sb-item commit-item"><span class="commit-hash">${esc(hash)}</span><span class="commit-msg">${esc(message)}</span></div>`;
    }).join(""));
  }
  const shownTodos = asList(info?.todos).slice(0, kTodosShown);
  if (shownTodos.length) {
    html += groupHtml("TODOs / FIXMEs", shownTodos.map((t, i) => `<div class="sb-item todo-item" data-todo="${i}" title="Double-click to fix with Claude"><span class="todo-where">${esc(`${t?.file}:${t?.line}`)}</span><span class="todo-text">${esc(cutText(t?.text, kTodoTextChars))}</span></div>`).join(""));
  }
  return html;
}

export async function loadProject() {
  const el = $("projectList");
  if (!el) return;
  const isLatest = projectLoad();
  el.ondblclick = onProjectDoubleClick;
  el.innerHTML = emptyHtml("Analyzing project...");
  const root = await workspaceRoot();
  let info;
  try {
    info = await invokeWorkspaceCommand("get_project_info_cmd", { workspace: root });
  } catch (e) {
    if (isLatest()) el.innerHTML = emptyHtml(`Error: ${errorText(e)}`);
    return;
  }
  if (!isLatest()) return;
  projectTodos = asList(info?.todos).slice(0, kTodosShown);
  el.innerHTML = projectInfoHtml(info);
}

function onProjectDoubleClick(event) {
  const row = event.target.closest?.(".todo-item[data-todo]");
  const todo = row ? projectTodos[Number(row.getAttribute("data-todo"))] : null;
  if (!todo) return;
  openClaudeTerminal(`Fix: ${todo.file}:${todo.line}`, todoPrompt(todo)).catch((e) => setStatus(errorText(e)));
}

// ---------- GITHUB section ----------
// The workspace's CI runs, open pull requests and issues as the GitHub CLI
// reports them. A click opens one in the browser; a double click on a pull
// request or an issue starts Claude on it.

let githubItems = [];
const githubLoad = latestOnly();


// The mark and colour class of a CI run.
export function runMark(run) {
  if (run?.conclusion === "success") return { mark: "\u2713", colour: "green" };
  if (run?.conclusion === "failure") return { mark: "\u2717", colour: "red" };
  if (run?.status === "in_progress") return { mark: "\u25CE", colour: "blue" };
  return { mark: "\u25CB", colour: "" };
}

export function runMeta(run) {
  const status = String(run?.status ?? "");
  return run?.conclusion ? `${status} · ${run.conclusion}` : status;
}

export function prMeta(pr) {
  const login = pr?.author && typeof pr.author === "object" && pr.author.login ? pr.author.login : "unknown";
  return `${pr?.state ?? ""} · ${login}`;
}

export function issueMeta(issue) {
  const names = asList(issue?.labels)
    .map((l) => (l && typeof l === "object" ? l.name : l))
    .filter((n) => (typeof n === "string" && n !== "") || typeof n === "number");
  return names.length ? `${issue?.state ?? ""} · ${names.join(", ")}` : String(issue?.state ?? "");
}

function prPrompt(n) {
  return `Review PR #${n}. Run gh pr diff ${n} to see changes, then provide a thorough review.`;
}

function issuePrompt(n) {
  return `Work on issue #${n}. First read the issue with gh issue view ${n}, understand what needs to be done, then implement a solution.`;
}

const shownName = (x) => `#${x?.number} ${x?.title ?? ""}`;

function githubRowHtml(index, mark, name, meta) {
  const icon = mark ? `<span class="gh-mark${mark.colour ? ` ${mark.colour}` : ""}">${mark.mark}</span>` : "";
  return `<div class="sb-item gh-item" data-gh="${index}" title="${esc(githubItems[index].url)}">${icon}<span class="gh-text"><span class="gh-name">${esc(name)}</span><span class="gh-meta">${esc(meta)}</span></span></div>`;
}

function githubHtml(info) {
  githubItems = [];
  const rows = (kind, values, draw) => values.map((v) => { githubItems.push({ kind, value: v, url: String(v?.url ?? "") }); return draw(githubItems.length - 1, v); }).join("");
  let html = "";
  const runs = asList(info?.ciRuns);
  if (runs.length) html += groupHtml("CI / Actions", rows("run", runs, (i, r) => githubRowHtml(i, runMark(r), String(r?.displayTitle ?? ""), runMeta(r))));
  const prs = asList(info?.prs);
  if (prs.length) html += groupHtml("Pull Requests", rows("pr", prs, (i, p) => githubRowHtml(i, null, shownName(p), prMeta(p))));
  const issues = asList(info?.issues);
  if (issues.length) html += groupHtml("Issues", rows("issue", issues, (i, x) => githubRowHtml(i, null, shownName(x), issueMeta(x))));
  return html;
}

export async function loadGithub() {
  const el = $("githubList");
  if (!el) return;
  const isLatest = githubLoad();
  el.onclick = onGithubClick;
  el.ondblclick = onGithubDoubleClick;
  el.innerHTML = emptyHtml("Loading...");
  const root = await workspaceRoot();
  let info;
  try {
    info = await invokeWorkspaceCommand("get_github_info_cmd", { workspace: root });
  } catch {
    if (isLatest()) el.innerHTML = emptyHtml("GitHub not available (is gh CLI installed?)");
    return;
  }
  if (!isLatest()) return;
  const html = githubHtml(info);
  el.innerHTML = html || emptyHtml("No GitHub data found. Is this a GitHub repo?");
}

const itemOf = (target) => {
  const row = target.closest?.(".gh-item[data-gh]");
  return row ? githubItems[Number(row.getAttribute("data-gh"))] : null;
};

function onGithubClick(event) {
  // The second click of a double click would open the page a second time.
  if (event.detail > 1) return;
  const item = itemOf(event.target);
  if (item?.url) openUrl(item.url).catch((e) => setStatus(errorText(e)));
}

function onGithubDoubleClick(event) {
  const item = itemOf(event.target);
  if (!item || item.kind === "run") return;
  const n = item.value?.number;
  const prompt = item.kind === "pr" ? prPrompt(n) : issuePrompt(n);
  openClaudeTerminal(shownName(item.value), prompt).catch((e) => setStatus(errorText(e)));
}
