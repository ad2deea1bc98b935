// Automation methods that act on sessions and terminal panels: list and open
// sessions, start new ones, type into terminals and read them back. Written
// against an `env` of the page (see automation.js) so that the rules can be
// exercised without one.
import {
  describeMatch, findBestPanel, findBestSession, isRelaySessionError, noteBefore, serializePanel, serializeSession,
  settleNewPanel, stripAnsi,
} from "./automation-match.js";

export const kWriteChunkBytes = 16384;
const kSettleMs = 150;
const kOpenSessionMs = 350;
const kRecoverPauseMs = 150;
const kDefaultReadLimit = 16000;
const kDefaultPollMs = 250;

// The text as UTF-8, cut into chunks of at most `size` bytes, each base64.
export function base64Chunks(text, size = kWriteChunkBytes) {
  const bytes = new TextEncoder().encode(String(text ?? ""));
  const out = [];
  for (let at = 0; at < bytes.length; at += size) {
    const piece = bytes.subarray(at, at + size);
    let binary = "";
    for (let i = 0; i < piece.length; i += 0x8000) binary += String.fromCharCode(...piece.subarray(i, i + 0x8000));
    out.push(btoa(binary));
  }
  return out;
}

export function decodeBase64Text(data) {
  const binary = atob(String(data ?? ""));
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return new TextDecoder().decode(bytes);
}

// The last `limit` characters (whole characters, never half a pair).
export function lastCharacters(text, limit) {
  if (!(limit > 0)) return text;
  const chars = Array.from(text);
  return chars.length <= limit ? text : chars.slice(chars.length - limit).join("");
}

// The found text with `context` characters on each side.
export function excerptAround(text, found, context) {
  const at = text.indexOf(found);
  if (at < 0) return "";
  return text.slice(Math.max(0, at - context), at + found.length + context);
}

// The session id of a `relay_client_connect` answer, or null.
export function connectedSessionId(answer) {
  const id = typeof answer === "string" ? answer : answer?.sessionId;
  return typeof id === "string" && id !== "" ? id : null;
}

// A relay panel whose session broke: closed without killing its remote
// terminal, then reopened on that terminal through a new session.
export async function recoverRelayPanelOn(env, panel) {
  const { invoke } = env;
  if (!panel?.isRelay || !panel.relayInstanceId) throw new Error("Relay panel cannot be recovered");
  const label = panel.name || "Relay";
  await env.closePanel(panel.termId, { suppressRemoteKill: true });
  await env.sleep(kRecoverPauseMs);
  const sessionId = connectedSessionId(await invoke("relay_client_connect", { instanceId: panel.relayInstanceId }));
  if (!sessionId) throw new Error(`Failed to reconnect relay session for ${label}`);
  try {
    const reopened = await env.spawnRelayTerminal(sessionId, panel.relayName || label, panel.relayInstanceId, {
      remoteTermId: panel.remoteTermId, label,
    });
    if (!reopened) throw new Error(`Failed to reopen relay panel for ${label}`);
    return reopened;
  } catch (error) {
    await invoke("relay_client_disconnect", { sessionId }).catch(() => {});
    throw error;
  }
}

export function createTerminalMethods(env) {
  const { invoke, state } = env;
  const context = () => ({ sessions: state.sessions(), focusedTermId: state.focusedTermId() });
  const serialize = (panel) => serializePanel(panel, context());
  const reload = () => env.loadSessions(true).catch(() => {});

  function panelFor(match) {
    const panel = findBestPanel(match, state.panels(), context());
    if (!panel) throw new Error("No matching terminal is open");
    return panel;
  }

  function terminalCall(panel, cmd, args) {
    if (!panel.isRelay) return invoke(cmd, args);
    return invoke("relay_client_invoke", {
      sessionId: panel.relaySessionId, cmd, args: { ...args, termId: panel.remoteTermId || panel.termId },
    });
  }

  async function writeTerminalBytes(panel, text) {
    for (const data of base64Chunks(text)) await terminalCall(panel, "pty_write", { termId: panel.termId, data });
  }

  async function readTerminalBytes(panel) {
    return decodeBase64Text(await terminalCall(panel, "get_pty_output_buffer", { termId: panel.termId }));
  }

  const recoverRelayPanel = (panel) => recoverRelayPanelOn(env, panel);

  async function ensureRelayPanelHealthy(panel) {
    if (!panel.isRelay) return panel;
    const probe = await invoke("relay_client_probe", { sessionId: panel.relaySessionId }).catch(() => null);
    if (probe?.ok) return panel;
    return recoverRelayPanel(panel);
  }

  // Runs `work` on the panel; a relay session that broke underneath is
  // reconnected once and the work done again on the new panel.
  async function withRelayRetry(panel, work) {
    try {
      return { panel, value: await work(panel) };
    } catch (error) {
      if (!panel.isRelay || !isRelaySessionError(error)) throw error;
      const recovered = await recoverRelayPanel(panel);
      return { panel: recovered, value: await work(recovered) };
    }
  }

  async function readTerminal(match = {}, options = {}) {
    const healthy = await ensureRelayPanelHealthy(panelFor(match));
    const { panel, value } = await withRelayRetry(healthy, readTerminalBytes);
    const text = options?.stripAnsi === false ? value : stripAnsi(value);
    return { terminal: serialize(panel), text: lastCharacters(text, Number(options?.limit)) };
  }

  async function sendTerminalInput(match = {}, text = "", options = {}) {
    const healthy = await ensureRelayPanelHealthy(panelFor(match));
    env.focusTerminal(healthy.termId);
    const submit = options?.submit !== false;
    const input = String(text ?? "");
    const { panel } = await withRelayRetry(healthy, (p) => writeTerminalBytes(p, submit ? `${input}\r` : input));
    await env.sleep(options?.waitAfterMs ?? kSettleMs);
    return { ok: true, terminal: serialize(panel), submitted: submit, textLength: input.length };
  }

  async function waitForTerminalText(match = {}, text, timeout = 20000, options = {}) {
    const wanted = String(text ?? "");
    const limit = options?.limit || kDefaultReadLimit;
    const pollMs = options?.pollMs ?? kDefaultPollMs;
    const contextChars = Math.max(120, options?.contextChars || 240);
    const deadline = env.now() + timeout;
    for (;;) {
      try {
        const read = await readTerminal(match, { limit, stripAnsi: options?.stripAnsi });
        if (read.text.includes(wanted)) {
          return { ok: true, terminal: read.terminal, text: wanted, excerpt: excerptAround(read.text, wanted, contextChars) };
        }
      } catch {
        // A terminal still starting (or a relay reconnecting) is read again.
      }
      if (env.now() >= deadline) throw new Error(`Terminal text not found: ${wanted}`);
      await env.sleep(pollMs);
    }
  }

  async function waitForTerminalRegistration(match = {}, timeout = 8000, options = {}) {
    const pollMs = options?.pollMs ?? kDefaultPollMs;
    const deadline = env.now() + timeout;
    for (;;) {
      await reload();
      const panel = findBestPanel(match, state.panels(), context());
      if (panel) {
        await Promise.resolve(env.syncRemoteWorkspaceFromPanel(panel)).catch(() => {});
        if (panel.sessionId || panel.pendingAgent || (panel.isRelay && panel.remoteTermId)) {
          return { ok: true, terminal: serialize(panel) };
        }
      }
      if (env.now() >= deadline) throw new Error("Terminal did not register as a session in time");
      await env.sleep(pollMs);
    }
  }

  // Idle: the terminal's text has not changed for `stableMs`.
  async function waitUntilIdle(panelMatch, { timeout, stableMs, pollMs, limit }) {
    const started = env.now();
    let last = null;
    let since = started;
    for (;;) {
      const { text } = await readTerminal(panelMatch, { limit });
      const now = env.now();
      if (text !== last) {
        last = text;
        since = now;
      } else if (now - since >= stableMs) {
        return { idle: true, stableMs: now - since, elapsedMs: now - started };
      }
      if (now - started >= timeout) return { idle: false, timedOut: true, elapsedMs: now - started };
      await env.sleep(pollMs);
    }
  }

  function sessionFor(match) {
    const session = findBestSession(state.sessions(), match);
    if (!session) throw new Error(`Session not found: ${describeMatch(match)}`);
    return session;
  }

  const shownBy = (id) => state.panels().find((p) => p.sessionId === id) || null;

  async function createSession({ input, inputMissing, text, start, expectedRelay }) {
    if (!input) throw new Error(inputMissing);
    const max = state.maxTerminals();
    if (state.panels().length >= max) throw new Error(`Terminal grid is full (${max} max)`);
    const before = noteBefore(state.panels(), state.sessions());
    input.value = text;
    input.dispatchEvent(new Event("input", { bubbles: true }));
    await start(input);
    const agent = state.selectedAgent();
    const settled = await settleNewPanel(
      {
        panels: state.panels, sessions: state.sessions, reloadSessions: () => env.loadSessions(true),
        maxTerminals: state.maxTerminals, now: env.now, sleep: env.sleep,
      },
      { before, requireSession: agent !== "terminal", expectedText: text, expectedRelay },
    );
    const panel = serialize(settled.panel);
    // A session that was already listed before is not the one just started.
    if (panel.sessionId && before.sessionIds.has(panel.sessionId)) panel.sessionId = null;
    return { selectedAgent: agent, sessionPending: settled.sessionPending, panel };
  }

  return {
    async listSessions() {
      await reload();
      return state.sessions().map((s) => serializeSession(s, state.panels()));
    },

    async openSession(match) {
      await reload();
      const session = sessionFor(match);
      await env.openSession(session.id);
      await env.sleep(kOpenSessionMs);
      const panel = shownBy(session.id);
      return { session: serializeSession(session, state.panels()), panel: panel ? serialize(panel) : null };
    },

    async createGlobalSession(name) {
      const text = String(name ?? "");
      const made = await createSession({
        input: env.byId("globalSessionInput"), inputMissing: "Global session input is not available", text,
        start: (input) => {
          input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", code: "Enter", bubbles: true }));
        },
        expectedRelay: Boolean(env.isRemoteWorkspaceActive()),
      });
      return { created: true, name: text, ...made };
    },

    async createLocalSession(prompt = "") {
      const text = String(prompt ?? "");
      const made = await createSession({
        input: env.byId("taskInput"), inputMissing: "Local session input is not available", text,
        start: () => env.newLocalSession(text).catch(() => {}),
        expectedRelay: false,
      });
      return { created: true, prompt: text, ...made };
    },

    listOpenTerminals() {
      return state.panels().map(serialize);
    },

    async closeTerminal(match = {}) {
      const panel = panelFor(match);
      const closed = serialize(panel);
      await env.closePanel(panel.termId);
      await env.sleep(kSettleMs);
      return { ok: true, closed, remaining: state.panels().length };
    },

    readTerminal,
    sendTerminalInput,
    waitForTerminalText,
    waitForTerminalRegistration,

    async promptSession(match = {}, text = "", options = {}) {
      await reload();
      const session = sessionFor(match);
      let panel = shownBy(session.id);
      if (!panel) {
        await env.openSession(session.id);
        await env.sleep(kOpenSessionMs);
        panel = shownBy(session.id);
        if (!panel) throw new Error(`Session did not open: ${session.id}`);
      }
      const input = await sendTerminalInput({ termId: panel.termId }, text, {
        submit: options?.submit, waitAfterMs: options?.waitAfterMs ?? 200,
      });
      const idle = options?.waitUntilIdle === false ? null : await waitUntilIdle({ termId: input.terminal.termId }, {
        timeout: options?.timeout ?? 30000, stableMs: options?.stableMs ?? 1500,
        pollMs: options?.pollMs ?? kDefaultPollMs, limit: options?.limit ?? kDefaultReadLimit,
      });
      return { ok: true, session: serializeSession(session, state.panels()), terminal: input.terminal, input, idle };
    },
  };
}
