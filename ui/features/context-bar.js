// The context bar: while a controller session exists, the active section,
// the organisation and the controller identity.
import { invoke } from "../bridge/shell.js";
import { $, setCloudControllerInfo } from "../app/state.js";
import { getControllerStatus, getOrganizationContext } from "./controller.js";

export function controllerInfoFrom(status, org) {
  return {
    email: status.email ?? null,
    controllerDeviceId: status.controllerDeviceId ?? null,
    org: org?.organizationName || status.orgName || null,
    trustStatus: status.hasToken ? "trusted" : null,
    organizationType: status.organizationType || org?.organizationType || null,
    orgRole: status.orgRole || org?.role || null,
    effectivePlan: status.effectivePlan || org?.effectivePlan || null,
  };
}

export function contextBarTexts(status, org) {
  let orgText = org?.organizationName || status.orgName || status.email || "Connected";
  if (status.organizationType === "shared") orgText += " · Shared org";
  else if (status.organizationType === "personal") orgText += " · Personal org";
  const role = status.orgRole || org?.role || null;
  const plan = status.effectivePlan || org?.effectivePlan || null;
  let controller = `Controller: ${status.controllerDisplayName || "This device"}`;
  if (role) controller += ` · ${role}`;
  if (plan) controller += ` · ${plan}`;
  return { org: orgText, controller };
}

export async function updateContextBar() {
  const bar = $("contextBar");
  const [statusResult, org] = await Promise.all([
    getControllerStatus({ invoke }).then((v) => ({ ok: true, v }), () => ({ ok: false })),
    getOrganizationContext({ invoke }).catch(() => null),
  ]);
  const status = statusResult.ok ? statusResult.v : null;
  if (!status || !status.enabled || !status.hasToken) {
    if (bar) bar.style.display = "none";
    if (statusResult.ok) setCloudControllerInfo(null);
    return;
  }
  if (bar) bar.style.display = "";
  setCloudControllerInfo(controllerInfoFrom(status, org));
  const texts = contextBarTexts(status, org);
  const set = (id, value) => { const el = $(id); if (el) el.textContent = value; };
  set("ctxOrg", texts.org);
  set("ctxControllerLabel", texts.controller);
  const dot = $("ctxControllerDot");
  if (dot) dot.className = "ctx-controller-dot trusted";
  const badge = $("ctxTrustBadge");
  if (badge) {
    badge.textContent = "Trusted";
    badge.className = "ctx-trust-badge verified";
  }
}
