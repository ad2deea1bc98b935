// The Approvals section and the rail badge: pending key rotations (with a
// controller session) and this workstation's pending privileged approvals.
import { invoke } from "../bridge/shell.js";
import { $, esc, refreshTimer } from "../app/state.js";
import { getControllerStatus, getPendingRotations, signedInController } from "./controller.js";
import { describeDesktopApprovalsAccess, getDesktopAccess } from "./access.js";

function setBadge(count) {
  const badge = $("navBadgeApprovals");
  if (!badge) return;
  badge.textContent = count > 0 ? String(count) : "";
  badge.style.display = count > 0 ? "" : "none";
}

export async function loadApprovals() {
  const note = $("approvalsAccessNote");
  if (note) note.textContent = describeDesktopApprovalsAccess(getDesktopAccess());
  let rotations = [];
  let local = [];
  try {
    const status = await getControllerStatus({ invoke }).catch(() => null);
    if (signedInController(status)) rotations = await getPendingRotations({ invoke }).catch(() => []);
    const answer = await invoke("get_pending_privileged_approvals_cmd", {}).catch(() => []);
    local = Array.isArray(answer) ? answer : [];
  } catch {
    // Counted as nothing pending.
  }
  const count = rotations.length + local.length;
  setBadge(count);
  const queue = $("approvalQueue");
  if (!queue) return;
  queue.innerHTML = count === 0
    ? `<div class="cloud-empty">No pending approvals</div>`
    : `<div class="cloud-empty">${esc(`${count} pending. Reviewing approvals is not available yet.`)}</div>`;
}

const timer = refreshTimer(() => loadApprovals(), 30000);
export const startApprovalsRefresh = timer.start;
export const stopApprovalsRefresh = timer.stop;

export function initApprovalsView() {
  $("approvalsRefresh")?.addEventListener("click", () => { loadApprovals(); });
}
