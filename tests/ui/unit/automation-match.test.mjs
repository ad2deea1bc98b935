import { test } from "node:test";
import assert from "node:assert/strict";
import {
  stripAnsi, describeAutomationError, normalizeMatch, scoreSessionMatch, findBestSession, scorePanelMatch,
  findBestPanel, serializePanel, serializeSession, isRelaySessionError, noteBefore, settleNewPanel, kExcluded,
} from "../../../ui/app/automation-match.js";

test("stripAnsi removes commands, control sequences and two-character escapes only", () => {
  const cases = [
    ["plain text\r\n", "plain text\r\n"],
    ["\x1b[1;32mgreen\x1b[0m", "green"],
    ["\x1b[?2004h$ ls\x1b[?2004l", "$ ls"],
    ["\x1b]0;title here\x07prompt", "prompt"],
    ["\x1b]8;;https://x.test\x1b\\link\x1b]8;;\x1b\\", "link"],
    ["a\x1b[38;5;208mb\x1b[2 qc", "abc"],  // parameters, an intermediate byte
    ["\x1b=keypad\x1b>", "\x1b=keypad\x1b>"],  // "=" and ">" are below 0x40: not two-character escapes
    ["\x1bMreverse index", "reverse index"],
    ["ö ✓ 🙂", "ö ✓ 🙂"],
  ];
  for (const [input, expected] of cases) assert.equal(stripAnsi(input), expected, JSON.stringify(input));
  assert.equal(stripAnsi(null), "");
});

test("describeAutomationError: strings as they are, objects by their parts, else JSON", () => {
  assert.equal(describeAutomationError("plain failure"), "plain failure");
  assert.equal(describeAutomationError(null), "Unknown automation error");
  assert.equal(describeAutomationError(undefined), "Unknown automation error");
  assert.equal(describeAutomationError({ message: "boom", code: "E42", name: "BridgeError" }), "boom | code=E42 | name=BridgeError");
  assert.equal(describeAutomationError({ error: "denied" }), "denied");
  assert.equal(describeAutomationError({ status: 7 }), '{"status":7}');
  assert.equal(describeAutomationError(5), "5");
  const cyclic = {};
  cyclic.self = cyclic;
  assert.equal(describeAutomationError(cyclic), "[object Object]");
  const error = new TypeError("bad input");
  const described = describeAutomationError(error);
  assert.ok(described.startsWith("bad input | name=TypeError | TypeError: bad input"), described);
});

test("normalizeMatch reads strings as queries and a workstation as the query", () => {
  assert.deepEqual(normalizeMatch("abc"), { query: "abc" });
  assert.deepEqual(normalizeMatch({ workstation: "ws-1", agent: "codex" }), { workstation: "ws-1", agent: "codex", query: "ws-1" });
  assert.deepEqual(normalizeMatch({ query: "q", workstation: "ws" }), { query: "q", workstation: "ws" });
  for (const other of [null, undefined, 42, ["a"], true]) assert.deepEqual(normalizeMatch(other), {});
});

const sessions = [
  { id: "s-1", name: "Refactor parser", agent: "claude", project: "fix login flow", cwd: "/work/app" },
  { id: "s-2", name: "fix login", agent: "codex", project: "web", cwd: "/work/web" },
  { id: "s-3", name: "Docs", project: "docs", cwd: "/work/docs/fix login notes" },
];

test("scoreSessionMatch ranks ids, names, exact texts and contained texts", () => {
  const cases = [
    [{ sessionId: "S-3" }, sessions[2], 1000],
    [{ id: "s-1" }, sessions[0], 1000],
    [{ name: "fix LOGIN" }, sessions[1], 900],
    [{ agent: "codex" }, sessions[0], kExcluded],
    [{ agent: "claude" }, sessions[2], 0],  // no agent means claude
    [{}, sessions[0], 0],
    ["  FIX login ", sessions[1], 800],      // equals the name
    ["fix login flow", sessions[0], 800],   // equals the project
    ["fix login", sessions[0], 450],        // in the project
    ["/work/web", sessions[1], 800],
    ["parser", sessions[0], 500],
    ["lo", sessions[1], 500],
    ["eb", sessions[1], 450],
    ["notes", sessions[2], 400],
    ["s-", sessions[2], 350],
    ["nothing", sessions[0], kExcluded],
    // Naming another session excludes this one instead of scoring 0.
    [{ sessionId: "s-9" }, sessions[0], kExcluded],
    [{ name: "Docs!" }, sessions[2], kExcluded],
    [{ name: "Docs!", query: "docs" }, sessions[2], 800],
  ];
  for (const [match, session, score] of cases) {
    assert.equal(scoreSessionMatch(session, match), score, `${JSON.stringify(match)} on ${session.id}`);
  }
});

test("findBestSession: an exact name beats a project that holds the same text, first wins ties", () => {
  assert.equal(findBestSession(sessions, "fix login").id, "s-2");
  assert.equal(findBestSession(sessions, {}).id, "s-1");
  assert.equal(findBestSession(sessions, { agent: "gemini" }), null);
  assert.equal(findBestSession([], "x"), null);
});

const panels = [
  { termId: "t-1", name: "Terminal", cwd: "/home/dev", sessionId: null },
  { termId: "t-2", name: "Build", sessionId: "s-2", cwd: "/work/web" },
  { termId: "relay-abcdefgh-r9", remoteTermId: "r9", isRelay: true, name: "Office · r9", relayName: "Office",
    relaySessionId: "rs-1", relayInstanceId: "inst-1", pendingAgent: "gemini", pendingPrompt: "write tests" },
];
const context = { sessions, focusedTermId: "t-2" };

test("scorePanelMatch and findBestPanel", () => {
  const cases = [
    [{ termId: "t-1" }, "t-1"],
    [{ remoteTermId: "r9" }, "relay-abcdefgh-r9"],  // named on its own, not the focused panel
    [{ sessionId: "s-2" }, "t-2"],
    [{ name: "office" }, "relay-abcdefgh-r9"],       // the relay name is one of the texts
    [{ name: "fix login" }, "t-2"],                  // the session's name
    [{}, "t-2"],                                     // the focused panel
    ["terminal", "t-1"],
    ["write", "relay-abcdefgh-r9"],
    [{ query: "work", agent: "codex" }, "t-2"],
    [{ agent: "gemini" }, "relay-abcdefgh-r9"],
    ["absent", null],
    [{ termId: "t-9" }, null],  // never some other panel
    [{ sessionId: "s-9" }, null],
    [{ name: "nobody" }, null],
  ];
  for (const [match, termId] of cases) {
    assert.equal(findBestPanel(match, panels, context)?.termId ?? null, termId, JSON.stringify(match));
  }
  assert.equal(scorePanelMatch(panels[0], { agent: "claude" }, context), kExcluded);
  assert.equal(scorePanelMatch(panels[1], {}, context), 100);
  assert.equal(scorePanelMatch(panels[0], {}, context), 0);
  assert.equal(findBestPanel({}, panels, { sessions, focusedTermId: null }).termId, "t-1");
  assert.equal(findBestPanel({}, [], context), null);
});

test("serialized panels and sessions fill what is missing", () => {
  assert.deepEqual(serializePanel(panels[1], context), {
    termId: "t-2", remoteTermId: null, sessionId: "s-2", name: "Build", cwd: "/work/web", isRelay: false,
    relaySessionId: null, relayInstanceId: null, agent: "codex", sessionName: "fix login", project: "web",
    focused: true, running: false,
  });
  const relay = serializePanel(panels[2], context);
  assert.equal(relay.agent, "gemini");
  assert.equal(relay.sessionName, "write tests");
  assert.equal(relay.project, "");
  assert.deepEqual(serializeSession({ id: "x" }, [{ sessionId: "x" }]), {
    id: "x", name: "", agent: "claude", project: "", cwd: "", branch: "", age: "", ts: "", isOpen: true,
  });
});

test("relay session errors are recognised by their text", () => {
  for (const text of ["Failed to send invoke: closed", "Relay client session not found: rs-1", "write: Broken pipe",
    "io error (os error 10054)", new Error("Connection closed by peer")]) {
    assert.equal(isRelaySessionError(text), true, String(text));
  }
  assert.equal(isRelaySessionError("Terminal not found"), false);
});

// A page whose panels appear on a schedule of polls, with a clock that the
// sleeps move forward.
function fakePage({ panels: start = [], appear = [], sessions: listed = [], max = 6 } = {}) {
  let clock = 0;
  let polls = 0;
  const page = {
    panels: [...start],
    sessions: [...listed],
    reloads: 0,
  };
  return {
    page,
    env: {
      panels: () => page.panels,
      sessions: () => page.sessions,
      reloadSessions: async () => {
        page.reloads += 1;
        polls += 1;
        for (const step of appear) if (step.at === polls) step.apply(page);
      },
      maxTerminals: () => max,
      now: () => clock,
      sleep: async (ms) => { clock += ms; },
    },
  };
}

test("settleNewPanel waits for the new panel and its new session", async () => {
  const old = { termId: "old", name: "fix bug", sessionId: "s-old" };
  const { env, page } = fakePage({
    panels: [old],
    sessions: [{ id: "s-old" }],
    appear: [
      { at: 2, apply: (p) => p.panels.push({ termId: "new", name: "New Session", pendingPrompt: "fix bug", pendingAgent: "claude" }) },
      { at: 4, apply: (p) => { p.panels[1].sessionId = "s-new"; p.sessions.push({ id: "s-new", name: "fix bug" }); } },
    ],
  });
  const before = noteBefore(page.panels, page.sessions);
  const settled = await settleNewPanel(env, { before, requireSession: true, expectedText: "fix bug", expectedRelay: false });
  assert.equal(settled.panel.termId, "new");
  assert.equal(settled.sessionPending, false);
  assert.equal(page.reloads, 4);
});

test("settleNewPanel never takes an old panel that only matches the text", async () => {
  const { env, page } = fakePage({ panels: [{ termId: "old", name: "Terminal" }] });
  const before = noteBefore(page.panels, page.sessions);
  await assert.rejects(settleNewPanel(env, { before, requireSession: false, expectedText: "Terminal" }),
    { message: "No new terminal or session was created" });
  // The shorter deadline without a session: 2000 ms of 250 ms polls.
  assert.equal(page.reloads, 9);
});

test("settleNewPanel on a full grid names the maximum", async () => {
  const full = Array.from({ length: 6 }, (_, i) => ({ termId: `t-${i}` }));
  const { env, page } = fakePage({ panels: full, max: 6 });
  await assert.rejects(settleNewPanel(env, { before: noteBefore(page.panels, []), requireSession: true }),
    { message: "Terminal grid is full (6 max)" });
});

test("settleNewPanel: relay kind, pending relay sessions and a session that never comes", async () => {
  {
    const { env, page } = fakePage({
      appear: [{ at: 1, apply: (p) => p.panels.push(
        { termId: "local", name: "task" },
        { termId: "relay-1", isRelay: true, name: "task", pendingAgent: "claude", remoteTermId: "r1" },
      ) }],
    });
    const settled = await settleNewPanel(env, { before: noteBefore([], []), requireSession: true, expectedText: "task", expectedRelay: true });
    assert.equal(settled.panel.termId, "relay-1");
    assert.equal(settled.sessionPending, true);
    assert.equal(page.reloads, 1);
  }
  {
    const { env, page } = fakePage({ appear: [{ at: 1, apply: (p) => p.panels.push({ termId: "n", name: "x" }) }] });
    const settled = await settleNewPanel(env, { before: noteBefore([], []), requireSession: true, expectedText: "x" });
    assert.equal(settled.panel.termId, "n");
    assert.equal(settled.sessionPending, true);
    assert.equal(page.reloads, 25);  // the whole 6000 ms
  }
});
