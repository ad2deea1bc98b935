// The page automation object: the one door through which a test harness or
// a local automation client (through the automation bridge) drives the
// desktop page the way a user would. Every request names one method of the
// object and passes its positional arguments; the answer or the described
// failure goes back through automation_complete_cmd.
import { invoke, listen, getVersion } from "../bridge/shell.js";
import {
  $, setStatus, panels, sessions, focusedTermId, zoomedTermId, selectedAgent, gridRows, gridCols, getMaxTerminals, activeSection,
} from "./state.js";
import * as terminals from "../features/terminals.js";
import * as sessionsView from "../features/sessions.js";
import * as settings from "../features/settings.js";
import { switchSection, getActiveSection, updateNavVisibility } from "../features/navigation.js";
import { updateContextBar } from "../features/context-bar.js";
import {
  getRemoteWorkspaceContext, isRemoteWorkspaceActive, syncRemoteWorkspaceFromPanel,
} from "../features/remote-workspace.js";
import { loadWorkstations } from "../features/workstations.js";
import { loadApprovals } from "../features/approvals.js";
import { loadControllers } from "../features/controllers.js";
import { loadAudit } from "../features/audit.js";
import { loadOrganization } from "../features/organization.js";
import { getAuthFlowState } from "../features/auth-flow.js";

// The page as the methods see it; read fresh on every call.
function pageEnv() {
  return {
    invoke,
    getVersion,
    setStatus,
    document: globalThis.document,
    window: globalThis.window,
    byId: $,
    now: () => Date.now(),
    sleep: (ms) => new Promise((resolve) => { setTimeout(resolve, ms); }),
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    fetch: (url, init) => globalThis.fetch(url, init),
    getAuthFlowState,
    state: {
      panels: () => panels,
      sessions: () => sessions,
      focusedTermId: () => focusedTermId,
      zoomedTermId: () => zoomedTermId,
      selectedAgent: () => selectedAgent,
      gridRows: () => gridRows,
      gridCols: () => gridCols,
      maxTerminals: () => getMaxTerminals(),
    },
    loadSessions: (silent) => sessionsView.loadSessions(silent),
    openSession: (id) => sessionsView.openSession(id),
    newLocalSession: (prompt) => sessionsView.newLocalSession(prompt),
    closePanel: (termId, options) => terminals.closePanel(termId, options),
    focusTerminal: (termId) => terminals.focusTerminal(termId),
    toggleZoom: (termId) => terminals.toggleZoom(termId),
    spawnRelayTerminal: (...args) => terminals.spawnRelayTerminal(...args),
    switchSection,
    getActiveSection,
    openProviderModal: (provider) => settings.openProviderModal(provider),
    loadProjects: () => settings.loadProjects(),
    getRemoteWorkspaceContext,
    isRemoteWorkspaceActive,
    syncRemoteWorkspaceFromPanel,
    updateContextAndRail: async () => {
      await updateContextBar();
      updateNavVisibility();
    },
    // The control-centre section on show loads its data again.
    reloadActiveSection: async () => {
      if (activeSection === "workstations") await loadWorkstations();
      else if (activeSection === "approvals") await loadApprovals();
      else if (activeSection === "governance") { await loadControllers(); await loadAudit(); }
      else if (activeSection === "organization") await loadOrganization();
    },
  };
}

// The automation methods are modules of their own, three imports deep, and
// none of the page's start-up needs them before "ready": they are read from
// the page's first step on, while its first answers are on their way, rather
// than asked for once the start-up reads are out and then fetched level by
// level at the end of the start. A failed read is answered to the one who
// awaits it.
let methodsLoading = null;
export function loadAutomationMethods() {
  if (!methodsLoading) {
    methodsLoading = import("./automation-api.js");
    methodsLoading.catch(() => {});
  }
  return methodsLoading;
}

// Sets up the automation object while the rest of the page starts, and
// tells the bridge it is ready once `pageStarted` has settled well: a page
// whose start-up stopped is never reported ready.
export async function initDesktopAutomationBridge(pageStarted = Promise.resolve()) {
  try {
    // The bridge sends no request before "ready", by which time the object
    // below is in place.
    let methods = null;
    const [runtime, loaded] = await Promise.all([
      invoke("get_e2e_runtime", {}).catch(() => null),
      loadAutomationMethods(),
      listen("automation-request", (e) => {
        methods?.handleAutomationRequest(e?.payload, { api: globalThis.__KORVANEL_AUTOMATION__, call: invoke });
      }),
    ]);
    methods = loaded;
    const e2e = runtime?.enabled === true;
    const api = methods.createAutomationApi(pageEnv(), { e2e });
    globalThis.__KORVANEL_AUTOMATION__ = api;
    if (e2e) globalThis.__KORVANEL_E2E__ = api;
    await pageStarted;
    await invoke("automation_ready_cmd", {});
  } catch {
    // The bridge then answers that the page is not ready.
  }
}
