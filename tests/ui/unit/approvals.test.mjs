import { test } from "node:test";
import assert from "node:assert/strict";
import { metaLine, relativeTime, rotationItem, typeLabel } from "../../../ui/features/approvals.js";

test("request times read relative to now, at each boundary", () => {
  const now = Date.UTC(2026, 4, 20, 12, 0, 0);
  const cases = [
    [now + 5000, "Just now"],
    [now - 59999, "Just now"],
    [now - 60000, "1m ago"],
    [now - 3599999, "59m ago"],
    [now - 3600000, "1h ago"],
    [now - 86399999, "23h ago"],
    [new Date(now - 7 * 60000).toISOString(), "7m ago"],
    ["not a date", null],
    [null, null],
    [Number.NaN, null],
  ];
  for (const [value, expected] of cases) assert.equal(relativeTime(value, now), expected, String(value));
  const old = new Date(2026, 0, 2, 7, 5);
  assert.equal(relativeTime(old.getTime(), now), `${old.toLocaleDateString()} 07:05`);
});

test("the meta line joins what the item has; rotations take the host name when they have no name", () => {
  const now = Date.now();
  const item = rotationItem({ keyId: "k", instanceId: "i", hostname: "lab-7", createdAt: null, requestIp: "10.0.0.2", requestOs: "" });
  assert.deepEqual(item, {
    id: "k", type: "key_rotation", instanceId: "i", instanceName: "lab-7", requestedAt: null, requestIp: "10.0.0.2", requestOs: "",
  });
  assert.equal(metaLine(item, now), "from 10.0.0.2");
  assert.equal(metaLine({ actionKey: "endpoint.remove_service", approvalMode: "policy", requestedAt: "", requestedAtMs: now - 120000 }, now),
    "endpoint.remove_service · policy · 2m ago");
  assert.equal(rotationItem({}).instanceName, "Unknown");
  assert.deepEqual(["key_rotation", "controller_trust", "policy", "privileged_action", "custom", "constructor"].map(typeLabel),
    ["Key Rotation", "Controller", "Policy", "Privileged", "custom", "constructor"]);
});
