// The page's side of the controller commands: one wrapper per command, the
// rule that turns a refused call into a controller sign-out, and the browser
// round trips of controller sign-in and step-up.
import { canonicalizeWorkstations } from "./workstation-canonical.js";
import { beginAuthFlow, markAuthAwaitingCallback } from "./auth-flow.js";
import { cloudWebBase } from "../bridge/shell.js";

// The web dashboard, as the shell reports the core's own base: the shell is
// installed before any module runs, so reading it once at load is enough.
export const WEB_BASE_URL = cloudWebBase();

export const CONTROLLER_EVENTS = {
  complete: "controller-auth-complete",
  error: "controller-auth-error",
  timeout: "controller-auth-timeout",
};
export const CONTROLLER_STEP_UP_EVENTS = {
  complete: "controller-step-up-complete",
  error: "controller-step-up-error",
  timeout: "controller-step-up-timeout",
};
export const CONTROLLER_INVALIDATED_EVENT = "korvanel:controller-session-invalidated";

function failureText(error) {
  if (error === null || error === undefined) return "";
  if (typeof error === "string") return error;
  return typeof error.message === "string" ? error.message : String(error);
}

export function isControllerInvalidation(error) {
  const text = failureText(error).toLowerCase();
  return text.includes("(401)") || text.includes(" 401") || text.includes("unauthorized")
    || text.includes("sign in again to continue");
}

async function guarded(invoke, cmd, args) {
  try {
    return await invoke(cmd, args);
  } catch (error) {
    if (isControllerInvalidation(error)) {
      try { await invoke("controller_sign_out", {}); } catch { /* already signed out */ }
      const reason = failureText(error) || "Controller session invalidated";
      globalThis.dispatchEvent?.(new CustomEvent(CONTROLLER_INVALIDATED_EVENT, { detail: { reason } }));
    }
    throw error;
  }
}

const arrayOr = (v) => (Array.isArray(v) ? v : []);

export const getControllerStatus = ({ invoke }) => invoke("get_controller_status", {});
export const controllerSignOut = ({ invoke }) => invoke("controller_sign_out", {});
export async function listRemoteWorkstations({ invoke }) {
  return canonicalizeWorkstations(arrayOr(await guarded(invoke, "get_cloud_devices", {})));
}
export async function getPendingRotations({ invoke }) {
  return arrayOr((await guarded(invoke, "get_pending_rotations", {}))?.pendingRotations);
}
export const approvePendingRotation = ({ invoke, instanceId, keyId }) =>
  guarded(invoke, "approve_pending_rotation", { instanceId, keyId });
export const rejectPendingRotation = ({ invoke, instanceId, keyId }) =>
  guarded(invoke, "reject_pending_rotation", { instanceId, keyId });
export async function getControllerInventory({ invoke, scope = null }) {
  return arrayOr((await guarded(invoke, "get_controller_devices", { scope }))?.controllers);
}
export const revokeControllerDevice = ({ invoke, controllerDeviceId }) =>
  guarded(invoke, "revoke_controller_device", { controllerDeviceId });
export const getOrganizationContext = ({ invoke }) => guarded(invoke, "get_org_context", {});
export async function listControllerOrganizations({ invoke }) {
  const answer = await guarded(invoke, "list_controller_organizations", {});
  return {
    organizations: arrayOr(answer?.organizations),
    currentOrganizationId: answer?.currentOrganizationId ?? null,
  };
}
export const switchControllerOrganization = ({ invoke, organizationId }) =>
  guarded(invoke, "switch_controller_organization", { organizationId });
export async function getOrganizationMembers({ invoke }) {
  return arrayOr((await guarded(invoke, "get_org_members", {}))?.members);
}
export const getOrganizationSecurityPolicy = ({ invoke }) => guarded(invoke, "get_org_security_policy", {});
export async function getAuditEvents({ invoke, limit = 200, eventType = null }) {
  return arrayOr(await guarded(invoke, "get_audit_events", { limit, eventType }));
}
export const getInstanceTags = ({ invoke, instanceId }) => guarded(invoke, "get_instance_tags", { instanceId });
export const updateInstanceTags = ({ invoke, instanceId, tags }) =>
  guarded(invoke, "update_instance_tags", { instanceId, tags });
export const updateSecurityPolicy = ({ invoke, policy }) =>
  guarded(invoke, "update_org_security_policy", { policy });

export function controllerAuthUrl(params) {
  return `${WEB_BASE_URL}/auth/controller?${new URLSearchParams(params).toString()}`;
}

export async function controllerSignIn({ invoke, openUrl, detectDesktopOs, displayName }) {
  const platform = detectDesktopOs();
  const name = String(displayName ?? "").trim() || `Korvanel Desktop (${platform || "desktop"})`;
  const result = await invoke("controller_sign_in", { platform, displayName: name });
  const usedPlatform = result?.platform || platform;
  const usedName = result?.displayName || name;
  const url = controllerAuthUrl([
    ["callback_port", String(result?.port ?? "")],
    ["nonce", String(result?.nonce ?? "")],
    ["platform", usedPlatform],
    ["display_name", usedName],
  ]);
  beginAuthFlow({
    type: "controller", phase: "waiting_for_browser", url, port: result?.port ?? null,
    nonce: result?.nonce ?? null, platform: usedPlatform, displayName: usedName,
    message: "Opening browser for controller sign-in...",
  });
  await openUrl(url);
  markAuthAwaitingCallback("controller",
    "Complete controller sign-in in your browser. The desktop app is waiting for the callback.");
  return result;
}

export async function controllerStepUp({ invoke, openUrl }) {
  const result = await invoke("controller_step_up", {});
  const url = controllerAuthUrl([
    ["callback_port", String(result?.port ?? "")],
    ["nonce", String(result?.nonce ?? "")],
    ["mode", "step_up"],
    ["controller_device_id", String(result?.controllerDeviceId ?? "")],
  ]);
  beginAuthFlow({
    type: "controller-step-up", phase: "waiting_for_browser", url, port: result?.port ?? null,
    nonce: result?.nonce ?? null, message: "Opening browser for controller reauthentication...",
  });
  await openUrl(url);
  markAuthAwaitingCallback("controller-step-up",
    "Complete controller reauthentication in your browser. The desktop app is waiting for the callback.");
  return result;
}

async function listenAll(listen, events, callbacks) {
  const stops = await Promise.all([
    listen(events.complete, (e) => callbacks.onComplete?.(e?.payload)),
    listen(events.error, (e) => callbacks.onError?.(e?.payload)),
    listen(events.timeout, (e) => callbacks.onTimeout?.(e?.payload)),
  ]);
  return () => stops.forEach((stop) => { try { stop(); } catch { /* already removed */ } });
}

export function listenControllerAuth({ listen, onComplete, onError, onTimeout }) {
  return listenAll(listen, CONTROLLER_EVENTS, { onComplete, onError, onTimeout });
}

export function listenControllerStepUp({ listen, onComplete, onError, onTimeout }) {
  return listenAll(listen, CONTROLLER_STEP_UP_EVENTS, {
    onComplete, onError, onTimeout: onTimeout ? () => onTimeout() : undefined,
  });
}

export async function ensureControllerStepUp({ invoke, listen, openUrl, status, now = Date.now }) {
  if (Number(status?.cachedStepUpExpiresAtMs) > now() + 10000) return true;
  return new Promise((resolve, reject) => {
    let settled = false;
    let stop = () => {};
    const settle = (fn, value) => {
      if (settled) return;
      settled = true;
      stop();
      fn(value);
    };
    listenControllerStepUp({
      listen,
      onComplete: () => settle(resolve, true),
      onError: (payload) => settle(reject, new Error(failureText(payload))),
      onTimeout: () => settle(reject, new Error("Controller step-up timed out")),
    }).then((unlisten) => {
      stop = unlisten;
      if (settled) unlisten();
      return controllerStepUp({ invoke, openUrl });
    }).catch((error) => settle(reject, error));
  });
}

// The "Sign in as controller" buttons of the control-centre views.
export async function signInAsControllerFromView({ invoke, openUrl, detectDesktopOs, setStatus }) {
  setStatus("Opening controller sign-in in your browser...");
  try {
    await controllerSignIn({ invoke, openUrl, detectDesktopOs });
  } catch (error) {
    setStatus(`Controller sign-in failed: ${failureText(error) || "Unknown error"}`);
  }
}

export const signedInController = (status) => Boolean(status && status.enabled && status.hasToken);

// Clicks on an element of `container` carrying data-action="controller-sign-in"
// start the controller sign-in.
export function wireControllerSignIn(container, deps) {
  container?.addEventListener("click", (event) => {
    if (event.target.closest?.("[data-action='controller-sign-in']")) signInAsControllerFromView(deps);
  });
}
