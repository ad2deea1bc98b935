// The rules the page automation shares between its methods: how a request
// names a session or a terminal panel and which one it then means, how
// sessions and panels are written back, how a failure is described, how
// terminal text loses its escape sequences, and how a freshly started panel
// is found. Pure functions: no page, no shell.
import { kConnectionResetPhrases } from "../features/relay-terminal-rules.js";

const kAnsiOsc = /\x1b\][\s\S]*?(?:\x07|\x1b\\)/g;
const kAnsiCsi = /\x1b\[[0-?]*[ -/]*[@-~]/g;
const kAnsiTwoChar = /\x1b[@-_]/g;

// Operating-system commands (window titles, hyperlinks), control sequences
// (colours, cursor moves) and two-character escapes; the text stays.
export function stripAnsi(text) {
  return String(text ?? "").replace(kAnsiOsc, "").replace(kAnsiCsi, "").replace(kAnsiTwoChar, "");
}

// One line for a failure of any shape: a string as it is; an object's
// message, error, code, name and stack joined by " | "; else its JSON.
export function describeAutomationError(error) {
  if (error === null || error === undefined) return "Unknown automation error";
  if (typeof error === "string") return error;
  if (typeof error === "object") {
    const text = (v) => (v === null || v === undefined ? "" : String(v));
    const parts = [
      text(error.message),
      text(error.error),
      text(error.code) ? `code=${text(error.code)}` : "",
      text(error.name) ? `name=${text(error.name)}` : "",
      text(error.stack),
    ].filter((p) => p !== "");
    if (parts.length) return parts.join(" | ");
  }
  try {
    const json = JSON.stringify(error);
    if (typeof json === "string") return json;
  } catch {
    // A cycle or a BigInt: the string form below.
  }
  return String(error);
}

// A string is a query; an object is taken as it is, its `workstation`
// standing in for a missing query; anything else matches without limits.
export function normalizeMatch(match) {
  if (typeof match === "string") return { query: match };
  if (!match || typeof match !== "object" || Array.isArray(match)) return {};
  if (match.query === undefined && typeof match.workstation === "string") return { ...match, query: match.workstation };
  return match;
}

// How a match is named in an error: strings as they are, objects as JSON.
export function describeMatch(match) {
  if (typeof match === "string") return match;
  try {
    return JSON.stringify(match ?? {});
  } catch {
    return String(match);
  }
}

const lower = (v) => (v === null || v === undefined ? "" : String(v).toLowerCase());
const given = (v) => v !== null && v !== undefined && String(v) !== "";
const queryOf = (m) => lower(m.query).trim();

export const kExcluded = -1;

export function scoreSessionMatch(session, match) {
  const m = normalizeMatch(match);
  const id = lower(session?.id);
  const name = lower(session?.name);
  if ((given(m.sessionId) && lower(m.sessionId) === id) || (given(m.id) && lower(m.id) === id)) return 1000;
  if (given(m.name) && lower(m.name) === name) return 900;
  if (given(m.agent) && lower(m.agent) !== lower(session?.agent || "claude")) return kExcluded;
  const q = queryOf(m);
  // A match that names a session which this is not, and has no query to
  // fall back on, must not land on it merely for being first.
  if (!q) return [m.sessionId, m.id, m.name].some(given) ? kExcluded : 0;
  const project = lower(session?.project);
  const cwd = lower(session?.cwd);
  if ([id, name, project, cwd].includes(q)) return 800;
  if (name.includes(q)) return 500;
  if (project.includes(q)) return 450;
  if (cwd.includes(q)) return 400;
  if (id.includes(q)) return 350;
  return kExcluded;
}

// The highest score wins; on a tie the one listed first.
function best(items, score) {
  let winner = null;
  let top = kExcluded;
  for (const item of items) {
    const s = score(item);
    if (s > top) {
      top = s;
      winner = item;
    }
  }
  return winner;
}

export function findBestSession(sessions, match) {
  return best(Array.isArray(sessions) ? sessions : [], (s) => scoreSessionMatch(s, match));
}

function sessionOf(panel, sessions) {
  if (!panel?.sessionId || !Array.isArray(sessions)) return null;
  return sessions.find((s) => s.id === panel.sessionId) || null;
}

// The agent a panel runs: its session's, else the one it was started for.
function panelAgent(panel, session) {
  return session?.agent || panel?.pendingAgent || null;
}

export function panelTexts(panel, sessions) {
  const session = sessionOf(panel, sessions);
  return [
    panel?.termId, panel?.remoteTermId, panel?.name, panel?.pendingPrompt, panel?.pendingAgent, panel?.relayName,
    panel?.cwd, panel?.sessionId, panel?.relaySessionId, panel?.relayInstanceId, session?.name, session?.project,
    session?.agent,
  ].filter(given).map(lower);
}

// `context`: { sessions, focusedTermId }.
export function scorePanelMatch(panel, match, context = {}) {
  const m = normalizeMatch(match);
  const sessions = context.sessions || [];
  if (given(m.termId) && lower(m.termId) === lower(panel?.termId)) return 1000;
  if (given(m.remoteTermId) && lower(m.remoteTermId) === lower(panel?.remoteTermId)) return 980;
  if (given(m.sessionId) && lower(m.sessionId) === lower(panel?.sessionId)) return 950;
  const texts = panelTexts(panel, sessions);
  if (given(m.name) && texts.includes(lower(m.name))) return 900;
  if (given(m.agent) && lower(m.agent) !== lower(panelAgent(panel, sessionOf(panel, sessions)))) return kExcluded;
  const q = queryOf(m);
  if (!q) {
    if ([m.termId, m.remoteTermId, m.sessionId, m.name].some(given)) return kExcluded;
    return panel?.termId === context.focusedTermId ? 100 : 0;
  }
  if (texts.includes(q)) return 800;
  if (texts.some((t) => t.includes(q))) return 400;
  return kExcluded;
}

// A match that names nothing means the panel the user works in: the
// focused one, else the first.
export function findBestPanel(match, panels, context = {}) {
  const list = Array.isArray(panels) ? panels : [];
  const m = normalizeMatch(match);
  const names = [m.query, m.termId, m.remoteTermId, m.sessionId, m.name, m.agent];
  if (!names.some((v) => given(v) && String(v).trim() !== "")) {
    return list.find((p) => p.termId === context.focusedTermId) || list[0] || null;
  }
  return best(list, (p) => scorePanelMatch(p, m, context));
}

const textOr = (v, fallback = "") => (given(v) ? String(v) : fallback);

export function serializeSession(session, panels = []) {
  return {
    id: textOr(session?.id),
    name: textOr(session?.name),
    agent: textOr(session?.agent, "claude"),
    project: textOr(session?.project),
    cwd: textOr(session?.cwd),
    branch: textOr(session?.branch),
    age: textOr(session?.age),
    ts: textOr(session?.ts),
    isOpen: (Array.isArray(panels) ? panels : []).some((p) => p.sessionId && p.sessionId === session?.id),
  };
}

// `context`: { sessions, focusedTermId }.
export function serializePanel(panel, context = {}) {
  const session = sessionOf(panel, context.sessions);
  return {
    termId: panel?.termId ?? null,
    remoteTermId: panel?.remoteTermId ?? null,
    sessionId: panel?.sessionId ?? null,
    name: textOr(panel?.name),
    cwd: textOr(panel?.cwd),
    isRelay: Boolean(panel?.isRelay),
    relaySessionId: panel?.relaySessionId ?? null,
    relayInstanceId: panel?.relayInstanceId ?? null,
    agent: panelAgent(panel, session),
    sessionName: session?.name || panel?.pendingPrompt || null,
    project: textOr(session?.project),
    focused: Boolean(panel) && panel.termId === context.focusedTermId,
    running: Boolean(panel?.isRunning),
  };
}

const kRelaySessionErrors = [
  "failed to send invoke", "relay client session ended", "relay client session not found", ...kConnectionResetPhrases,
  "connection existing", "connection closed", "broken pipe",
];

export function isRelaySessionError(error) {
  const text = lower(typeof error === "string" ? error : error?.message ?? error);
  return kRelaySessionErrors.some((phrase) => text.includes(phrase));
}

export const kSettleSessionMs = 6000;
export const kSettleTerminalMs = 2000;
export const kSettlePollMs = 250;

// What is there before an action starts a session.
export function noteBefore(panels, sessions) {
  return {
    panelIds: new Set((panels || []).map((p) => p.termId)),
    sessionIds: new Set((sessions || []).map((s) => s.id)),
  };
}

// Waits for the panel an action has just started. `env` gives the page:
// { panels(), sessions(), reloadSessions(), maxTerminals(), now(), sleep(ms) }.
// `options`: { before, requireSession, expectedText, expectedRelay }.
// Only a panel that is new, or shows a session that is new, can be it; an
// old panel that merely matches the text is not what the action made.
export async function settleNewPanel(env, { before, requireSession, expectedText, expectedRelay }) {
  const deadline = env.now() + (requireSession ? kSettleSessionMs : kSettleTerminalMs);
  const wanted = lower(expectedText).trim();
  const newSession = (p) => Boolean(p.sessionId) && !before.sessionIds.has(p.sessionId);
  let chosen = null;
  for (;;) {
    try { await env.reloadSessions(); } catch { /* the old list still scores */ }
    const sessions = env.sessions();
    let top = 0;
    let round = null;
    for (const p of env.panels()) {
      const isNew = !before.panelIds.has(p.termId);
      if (!isNew && !newSession(p)) continue;
      let score = (isNew ? 400 : 0) + (newSession(p) ? 350 : 0);
      if (expectedRelay === true || expectedRelay === false) {
        if (Boolean(p.isRelay) !== expectedRelay) continue;
        score += 120;
      }
      if (wanted) {
        const texts = [p.name, p.pendingPrompt, sessionOf(p, sessions)?.name].filter(given).map(lower);
        if (texts.includes(wanted)) score += 500;
        else if (texts.some((t) => t.includes(wanted))) score += 260;
        else continue;
      }
      if (score > top) {
        top = score;
        round = p;
      }
    }
    if (round) chosen = round;
    if (chosen) {
      if (requireSession && chosen.isRelay && chosen.pendingAgent && chosen.remoteTermId) {
        return { panel: chosen, sessionPending: true };
      }
      if (!requireSession || newSession(chosen)) return { panel: chosen, sessionPending: false };
    }
    if (env.now() >= deadline) break;
    await env.sleep(kSettlePollMs);
  }
  if (!chosen) {
    const max = env.maxTerminals();
    if (env.panels().length >= max) throw new Error(`Terminal grid is full (${max} max)`);
    throw new Error("No new terminal or session was created");
  }
  return { panel: chosen, sessionPending: Boolean(requireSession) && !newSession(chosen) };
}
