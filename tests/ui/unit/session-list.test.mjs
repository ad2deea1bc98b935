import { test } from "node:test";
import assert from "node:assert/strict";
import {
  sessionsFingerprint, filterSessions, groupSessions, idsBetween, sanitizeTask, adoptionScore, pickAdoptions,
} from "../../../ui/features/session-list.js";

const kNow = Date.parse("2026-06-10T12:00:00Z");
const hoursAgo = (h) => new Date(kNow - h * 3600 * 1000).toISOString();

test("sessions fall into Pinned, Today, This week and Older, keeping the list's order", () => {
  const list = [
    { id: "a", ts: hoursAgo(23) },
    { id: "b", ts: hoursAgo(6 * 24) },
    { id: "c", ts: hoursAgo(8 * 24) },
    { id: "d", ts: hoursAgo(1) },
    { id: "p", ts: hoursAgo(1) },
    { id: "e", ts: hoursAgo(24) },
    { id: "f", ts: hoursAgo(7 * 24) },
    { id: "bad", ts: "not a time" },
  ];
  const groups = groupSessions(list, new Set(["p"]), kNow);
  assert.deepEqual(groups.map((g) => [g.label, g.items.map((s) => s.id)]), [
    ["Pinned", ["p"]], ["Today", ["a", "d"]], ["This week", ["b", "e"]], ["Older", ["c", "f", "bad"]],
  ]);
  assert.deepEqual(groupSessions([{ id: "x", ts: hoursAgo(30 * 24) }], new Set(), kNow).map((g) => g.label), ["Older"]);
  assert.deepEqual(groupSessions([], new Set(), kNow), []);
});

test("the filter looks at name, branch and project only", () => {
  const list = [
    { id: "1", name: "Fix Login", branch: "main", project: "web", preview: "api" },
    { id: "2", name: "x", branch: "feature/API", project: "svc" },
    { id: "3", name: "y", branch: null, project: "Api-Server" },
    { id: "4", name: "z", cwd: "/api" },
  ];
  assert.deepEqual(filterSessions(list, "api").map((s) => s.id), ["2", "3"]);
  assert.deepEqual(filterSessions(list, "").map((s) => s.id), ["1", "2", "3", "4"]);
  assert.equal(sessionsFingerprint([{ id: "a", ts: "t1" }, { id: "b", ts: "t2" }]), "at1|bt2");
});

test("Shift ranges run either way and include both ends", () => {
  const ids = ["a", "b", "c", "d", "e"];
  assert.deepEqual(idsBetween(ids, "b", "d"), ["b", "c", "d"]);
  assert.deepEqual(idsBetween(ids, "d", "b"), ["b", "c", "d"]);
  assert.deepEqual(idsBetween(ids, "c", "c"), ["c"]);
  assert.deepEqual(idsBetween(ids, "gone", "c"), []);
});

test("a task keeps only plain characters", () => {
  assert.equal(sanitizeTask(`fix "login"; rm -rf $HOME && \`id\` | tee/x:1.2, ok_now`), "fix login rm -rf HOME  id  tee/x:1.2, ok_now");
  assert.equal(sanitizeTask("ünïcode\ttab\nline"), "ncodetabline");
});

const kCreated = Date.parse("2026-06-10T12:00:00Z");
const at = (ms) => new Date(kCreated + ms).toISOString();
const panel = (extra = {}) => ({
  termId: "t1", sessionId: null, name: "Fix the login", cwd: "/w/App", createdAtMs: kCreated,
  pendingAgent: "claude", pendingPrompt: "fix the login", pendingSessionIds: ["old"], ...extra,
});

test("adoption score: agent, folder, name and time each count; some rule a session out", () => {
  const base = { id: "s", agent: "claude", cwd: "/w/app", name: "fix the login", ts: at(5000) };
  const cases = [
    ["all match", {}, {}, 500 + 250 + 300 + 240],
    ["sub-folder", { cwd: "/w/app/api" }, {}, 500 + 120 + 300 + 240],
    ["other folder", { cwd: "/x" }, {}, 500 + 300 + 240],
    ["name contains the panel's", { name: "please fix the login now" }, {}, 500 + 250 + 220 + 240],
    ["name contains the prompt", { name: "do: fix it" }, { name: "New Session", pendingPrompt: "fix it" }, 500 + 250 + 240 + 240],
    ["time 2 s before", { ts: at(-2000) }, {}, 500 + 250 + 300 + 240],
    ["time 15 s after", { ts: at(15000) }, {}, 500 + 250 + 300 + 240],
    ["time 15.001 s after", { ts: at(15001) }, {}, 500 + 250 + 300 + 120],
    ["time 60 s after", { ts: at(60000) }, {}, 500 + 250 + 300 + 120],
    ["time 61 s after", { ts: at(61000) }, {}, null],
    ["time 3 s before", { ts: at(-3000) }, {}, null],
    ["unreadable time", { ts: "?" }, {}, 500 + 250 + 300],
    ["panel without creation time", { ts: at(999999) }, { createdAtMs: 0 }, 500 + 250 + 300],
    ["other agent", { agent: "codex" }, {}, null],
    ["no session agent", { agent: "" }, {}, 250 + 300 + 240],
    ["panel without agent", { agent: "codex" }, { pendingAgent: null }, 250 + 300 + 240],
    ["listed before the panel", { id: "old" }, {}, null],
    ["no id", { id: "" }, {}, null],
    ["already taken", { id: "taken" }, {}, null],
  ];
  for (const [label, s, p, expected] of cases) {
    assert.equal(adoptionScore({ ...base, ...s }, panel(p), new Set(["taken"])), expected, label);
  }
});

test("adoption picks the best session of at least 600 points, once, in panel order", () => {
  const sessions = [
    { id: "weak", agent: "claude", cwd: "/elsewhere", name: "other", ts: at(70000) },
    { id: "good", agent: "claude", cwd: "/w/app", name: "fix the login", ts: at(4000) },
    { id: "same-score", agent: "claude", cwd: "/w/app", name: "Fix the login", ts: at(3000) },
    { id: "codex", agent: "codex", cwd: "/w/app", name: "fix the login", ts: at(3000) },
    { id: "shown", agent: "claude", cwd: "/w/app", name: "fix the login", ts: at(1000) },
  ];
  const first = panel({ termId: "p1" });
  const second = panel({ termId: "p2" });
  const codexPanel = panel({ termId: "p3", pendingAgent: "codex" });
  const lonely = panel({ termId: "p4", pendingAgent: "gemini" });
  const picks = pickAdoptions([first, second, codexPanel, lonely], sessions, ["shown"]);
  assert.deepEqual(picks.map((p) => [p.panel.termId, p.sessionId]), [["p1", "good"], ["p2", "same-score"], ["p3", "codex"]]);

  // Agent and time alone (740) pass; agent alone with a wrong folder and name does not.
  const onlyAgent = [{ id: "x", agent: "claude", cwd: "/nope", name: "zzz", ts: "?" }];
  assert.deepEqual(pickAdoptions([panel()], onlyAgent, []), []);
});
