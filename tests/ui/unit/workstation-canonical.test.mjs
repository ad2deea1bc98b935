import { test } from "node:test";
import assert from "node:assert/strict";
import {
  getWorkstationStatus, isRelayReadyWorkstation, canonicalizeWorkstations, compareWorkstations, compareVersions,
} from "../../../ui/features/workstation-canonical.js";

test("status of a workstation record", () => {
  const cases = [
    [{ status: "online", relayReady: true }, "relay_online"],
    [{ status: "online", capabilityManifest: { relay: { connected: true } } }, "relay_online"],
    [{ status: "online", capabilityManifest: { relay: { connected: "yes" } } }, "online"],
    [{ derivedStatus: "reachable", status: "online" }, "reachable"],
    [{ status: "relay_online" }, "relay_online"],
    [{ status: "maintenance" }, "maintenance"],
    [{}, "offline"],
  ];
  for (const [ws, expected] of cases) assert.equal(getWorkstationStatus(ws), expected, JSON.stringify(ws));
  assert.equal(isRelayReadyWorkstation({ relayReady: true }), true);
  assert.equal(isRelayReadyWorkstation({ status: "online" }), false);
});

test("versions compare by numbers", () => {
  assert.equal(compareVersions("1.10", "1.9"), 1);
  assert.equal(compareVersions("1.0", "1.0.0"), 0);
  assert.equal(compareVersions("v2.0", "2.0.0"), 0);
  assert.equal(compareVersions("0.4.298", "0.4.300"), -1);
});

test("duplicate records of one machine fold into one", () => {
  const list = [
    { id: "a", hostname: "Build-PC ", os: "windows", status: "online", lastSeenAt: "2024-05-02T00:00:00Z" },
    { id: "b", hostname: "build-pc", os: "windows", status: "online", relayReady: true, lastSeenAt: "2024-05-01T00:00:00Z" },
    { id: "c", hostname: "build-pc", os: "linux", status: "offline" },
    { id: "d" },
    { id: "e", name: "laptop", os: "", appVersion: "v2.0", createdAt: "2024-01-01T00:00:00Z" },
    { id: "f", name: "LAPTOP", appVersion: "2.0.0", createdAt: "2024-02-01T00:00:00Z" },
  ];
  const folded = canonicalizeWorkstations(list).map((w) => w.id);
  assert.deepEqual(folded, ["d", "b", "c", "f"]);
  assert.deepEqual(canonicalizeWorkstations(null), []);
});

test("a full tie keeps the id that sorts first", () => {
  const folded = canonicalizeWorkstations([{ id: "z", hostname: "h" }, { id: "m", hostname: "h" }]);
  assert.deepEqual(folded.map((w) => w.id), ["m"]);
});

test("display order: status, then last contact, then version, then name", () => {
  const list = [
    { id: "1", name: "b", status: "offline" },
    { id: "2", name: "a", status: "offline" },
    { id: "3", name: "c", status: "online", lastSeenAt: "2024-01-01T00:00:00Z" },
    { id: "4", name: "d", status: "online", lastSeenAt: "2024-03-01T00:00:00Z" },
    { id: "5", name: "e", relayReady: true },
  ];
  assert.deepEqual([...list].sort(compareWorkstations).map((w) => w.id), ["5", "4", "3", "2", "1"]);
});
