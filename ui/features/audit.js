// Governance: the organisation's audit log with its type filter. The filter
// only redraws the events already loaded.
import { invoke, openUrl } from "../bridge/shell.js";
import { $, refreshTimer, esc, setStatus, detectDesktopOs } from "../app/state.js";
import { getAuditEvents, getControllerStatus, signedInController, wireControllerSignIn } from "./controller.js";
import { auditLine, filterAuditEvents } from "./console-rules.js";

let events = [];

function drawEmpty() {
  const log = $("auditLog");
  if (!log) return;
  log.innerHTML = `<div class="cloud-empty-title">No audit events</div>
    <div class="cloud-empty">Sign in as a controller or wait for security-relevant events</div>
    <button class="btn-accent btn-small" type="button" data-action="controller-sign-in">Sign in as controller</button>`;
}

function draw() {
  const log = $("auditLog");
  if (!log) return;
  const shown = filterAuditEvents(events, $("auditFilter")?.value || "all");
  if (!shown.length) { drawEmpty(); return; }
  log.innerHTML = shown.map((event) => {
    const line = auditLine(event);
    return `<div class="audit-item">
      <span class="audit-time">${esc(line.time)}</span>
      <span class="audit-symbol">${esc(line.symbol)}</span>
      <span class="audit-text"><span class="audit-action">${esc(line.action)}</span>`
      + `<span class="audit-detail">${esc(line.detail)}</span></span>
      <span class="audit-actor">${esc(line.actor)}</span>
    </div>`;
  }).join("");
}

export async function loadAudit() {
  try {
    const status = await getControllerStatus({ invoke });
    if (!signedInController(status)) { events = []; drawEmpty(); return; }
    events = await getAuditEvents({ invoke, limit: 200, eventType: null });
    draw();
  } catch {
    events = [];
    drawEmpty();
  }
}

const timer = refreshTimer(() => loadAudit(), 60000);
export const startAuditRefresh = timer.start;
export const stopAuditRefresh = timer.stop;

export function initAuditView() {
  $("auditRefresh")?.addEventListener("click", () => { loadAudit(); });
  $("auditFilter")?.addEventListener("change", () => draw());
  wireControllerSignIn($("auditLog"), { invoke, openUrl, detectDesktopOs, setStatus });
}
