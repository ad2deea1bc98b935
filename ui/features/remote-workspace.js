// Which workstation's workspace the page works on. While a relay terminal
// panel of another workstation is focused, the workspace commands go to that
// workstation through its relay session instead of this machine.
import { invoke } from "../bridge/shell.js";
import { reportNotSaved } from "../app/state.js";

// The relay session and workstation the workspace commands go to, or null.
let remoteWorkspaceContext = null;

let applyWorkspaceRuntime = async () => {};

// The views to redraw after a change (agent picker, session list, tabs) are
// handed in at start-up; they import this module themselves.
export function _bindWorkspaceRuntime(fn) {
  applyWorkspaceRuntime = fn;
}

export function getRemoteWorkspaceContext() {
  if (!remoteWorkspaceContext) return null;
  return { ...remoteWorkspaceContext, name: remoteWorkspaceContext.name || "Remote workstation" };
}

export function isRemoteWorkspaceActive() {
  return Boolean(remoteWorkspaceContext && remoteWorkspaceContext.sessionId);
}

export function invokeWorkspaceCommand(cmd, args = {}) {
  if (!isRemoteWorkspaceActive()) return invoke(cmd, args);
  return invoke("relay_client_invoke", { sessionId: remoteWorkspaceContext.sessionId, cmd, args });
}

// `what` names the setting in the status line when it is not saved.
export async function persistWorkspacePreference(data, what) {
  try {
    await invokeWorkspaceCommand("save_config_cmd", { data });
    return true;
  } catch (e) {
    reportNotSaved(what, e);
    return false;
  }
}

async function reapply() {
  try { await applyWorkspaceRuntime(); } catch { /* views redraw on their next load */ }
}

export function setRemoteWorkspaceContext(context) {
  if (!context || !context.sessionId) return;
  const next = {
    sessionId: context.sessionId,
    instanceId: context.instanceId || "",
    name: context.name || "Remote workstation",
  };
  const cur = remoteWorkspaceContext;
  if (cur && cur.sessionId === next.sessionId && cur.instanceId === next.instanceId && cur.name === next.name) return;
  remoteWorkspaceContext = next;
  return reapply();
}

export function clearRemoteWorkspaceContext(sessionId) {
  if (!remoteWorkspaceContext) return;
  if (sessionId && remoteWorkspaceContext.sessionId !== sessionId) return;
  remoteWorkspaceContext = null;
  return reapply();
}

export function syncRemoteWorkspaceFromPanel(panel) {
  if (panel && panel.isRelay && panel.relaySessionId) {
    return setRemoteWorkspaceContext({
      sessionId: panel.relaySessionId,
      instanceId: panel.relayInstanceId,
      name: panel.relayName || panel.name || "Remote workstation",
    });
  }
  return clearRemoteWorkspaceContext();
}
