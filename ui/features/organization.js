// The Organization section. Without a controller session it offers the
// controller sign-in; the organisation summary is not available yet.
import { invoke, openUrl } from "../bridge/shell.js";
import { $, esc, setStatus, detectDesktopOs, errorText } from "../app/state.js";
import { getControllerStatus, signedInController, wireControllerSignIn } from "./controller.js";

function drawNoOrganization(error) {
  const el = $("orgSummary");
  if (!el) return;
  el.innerHTML = `<div class="cloud-empty-title">No controller session</div>
    <div class="cloud-empty">Sign in as a controller to load organization context</div>
    ${error ? `<div class="cloud-error">${esc(errorText(error))}</div>` : ""}
    <button class="btn-accent btn-small" type="button" data-action="controller-sign-in">Sign in as controller</button>`;
}

export async function loadOrganization() {
  let status;
  try {
    status = await getControllerStatus({ invoke });
  } catch {
    drawNoOrganization(null);
    return;
  }
  if (!signedInController(status)) { drawNoOrganization(null); return; }
  const el = $("orgSummary");
  if (el) el.innerHTML = `<div class="cloud-empty">The organization summary is not available yet.</div>`;
}

export function initOrganizationView() {
  wireControllerSignIn($("orgSummary"), { invoke, openUrl, detectDesktopOs, setStatus });
}
