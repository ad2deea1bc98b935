// The texts and choices of the controller console's views that depend only
// on their inputs: workstation table rows, last-seen texts, the audit log's
// classes, filter and lines, and the security-policy summary. No page, no
// shell, so each rule can be checked alone.
import { getWorkstationStatus, isRelayReadyWorkstation } from "./workstation-canonical.js";

const kPlatformLabels = { windows: "Windows", macos: "macOS", linux: "Linux", ios: "iOS", android: "Android" };

export function platformLabel(os) {
  if (os === null || os === undefined || os === "") return "-";
  return Object.hasOwn(kPlatformLabels, os) ? kPlatformLabels[os] : String(os);
}

export const versionText = (version) => (version ? `v${version}` : "-");

const kMinuteMs = 60000;
const kHourMs = 60 * kMinuteMs;
const kDayMs = 24 * kHourMs;

export function lastSeenText(value, now = Date.now()) {
  if (value === null || value === undefined || value === "") return "-";
  const at = Date.parse(value);
  if (!Number.isFinite(at)) return "-";
  const ago = now - at;
  if (ago < kMinuteMs) return "Just now";
  if (ago < kHourMs) return `${Math.floor(ago / kMinuteMs)}m ago`;
  if (ago < kDayMs) return `${Math.floor(ago / kHourMs)}h ago`;
  if (ago < 7 * kDayMs) return `${Math.floor(ago / kDayMs)}d ago`;
  return new Date(at).toLocaleDateString();
}

// The table's dot: relay, online or offline, and the words of the detail
// panel for the same three.
export function statusDotClass(ws) {
  if (isRelayReadyWorkstation(ws)) return "relay";
  return getWorkstationStatus(ws) !== "offline" ? "online" : "offline";
}

export function statusWords(ws) {
  return { relay: "Relay Connected", online: "Online", offline: "Offline" }[statusDotClass(ws)];
}

const lowerText = (v) => (v === null || v === undefined ? "" : String(v).toLowerCase());

export function filterWorkstations(list, search) {
  const items = Array.isArray(list) ? list : [];
  const query = String(search ?? "").trim().toLowerCase();
  if (!query) return items;
  return items.filter((ws) => [ws?.name, ws?.os, ws?.id].some((v) => lowerText(v).includes(query)));
}

// Audit log.
export const kAuditSymbols = {
  auth: "\u26BF", rotation: "\u21BB", controller: "\u2694", relay: "\u2192", security: "\u26A0",
};

export function auditTypeClass(type) {
  const t = typeof type === "string" ? type : "";
  if (!t) return "auth";
  if (t.startsWith("device.rotation")) return "rotation";
  if (t.startsWith("controller.")) return "controller";
  if (t.startsWith("relay.")) return "relay";
  if (t.startsWith("org.") || t.startsWith("security.")) return "security";
  return "auth";
}

const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const textOf = (v) => (typeof v === "string" ? v : "");

export const auditEventType = (event) => event?.eventType || event?.type || "";

// The filter keeps what begins with the choice or has it as its type, so
// "rotation" does not keep "device.rotation..." events.
export function filterAuditEvents(events, choice) {
  const list = (Array.isArray(events) ? events : []).filter(isObject);
  if (!choice || choice === "all") return list;
  return list.filter((e) => textOf(e.eventType).startsWith(choice) || e.type === choice);
}

function memberText(value) {
  if (value === null || value === undefined) return String(value);
  if (typeof value === "object") {
    try { return JSON.stringify(value); } catch { return String(value); }
  }
  return String(value);
}

export function auditDetail(event) {
  const payload = event?.payload;
  if (isObject(payload)) {
    const members = Object.entries(payload).slice(0, 4);
    if (members.length) return members.map(([k, v]) => `${k}=${memberText(v)}`).join(" \u00B7 ");
  }
  return event?.detail === null || event?.detail === undefined ? "" : memberText(event.detail);
}

export function auditTime(event) {
  const value = event?.createdAt ?? event?.timestamp;
  if (value === null || value === undefined || value === "") return "";
  const at = new Date(typeof value === "number" ? value : String(value));
  if (!Number.isFinite(at.getTime())) return "";
  const time = at.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", second: "2-digit" });
  const day = at.toLocaleDateString([], { month: "short", day: "numeric" });
  return `${time} ${day}`;
}

// One line of the log as drawn.
export function auditLine(event) {
  const type = auditEventType(event);
  return {
    time: auditTime(event),
    symbol: kAuditSymbols[auditTypeClass(type)],
    action: event?.eventType || event?.action || "Event",
    detail: auditDetail(event),
    actor: event?.userId || event?.actor || "",
  };
}

// Security policy.
export const kPolicyFlags = [
  ["requireTrustedControllerForRelay", "Relay access"],
  ["requireTrustedControllerForTaskExecution", "Task execution"],
  ["requireTrustedControllerForRotationApproval", "Rotation approvals"],
  ["requireTrustedControllerForControllerGovernance", "Controller governance"],
];

export function policySummary(policy) {
  const on = isObject(policy) ? kPolicyFlags.filter(([key]) => policy[key] === true) : [];
  if (!on.length) return "No trusted-controller requirements are enabled for this organization.";
  return `Trusted controllers are required for ${on.map(([, label]) => label.toLowerCase()).join(", ")}.`;
}
