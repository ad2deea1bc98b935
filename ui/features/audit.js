// Governance: the organisation's audit log. Without a controller session it
// shows its empty state; reading the log is not available yet.
import { invoke, openUrl } from "../bridge/shell.js";
import { $, refreshTimer, setStatus, detectDesktopOs } from "../app/state.js";
import { getControllerStatus, signedInController, wireControllerSignIn } from "./controller.js";

function drawEmpty() {
  const log = $("auditLog");
  if (!log) return;
  log.innerHTML = `<div class="cloud-empty-title">No audit events</div>
    <div class="cloud-empty">Sign in as a controller or wait for security-relevant events</div>
    <button class="btn-accent btn-small" type="button" data-action="controller-sign-in">Sign in as controller</button>`;
}

export async function loadAudit() {
  try {
    const status = await getControllerStatus({ invoke });
    if (!signedInController(status)) { drawEmpty(); return; }
    const log = $("auditLog");
    if (log) log.innerHTML = `<div class="cloud-empty">The audit log is not available yet.</div>`;
  } catch {
    drawEmpty();
  }
}

const timer = refreshTimer(() => loadAudit(), 60000);
export const startAuditRefresh = timer.start;
export const stopAuditRefresh = timer.stop;

export function initAuditView() {
  $("auditRefresh")?.addEventListener("click", () => { loadAudit(); });
  wireControllerSignIn($("auditLog"), { invoke, openUrl, detectDesktopOs, setStatus });
}
