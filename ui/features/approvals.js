// The Approvals section and the rail badge: one queue of the organisation's
// pending key rotations (with a controller session) and this workstation's
// pending privileged approvals. Admins and owners of a shared organisation
// approve or reject from here after a controller step-up; everybody else
// sees the queue read-only. The core checks the reviewer again, so the
// access test here only decides what is offered.
import { invoke, listen, openUrl } from "../bridge/shell.js";
import { $, esc, errorText, refreshTimer, setStatus } from "../app/state.js";
import {
  approvePendingRotation, ensureControllerStepUp, getControllerStatus, getPendingRotations, rejectPendingRotation,
  signedInController,
} from "./controller.js";
import { describeDesktopApprovalsAccess, getDesktopAccess } from "./access.js";

export const kApprovalsRefreshMs = 30000;
const kMinuteMs = 60000;
const kHourMs = 3600000;
const kDayMs = 86400000;

const kTypeLabels = {
  key_rotation: "Key Rotation",
  controller_trust: "Controller",
  policy: "Policy",
  privileged_action: "Privileged",
};

const arrayOr = (v) => (Array.isArray(v) ? v : []);
const present = (v) => v !== null && v !== undefined && v !== "";

export function rotationItem(rotation) {
  return {
    id: rotation?.keyId,
    type: "key_rotation",
    instanceId: rotation?.instanceId,
    instanceName: rotation?.instanceName || rotation?.hostname || "Unknown",
    requestedAt: rotation?.createdAt,
    requestIp: rotation?.requestIp,
    requestOs: rotation?.requestOs,
  };
}

export function typeLabel(type) {
  return Object.hasOwn(kTypeLabels, type) ? kTypeLabels[type] : String(type ?? "");
}

// A request time in milliseconds since the epoch, or a date text.
function timeMs(value) {
  if (typeof value === "number") return Number.isFinite(value) ? value : null;
  if (typeof value !== "string" || value === "") return null;
  const ms = Date.parse(value);
  return Number.isFinite(ms) ? ms : null;
}

const twoDigits = (n) => String(n).padStart(2, "0");

export function relativeTime(value, now = Date.now()) {
  const ms = timeMs(value);
  if (ms === null) return null;
  const age = now - ms;
  if (age < kMinuteMs) return "Just now";
  if (age < kHourMs) return `${Math.floor(age / kMinuteMs)}m ago`;
  if (age < kDayMs) return `${Math.floor(age / kHourMs)}h ago`;
  const d = new Date(ms);
  return `${d.toLocaleDateString()} ${twoDigits(d.getHours())}:${twoDigits(d.getMinutes())}`;
}

export function metaLine(item, now = Date.now()) {
  const parts = [];
  if (present(item.requestOs)) parts.push(String(item.requestOs));
  if (present(item.requestIp)) parts.push(`from ${item.requestIp}`);
  if (present(item.actionKey)) parts.push(String(item.actionKey));
  if (present(item.approvalMode)) parts.push(String(item.approvalMode));
  const when = relativeTime(present(item.requestedAt) ? item.requestedAt : item.requestedAtMs, now);
  if (when) parts.push(when);
  return parts.join(" · ");
}

function setBadge(count) {
  const badge = $("navBadgeApprovals");
  if (!badge) return;
  badge.textContent = count > 9 ? "9+" : (count > 0 ? String(count) : "");
  badge.style.display = count > 0 ? "" : "none";
}

function itemActions(item, access) {
  if (!access.canReviewApprovals) return `<span class="approval-admin-only">Admin access required</span>`;
  const data = `data-id="${esc(item.id)}" data-instance-id="${esc(item.instanceId ?? "")}" data-type="${esc(item.type)}"`;
  return `<button class="btn-small btn-accent" type="button" data-approval-action="approve" ${data}>Approve</button>
      <button class="btn-small" type="button" data-approval-action="reject" ${data}>Reject</button>`;
}

function render(items) {
  const access = getDesktopAccess();
  const note = $("approvalsAccessNote");
  if (note) {
    note.textContent = describeDesktopApprovalsAccess(access);
    note.classList.add("visible");
  }
  const queue = $("approvalQueue");
  if (!queue) return;
  if (!items.length) {
    queue.innerHTML = `<div class="approval-empty"><div class="cloud-empty-title">No pending approvals</div>
      <div class="cloud-empty">Key rotation and governance actions will appear here</div></div>`;
    return;
  }
  const now = Date.now();
  queue.innerHTML = items.map((item) => `<div class="approval-item" data-id="${esc(item.id)}">
    <span class="approval-type approval-type-${esc(item.type)}">${esc(typeLabel(item.type))}</span>
    <div class="approval-text">
      <div class="approval-title">${esc(item.title || item.instanceName || "Unknown")}</div>
      <div class="approval-meta">${esc(metaLine(item, now))}</div>
    </div>
    <div class="approval-actions">${itemActions(item, access)}</div>
  </div>`).join("");
}

function show(items) {
  render(items);
  setBadge(items.length);
}

const privilegedApprovals = async () => arrayOr(await invoke("get_pending_privileged_approvals_cmd", {}));

// Never rejects: a list that cannot be fetched counts as empty, a failed
// rotation fetch leaves this workstation's own approvals.
export async function loadApprovals() {
  try {
    const [status, local] = await Promise.all([
      getControllerStatus({ invoke }),
      privilegedApprovals().catch(() => []),
    ]);
    if (!signedInController(status)) {
      show(local);
      return;
    }
    const rotations = (await getPendingRotations({ invoke })).map(rotationItem);
    show([...rotations, ...local]);
  } catch {
    try {
      show(await privilegedApprovals());
    } catch {
      try { show([]); } catch { /* the page lacks the view */ }
    }
  }
}

// The four review actions: who may, what the status bar says before and
// after, and the command.
const kReviews = {
  "key_rotation:approve": {
    refusal: "Admin access is required to approve rotations",
    before: "Approving key rotation...",
    after: "Approval sent — key rotation approved",
    run: (item) => approvePendingRotation({ invoke, instanceId: item.instanceId, keyId: item.id }),
  },
  "key_rotation:reject": {
    refusal: "Admin access is required to reject rotations",
    before: "Rejecting key rotation...",
    after: "Key rotation rejected",
    run: (item) => rejectPendingRotation({ invoke, instanceId: item.instanceId, keyId: item.id }),
  },
  "privileged:approve": {
    refusal: "Admin access is required to approve privileged actions",
    before: "Approving privileged action...",
    after: "Privileged action approved",
    run: (item) => invoke("approve_pending_privileged_approval_cmd", { id: item.id }),
  },
  "privileged:reject": {
    refusal: "Admin access is required to reject privileged actions",
    before: "Rejecting privileged action...",
    after: "Privileged action rejected",
    run: (item) => invoke("reject_pending_privileged_approval_cmd", { id: item.id }),
  },
};

async function review(action, item) {
  const kind = item.type === "key_rotation" ? "key_rotation" : "privileged";
  const step = kReviews[`${kind}:${action}`];
  if (!getDesktopAccess().canReviewApprovals) throw new Error(step.refusal);
  const status = await getControllerStatus({ invoke });
  await ensureControllerStepUp({ invoke, listen, openUrl, status });
  setStatus(step.before);
  await step.run(item);
  setStatus(step.after);
}

async function onAction(button) {
  const action = button.getAttribute("data-approval-action") === "reject" ? "reject" : "approve";
  const item = {
    id: button.getAttribute("data-id"),
    instanceId: button.getAttribute("data-instance-id") || "",
    type: button.getAttribute("data-type"),
  };
  button.disabled = true;
  try {
    await review(action, item);
  } catch (error) {
    setStatus(`${action} failed: ${errorText(error)}`);
    button.disabled = false;
    return;
  }
  await loadApprovals();
}

const timer = refreshTimer(() => loadApprovals(), kApprovalsRefreshMs);
export const startApprovalsRefresh = timer.start;
export const stopApprovalsRefresh = timer.stop;

export function initApprovalsView() {
  $("approvalsRefresh")?.addEventListener("click", () => { loadApprovals(); });
  $("approvalQueue")?.addEventListener("click", (event) => {
    const button = event.target.closest?.("[data-approval-action]");
    if (button && !button.disabled) onAction(button);
  });
}
