// Start of the page: module wiring, the start-up sequence, the
// listeners that keep the page in step with the core, and the timers.
import { invoke, listen, openUrl, getVersion } from "../bridge/shell.js";
import {
  $, esc, escErr, setStatus, errorText, detectDesktopOs, panels, setPanels, locallyCreatedTermIds,
  localSpawnInProgress, zoomedTermId, focusedTermId, setFocusedTermId, setInstalledAgents, setSelectedAgent,
  selectedAgent, setDevicesFeature, setRemoteAccessFeature, activeSection,
} from "./state.js";
import * as terminals from "../features/terminals.js";
import * as sessionsView from "../features/sessions.js";
import * as settings from "../features/settings.js";
import { openProviderModal } from "../features/agent-config.js";
import { _bindComponents, drawQrCode } from "../widgets/components.js";
import { setupDOMEvents } from "./events.js";
import { initNavRail, setOnSectionChange, switchSection, updateNavVisibility } from "../features/navigation.js";
import { updateContextBar } from "../features/context-bar.js";
import { initAccountButton } from "../features/account.js";
import {
  initAuthFlowFeature, getAuthFlowState, clearAuthFlow, completeAuthFlow, failAuthFlow, timeoutAuthFlow,
} from "../features/auth-flow.js";
import { initCloudFeature } from "../features/cloud.js";
import { initDevicesFeature } from "../features/devices.js";
import { initRemoteAccessFeature } from "../features/remote-access.js";
import { createRemoteDesktopLauncher } from "../features/remote-desktop-launcher.js";
import { setRemoteDesktopFeature } from "../features/remote-desktop-feature.js";
import { _bindWorkspaceRuntime, isRemoteWorkspaceActive, invokeWorkspaceCommand } from "../features/remote-workspace.js";
import {
  initWorkstationsView, loadWorkstations, startWorkstationsRefresh, stopWorkstationsRefresh, _bindWorkstations,
} from "../features/workstations.js";
import { initApprovalsView, loadApprovals, startApprovalsRefresh, stopApprovalsRefresh } from "../features/approvals.js";
import {
  initControllersView, loadControllers, startControllersRefresh, stopControllersRefresh,
} from "../features/controllers.js";
import { initAuditView, loadAudit, startAuditRefresh, stopAuditRefresh } from "../features/audit.js";
import { initOrganizationView, loadOrganization } from "../features/organization.js";
import { CONTROLLER_INVALIDATED_EVENT, listenControllerAuth, listenControllerStepUp } from "../features/controller.js";
import { initDesktopAutomationBridge, loadAutomationMethods } from "./automation.js";

// This machine's agent CLIs, kept while a remote workspace shows its own.
let localInstalledAgents = { claude: false, codex: false, gemini: false };

const kSessionListRefreshMs = 30000;
const kLocalRefitDelayMs = 50;
const kAgents = ["claude", "codex", "gemini", "terminal"];

let accountFeature = null;
let cloudFeature = null;

// Modules that would import each other in a cycle get their partners here,
// before anything runs.
export function wireModules() {
  sessionsView._bindTerminals({
    spawnTerminal: terminals.spawnTerminal,
    spawnRelayTerminal: terminals.spawnRelayTerminal,
    getAgentFlags: terminals.getAgentFlags,
    checkGridSpace: terminals.checkGridSpace,
    focusTerminal: terminals.focusTerminal,
    saveOpenSessions: terminals.saveOpenSessions,
  });
  terminals._bindSessionsRenderer(sessionsView.renderSessions);
  sessionsView._bindAgentConfig(settings.loadAgentConfig);
  _bindWorkstations({ spawnRelayTerminal: terminals.spawnRelayTerminal });
  settings._bindSettings({
    spawnTerminal: terminals.spawnTerminal,
    spawnRelayTerminal: terminals.spawnRelayTerminal,
    getAgentFlags: terminals.getAgentFlags,
    checkGridSpace: terminals.checkGridSpace,
    toggleSidebar: terminals.toggleSidebar,
    toggleToolbar: terminals.toggleToolbar,
    updateGridSelector: terminals.updateGridSelector,
    updateGrid: terminals.updateGrid,
    fitAllTerminals: terminals.fitAllTerminals,
    toggleZoom: terminals.toggleZoom,
  });
  _bindComponents({
    loadSessions: sessionsView.loadSessions,
    openSession: sessionsView.openSession,
    focusTerminal: terminals.focusTerminal,
    toggleSidebar: terminals.toggleSidebar,
    toggleToolbar: terminals.toggleToolbar,
    browseFolder: settings.browseFolder,
    openFolderNewWindow: settings.openFolderNewWindow,
    openProviderModal,
    getApplyFontSize: settings.getApplyFontSize,
  });
  _bindWorkspaceRuntime(applyWorkspaceRuntime);
}

// Re-reads the workspace-dependent parts of the page after the remote
// workspace context changed.
async function applyWorkspaceRuntime() {
  const read = (cmd) => invokeWorkspaceCommand(cmd, {}).catch(() => ({}));
  if (isRemoteWorkspaceActive()) {
    const [config, agents] = await Promise.all([read("get_config"), read("detect_installed_agents_cmd")]);
    setInstalledAgents({ claude: Boolean(agents?.claude), codex: Boolean(agents?.codex), gemini: Boolean(agents?.gemini) });
    if (kAgents.includes(config?.defaultAgent)) setSelectedAgent(config.defaultAgent);
  } else {
    setInstalledAgents({ ...localInstalledAgents });
  }
  sessionsView.renderAgentPicker();
  sessionsView.updateAgentPlaceholders(selectedAgent);
  await sessionsView.loadSessions(true).catch(() => {});
  await settings.initDefaultTab();
  const active = document.querySelector(".sidebar-tab.active")?.getAttribute("data-tab");
  if (active === "projects") await settings.loadProjects().catch(() => {});
  if (active === "files") await settings.loadFiles().catch(() => {});
}

export function bootstrap() {
  loadAutomationMethods();
  // The status bar is redrawn when panels come and go or an agent starts or
  // stops working, never on a timer: an idle page wakes nobody.
  terminals.updateStatusBar();
  let started = false;
  const start = () => {
    if (started) return;
    started = true;
    setupDOMEvents();
    initApp().catch((error) => console.error("Start-up stopped:", error));
  };
  // Module scripts run before the DOM-ready event; "load" covers a module
  // evaluated after that event has passed.
  if (document.readyState === "complete") start();
  else {
    document.addEventListener("DOMContentLoaded", start, { once: true });
    window.addEventListener("load", start, { once: true });
  }
}

// Nobody has chosen a workspace yet when the root is empty or is still the
// program's own folder, the one a configuration starts from.
const withoutTrailingSlash = (path) => (path.length > 1 ? path.replace(/\/+$/, "") : path);
export const isFirstLaunch = (config, programFolder) => {
  const root = String(config?.workspaceRoot ?? "");
  if (!root) return true;
  return Boolean(programFolder) && withoutTrailingSlash(root) === withoutTrailingSlash(String(programFolder));
};

// The program's folder, or "" when the core cannot say (the rule then
// rests on an empty root alone).
const programFolder = () => invoke("get_program_folder_cmd", {}).catch(() => "");

function removePanelOfDestroyedTerminal(id) {
  const p = panels.find((x) => x.termId === id);
  if (!p) return;
  // The acknowledgement batcher goes too: it would retry a terminal that no
  // longer exists every quarter second for as long as the page lives.
  for (const stop of [p.unlisten, p.unlistenExit, p.unlistenDrop, p.unlistenDragOver, p.unlistenDragLeave, p.disposeOutputAck]) {
    try { if (typeof stop === "function") stop(); } catch { /* already removed */ }
  }
  try { p.terminal?.dispose?.(); } catch { /* already disposed */ }
  p.panel?.remove();
  const rest = panels.filter((x) => x.termId !== id);
  setPanels(rest);
  terminals.updateStatusBar();
  // A zoomed grid shows only its zoomed panel: without it, none at all.
  if (zoomedTermId === id) terminals.unzoom();
  if (focusedTermId === id) {
    setFocusedTermId(null);
    if (rest.length) terminals.focusTerminal(rest[0].termId);
  }
  terminals.updateGrid();
  sessionsView.renderSessions();
}

function shouldAttachCreatedTerminal(payload) {
  const id = payload?.id;
  if (!id) return false;
  if (locallyCreatedTermIds.has(id) || localSpawnInProgress) return false;
  if (panels.some((p) => p.isRelay && p.remoteTermId === id)) return false;
  if (panels.some((p) => p.termId === id)) return false;
  if (payload.sessionId && panels.some((p) => p.sessionId === payload.sessionId)) return false;
  return true;
}

function renderConnectedDevices(clients) {
  const list = $("connectedDevicesList");
  if (!list) return;
  if (clients.size === 0) {
    list.innerHTML = `<div class="remote-url-item muted">No devices connected</div>`;
    return;
  }
  list.innerHTML = [...clients.entries()].map(([clientId, c]) =>
    `<div class="remote-url-item connected-device"><span class="device-dot green">●</span>
      <span class="device-name">${esc(c.deviceName)}</span><span class="device-ip">${esc(c.ip)}</span>
      <button class="btn-small" type="button" data-kick="${esc(clientId)}">Kick</button></div>`,
  ).join("");
}

function wireConnectedDevices() {
  const clients = new Map();
  $("connectedDevicesList")?.addEventListener("click", (e) => {
    const btn = e.target.closest?.("[data-kick]");
    // The row goes when the disconnect event arrives, not here: a kick that
    // failed leaves the browser connected.
    if (!btn) return;
    invoke("kick_client", { clientId: btn.getAttribute("data-kick") })
      .catch((err) => setStatus(`Failed to kick client: ${errorText(err)}`));
  });
  return Promise.all([
    listen("client-connected", (e) => {
      const p = e?.payload || {};
      if (!p.clientId) return;
      clients.set(p.clientId, { deviceName: p.deviceName, ip: p.ip, connectedAt: p.connectedAt });
      renderConnectedDevices(clients);
    }),
    listen("client-disconnected", (e) => {
      const p = e?.payload || {};
      if (!p.clientId) return;
      clients.delete(p.clientId);
      renderConnectedDevices(clients);
    }),
  ]);
}

async function refreshContextAndRail() {
  await updateContextBar();
  updateNavVisibility();
}

export async function refreshControllerContextUi() {
  await accountFeature?.updateAccountButton();
  await cloudFeature?.updateCloudButton();
  await refreshContextAndRail();
  if (activeSection === "workstations") await loadWorkstations();
  else if (activeSection === "approvals") await loadApprovals();
  else if (activeSection === "governance") { await loadControllers(); await loadAudit(); }
  else if (activeSection === "organization") await loadOrganization();
}

export async function initDesktopFeatures({ onControllerContextChanged }) {
  accountFeature = initAccountButton({ invoke, openUrl, getById: $, esc, setStatus, onControllerContextChanged });
  initAuthFlowFeature({ openUrl });
  const devices = initDevicesFeature({
    invoke, listen, openUrl, getById: $, setStatus, esc, onRequestSignIn: () => $("btnCloud")?.click(),
  });
  const remoteAccess = initRemoteAccessFeature({ invoke, openUrl, getById: $, setStatus, esc, escErr, drawQrCode });
  const remoteDesktop = createRemoteDesktopLauncher({ setStatus });
  setRemoteDesktopFeature(remoteDesktop);
  cloudFeature = initCloudFeature({
    invoke, listen, openUrl, getById: $, setStatus, esc, detectDesktopOs, onControllerContextChanged,
    onSessionRevoked: (reason) => {
      if (getAuthFlowState()?.type === "cloud") clearAuthFlow();
      devices.updateDevicesVisibility();
      window.alert(reason);
    },
  });
  await Promise.all([remoteAccess.init(), devices.loadDevices()]);
  return { devicesFeature: devices, remoteAccessFeature: remoteAccess, remoteDesktopFeature: remoteDesktop };
}

function onSectionChange(section, previous) {
  if (previous === "workstations") stopWorkstationsRefresh();
  if (previous === "approvals") stopApprovalsRefresh();
  if (previous === "governance") { stopControllersRefresh(); stopAuditRefresh(); }
  if (section === "workstations") { loadWorkstations(); startWorkstationsRefresh(); }
  if (section === "approvals") { loadApprovals(); startApprovalsRefresh(); }
  if (section === "governance") { loadAudit(); loadControllers(); startAuditRefresh(); startControllersRefresh(); }
  if (section === "organization") loadOrganization();
  if (section === "local") setTimeout(terminals.fitAllTerminals, kLocalRefitDelayMs);
}

async function reconcilePendingFlow() {
  const flow = getAuthFlowState();
  if (!flow || ["success", "error", "timeout"].includes(flow.phase)) return;
  const cmd = flow.type === "cloud" ? "get_cloud_status" : "get_controller_status";
  const status = await invoke(cmd, {});
  if (status?.enabled && status?.hasToken) clearAuthFlow();
}

function listenSignInEvents() {
  window.addEventListener(CONTROLLER_INVALIDATED_EVENT, (e) => {
    const type = getAuthFlowState()?.type;
    if (type === "controller" || type === "controller-step-up") clearAuthFlow();
    setStatus(e?.detail?.reason || "Controller session invalidated.");
    refreshControllerContextUi();
  });
  return Promise.all([
    listen("cloud-auth-complete", (e) => {
      completeAuthFlow("cloud", e?.payload, "Connected to Korvanel Cloud.");
      refreshContextAndRail();
    }),
    listen("cloud-session-revoked", () => {
      if (getAuthFlowState()?.type === "cloud") clearAuthFlow();
      refreshContextAndRail();
    }),
    listenControllerAuth({
      listen,
      onComplete: (payload) => {
        completeAuthFlow("controller", payload, "Controller sign-in completed successfully.");
        if (activeSection === "local") switchSection("workstations");
        refreshControllerContextUi();
      },
      onError: (payload) => {
        const error = errorText(payload);
        failAuthFlow("controller", error);
        setStatus(`Controller sign-in failed: ${error}`);
        refreshContextAndRail();
      },
      onTimeout: () => {
        timeoutAuthFlow("controller");
        setStatus("Controller sign-in timed out");
        refreshContextAndRail();
      },
    }),
    listenControllerStepUp({
      listen,
      onComplete: (payload) => completeAuthFlow("controller-step-up", payload, "Controller reauthentication completed successfully."),
      onError: (payload) => {
        const error = errorText(payload);
        failAuthFlow("controller-step-up", error);
        setStatus(`Controller reauthentication failed: ${error}`);
      },
      onTimeout: () => {
        timeoutAuthFlow("controller-step-up");
        setStatus("Controller reauthentication timed out");
      },
    }),
  ]);
}

// This machine's agent CLIs (a failure leaves the defaults, nothing
// installed), then the picker and placeholders that show them.
async function detectLocalAgents() {
  try {
    const found = await invoke("detect_installed_agents_cmd", {});
    const agents = { claude: Boolean(found?.claude), codex: Boolean(found?.codex), gemini: Boolean(found?.gemini) };
    setInstalledAgents({ ...agents });
    localInstalledAgents = { ...agents };
  } catch {
    // The defaults (nothing installed) stay.
  }
  sessionsView.renderAgentPicker();
  sessionsView.updateProviderStatuses();
  sessionsView.updateAgentPlaceholders(selectedAgent);
}

// Terminals that exist already: in a remote browser the desktop's running
// terminals, on the desktop the sessions the configuration kept open.
async function restoreTerminals(config) {
  if (!document.body.classList.contains("remote-mode")) {
    await sessionsView.restoreOpenSessions(config);
    return;
  }
  await sessionsView.loadSessions().catch(() => {});
  const running = await invoke("list_running_terminals", {}).catch(() => []);
  for (const t of Array.isArray(running) ? running : []) {
    if (!t?.id || panels.some((p) => p.termId === t.id)) continue;
    await terminals.spawnTerminal(null, t.name || "Terminal", t.cwd, t.command, t.id).catch(() => {});
  }
}

// Terminals opened or killed elsewhere.
function listenTerminalEvents() {
  return Promise.all([
    listen("pty-created", (e) => {
      const p = e?.payload;
      if (!shouldAttachCreatedTerminal(p)) return;
      terminals.spawnTerminal(p.sessionId || null, p.name || "Terminal", p.cwd, p.command, p.id).catch(() => {});
    }),
    listen("pty-destroyed", (e) => removePanelOfDestroyedTerminal(e?.payload?.id)),
  ]);
}

async function startDesktopFeatures() {
  const features = await initDesktopFeatures({ onControllerContextChanged: refreshControllerContextUi });
  setDevicesFeature(features.devicesFeature);
  setRemoteAccessFeature(features.remoteAccessFeature);
  // A sign-in flow that finished while the page was away.
  try { await reconcilePendingFlow(); } catch { /* the flow stays shown */ }
}

async function showVersion() {
  const version = $("statusVersion");
  version?.addEventListener("click", () => settings.checkForUpdates(true));
  try {
    const v = await getVersion();
    if (version && v) version.textContent = `v${v}`;
  } catch {
    // A remote browser has no version; the placeholder stays.
  }
}

export async function initApp() {
  // The configuration; a first launch chooses the workspace before anything
  // else is asked.
  let config = await invoke("get_config", {});
  if (isFirstLaunch(config, config?.workspaceRoot ? await programFolder() : "")) {
    await settings.showWelcome();
    config = await invoke("get_config", {}).catch(() => config);
  }

  // What the configuration alone decides, and the wiring that asks the core
  // nothing: drawn before any other answer comes.
  settings.applyConfigToView(config);
  settings.initPinButton(config);
  if (kAgents.includes(config?.defaultAgent)) setSelectedAgent(config.defaultAgent);
  sessionsView.initSessionsView();
  sessionsView.renderAgentPicker();
  sessionsView.updateAgentPlaceholders(selectedAgent);
  initNavRail();
  initWorkstationsView();
  initApprovalsView();
  initControllersView();
  initOrganizationView();
  initAuditView();
  setOnSectionChange(onSectionChange);

  // Not awaited: git branch and pinned workspaces.
  settings.refreshGitBranch();
  invoke("launch_pinned_workspaces", {}).catch(() => {});

  // The rest needs only the configuration, not each other: asked all at
  // once, each part of the page drawn as its answer comes, so one slow
  // answer holds up only its own part. The page is ready when all are in.
  const pageStarted = Promise.all([
    detectLocalAgents(),
    restoreTerminals(config),
    listenTerminalEvents(),
    wireConnectedDevices().catch(() => { /* no remote host events here */ }),
    settings.initDefaultTab(),
    startDesktopFeatures(),
    refreshContextAndRail(),
    listenSignInEvents(),
    loadApprovals(),
    showVersion(),
  ]);
  // The automation bridge's "ready" says that all of the above is there.
  await Promise.all([pageStarted, initDesktopAutomationBridge(pageStarted)]);

  // The terminal widget, which start-up left out, for the first panel opened
  // from here on.
  terminals.loadTerminalWidget().catch(() => {});

  // The quiet session refresh.
  setInterval(() => { sessionsView.loadSessions(true).catch(() => {}); }, kSessionListRefreshMs);

  // Updates.
  settings.checkForUpdates(false);
  settings.startUpdatePolling();
}
