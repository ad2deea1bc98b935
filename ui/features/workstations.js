// The Workstations section of the control centre. Without a controller
// session it offers the controller sign-in; the workstation table itself is
// not available yet.
import { invoke, openUrl } from "../bridge/shell.js";
import { $, refreshTimer, esc, setStatus, detectDesktopOs } from "../app/state.js";
import { getControllerStatus, signedInController, wireControllerSignIn } from "./controller.js";

let spawnRelayTerminalFn = null;
export function _bindWorkstations({ spawnRelayTerminal }) {
  spawnRelayTerminalFn = spawnRelayTerminal;
}

function row(html) {
  const body = $("wsTableBody");
  if (body) body.innerHTML = `<tr><td class="ws-empty" colspan="7">${html}</td></tr>`;
}

function signInPrompt() {
  row(`<div class="cloud-empty-title">Sign in as a trusted controller to see your workstations</div>
    <button class="btn-accent btn-small" type="button" data-action="controller-sign-in">Sign in as controller</button>`);
}

export async function loadWorkstations() {
  row("Loading workstations...");
  try {
    const status = await getControllerStatus({ invoke });
    if (!signedInController(status)) { signInPrompt(); return; }
    row(esc("The workstation list is not available yet."));
  } catch {
    signInPrompt();
  }
}

const timer = refreshTimer(() => loadWorkstations(), 30000);
export const startWorkstationsRefresh = timer.start;
export const stopWorkstationsRefresh = timer.stop;

export function initWorkstationsView() {
  $("wsRefresh")?.addEventListener("click", () => { loadWorkstations(); });
  $("wsDetailClose")?.addEventListener("click", () => {
    const detail = $("wsDetail");
    if (detail) detail.style.display = "none";
  });
  wireControllerSignIn($("wsTableBody"), { invoke, openUrl, detectDesktopOs, setStatus });
}
