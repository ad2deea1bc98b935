import { test } from "node:test";
import assert from "node:assert/strict";
import {
  auditDetail, auditLine, auditTime, auditTypeClass, filterAuditEvents, filterWorkstations, lastSeenText,
  platformLabel, policySummary, statusDotClass,
} from "../../../ui/features/console-rules.js";

const kNow = Date.parse("2026-06-15T12:00:00Z");
const before = (ms) => new Date(kNow - ms).toISOString();

test("last-seen texts across the minute, hour, day and week edges", () => {
  const cases = [
    [null, "-"], ["", "-"], ["not a date", "-"],
    [before(59000), "Just now"], [before(60000), "1m ago"], [before(59 * 60000), "59m ago"],
    [before(61 * 60000), "1h ago"], [before(23 * 3600000 + 59 * 60000), "23h ago"],
    [before(24 * 3600000), "1d ago"], [before(6 * 86400000), "6d ago"],
    [before(8 * 86400000), new Date(kNow - 8 * 86400000).toLocaleDateString()],
    // A clock a little ahead of ours is still "now".
    [new Date(kNow + 5000).toISOString(), "Just now"],
  ];
  for (const [value, text] of cases) assert.equal(lastSeenText(value, kNow), text, String(value));
});

test("platform labels and the status dot", () => {
  assert.deepEqual(["windows", "macos", "linux", "ios", "android", "freebsd", null, ""].map(platformLabel),
    ["Windows", "macOS", "Linux", "iOS", "Android", "freebsd", "-", "-"]);
  assert.deepEqual([
    { status: "online", relayReady: true }, { derivedStatus: "reachable" }, { status: "offline" }, {},
    { status: "offline", capabilityManifest: { relay: { connected: true } } },
  ].map(statusDotClass), ["relay", "online", "offline", "offline", "relay"]);
});

test("the search keeps what has the text in its name, platform or id, in any letter case", () => {
  const list = [
    { id: "a", name: "Lab", os: "windows" }, { id: "b", name: "Twin Peaks", os: "linux" },
    { id: "win-3", name: "Mac", os: "macos" }, { id: "d", os: "linux" }, null,
  ];
  assert.deepEqual(filterWorkstations(list, " WIN ").map((w) => w.id), ["a", "b", "win-3"]);
  assert.equal(filterWorkstations(list, "").length, 5);
  assert.deepEqual(filterWorkstations("not a list", "x"), []);
});

test("audit type classes, the filter, the detail line and the time", () => {
  const classes = [
    [undefined, "auth"], ["", "auth"], ["device.rotation.requested", "rotation"], ["rotation", "auth"],
    ["controller.revoked", "controller"], ["relay.connected", "relay"], ["org.member.added", "security"],
    ["security.policy", "security"], ["device.signin", "auth"], [42, "auth"],
  ];
  for (const [type, cls] of classes) assert.equal(auditTypeClass(type), cls, String(type));

  const events = [
    { eventType: "device.rotation.requested" }, { type: "rotation" }, { eventType: "rotation.manual" },
    { eventType: "relay.connected", type: "rotation" }, "junk", null,
  ];
  const kept = (choice) => filterAuditEvents(events, choice).map((e) => e.eventType || e.type);
  assert.deepEqual(kept("rotation"), ["rotation", "rotation.manual", "relay.connected"]);
  assert.deepEqual(kept("relay"), ["relay.connected"]);
  assert.equal(kept("all").length, 4);

  assert.equal(auditDetail({ payload: { a: 1, b: { c: 2 }, d: "x", e: null, f: 5, g: 6 } }), "a=1 · b={\"c\":2} · d=x · e=null");
  assert.equal(auditDetail({ payload: {}, detail: "fallback" }), "fallback");
  assert.equal(auditDetail({ payload: ["not", "an", "object"], detail: "kept" }), "kept");
  assert.equal(auditDetail({}), "");

  assert.equal(auditTime({}), "");
  assert.equal(auditTime({ createdAt: "garbage" }), "");
  const at = "2026-03-04T05:06:07Z";
  const d = new Date(at);
  const expected = `${d.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", second: "2-digit" })} ${d.toLocaleDateString([], { month: "short", day: "numeric" })}`;
  assert.equal(auditTime({ timestamp: at }), expected);
  assert.deepEqual(auditLine({ action: "Signed in", actor: "ops" }),
    { time: "", symbol: "\u26BF", action: "Signed in", detail: "", actor: "ops" });
  assert.equal(auditLine({}).action, "Event");
});

test("the policy summary names the true flags in order, lowercased", () => {
  const cases = [
    [null, "No trusted-controller requirements are enabled for this organization."],
    [{ requireTrustedControllerForRelay: "true" }, "No trusted-controller requirements are enabled for this organization."],
    [{ requireTrustedControllerForControllerGovernance: true, requireTrustedControllerForRelay: true },
      "Trusted controllers are required for relay access, controller governance."],
    [{ requireTrustedControllerForTaskExecution: true }, "Trusted controllers are required for task execution."],
  ];
  for (const [policy, text] of cases) assert.equal(policySummary(policy), text, JSON.stringify(policy));
});
