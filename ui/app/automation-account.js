// Automation methods for the account and the organisation (context, sign-in
// flows), the controller's discovery and endpoint-operation data, and the
// user interface of this or another workstation: windows, UI trees,
// captures, clicks and typing, locally, through the session helper's
// forwarding or through a relay session. Written against an `env` of the
// page (see automation.js); the page's own modules stand in for what the
// env does not give.
import { openUrl as shellOpenUrl } from "../bridge/shell.js";
import { detectDesktopOs as pageDetectDesktopOs } from "./state.js";
import * as authFlow from "../features/auth-flow.js";
import { WEB_BASE_URL, controllerStepUp } from "../features/controller.js";
import { createWorkstationAccess } from "./automation-workstations.js";

export const kAuthPollMs = 250;
export const kAuthWaitMs = 60000;
const kMembersShown = 50;

const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const orNull = (v) => (v === undefined ? null : v);
const trimmed = (v) => (v === null || v === undefined ? "" : String(v).trim());
const signedIn = (s) => Boolean(s?.enabled && s?.hasToken);

// Null members left out.
function compact(object) {
  return Object.fromEntries(Object.entries(object).filter(([, v]) => v !== null && v !== undefined));
}

// The UI assessment of a remote answer: how far the workstation's desktop
// can be automated, from what its state, window list, capture and UI tree
// say. The first rule that applies wins.
export function assessUi({ state = null, capture = null, windows = null, tree = null } = {}) {
  const first = (key) => [state, windows, capture].map((a) => (isObject(a) ? a[key] : undefined))
    .find((v) => v !== undefined && v !== null);
  const verdict = (level, reason, recommendedMode, visual, semantic) => ({
    level, reason, recommendedMode, visualAutomationAvailable: visual, semanticAutomationAvailable: semantic,
  });
  if (first("sessionLocked") === true) return verdict("unavailable", "session_locked", "background_only", false, false);
  if (isObject(tree) && (isObject(tree.focusedElement) || isObject(tree.windowElement) || isObject(tree.element))) {
    return verdict("available", "semantic_focus_accessible", "semantic_and_targeted", true, true);
  }
  const method = isObject(capture) ? capture.captureMethod : null;
  if (method === "window_dc") return verdict("limited", "window_dc_partial_fidelity", "window_targeted", true, false);
  if (method === "print_window") return verdict("limited", "print_window_partial_fidelity", "window_targeted", true, false);
  if (method === "desktop_copy") return verdict("available", "desktop_copy", "screen_and_window", true, false);
  const foreground = [state, windows, tree, capture].map((a) => (isObject(a) ? a.foregroundWindowId : null))
    .find((v) => v !== undefined && v !== null && v !== "");
  if (!foreground && !first("inputDesktop")) {
    return verdict("limited", "interactive_desktop_unconfirmed", "background_or_targeted", true, false);
  }
  return verdict("available", "interactive_desktop_detected", "screen_and_window", true, false);
}

// A window named by a string is a title query; an object is passed as it is.
export function windowSelector(windowMatch) {
  if (typeof windowMatch === "string") return { titleQuery: windowMatch };
  return isObject(windowMatch) ? { ...windowMatch } : {};
}

const scopeOf = (options) => (options?.scope === "all" ? "all" : "assigned");

export function createAccountMethods(env, access = createWorkstationAccess(env)) {
  const { invoke } = env;
  const openUrl = (url) => (env.openUrl ?? shellOpenUrl)(url);
  const detectDesktopOs = () => (env.detectDesktopOs ?? pageDetectDesktopOs)();
  const flows = env.authFlow ?? authFlow;
  const sleep = (ms) => env.sleep(ms);

  // Account, organisation and sign-in.
  async function getAccountContext() {
    const quiet = (cmd) => invoke(cmd, {}).catch(() => null);
    const [config, cloud, controller, agent, appVersion] = await Promise.all([
      quiet("get_config"), quiet("get_cloud_status"), quiet("get_controller_status"), quiet("get_agent_account_cmd"),
      Promise.resolve().then(() => env.getVersion()).catch(() => null),
    ]);
    let organization = null;
    if (controller?.hasToken) {
      const [org, members] = await Promise.all([quiet("get_org_context"), quiet("get_org_members")]);
      if (isObject(org)) {
        const list = Array.isArray(members?.members) ? members.members : [];
        const type = org.organizationType || (org.isPersonal === true ? "personal" : org.isPersonal === false ? "shared" : null);
        organization = {
          id: orNull(org.organizationId ?? org.id),
          slug: orNull(org.organizationSlug ?? org.slug),
          name: orNull(org.organizationName ?? org.name),
          role: orNull(org.role),
          type: orNull(type),
          effectivePlan: orNull(org.effectivePlan),
          memberCount: list.length,
          members: list.slice(0, kMembersShown).filter(isObject).map((m) => ({
            id: orNull(m.id ?? m.userId), email: orNull(m.email), name: orNull(m.name), role: orNull(m.role),
          })),
        };
      }
    }
    const agentAccount = isObject(agent)
      ? { hasAgent: Boolean(agent.hasAgent), email: orNull(agent.email), plan: orNull(agent.plan), version: orNull(agent.version) }
      : null;
    return {
      appVersion: orNull(appVersion),
      workspaceRoot: orNull(config?.workspaceRoot),
      updateChannel: config?.updateChannel || "stable",
      selectedAgent: env.state?.selectedAgent?.() ?? null,
      authFlow: flows.getAuthFlowState(),
      cloud: {
        enabled: Boolean(cloud?.enabled), signedIn: signedIn(cloud), email: orNull(cloud?.email),
        instanceId: orNull(cloud?.instanceId),
      },
      controller: {
        enabled: Boolean(controller?.enabled), signedIn: signedIn(controller), email: orNull(controller?.email),
        controllerDeviceId: orNull(controller?.controllerDeviceId), effectivePlan: orNull(controller?.effectivePlan),
        billingModel: orNull(controller?.billingModel), ownershipModel: orNull(controller?.ownershipModel),
      },
      organization,
      agentAccount,
    };
  }

  async function switchControllerOrganization(organizationId) {
    const id = trimmed(organizationId);
    if (!id) throw new Error("Organization id is required");
    const answer = await invoke("switch_controller_organization", { organizationId: id });
    await env.updateContextAndRail?.();
    await env.reloadActiveSection?.();
    return answer;
  }

  async function startCloudSignIn() {
    const cloud = await invoke("get_cloud_status", {}).catch(() => null);
    const result = await invoke("cloud_sign_in", {});
    const query = new URLSearchParams([
      ["port", String(result?.port ?? "")], ["nonce", String(result?.nonce ?? "")], ["device_type", "desktop"],
      ["os", detectDesktopOs()],
    ]);
    if (cloud?.instanceId) query.append("instance_id", String(cloud.instanceId));
    const url = `${WEB_BASE_URL}/auth/device?${query.toString()}`;
    flows.beginAuthFlow({
      type: "cloud", phase: "waiting_for_browser", url, port: result?.port ?? null, nonce: result?.nonce ?? null,
      message: "Opening browser for Korvanel Cloud sign-in...",
    });
    await openUrl(url);
    flows.markAuthAwaitingCallback("cloud", "Complete cloud sign-in in your browser. The desktop app is waiting for the callback.");
    return { ok: true, url, port: result?.port ?? null, nonce: result?.nonce ?? null };
  }

  async function startControllerSignIn(displayName) {
    const platform = detectDesktopOs();
    const name = trimmed(displayName) || `Korvanel Desktop (${platform || "desktop"})`;
    const result = await invoke("controller_sign_in", { platform, displayName: name });
    const usedPlatform = result?.platform || platform;
    const usedName = result?.displayName || name;
    const query = new URLSearchParams([
      ["callback_port", String(result?.port ?? "")], ["nonce", String(result?.nonce ?? "")],
      ["platform", usedPlatform], ["display_name", usedName],
    ]);
    const url = `${WEB_BASE_URL}/auth/controller?${query.toString()}`;
    flows.beginAuthFlow({
      type: "controller", phase: "waiting_for_browser", url, port: result?.port ?? null, nonce: result?.nonce ?? null,
      platform: usedPlatform, displayName: usedName, message: "Opening browser for controller sign-in...",
    });
    await openUrl(url);
    flows.markAuthAwaitingCallback("controller",
      "Complete controller sign-in in your browser. The desktop app is waiting for the callback.");
    return { ok: true, url, port: result?.port ?? null, nonce: result?.nonce ?? null, platform: usedPlatform, displayName: usedName };
  }

  async function openPendingAuthUrl() {
    const opened = await flows.openAuthFlowUrl();
    return { ok: true, url: orNull(opened?.url ?? flows.getAuthFlowState()?.url) };
  }

  async function waitForAuthResult(type, timeout = kAuthWaitMs, options = {}) {
    const pollMs = Number(options?.pollMs) > 0 ? Number(options.pollMs) : kAuthPollMs;
    const limit = Number.isFinite(Number(timeout)) ? Number(timeout) : kAuthWaitMs;
    const deadline = env.now() + limit;
    for (;;) {
      const flow = flows.getAuthFlowState();
      if (flow && (!type || flow.type === type) && ["success", "error", "timeout"].includes(flow.phase)) return flow;
      if (env.now() >= deadline) {
        throw new Error(`Authentication flow did not complete in time${type ? `: ${type}` : ""}`);
      }
      await sleep(pollMs);
    }
  }

  // Discovery and endpoint operations.
  async function getDiscoveredDevice(id, options) {
    const deviceId = trimmed(id);
    if (!deviceId) throw new Error("Discovered device id is required");
    return invoke("get_discovered_device", { id: deviceId, scope: scopeOf(options) });
  }

  async function getEndpointOperationTemplate(id) {
    const templateId = trimmed(id);
    if (!templateId) throw new Error("Endpoint operation template id is required");
    return invoke("get_endpoint_operation_template", { args: { id: templateId } });
  }

  async function createEndpointOperationTask(options = {}) {
    const o = isObject(options) ? options : {};
    const templateId = trimmed(o.templateId);
    if (!templateId) throw new Error("Endpoint operation templateId is required");
    const targetInstanceIds = (Array.isArray(o.targetInstanceIds) ? o.targetInstanceIds : [])
      .filter((v) => typeof v === "string").map((v) => v.trim()).filter((v) => v !== "");
    if (!targetInstanceIds.length) throw new Error("At least one targetInstanceId is required");
    const args = compact({
      templateId,
      inputs: isObject(o.inputs) ? o.inputs : {},
      targetInstanceIds,
      assignedWorkerId: typeof o.assignedWorkerId === "string" && o.assignedWorkerId.trim() ? o.assignedWorkerId.trim() : null,
      routingPolicy: isObject(o.routingPolicy) ? o.routingPolicy : null,
      doctrineSnapshot: isObject(o.doctrineSnapshot) ? o.doctrineSnapshot : null,
    });
    return invoke("create_endpoint_operation_task", { args });
  }

  // The session helper of this machine, asked when the local command fails.
  // Its API wants the per-launch token that only the core holds, so the
  // page never calls it itself: it makes sure a helper runs and hands the
  // request to the core's forwarding.
  async function viaSessionHelper(route, body) {
    let status = await invoke("get_session_helper_status_cmd", {}).catch(() => null);
    if (!(status?.running && status?.ready && status?.helperEndpoint)) {
      status = await invoke("launch_session_helper_cmd", {}).catch(() => null);
    }
    if (!status?.helperEndpoint) throw new Error("Session helper is not available");
    return invoke("forward_session_helper_request_cmd", { route, body });
  }

  // One UI automation step on this workstation (the local command, then
  // the session helper) or on another one through a relay session.
  async function onWorkstation(match, { cmd, localArgs = {}, route, body = null, relayArgs = {} }) {
    const target = await access.resolveTarget(match);
    if (target.local) {
      try {
        const result = await invoke(cmd, localArgs);
        return { workstation: target.workstation, sessionId: null, via: "local", result };
      } catch {
        const result = await viaSessionHelper(route, body);
        return { workstation: target.workstation, sessionId: null, via: "session_helper", result };
      }
    }
    const reached = await access.invokeRemoteWorkstation(match, cmd, relayArgs);
    return { workstation: reached.workstation, sessionId: reached.sessionId, via: "relay", result: reached.result };
  }

  const head = ({ workstation, sessionId, via }) => ({ workstation, sessionId, via });

  async function listRemoteWindows(match) {
    const r = await onWorkstation(match, { cmd: "list_ui_windows_cmd", route: "/windows" });
    const answer = isObject(r.result) ? r.result : {};
    return {
      ...head(r), inputDesktop: orNull(answer.inputDesktop), sessionLocked: orNull(answer.sessionLocked),
      windows: Array.isArray(answer.windows) ? answer.windows : [], assessment: assessUi({ windows: answer }),
    };
  }

  async function getRemoteUiState(match) {
    const r = await onWorkstation(match, { cmd: "get_ui_state_cmd", route: "/state" });
    return { ...head(r), state: r.result, assessment: assessUi({ state: r.result }) };
  }

  async function readTree(match, step) {
    const r = await onWorkstation(match, step);
    return { ...head(r), snapshot: r.result, assessment: assessUi({ tree: r.result }) };
  }

  async function captureWith(match, step) {
    const r = await onWorkstation(match, step);
    return { ...head(r), capture: r.result, assessment: assessUi({ capture: r.result }) };
  }

  async function acting(match, step) {
    const r = await onWorkstation(match, step);
    return { ...head(r), result: r.result };
  }

  async function clickRemote(match, x, y, options = {}) {
    const click = {
      x: Number(x), y: Number(y), button: options?.button || "left", doubleClick: options?.doubleClick === true,
    };
    return acting(match, { cmd: "ui_click_cmd", localArgs: { args: click }, route: "/click", body: click, relayArgs: click });
  }

  async function clickRemoteInWindow(match, windowMatch, offsetX = 0, offsetY = 0, options = {}) {
    const listed = await listRemoteWindows(match);
    const selector = windowSelector(windowMatch);
    const query = trimmed(selector.titleQuery).toLowerCase();
    const window = listed.windows.find((w) => {
      if (selector.windowId !== undefined && String(w?.id) === String(selector.windowId)) return true;
      if (!query) return false;
      return `${w?.title ?? ""} ${w?.processName ?? ""}`.toLowerCase().includes(query);
    });
    const bounds = window?.bounds;
    if (!window || !isObject(bounds)) throw new Error("Remote window not found for relative click");
    const x = Number(bounds.left ?? bounds.x ?? 0) + Number(offsetX || 0);
    const y = Number(bounds.top ?? bounds.y ?? 0) + Number(offsetY || 0);
    const clicked = await clickRemote(match, x, y, options);
    return { workstation: clicked.workstation, sessionId: clicked.sessionId, window, x, y, result: clicked.result };
  }

  return {
    getAccountContext,
    getControllerOrganizations: () => invoke("list_controller_organizations", {}),
    switchControllerOrganization,
    startCloudSignIn,
    startControllerSignIn,
    startControllerStepUp: () => controllerStepUp({ invoke, openUrl }),
    getPendingAuth: () => flows.getAuthFlowState(),
    openPendingAuthUrl,
    waitForAuthResult,

    getDiscoveryOverview: (options) => invoke("get_discovery_overview", { scope: scopeOf(options) }),
    getDiscoverySites: (options) => invoke("list_discovery_sites", { scope: scopeOf(options), siteId: orNull(options?.siteId) }),
    getDiscoveryProbes: (options) => invoke("list_discovery_probes", {
      scope: scopeOf(options), siteId: orNull(options?.siteId), reachability: orNull(options?.reachability),
    }),
    getDiscoveredDevices: (options) => invoke("list_discovered_devices", {
      scope: scopeOf(options), siteId: orNull(options?.siteId), reachability: orNull(options?.reachability),
      installability: orNull(options?.installability),
    }),
    getDiscoveredDevice,
    getEndpointOperationTemplates: () => invoke("list_endpoint_operation_templates", {}),
    getEndpointOperationTemplate,
    createEndpointOperationTask,

    listRemoteWindows,
    getRemoteUiState,
    readRemoteFocusedUi: (match) => readTree(match, { cmd: "read_focused_ui_cmd", route: "/focused-ui" }),
    readRemoteWindowUi: (match, windowMatch) => {
      const selector = windowSelector(windowMatch);
      return readTree(match, { cmd: "read_window_ui_cmd", localArgs: { selector }, route: "/window-ui", body: selector, relayArgs: selector });
    },
    readRemoteUiAtPoint: (match, x, y, windowMatch) => {
      const point = { x: Number(x), y: Number(y), ...windowSelector(windowMatch) };
      return readTree(match, { cmd: "read_ui_at_point_cmd", localArgs: { args: point }, route: "/ui-at-point", body: point, relayArgs: point });
    },
    captureRemoteScreen: (match) => captureWith(match, { cmd: "capture_screen_cmd", route: "/capture-screen" }),
    captureRemoteWindow: (match, windowMatch) => {
      const selector = windowSelector(windowMatch);
      return captureWith(match, { cmd: "capture_window_cmd", localArgs: { selector }, route: "/capture-window", body: selector, relayArgs: selector });
    },
    activateRemoteWindow: (match, windowMatch) => {
      const selector = windowSelector(windowMatch);
      return acting(match, { cmd: "activate_window_cmd", localArgs: { selector }, route: "/activate-window", body: selector, relayArgs: selector });
    },
    clickRemote,
    typeRemoteText: (match, text) => {
      const body = { text: String(text ?? "") };
      return acting(match, { cmd: "ui_type_text_cmd", localArgs: body, route: "/type", body, relayArgs: body });
    },
    pressRemoteKey: (match, key) => {
      const body = { key: String(key ?? "") };
      return acting(match, { cmd: "ui_press_key_cmd", localArgs: body, route: "/press-key", body, relayArgs: body });
    },
    clickRemoteInWindow,
  };
}
