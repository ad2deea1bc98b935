// The Organization section: the active organisation's name, role, type,
// plan and member count, and the controller session's identity.
import { invoke, openUrl } from "../bridge/shell.js";
import { $, esc, setStatus, detectDesktopOs, errorText } from "../app/state.js";
import {
  getControllerStatus, getOrganizationContext, getOrganizationMembers, signedInController, wireControllerSignIn,
} from "./controller.js";

const orDash = (v) => (v === null || v === undefined || v === "" ? "-" : String(v));
const kv = (key, value) =>
  `<div class="kv-row"><span class="kv-key">${esc(key)}</span><span class="kv-value">${esc(orDash(value))}</span></div>`;
const card = (title, rows) =>
  `<div class="cloud-card"><div class="cloud-card-header"><span class="cloud-card-title">${esc(title)}</span></div>${rows}</div>`;

function drawNoOrganization(error) {
  const el = $("orgSummary");
  if (!el) return;
  el.innerHTML = `<div class="cloud-empty-title">No controller session</div>
    <div class="cloud-empty">Sign in as a controller to load organization context</div>
    ${error ? `<div class="cloud-error">${esc(errorText(error))}</div>` : ""}
    <button class="btn-accent btn-small" type="button" data-action="controller-sign-in">Sign in as controller</button>`;
}

function drawUnavailable(status, error) {
  const el = $("orgSummary");
  if (!el) return;
  el.innerHTML = card("Controller session",
    kv("Email", status.email) + kv("Device", status.controllerDeviceId) + kv("Effective plan", status.effectivePlan))
    + `<div class="cloud-empty-title">Organization context unavailable</div>
    <div class="cloud-empty">Your controller session is active, but workspace details could not be loaded.</div>
    <div class="cloud-error">${esc(error ? errorText(error) : "Unknown error")}</div>`;
}

function organizationType(org) {
  if (org?.organizationType) return org.organizationType;
  if (org?.isPersonal === true) return "personal";
  if (org?.isPersonal === false) return "shared";
  return null;
}

function drawLoaded(status, org, members) {
  const el = $("orgSummary");
  if (!el) return;
  const o = org && typeof org === "object" ? org : {};
  el.innerHTML = card("Organization",
    kv("Name", o.organizationName) + kv("Role", o.role) + kv("Context", organizationType(o))
    + kv("Effective plan", o.effectivePlan || status.effectivePlan) + kv("Members", members.length))
    + card("Controller session",
      kv("Email", status.email) + kv("Device", status.controllerDeviceId)
      + kv("Billing model", o.billingModel || status.billingModel)
      + kv("Ownership model", o.ownershipModel || status.ownershipModel));
}

export async function loadOrganization() {
  let status;
  try {
    status = await getControllerStatus({ invoke });
  } catch (error) {
    drawNoOrganization(error);
    return;
  }
  if (!signedInController(status)) { drawNoOrganization(null); return; }
  let org;
  try {
    org = await getOrganizationContext({ invoke });
  } catch (error) {
    drawUnavailable(status, error);
    return;
  }
  try {
    const members = await getOrganizationMembers({ invoke }).catch(() => []);
    drawLoaded(status, org, members);
  } catch (error) {
    drawNoOrganization(error);
  }
}

export function initOrganizationView() {
  wireControllerSignIn($("orgSummary"), { invoke, openUrl, detectDesktopOs, setStatus });
}
