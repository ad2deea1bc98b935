import { test } from "node:test";
import assert from "node:assert/strict";
import {
  applyOutputHealth, classifyRelayError, createUsageReporter, createUsageState, noteRelayDisconnect, pickListedTerminal,
  relayPanelId, remoteTerminalIds, spawnedTerminalId, usageReportPayload, kUsageMergeMs,
} from "../../../ui/features/relay-terminal-rules.js";
import { isRelaySessionError } from "../../../ui/app/automation-match.js";
import { findBestWorkstation, scoreWorkstationMatch } from "../../../ui/app/workstation-match.js";

test("relay errors: the remote terminal gone, the relay down (Windows and Linux resets alike), anything else", () => {
  const cases = [
    ["Terminal not found", "remote-gone"],
    ["Remote terminal not found: rt-1", "remote-gone"],
    ["terminal exited", "remote-gone"],
    ["Relay client not connected", "transport"],
    ["Relay client session ended", "transport"],
    ["Relay client session not found", "transport"],
    ["Failed to send invoke", "transport"],
    ["Relay client disconnected: socket_error: Connection closed by peer", "transport"],
    ["Broken pipe (os error 32)", "transport"],
    ["An existing connection was forcibly closed by the remote host. (os error 10054)", "transport"],
    ["Relay client send failed: Connection reset by peer", "transport"],
    ["CONNECTION RESET BY PEER", "transport"],
    ["Relay invoke timed out after 30s", "other"],
    ["Not available in remote mode", "other"],
    ["", "other"],
  ];
  for (const [message, kind] of cases) {
    assert.equal(classifyRelayError(new Error(message)), kind, message);
    assert.equal(classifyRelayError(message), kind, message);
  }
  assert.equal(classifyRelayError(null), "other");
  // The automation's reading of a broken session knows the Linux reset too.
  assert.equal(isRelaySessionError(new Error("Connection reset by peer (os error 104)")), true);
  assert.equal(isRelaySessionError(new Error("os error 10054")), true);
  assert.equal(isRelaySessionError(new Error("Terminal not found")), false);
});

test("remote terminal ids: listed ids and records, a spawn's answer, and the first one not yet shown", () => {
  assert.deepEqual(remoteTerminalIds(["a", { id: "b" }, { termId: "c" }, { id: "" }, {}, null, 7, { id: 9 }]), ["a", "b", "c", "9"]);
  assert.deepEqual(remoteTerminalIds({ id: "a" }), []);
  for (const [answer, id] of [["t9", "t9"], [{ id: "t9" }, "t9"], [{ termId: "t9" }, "t9"], [{ pid: 1 }, null], ["", null], [null, null]]) {
    assert.equal(spawnedTerminalId(answer), id, JSON.stringify(answer));
  }
  assert.equal(pickListedTerminal(["a", "b", "c"], ["a", "c"]), "b");
  assert.equal(pickListedTerminal(["a", "b"], ["a", "b"]), "a");
  assert.equal(pickListedTerminal([], []), null);
  assert.equal(relayPanelId("5e551011-aaaa-4bbb", "rt-1"), "relay-5e551011-rt-1");
});

test("output health raises the usage maxima, only from answers that name both seqs", () => {
  const usage = createUsageState({ instanceId: "i", terminalId: "rt", terminalName: "box", now: 0 });
  assert.equal(applyOutputHealth(usage, { ackedSeq: 5 }), false);
  assert.equal(applyOutputHealth(usage, { ackedSeq: NaN, latestSeq: 3 }), false);
  assert.equal(usage.ackedSeq, 0);
  applyOutputHealth(usage, { ackedSeq: 5, latestSeq: 9, backlogSeq: 9, backlogChunks: 40, backlogBytes: 900, historyExhausted: true, lastAckAtMs: 5000 });
  applyOutputHealth(usage, { ackedSeq: 4, latestSeq: 8, backlogChunks: 10, historyExhausted: false, lastAckAtMs: 0 });
  assert.deepEqual(
    [usage.ackedSeq, usage.latestSeq, usage.maxBacklogSeq, usage.maxBacklogChunks, usage.maxBacklogBytes, usage.historyExhaustedObserved, usage.lastAckAtMs],
    [5, 9, 9, 40, 900, true, 5000],
  );
  noteRelayDisconnect(usage, { reconnectCount: 3 });
  noteRelayDisconnect(usage, { reconnectCount: 1 });
  noteRelayDisconnect(usage, { reconnectCount: "x" });
  assert.deepEqual([usage.reconnectCount, usage.reconnectInFlight], [4, true]);
});

test("the usage report: lag only while something is unacknowledged, times as ISO text, the end only when final", () => {
  const usage = createUsageState({ instanceId: "i", terminalId: "rt", terminalName: "box", now: Date.UTC(2026, 0, 1) });
  assert.match(usage.sessionId, /^terminal-[0-9a-f-]{36}$/);
  const noUuid = createUsageState({ random: {} });
  assert.match(noUuid.sessionId, /^terminal-[0-9a-z]+-[0-9a-z]{8}$/);

  const start = usage.sessionStartedAtMs;
  let payload = usageReportPayload(usage, { now: start + 2600 });
  assert.deepEqual([payload.ackLagMs, payload.lastAckAt, payload.sessionEndedAt, payload.durationSeconds], [null, null, null, 3]);
  assert.equal(payload.sessionStartedAt, "2026-01-01T00:00:00.000Z");
  assert.deepEqual(payload.metadata, { transportMode: "desktop_relay", terminalName: "box", sourceSurface: "desktop_relay_terminal", runtime: "desktop" });

  usage.ackedSeq = 10;
  usage.latestSeq = 4;
  usage.lastAckAtMs = start + 1000;
  payload = usageReportPayload(usage, { now: start + 1500 });
  assert.deepEqual([payload.latestSeq, payload.ackLagMs], [10, null], "latestSeq is at least the acknowledged one");
  usage.latestSeq = 12;
  payload = usageReportPayload(usage, { now: start + 1500, final: true });
  assert.deepEqual([payload.ackLagMs, payload.lastAckAt, payload.sessionEndedAt], [500, "2026-01-01T00:00:01.000Z", "2026-01-01T00:00:01.500Z"]);
  payload = usageReportPayload(usage, { now: start + 500 });
  assert.equal(payload.ackLagMs, 0, "a clock behind the last acknowledgement gives no negative lag");
});

test("usage reports: ten within a second are one at once and one 1,500 ms later; forced ones go at once", async () => {
  let clock = 0;
  const timers = [];
  const fakeTimers = {
    setTimeout: (fn, ms) => { const t = { fn, at: clock + ms, live: true }; timers.push(t); return t; },
    clearTimeout: (t) => { t.live = false; },
  };
  const runUntil = (ms) => {
    clock = ms;
    for (const t of timers) if (t.live && t.at <= ms) { t.live = false; t.fn(); }
  };
  const sent = [];
  const usage = createUsageState({ instanceId: "inst-1", terminalId: "rt", terminalName: "box", now: 0 });
  const reporter = createUsageReporter(usage, (id, payload) => sent.push({ id, at: clock, payload }), { now: () => clock, timers: fakeTimers });
  const settle = () => new Promise((resolve) => setImmediate(resolve));

  for (let i = 0; i < 10; i += 1) { clock = i * 100; reporter.report(); }
  await settle();
  assert.deepEqual(sent.map((s) => s.at), [0]);
  runUntil(100 + kUsageMergeMs - 1);
  await settle();
  assert.equal(sent.length, 1);
  runUntil(100 + kUsageMergeMs);
  await settle();
  assert.deepEqual(sent.map((s) => [s.id, s.at]), [["inst-1", 0], ["inst-1", 1600]]);

  reporter.report({ force: true });
  await settle();
  assert.equal(sent.length, 3, "a forced report is never merged");

  reporter.report();
  reporter.dispose();
  runUntil(10000);
  await settle();
  assert.equal(sent.length, 3, "a disposed reporter sends nothing more");

  const none = [];
  createUsageReporter(createUsageState({ instanceId: null }), () => none.push(1)).report({ force: true });
  await settle();
  assert.deepEqual(none, [], "no workstation, no report");
});

test("workstation choice: the score table, one entry per machine, ties by status, last seen and version", () => {
  const office = { id: "inst-a", name: "Office", hostname: "office", os: "windows", appVersion: "1.2.0", status: "relay_online" };
  const lab = { id: "inst-b", name: "Lab PC", hostname: "lab", os: "linux", appVersion: "1.3.0", status: "offline" };
  const cases = [
    [office, { id: "INST-A" }, 1000],
    [office, { name: "office" }, 900],
    [office, { id: "inst-x", name: "Office" }, 900],
    [office, "inst-a", 800],
    [office, "office", 800],
    [lab, "1.3.0", 800],
    [lab, "lab", 400],
    [office, "win", 400],
    [lab, "3.0", 400],
    [office, {}, 100],
    [lab, {}, 0],
    [lab, { workstation: "lab pc" }, 800],
    [office, { id: "inst-x" }, -1],
    [office, "nowhere", -1],
  ];
  for (const [ws, match, score] of cases) assert.equal(scoreWorkstationMatch(ws, match), score, `${ws.name} ${JSON.stringify(match)}`);

  assert.equal(findBestWorkstation([lab, office], {}), office, "with no match the relay-ready one");
  assert.equal(findBestWorkstation([lab, office], "lab"), lab);
  assert.equal(findBestWorkstation([lab, office], "nowhere"), null);
  // Two records of one machine are one entry: the better one.
  const officeOld = { ...office, id: "inst-a-old", status: "online", lastSeenAt: "2026-01-02T00:00:00Z" };
  assert.equal(findBestWorkstation([officeOld, office], "office"), office);
  // Equal scores on different machines: status, then last seen, then version.
  const a = { id: "a", name: "box-1", hostname: "h1", status: "online", lastSeenAt: "2026-01-01T00:00:00Z", appVersion: "2.0" };
  const b = { id: "b", name: "box-2", hostname: "h2", status: "relay_online", lastSeenAt: "2025-01-01T00:00:00Z", appVersion: "1.0" };
  const c = { id: "c", name: "box-3", hostname: "h3", status: "online", lastSeenAt: "2026-02-01T00:00:00Z", appVersion: "1.0" };
  const d = { id: "d", name: "box-4", hostname: "h4", status: "online", lastSeenAt: "2026-02-01T00:00:00Z", appVersion: "v1.10" };
  assert.equal(findBestWorkstation([a, b, c, d], "box"), b);
  assert.equal(findBestWorkstation([a, c, d], "box"), d);
  assert.equal(findBestWorkstation([a, c], "box"), c);
  assert.equal(findBestWorkstation([c, { ...c, id: "c2", hostname: "h5" }], "box"), c, "a full tie keeps list order");
});
