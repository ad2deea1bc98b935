// Automation methods that observe and operate the endpoint host processes,
// run privileged endpoint actions, review privileged approvals and update or
// repair this or another workstation. Each runs one core command: locally
// when the match names nothing or names this machine, otherwise through a
// relay client session to the matched workstation under the same name.
// Written against the `env` of automation.js, so the rules can be exercised
// with a stand-in page.
import { createWorkstationAccess } from "./automation-workstations.js";
import { errorText } from "./state.js";
import { serializeWorkstation } from "./workstation-match.js";
import { compareVersions } from "../features/workstation-canonical.js";

// A cached step-up that ends within this much is as good as none: the core
// refuses a token this close to its expiry.
export const kStepUpFreshMs = 10000;
export const kUpdateWatchMs = 720000;
export const kUpdatePollMs = 5000;
const kUnwrapLevels = 5;
export const kUpdateManifestUrl = "https://updates.korvanel.dev/download/downloads.json";

const TEXT = "text";
const FLAG = "flag";
const kServiceName = { serviceName: TEXT };
const kServiceFields = { serviceName: TEXT, displayName: TEXT, description: TEXT, startAfterInstall: FLAG };
const kActionFields = { serviceName: TEXT, displayName: TEXT, description: TEXT, startAfterInstall: FLAG, force: FLAG };

// method, command, argument record (null: none), answer form.
const kEndpointTable = [
  ["getEndpointRuntimeStatus", "get_endpoint_runtime_status_cmd", null, "panel"],
  ["getEndpointAgentStatus", "get_endpoint_agent_status_cmd", null, "panel"],
  ["getEndpointServiceStatus", "get_endpoint_service_status_cmd", kServiceName, "via"],
  ["getServiceHostRuntimeStatus", "get_service_host_runtime_status_cmd", null, "via"],
  ["getPrivilegedExecutionStatus", "get_privileged_execution_status_cmd", null, "via"],
  ["getSessionHelperStatus", "get_session_helper_status_cmd", null, "via"],
  ["getMaintenanceHostStatus", "get_maintenance_host_status_cmd", null, "via"],
  ["ensureSupervisedSessionHelper", "ensure_supervised_session_helper_cmd", null, "via"],
  ["ensureSupervisedMaintenanceHost", "ensure_supervised_maintenance_host_cmd", null, "via"],
  ["installEndpointService", "install_endpoint_service_cmd", kServiceFields, "via"],
  ["startEndpointService", "start_endpoint_service_cmd", kServiceName, "via"],
  ["stopEndpointService", "stop_endpoint_service_cmd", kServiceName, "via"],
  ["removeEndpointService", "remove_endpoint_service_cmd", kServiceName, "via"],
  ["launchSessionHelper", "launch_session_helper_cmd", null, "via"],
  ["stopSessionHelper", "stop_session_helper_cmd", null, "via"],
  ["launchMaintenanceHost", "launch_maintenance_host_cmd", null, "via"],
  ["stopMaintenanceHost", "stop_maintenance_host_cmd", null, "via"],
  ["configureInteractiveAutostart", "configure_interactive_autostart_cmd",
    { taskName: TEXT, taskPath: TEXT, description: TEXT, backgroundHost: FLAG }, "panel"],
  ["removeInteractiveAutostart", "remove_interactive_autostart_cmd", { taskName: TEXT, taskPath: TEXT }, "panel"],
  ["repairEndpointInstall", "repair_endpoint_install_cmd", { force: FLAG }, "via"],
];

// The argument record of a method: texts only when they are non-empty
// texts, flags only when they are booleans; anything else is left out, so
// the command falls back to its own default instead of reading a mistyped
// value.
export function endpointPayload(options, fields) {
  const out = {};
  const given = options && typeof options === "object" ? options : {};
  for (const [key, kind] of Object.entries(fields)) {
    const value = given[key];
    if (kind === TEXT && typeof value === "string" && value !== "") out[key] = value;
    else if (kind === FLAG && typeof value === "boolean") out[key] = value;
  }
  return out;
}

const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const stopsUnwrap = (v) => "actionResult" in v || "authorization" in v || "audit" in v;

// The endpoint action answer inside the envelopes around it: nested
// `result`s, at most five of them, down to the object that carries the
// action's own report.
export function unwrapActionAnswer(answer) {
  let node = answer;
  for (let level = 0; level < kUnwrapLevels; level += 1) {
    if (!isObject(node) || stopsUnwrap(node) || !isObject(node.result)) break;
    node = node.result;
  }
  return node;
}

export function needsControllerStepUp(answer) {
  const node = unwrapActionAnswer(answer);
  if (!isObject(node)) return false;
  if (node.actionResult?.resolution?.status === "requires_step_up") return true;
  return node.errorCode === "step_up_required" || node.result?.errorCode === "step_up_required";
}

const kWaitingPhases = new Set(["waiting_for_browser", "waiting_for_callback"]);

// The remote-update support a workstation declares in its capability
// manifest.
export function remoteUpdateSupport(workstation) {
  const manifest = workstation?.capabilityManifest;
  const update = isObject(manifest) ? manifest.remoteUpdate : undefined;
  if (update === undefined || update === null) return "legacy_unknown";
  return update?.supported ? "supported" : "unsupported";
}

const kUnsupportedTexts = {
  check: {
    legacy_unknown: "This workstation is on a legacy desktop build. Update it locally once to enable remote-triggered updates.",
    unsupported: "This workstation explicitly reports that remote-triggered updates are unsupported.",
    unknown_command: "This workstation version does not support browser/relay-triggered updates yet. It needs one local update first.",
  },
  update: {
    legacy_unknown: "This workstation is on a legacy desktop build. Update it locally once, then retry the remote update.",
    unsupported: "This workstation explicitly reports that remote-triggered install is unsupported.",
    unknown_command: "This workstation version does not support relay-triggered install yet. Update it locally once, then retry.",
  },
};

// Texts of a relay call that ended because the workstation went away to
// install: the update is then judged by what the cloud sees afterwards.
const kDisconnectTexts = [
  "relay socket closed", "relay connection closed", "timed out waiting for download and install update",
  "fetch failed", "networkerror",
];
const endedByRestart = (text) => kDisconnectTexts.some((t) => text.toLowerCase().includes(t));

export function createEndpointMethods(env, access = createWorkstationAccess(env)) {
  const { invoke } = env;

  function pendingStepUp() {
    const flow = env.getAuthFlowState?.() ?? null;
    return flow && flow.type === "controller-step-up" && kWaitingPhases.has(flow.phase) ? flow : null;
  }

  // The endpoint action's answer, handed back with what the client needs to
  // run the step-up itself when the core stopped at the step-up gate. No
  // retry: the client decides when the operator has signed in again.
  function initiateControllerStepUpIfNeeded(answer) {
    try {
      if (!needsControllerStepUp(answer)) return answer;
      return { ...answer, pendingAuth: pendingStepUp(), stepUpInitiated: false, stepUpCommand: "startControllerStepUp" };
    } catch {
      return answer;
    }
  }

  async function relayInvoke(connected, cmd, args) {
    if (!connected.sessionId) throw new Error("Remote workstation session is not ready");
    return invoke("relay_client_invoke", { sessionId: connected.sessionId, cmd, args });
  }

  // One command on the target. `payload`: the argument record, or null for
  // a command without one; `bare`: the record is the invoke's arguments
  // locally too, not its `args`.
  async function runOn(match, cmd, payload, { form = "via", bare = false } = {}) {
    const target = await access.resolveTarget(match);
    if (target.local) {
      const args = payload === null ? {} : (bare ? payload : { args: payload });
      const result = await invoke(cmd, args);
      return form === "panel"
        ? { workstation: target.workstation, sessionId: null, panel: null, result }
        : { workstation: target.workstation, sessionId: null, via: "local", result };
    }
    const connected = form === "panel"
      ? await access.connectWorkstation(match)
      : await access.ensureRelaySessionForWorkstation(match);
    const result = await relayInvoke(connected, cmd, payload ?? {});
    return form === "panel"
      ? { workstation: connected.workstation, sessionId: connected.sessionId, panel: connected.panel, result }
      : { workstation: connected.workstation, sessionId: connected.sessionId, via: "relay", result };
  }

  async function freshStepUp() {
    const status = await invoke("get_controller_status", {}).catch(() => null);
    const expires = Number(status?.cachedStepUpExpiresAtMs);
    return Number.isFinite(expires) && expires > env.now() + kStepUpFreshMs;
  }

  function reviewApproval(decision, cmd, retryAction) {
    return async (match, id) => {
      const approvalId = id === null || id === undefined ? "" : String(id).trim();
      if (!approvalId) throw new Error("Approval id is required");
      if (!(await freshStepUp())) {
        return {
          ok: false, status: "requires_step_up", approvalId, decision, pendingAuth: pendingStepUp(),
          stepUpCommand: "startControllerStepUp",
          nextStep: {
            kind: "controller_step_up", command: "controller_step_up", pendingAuthType: "controller-step-up",
            retryAction, approvalId,
          },
        };
      }
      const ran = await runOn(match, cmd, { id: approvalId }, { bare: true });
      return {
        ok: true, status: decision === "approve" ? "approved" : "rejected", approvalId,
        workstation: ran.workstation, sessionId: ran.sessionId, via: ran.via, result: ran.result,
      };
    };
  }

  async function latestDesktopVersion() {
    const response = await env.fetch(env.updateManifestUrl || kUpdateManifestUrl, { cache: "no-store", credentials: "omit" });
    if (!response.ok) throw new Error(`Update manifest request failed: ${response.status}`);
    const manifest = await response.json();
    return typeof manifest?.version === "string" && manifest.version !== "" ? manifest.version : null;
  }

  const latestOrNull = () => latestDesktopVersion().catch(() => null);

  function unsupportedAnswer(connected, which, { support, latest, messageKey }) {
    const currentVersion = connected.workstation?.appVersion ?? null;
    const answer = {
      workstation: connected.workstation, sessionId: connected.sessionId, panel: connected.panel,
      supported: false, reason: "remote_updater_unavailable",
    };
    if (support !== undefined) answer.support = support;
    return {
      ...answer,
      currentVersion,
      latestVersion: latest,
      updateAvailable: latest === null ? null : compareVersions(latest, currentVersion ?? "0.0.0") > 0,
      message: kUnsupportedTexts[which][messageKey ?? support],
    };
  }

  // Watches the cloud's device list until the workstation reports at least
  // `target`. `stop()` ends it early: nothing polls once the method that
  // started it has answered.
  function watchForVersion(workstation, target) {
    let stopped = false;
    const done = (async () => {
      const start = env.now();
      let observedRestart = false;
      while (!stopped && env.now() - start < kUpdateWatchMs) {
        const devices = await invoke("get_cloud_devices", {}).catch(() => []);
        const device = (Array.isArray(devices) ? devices : []).find((d) => d && d.id === workstation?.id);
        if (device) {
          const status = device.derivedStatus || device.status || "offline";
          if (status === "offline") observedRestart = true;
          if (device.appVersion && compareVersions(device.appVersion, target) >= 0) {
            return { workstation: serializeWorkstation(device), observedRestart };
          }
        }
        await env.sleep(kUpdatePollMs);
      }
      if (stopped) return null;
      throw new Error(`Timed out waiting for workstation to report v${target}`);
    })();
    return { done, stop: () => { stopped = true; } };
  }

  async function checkWorkstationUpdates(match) {
    const connected = await access.connectWorkstation(match);
    const support = remoteUpdateSupport(connected.workstation);
    if (support !== "supported") {
      return unsupportedAnswer(connected, "check", { support, latest: await latestOrNull() });
    }
    try {
      const result = await relayInvoke(connected, "check_for_updates_cmd", {});
      return { workstation: connected.workstation, sessionId: connected.sessionId, panel: connected.panel, result };
    } catch (error) {
      if (!errorText(error).includes("Unknown command: check_for_updates_cmd")) throw error;
      return unsupportedAnswer(connected, "check", { latest: await latestOrNull(), messageKey: "unknown_command" });
    }
  }

  async function updateWorkstation(match) {
    const connected = await access.connectWorkstation(match);
    const support = remoteUpdateSupport(connected.workstation);
    const latest = await latestOrNull();
    const target = latest ?? connected.workstation?.appVersion ?? null;
    if (support !== "supported") return unsupportedAnswer(connected, "update", { support, latest });

    const call = relayInvoke(connected, "start_update_install_cmd", {})
      .then((result) => ({ result }), (error) => ({ error }));
    const watch = target ? watchForVersion(connected.workstation, target) : null;
    // Only a watch that sees the version can win; one that fails leaves
    // the call to decide.
    const never = new Promise(() => {});
    const sighting = watch ? watch.done.then((seen) => (seen ? { seen } : never), () => never) : never;
    const base = { sessionId: connected.sessionId, panel: connected.panel };
    const observed = (seen) => ({
      workstation: seen.workstation, ...base, installed: true,
      version: seen.workstation.appVersion ?? target, observedRestart: seen.observedRestart,
    });
    try {
      const first = await Promise.race([call, sighting]);
      if (first.seen) return observed(first.seen);
      if ("error" in first) {
        const text = errorText(first.error);
        if (text.includes("Unknown command: start_update_install_cmd")) {
          return unsupportedAnswer(connected, "update", { latest, messageKey: "unknown_command" });
        }
        if (!watch || !endedByRestart(text)) throw first.error;
        return { ...observed(await watch.done), recoveredAfterDisconnect: true };
      }
      const seen = watch ? await watch.done.catch(() => null) : null;
      return {
        workstation: seen?.workstation ?? connected.workstation, ...base, result: first.result,
        installed: Boolean(seen?.workstation?.appVersion),
        version: seen?.workstation?.appVersion ?? first.result?.targetVersion ?? target ?? null,
        observedRestart: seen?.observedRestart ?? false,
      };
    } finally {
      watch?.stop();
    }
  }

  const methods = {
    async checkForUpdates() {
      try {
        return await invoke("check_for_updates_cmd", {});
      } catch {
        return { supported: false, update: null };
      }
    },

    async installLocalUpdate() {
      const answer = await invoke("download_and_install_update_cmd", {});
      return answer === null || answer === undefined || answer === "" ? { installed: false } : answer;
    },

    checkWorkstationUpdates: (match) => checkWorkstationUpdates(match),
    updateWorkstation: (match) => updateWorkstation(match),

    async executePrivilegedEndpointAction(match, options) {
      const payload = { ...endpointPayload(options, { actionKey: TEXT }), ...endpointPayload(options, kActionFields) };
      return initiateControllerStepUpIfNeeded(await runOn(match, "execute_privileged_endpoint_action_cmd", payload));
    },

    async operateEndpointAgent(match, options) {
      const payload = { ...endpointPayload(options, { action: TEXT }), ...endpointPayload(options, kActionFields) };
      return initiateControllerStepUpIfNeeded(await runOn(match, "operate_endpoint_agent_cmd", payload));
    },

    async getPendingPrivilegedApprovals(match) {
      const ran = await runOn(match, "get_pending_privileged_approvals_cmd", null);
      return { ...ran, result: Array.isArray(ran.result) ? ran.result : [] };
    },

    approvePendingPrivilegedApproval: reviewApproval(
      "approve", "approve_pending_privileged_approval_cmd", "approvePendingPrivilegedApproval"),
    rejectPendingPrivilegedApproval: reviewApproval(
      "reject", "reject_pending_privileged_approval_cmd", "rejectPendingPrivilegedApproval"),
  };
  for (const [name, cmd, fields, form] of kEndpointTable) {
    methods[name] = (match, options) => runOn(match, cmd, fields ? endpointPayload(options, fields) : null, { form });
  }
  return { methods, initiateControllerStepUpIfNeeded, watchForVersion, latestDesktopVersion };
}

// The methods of the automation object; the helpers stay off it.
export function createEndpointAutomationMethods(env) {
  return createEndpointMethods(env).methods;
}
