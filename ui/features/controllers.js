// Governance: the organisation's security policy with its editor for
// owners, this device's controller state, and the organisation's
// controllers with revocation.
import { invoke, listen, openUrl } from "../bridge/shell.js";
import { $, refreshTimer, esc, errorText, setStatus, detectDesktopOs } from "../app/state.js";
import {
  controllerSignOut, ensureControllerStepUp, getControllerInventory, getControllerStatus,
  getOrganizationSecurityPolicy, revokeControllerDevice, signedInController, updateSecurityPolicy,
  wireControllerSignIn,
} from "./controller.js";
import { describeDesktopGovernanceAccess, getDesktopAccess } from "./access.js";
import { kPolicyFlags, policySummary } from "./console-rules.js";
import { updateContextBar } from "./context-bar.js";
import { updateNavVisibility } from "./navigation.js";

const setText = (id, value) => { const el = $(id); if (el) el.textContent = value; };
const show = (el, shown) => { if (el) el.style.display = shown ? "" : "none"; };

// While the owner edits the policy, reloads leave the editor alone.
let editingPolicy = false;

function drawPolicySignedOut() {
  editingPolicy = false;
  show($("ctrlPolicyEdit"), false);
  const summary = $("ctrlSecuritySummary");
  if (summary) {
    show(summary, true);
    summary.textContent = "Sign in as a trusted controller to review organization security policy.";
  }
  const editor = $("ctrlSecurityEditor");
  if (editor) { editor.innerHTML = ""; show(editor, false); }
}

function drawSignedOut() {
  setText("governanceAccessNote", describeDesktopGovernanceAccess(getDesktopAccess()));
  setText("ctrlThisStatus", "Not signed in");
  setText("ctrlThisLastUsed", "-");
  setText("ctrlThisTrust", "-");
  $("ctrlThisDevice")?.querySelector(".ctrl-this-actions")?.remove();
  const list = $("ctrlPersonalList");
  if (list) {
    list.innerHTML = `<div class="cloud-empty">Sign in as a controller to see trusted devices</div>
      <button class="btn-accent btn-small" type="button" data-action="controller-sign-in">Sign in as controller</button>`;
  }
  drawPolicySignedOut();
}

function drawThisDevice(status) {
  setText("ctrlThisStatus", "Enrolled");
  setText("ctrlThisLastUsed", status.cachedTokenExpiresAtMs ? "Active now" : "Ready");
  setText("ctrlThisTrust", "Trusted");
  const box = $("ctrlThisDevice");
  if (!box) return;
  let actions = box.querySelector(".ctrl-this-actions");
  if (!actions) {
    actions = document.createElement("div");
    actions.className = "ctrl-this-actions";
    actions.innerHTML = `<button class="btn-small" type="button" data-ctrl-action="sign-out">Sign out controller</button>`;
    box.appendChild(actions);
  }
}

function drawPolicy(status, policy) {
  const access = getDesktopAccess();
  setText("governanceAccessNote", describeDesktopGovernanceAccess(access));
  if (!status?.hasToken) { drawPolicySignedOut(); return; }
  if (editingPolicy && access.canEditSecurityPolicy) return;
  editingPolicy = false;
  const summary = $("ctrlSecuritySummary");
  const edit = $("ctrlPolicyEdit");
  const editor = $("ctrlSecurityEditor");
  if (summary) { summary.textContent = policySummary(policy); show(summary, true); }
  show(editor, false);
  if (!access.canEditSecurityPolicy) {
    show(edit, false);
    if (editor) editor.innerHTML = `<div class="cloud-empty">Owner access is required to edit this policy.</div>`;
    return;
  }
  show(edit, true);
  if (!editor) return;
  const current = policy && typeof policy === "object" ? policy : {};
  editor.innerHTML = kPolicyFlags.map(([key, label]) => `<label class="policy-switch">
      <input type="checkbox" data-policy-flag="${esc(key)}"${current[key] === true ? " checked" : ""}>
      <span>${esc(label)}</span></label>`).join("")
    + `<div class="policy-editor-actions"><button class="btn-small" type="button" data-policy-action="cancel">Cancel</button>`
    + `<button class="btn-accent btn-small" type="button" data-policy-action="save">Save</button></div>`;
}

function drawList(status, controllers) {
  const list = $("ctrlPersonalList");
  if (!list) return;
  if (!controllers.length) {
    list.innerHTML = `<div class="cloud-empty">No other controllers</div>`;
    return;
  }
  list.innerHTML = controllers.map((c) => {
    const self = Boolean(c?.id) && c.id === status.controllerDeviceId;
    const line = [c?.platform || c?.type || "controller", c?.status || "active", c?.trustedState || "untrusted"].join(" \u00B7 ");
    return `<div class="ctrl-item">
      <span class="device-dot ${c?.trustedState === "trusted" ? "green" : "peach"}"></span>
      <span class="ctrl-item-text"><span class="ctrl-item-name">${esc(c?.displayName || "Unknown")}</span>`
      + `${self ? `<span class="ctrl-badge">This device</span>` : ""}<span class="ctrl-item-meta">${esc(line)}</span></span>`
      + `${self ? "" : `<button class="btn-small" type="button" data-ctrl-action="revoke" data-ctrl-id="${esc(c?.id)}">Revoke</button>`}
    </div>`;
  }).join("");
}

export async function loadControllers() {
  try {
    const status = await getControllerStatus({ invoke });
    if (!signedInController(status)) { drawSignedOut(); return; }
    drawThisDevice(status);
    const [controllers, policy] = await Promise.all([
      getControllerInventory({ invoke }),
      getOrganizationSecurityPolicy({ invoke }).catch(() => null),
    ]);
    drawPolicy(status, policy);
    drawList(status, controllers);
  } catch {
    drawSignedOut();
  }
}

const timer = refreshTimer(() => loadControllers(), 60000);
export const startControllersRefresh = timer.start;
export const stopControllersRefresh = timer.stop;

async function stepUpThen(work) {
  const status = await getControllerStatus({ invoke });
  await ensureControllerStepUp({ invoke, listen, openUrl, status });
  return work();
}

async function revoke(controllerDeviceId) {
  try {
    await stepUpThen(() => revokeControllerDevice({ invoke, controllerDeviceId }));
    await loadControllers();
  } catch (error) {
    setStatus(`Controller revoke failed: ${errorText(error)}`);
  }
}

async function savePolicy() {
  const policy = {};
  for (const [key] of kPolicyFlags) {
    policy[key] = Boolean($("ctrlSecurityEditor")?.querySelector(`[data-policy-flag="${key}"]`)?.checked);
  }
  try {
    await stepUpThen(() => updateSecurityPolicy({ invoke, policy }));
    setStatus("Security policy updated");
    editingPolicy = false;
    await loadControllers();
  } catch (error) {
    setStatus(`Failed to update policy: ${errorText(error)}`);
  }
}

function editing(on) {
  editingPolicy = on;
  show($("ctrlSecurityEditor"), on);
  show($("ctrlSecuritySummary"), !on);
  show($("ctrlPolicyEdit"), !on);
}

async function signOut() {
  try { await controllerSignOut({ invoke }); } catch (error) { setStatus(`Controller sign-out failed: ${errorText(error)}`); }
  try { await updateContextBar(); } catch { /* the bar keeps its text */ }
  updateNavVisibility();
  await loadControllers();
}

export function initControllersView() {
  $("controllersRefresh")?.addEventListener("click", () => { loadControllers(); });
  $("ctrlPolicyEdit")?.addEventListener("click", () => editing(true));
  $("ctrlSecurityEditor")?.addEventListener("click", (event) => {
    const action = event.target.closest?.("[data-policy-action]")?.getAttribute("data-policy-action");
    if (action === "cancel") editing(false);
    if (action === "save") savePolicy();
  });
  $("ctrlPersonalList")?.addEventListener("click", (event) => {
    const button = event.target.closest?.("[data-ctrl-action='revoke']");
    if (button) revoke(button.getAttribute("data-ctrl-id"));
  });
  $("ctrlThisDevice")?.addEventListener("click", (event) => {
    if (event.target.closest?.("[data-ctrl-action='sign-out']")) signOut();
  });
  wireControllerSignIn($("ctrlPersonalList"), { invoke, openUrl, detectDesktopOs, setStatus });
}
