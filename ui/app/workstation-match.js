// How the page automation names a workstation and which one it then means,
// and how workstations are written back. Pure functions: no page, no shell.
import {
  canonicalizeWorkstations, compareWorkstationPreference, getWorkstationStatus, isRelayReadyWorkstation,
} from "../features/workstation-canonical.js";
import { kExcluded, normalizeMatch } from "./automation-match.js";

const lower = (v) => (v === null || v === undefined ? "" : String(v).toLowerCase());
const given = (v) => v !== null && v !== undefined && String(v).trim() !== "";
const orNull = (v) => (v === undefined ? null : v);

export function serializeWorkstation(ws) {
  const status = getWorkstationStatus(ws);
  return {
    id: orNull(ws?.id),
    name: given(ws?.name) ? String(ws.name) : "Unnamed",
    os: orNull(ws?.os),
    appVersion: orNull(ws?.appVersion),
    capabilityManifest: orNull(ws?.capabilityManifest),
    status,
    lastSeenAt: orNull(ws?.lastSeenAt),
    activeKeyId: orNull(ws?.activeKeyId),
    online: status !== "offline",
    relayReady: isRelayReadyWorkstation(ws),
  };
}

// This machine from what the core knows of it: the cloud's record when the
// cloud lists it, else what the machine itself can tell.
// `known`: { device, cloud, os, hostname, appVersion, orgId }.
export function currentWorkstationRecord({ device, cloud, os, hostname, appVersion, orgId }) {
  if (device && typeof device === "object" && !Array.isArray(device)) {
    return {
      ...serializeWorkstation(device),
      isCurrent: true,
      hostname: orNull(device.hostname ?? hostname),
      orgId: orNull(device.orgId ?? orgId),
      userId: orNull(device.userId),
      assignedUserId: orNull(device.assignedUserId),
      updateOperation: orNull(device.updateOperation),
      lastUpdateOutcome: orNull(device.lastUpdateOutcome),
      source: "cloud_api",
    };
  }
  const signedIn = Boolean(cloud?.enabled && cloud?.hasToken);
  const status = signedIn ? "online" : "offline";
  return {
    id: cloud?.instanceId || null,
    name: given(hostname) ? String(hostname) : "Current workstation",
    hostname: orNull(hostname),
    os: orNull(os),
    appVersion: orNull(appVersion),
    capabilityManifest: null,
    status,
    lastSeenAt: null,
    activeKeyId: null,
    online: status !== "offline",
    relayReady: false,
    orgId: orNull(orgId),
    userId: null,
    assignedUserId: null,
    updateOperation: null,
    lastUpdateOutcome: null,
    isCurrent: true,
    source: "local_context",
  };
}

// A match that names no workstation at all.
export function isEmptyWorkstationMatch(match) {
  const m = normalizeMatch(match);
  return ![m.query, m.id, m.name].some(given);
}

export function scoreWorkstationMatch(ws, match) {
  const m = normalizeMatch(match);
  const id = lower(ws?.id);
  const name = lower(ws?.name);
  const version = lower(ws?.appVersion);
  if (given(m.id) && lower(m.id) === id) return 1000;
  if (given(m.name) && lower(m.name) === name) return 900;
  const q = lower(m.query).trim();
  if (!q) {
    if (given(m.id) || given(m.name)) return kExcluded;
    return isRelayReadyWorkstation(ws) ? 100 : 0;
  }
  if ([id, name, version].includes(q)) return 800;
  if ([id, name, lower(ws?.os), version].some((t) => t.includes(q))) return 400;
  return kExcluded;
}

// The best entry for the match, one entry per machine: the highest score;
// on a tie the better status, the later lastSeenAt, the higher version,
// then list order.
export function findBestWorkstation(list, match) {
  let winner = null;
  let top = kExcluded;
  for (const ws of canonicalizeWorkstations(list)) {
    const score = scoreWorkstationMatch(ws, match);
    if (score === kExcluded) continue;
    if (score > top || (score === top && compareWorkstationPreference(ws, winner) < 0)) {
      top = score;
      winner = ws;
    }
  }
  return winner;
}
