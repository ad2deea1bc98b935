// The rules of a terminal panel that shows a terminal of another
// workstation through a relay client session, kept free of the page so they
// can be exercised on their own: the panel id and the remote terminal it
// shows, the reading of relay errors, and the usage state with the reports
// the cloud keeps for that workstation.
import { errorText } from "../app/state.js";

export const kUsageMergeMs = 1500;

// The page hears a relay session's events under this prefix.
export function relayEventPrefix(sessionId) {
  return `relay-client-${sessionId}-`;
}

export function relayPanelId(sessionId, remoteTermId) {
  return `relay-${String(sessionId).slice(0, 8)}-${remoteTermId}`;
}

// `list_running_terminals` answers ids or records; records name theirs as
// `id` or `termId`.
export function remoteTerminalIds(answer) {
  if (!Array.isArray(answer)) return [];
  const ids = [];
  for (const item of answer) {
    const id = typeof item === "string" ? item : item && typeof item === "object" ? item.id ?? item.termId : null;
    if (typeof id === "string" && id !== "") ids.push(id);
    else if (typeof id === "number" && Number.isFinite(id)) ids.push(String(id));
  }
  return ids;
}

// A new terminal's id: the answer itself, or its `id`, or its `termId`.
export function spawnedTerminalId(answer) {
  if (typeof answer === "string") return answer || null;
  if (typeof answer === "number" && Number.isFinite(answer)) return String(answer);
  if (!answer || typeof answer !== "object") return null;
  const id = answer.id ?? answer.termId;
  if (typeof id === "string") return id || null;
  return typeof id === "number" && Number.isFinite(id) ? String(id) : null;
}

// Which listed terminal a panel attaches to when none was asked for: the
// first one no panel of this session shows yet, else the first.
export function pickListedTerminal(listed, shown) {
  const taken = new Set(shown);
  return listed.find((id) => !taken.has(id)) ?? listed[0] ?? null;
}

// Windows reports a connection reset as "os error 10054", Linux as
// "Connection reset by peer".
export const kConnectionResetPhrases = ["os error 10054", "connection reset by peer"];

const kRemoteGonePhrases = ["terminal exited", "terminal not found", "remote terminal not found"];
const kTransportPhrases = [
  "relay client not connected", "relay client session ended", "relay client session not found",
  "failed to send invoke", "connection closed", "broken pipe", ...kConnectionResetPhrases,
];

// "remote-gone": the terminal on the other side has ended; "transport": the
// relay session is down and comes back by itself; "other": anything else.
export function classifyRelayError(error) {
  const text = errorText(error).toLowerCase();
  if (kRemoteGonePhrases.some((p) => text.includes(p))) return "remote-gone";
  if (kTransportPhrases.some((p) => text.includes(p))) return "transport";
  return "other";
}

function randomSessionId(random = globalThis.crypto) {
  if (typeof random?.randomUUID === "function") return `terminal-${random.randomUUID()}`;
  let tail = "";
  for (let i = 0; i < 8; i += 1) tail += Math.floor(Math.random() * 36).toString(36);
  return `terminal-${Date.now().toString(36)}-${tail}`;
}

export function createUsageState({ instanceId, terminalId, terminalName, now = Date.now(), random } = {}) {
  return {
    sessionId: randomSessionId(random),
    instanceId: instanceId ?? null,
    terminalId,
    terminalName,
    transportFamily: "relay_terminal",
    transportMode: "desktop_relay",
    source: "desktop_relay_terminal",
    sessionStartedAtMs: now,
    lastAckAtMs: null,
    ackedSeq: 0,
    latestSeq: 0,
    reconnectCount: 0,
    snapshotFallbackCount: 0,
    maxBacklogSeq: 0,
    maxBacklogChunks: 0,
    maxBacklogBytes: 0,
    lastReportedAtMs: 0,
    reconnectInFlight: false,
    historyExhaustedObserved: false,
  };
}

const finite = (v) => typeof v === "number" && Number.isFinite(v);
const numberOr = (v, fallback) => (finite(v) ? v : fallback);

// One `ack_pty_output` answer, read only when it names both seqs.
export function applyOutputHealth(usage, health) {
  if (!health || typeof health !== "object" || !finite(health.ackedSeq) || !finite(health.latestSeq)) return false;
  usage.ackedSeq = Math.max(usage.ackedSeq, health.ackedSeq);
  usage.latestSeq = Math.max(usage.latestSeq, health.latestSeq);
  usage.maxBacklogSeq = Math.max(usage.maxBacklogSeq, numberOr(health.backlogSeq, 0));
  usage.maxBacklogChunks = Math.max(usage.maxBacklogChunks, numberOr(health.backlogChunks, 0));
  usage.maxBacklogBytes = Math.max(usage.maxBacklogBytes, numberOr(health.backlogBytes, 0));
  if (health.historyExhausted === true) usage.historyExhaustedObserved = true;
  if (finite(health.lastAckAtMs) && health.lastAckAtMs > 0) usage.lastAckAtMs = health.lastAckAtMs;
  return true;
}

// The disconnected event's count when it gives one, else one more.
export function noteRelayDisconnect(usage, payload) {
  const count = payload?.reconnectCount;
  usage.reconnectCount = finite(count) ? Math.max(usage.reconnectCount, count) : usage.reconnectCount + 1;
  usage.reconnectInFlight = true;
}

const iso = (ms) => new Date(ms).toISOString();

export function usageReportPayload(usage, { now = Date.now(), final = false } = {}) {
  const latestSeq = Math.max(usage.latestSeq, usage.ackedSeq);
  const lagKnown = finite(usage.lastAckAtMs) && latestSeq > usage.ackedSeq;
  return {
    sessionId: usage.sessionId,
    transportFamily: usage.transportFamily,
    transportMode: usage.transportMode,
    terminalId: usage.terminalId,
    terminalName: usage.terminalName,
    reconnectCount: usage.reconnectCount,
    reconnectInFlight: usage.reconnectInFlight,
    snapshotFallbackCount: usage.snapshotFallbackCount,
    historyExhaustedObserved: usage.historyExhaustedObserved,
    maxBacklogSeq: usage.maxBacklogSeq,
    maxBacklogChunks: usage.maxBacklogChunks,
    maxBacklogBytes: usage.maxBacklogBytes,
    ackedSeq: usage.ackedSeq,
    latestSeq,
    ackLagMs: lagKnown ? Math.max(0, now - usage.lastAckAtMs) : null,
    lastAckAt: finite(usage.lastAckAtMs) ? iso(usage.lastAckAtMs) : null,
    sessionStartedAt: iso(usage.sessionStartedAtMs),
    sessionEndedAt: final ? iso(now) : null,
    durationSeconds: Math.max(0, Math.round((now - usage.sessionStartedAtMs) / 1000)),
    source: usage.source,
    metadata: {
      transportMode: usage.transportMode,
      terminalName: usage.terminalName,
      sourceSurface: usage.source,
      runtime: "desktop",
    },
  };
}

// Usage reports of one panel: unforced ones within `kUsageMergeMs` of the
// last are merged into one forced report that much later. `send(instanceId,
// payload)` posts one; its failures are ignored.
export function createUsageReporter(usage, send, { now = () => Date.now(), timers = globalThis } = {}) {
  let timer = null;
  let disposed = false;
  let reported = false;

  const report = ({ force = false, final = false } = {}) => {
    if (!usage.instanceId || disposed) return;
    const at = now();
    if (!force && reported && at - usage.lastReportedAtMs < kUsageMergeMs) {
      if (timer === null) {
        timer = timers.setTimeout(() => {
          timer = null;
          report({ force: true });
        }, kUsageMergeMs);
      }
      return;
    }
    reported = true;
    usage.lastReportedAtMs = at;
    const payload = usageReportPayload(usage, { now: at, final });
    try {
      Promise.resolve(send(usage.instanceId, payload)).catch(() => {});
    } catch {
      // A report that could not go is not retried.
    }
  };

  return {
    report,
    dispose() {
      disposed = true;
      if (timer !== null) timers.clearTimeout(timer);
      timer = null;
    },
  };
}
