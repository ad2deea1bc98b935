// Workstation records as the cloud lists them: their status, one record per
// machine, and the display order. Pure functions of their inputs.

const kStatusRank = { relay_online: 3, online: 2, reachable: 1, offline: 0 };

function statusRank(status) {
  return Object.prototype.hasOwnProperty.call(kStatusRank, status) ? kStatusRank[status] : 0;
}

export function getWorkstationStatus(ws) {
  const explicit = ws?.derivedStatus || ws?.status || null;
  const relayConnected = ws?.relayReady === true || ws?.capabilityManifest?.relay?.connected === true;
  if (explicit === "relay_online" || relayConnected) return "relay_online";
  return explicit || "offline";
}

export function isRelayReadyWorkstation(ws) {
  return getWorkstationStatus(ws) === "relay_online";
}

// One leading "v" goes; each dot-separated part counts by the number it
// starts with, and a part that starts with none is dropped.
function versionParts(version) {
  const text = String(version ?? "").replace(/^[vV]/, "");
  return text.split(".").map((p) => parseInt(p, 10)).filter((n) => Number.isFinite(n));
}

export function compareVersions(a, b) {
  const pa = versionParts(a);
  const pb = versionParts(b);
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const d = (pa[i] ?? 0) - (pb[i] ?? 0);
    if (d !== 0) return d < 0 ? -1 : 1;
  }
  return 0;
}

function timeOf(value) {
  if (value === null || value === undefined || value === "") return 0;
  const t = Date.parse(value);
  return Number.isFinite(t) ? t : 0;
}

function keyOf(ws) {
  const host = String(ws?.hostname || ws?.name || "").trim().toLowerCase();
  if (!host) return null;
  const os = String(ws?.os || "").trim().toLowerCase() || "unknown";
  return `${os}::${host}`;
}

// Negative when `a` is the better of two records: the better status, then
// the later lastSeenAt, then the higher version.
export function compareWorkstationPreference(a, b) {
  return (statusRank(getWorkstationStatus(b)) - statusRank(getWorkstationStatus(a)))
    || (timeOf(b?.lastSeenAt) - timeOf(a?.lastSeenAt))
    || compareVersions(b?.appVersion, a?.appVersion);
}

// Negative when `a` should be kept over `b`.
function preferOver(a, b) {
  return compareWorkstationPreference(a, b)
    || (timeOf(b.createdAt) - timeOf(a.createdAt))
    || String(a.id ?? "").localeCompare(String(b.id ?? ""));
}

export function canonicalizeWorkstations(list) {
  if (!Array.isArray(list)) return [];
  const unkeyed = [];
  const groups = new Map();
  for (const ws of list) {
    const key = keyOf(ws);
    if (key === null) { unkeyed.push(ws); continue; }
    const best = groups.get(key);
    if (!best || preferOver(ws, best) < 0) groups.set(key, ws);
  }
  return [...unkeyed, ...groups.values()];
}

export function compareWorkstations(a, b) {
  return compareWorkstationPreference(a, b)
    || String(a.name || a.hostname || a.id || "").localeCompare(String(b.name || b.hostname || b.id || ""));
}
