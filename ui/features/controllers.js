// Governance: this device's controller state, the organisation's controllers
// and its security policy. Without a controller session it shows the
// signed-out state; the signed-in view is not available yet.
import { invoke, openUrl } from "../bridge/shell.js";
import { $, refreshTimer, setStatus, detectDesktopOs } from "../app/state.js";
import { getControllerStatus, signedInController, wireControllerSignIn } from "./controller.js";
import { describeDesktopGovernanceAccess, getDesktopAccess } from "./access.js";

const setText = (id, value) => { const el = $(id); if (el) el.textContent = value; };

function drawPolicySignedOut() {
  const edit = $("ctrlPolicyEdit");
  if (edit) edit.style.display = "none";
  const summary = $("ctrlSecuritySummary");
  if (summary) {
    summary.style.display = "";
    summary.textContent = "Sign in as a trusted controller to review organization security policy.";
  }
  const editor = $("ctrlSecurityEditor");
  if (editor) { editor.innerHTML = ""; editor.style.display = "none"; }
}

function drawSignedOut() {
  setText("ctrlThisStatus", "Not signed in");
  setText("ctrlThisLastUsed", "-");
  setText("ctrlThisTrust", "-");
  const list = $("ctrlPersonalList");
  if (list) {
    list.innerHTML = `<div class="cloud-empty">Sign in as a controller to see trusted devices</div>
      <button class="btn-accent btn-small" type="button" data-action="controller-sign-in">Sign in as controller</button>`;
  }
  drawPolicySignedOut();
}

export async function loadControllers() {
  setText("governanceAccessNote", describeDesktopGovernanceAccess(getDesktopAccess()));
  try {
    const status = await getControllerStatus({ invoke });
    if (!signedInController(status)) { drawSignedOut(); return; }
    setText("ctrlThisStatus", "Enrolled");
    setText("ctrlThisLastUsed", status.cachedTokenExpiresAtMs ? "Active now" : "Ready");
    setText("ctrlThisTrust", "Trusted");
    const list = $("ctrlPersonalList");
    if (list) list.innerHTML = `<div class="cloud-empty">The controller list is not available yet.</div>`;
  } catch {
    drawSignedOut();
  }
}

const timer = refreshTimer(() => loadControllers(), 60000);
export const startControllersRefresh = timer.start;
export const stopControllersRefresh = timer.stop;

export function initControllersView() {
  $("controllersRefresh")?.addEventListener("click", () => { loadControllers(); });
  wireControllerSignIn($("ctrlPersonalList"), { invoke, openUrl, detectDesktopOs, setStatus });
}
