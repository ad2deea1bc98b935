// The sidebar's session list, the agent picker and new sessions. A session
// opens in a terminal panel running its agent's resume command; a new one
// starts in a panel that stays pending until a later load finds the session
// file its agent wrote.
import { invoke } from "../bridge/shell.js";
import {
  $, esc, setStatus, errorText, sessions, setSessions, selectedId, setSelectedId, panels, searchQuery, selectedAgent,
  setSelectedAgent, installedAgents, agentNames, reportNotSaved,
} from "../app/state.js";
import { rawToken, argToken, joinShellTokens } from "../app/agent-shell.js";
import {
  getRemoteWorkspaceContext, isRemoteWorkspaceActive, invokeWorkspaceCommand, persistWorkspacePreference,
} from "./remote-workspace.js";
import {
  sessionsFingerprint, filterSessions, groupSessions, idsBetween, sanitizeTask, pickAdoptions,
} from "./session-list.js";

// The list as last drawn, the pinned sessions and the sessions picked together.
let lastSessionsHash = "";
let pinnedSessionIds = new Set();
let multiSelectedIds = new Set();
// What the list element was last given: the quiet refresh finds the same
// list nearly every time, and writing the same markup again would still
// make the engine lay out and paint the window.
let writtenListHtml = null;

function writeSessionList(el, html) {
  if (html === writtenListHtml && el.childNodes.length) return;
  writtenListHtml = html;
  el.innerHTML = html;
}

const kAgents = ["claude", "codex", "gemini", "terminal"];
const kPinGlyph = "\u{1F4CC}";
const stroke = (d) => `<svg viewBox="0 0 16 16" width="12" height="12" aria-hidden="true"><path d="${d}" fill="none" stroke="currentColor" stroke-width="1.3" stroke-linecap="round" stroke-linejoin="round"/></svg>`;
export const AGENT_ICONS = {
  claude: stroke("M8 2v12M2 8h12M3.8 3.8l8.4 8.4M12.2 3.8l-8.4 8.4"),
  codex: stroke("M5 4L1.5 8 5 12M11 4l3.5 4-3.5 4"),
  gemini: stroke("M8 1.5C8.6 5.5 10.5 7.4 14.5 8 10.5 8.6 8.6 10.5 8 14.5 7.4 10.5 5.5 8.6 1.5 8 5.5 7.4 7.4 5.5 8 1.5z"),
  terminal: stroke("M2.5 4.5L6 8l-3.5 3.5M8 12h5.5"),
};

let terminals = {
  spawnTerminal: async () => { throw new Error("Terminals are not available yet"); },
  spawnRelayTerminal: async () => { throw new Error("Relay terminals are not available yet"); },
  getAgentFlags: async () => ({ config: {}, tokens: [] }),
  checkGridSpace: () => true,
  focusTerminal: () => {},
  saveOpenSessions: () => {},
};

export function _bindTerminals(fns) {
  terminals = { ...terminals, ...fns };
}

// The agent configuration section shows the selected agent's files; it lives
// in the settings module, which imports this one.
let reloadAgentConfig = async () => {};

export function _bindAgentConfig(load) {
  reloadAgentConfig = load;
}

export function getAgentBadge(agent) {
  const known = { claude: "Claude", codex: "Codex", gemini: "Gemini", terminal: "Term" };
  const name = known[agent] ? agent : "claude";
  return `<span class="agent-badge agent-badge-${name}">${known[name]}</span>`;
}

export async function loadSessions(silent = false) {
  if (!silent) setStatus("Scanning...");
  const answer = await invokeWorkspaceCommand("get_sessions_cmd", {});
  const list = Array.isArray(answer) ? answer : [];
  const hash = sessionsFingerprint(list);
  setSessions(list);
  adoptPendingPanels(list);
  const changed = hash !== lastSessionsHash;
  if (changed) {
    lastSessionsHash = hash;
    if (!silent) setSelectedId(null);
  }
  renderSessions();
  // A load the user asked for always ends with the count, so "Scanning..."
  // never stays in the status bar when nothing changed.
  if (changed || !silent) setStatus(`${list.length} sessions`);
}

// Panels started without a session (new sessions) learn which session file
// their agent created, so they show as active in the list and are reopened
// at the next start.
function adoptPendingPanels(list) {
  const remote = isRemoteWorkspaceActive();
  const relaySessionId = remote ? getRemoteWorkspaceContext().sessionId : null;
  const pending = panels.filter((p) => !p.sessionId && (p.isRelay ? remote && p.relaySessionId === relaySessionId : true));
  if (!pending.length) return;
  const shown = panels.filter((p) => p.sessionId).map((p) => p.sessionId);
  const picks = pickAdoptions(pending, list, shown);
  for (const { panel, sessionId } of picks) {
    panel.sessionId = sessionId;
    panel.pendingAgent = null;
    panel.pendingPrompt = null;
    panel.pendingSessionIds = null;
  }
  if (picks.length) Promise.resolve(terminals.saveOpenSessions()).catch(() => {});
}

export function renderSessions() {
  const el = $("sessionList");
  if (!el) return;
  const shown = filterSessions(sessions, searchQuery);
  if (!shown.length) {
    writeSessionList(el, `<div class="sb-empty">${searchQuery ? "No matches" : "No sessions found"}</div>`);
    return;
  }
  let html = "";
  for (const { label, items } of groupSessions(shown, pinnedSessionIds, Date.now())) {
    html += `<div class="session-group">${esc(label)}</div>`;
    for (const s of items) {
      const agent = kAgents.includes(s.agent) ? s.agent : "claude";
      const classes = ["session", `agent-${agent}`];
      if (s.id === selectedId) classes.push("selected");
      if (panels.some((p) => p.sessionId === s.id)) classes.push("active");
      if (multiSelectedIds.has(s.id)) classes.push("multi-selected");
      const pinned = pinnedSessionIds.has(s.id);
      const branch = s.branch && s.branch !== "-" && s.branch !== "HEAD" ? ` · ${s.branch}` : "";
      html += `<div class="${classes.join(" ")}" data-id="${esc(s.id)}" data-agent="${esc(agent)}" title="${esc(s.preview || s.name)}">
        <div class="session-top">${pinned ? `<span class="session-pin-mark">${kPinGlyph}</span>` : ""}${getAgentBadge(agent)}<span class="session-name">${esc(s.name)}</span><button class="session-btn session-pin-btn" type="button" title="${pinned ? "Unpin" : "Pin"}">${kPinGlyph}</button><button class="session-btn session-export-btn" type="button" title="Export as Markdown">\u2B07</button><span class="session-age">${esc(s.age)}</span></div>
        <div class="session-meta">${esc((s.project ?? "") + branch)}</div>
      </div>`;
    }
  }
  writeSessionList(el, html);
}

// Opens sessions one after the other, so each panel finds the grid as the
// previous one left it.
async function openSessions(ids) {
  for (const id of ids) await openSession(id);
}

function togglePin(id) {
  const pinned = new Set(pinnedSessionIds);
  if (pinned.has(id)) pinned.delete(id);
  else pinned.add(id);
  pinnedSessionIds = pinned;
  persistWorkspacePreference({ pinnedSessions: [...pinned] }, "Pinned sessions");
  renderSessions();
}

function onSessionListClick(event) {
  const item = event.target.closest?.(".session[data-id]");
  if (!item) return;
  const id = item.getAttribute("data-id");
  const fail = (e) => setStatus(errorText(e));
  if (event.target.closest(".session-pin-btn")) { togglePin(id); return; }
  if (event.target.closest(".session-export-btn")) {
    const session = sessions.find((s) => s.id === id);
    exportSession(id, session?.name).catch(fail);
    return;
  }
  if (event.ctrlKey || event.metaKey) {
    const multi = new Set(multiSelectedIds);
    if (multi.has(id)) multi.delete(id);
    else multi.add(id);
    multiSelectedIds = multi;
    renderSessions();
    return;
  }
  if (event.shiftKey && selectedId) {
    const order = [...$("sessionList").querySelectorAll(".session[data-id]")].map((e) => e.getAttribute("data-id"));
    multiSelectedIds = new Set([...multiSelectedIds, ...idsBetween(order, selectedId, id)]);
    renderSessions();
    return;
  }
  if (multiSelectedIds.size > 1) {
    const ids = [...multiSelectedIds];
    multiSelectedIds = new Set();
    renderSessions();
    openSessions(ids).catch(fail);
    return;
  }
  multiSelectedIds = new Set();
  setSelectedId(id);
  renderSessions();
  openSession(id).catch(fail);
}

export async function openSession(id) {
  const remote = isRemoteWorkspaceActive();
  const ctx = getRemoteWorkspaceContext();
  const existing = panels.find((p) => p.sessionId === id && (remote ? p.isRelay && p.relaySessionId === ctx.sessionId : !p.isRelay));
  if (existing) { terminals.focusTerminal(existing.termId); return; }
  if (!terminals.checkGridSpace()) return;
  const session = sessions.find((s) => s.id === id);
  if (!session) return;
  let tokens = [];
  if (session.agent === "codex") {
    tokens = [rawToken("codex"), (await terminals.getAgentFlags("codex")).tokens, rawToken("resume"), argToken(id)];
  } else if (session.agent === "gemini") {
    tokens = [rawToken("gemini"), rawToken("--resume"), argToken(id)];
  } else if (!session.agent || session.agent === "claude") {
    tokens = [rawToken("claude"), (await terminals.getAgentFlags("claude")).tokens, rawToken("--resume"), argToken(id)];
  }
  const command = tokens.length ? await joinShellTokens(tokens) : "";
  if (remote) {
    await terminals.spawnRelayTerminal(ctx.sessionId, ctx.name, ctx.instanceId, {
      forceNew: true, label: session.name, cwd: session.cwd || "", command, sessionId: id,
      pendingAgent: session.agent === "terminal" ? null : (session.agent || "claude"),
      pendingPrompt: session.name, pendingSessionIds: sessions.map((s) => s.id),
    });
    return;
  }
  await terminals.spawnTerminal(id, session.name, session.cwd, command);
}

async function startSession(prompt, forceLocal) {
  if (!terminals.checkGridSpace()) return;
  const remote = !forceLocal && isRemoteWorkspaceActive();
  const read = forceLocal ? invoke("get_config", {}) : invokeWorkspaceCommand("get_config", {});
  const config = await read.catch(() => ({}));
  const root = config?.workspaceRoot || "";
  const listedIds = sessions.map((s) => s.id);
  const task = sanitizeTask(prompt || "");
  const agent = selectedAgent;
  let tokens;
  let name;
  if (agent === "codex") {
    tokens = [rawToken("codex"), (await terminals.getAgentFlags("codex")).tokens, task ? argToken(task) : null];
    name = task || "New Codex Session";
  } else if (agent === "gemini") {
    tokens = [rawToken("gemini"), task ? argToken(task) : null];
    name = task || "New Gemini Session";
  } else if (agent === "terminal") {
    tokens = [rawToken(task)];
    name = task || "Terminal";
  } else {
    tokens = [rawToken("claude"), (await terminals.getAgentFlags("claude")).tokens, task ? argToken(`Starting task: ${task}`) : null];
    name = task || "New Session";
  }
  const command = agent === "terminal" ? task : await joinShellTokens(tokens);
  const pending = {
    pendingAgent: agent === "terminal" ? null : agent, pendingPrompt: task || name, pendingSessionIds: listedIds,
  };
  try {
    if (remote) {
      const ctx = getRemoteWorkspaceContext();
      await terminals.spawnRelayTerminal(ctx.sessionId, ctx.name, ctx.instanceId, {
        forceNew: true, label: name, cwd: root, command, ...pending,
      });
    } else {
      await terminals.spawnTerminal(null, name, root, command, null, pending);
    }
  } catch (error) {
    setStatus(errorText(error));
    return;
  }
  setTimeout(() => { loadSessions(true).catch(() => {}); }, 3000);
}

export function newSession() {
  const input = $("taskInput");
  const text = (input?.value ?? "").trim();
  if (input) input.value = "";
  return startSession(text, false);
}

export function newLocalSession(prompt = "") {
  return startSession(String(prompt ?? "").trim(), true);
}

export function updateAgentPlaceholders(agent = selectedAgent) {
  const name = agentNames[agent] || agentNames.claude;
  const remote = isRemoteWorkspaceActive();
  const ws = remote ? getRemoteWorkspaceContext().name : "";
  const task = $("taskInput");
  if (task) task.placeholder = `New ${name} session${remote ? ` on ${ws}` : ""}...`;
  const global = $("globalSessionInput");
  if (global) {
    global.placeholder = remote
      ? `New ${name} session at ${ws} workspace root...`
      : `New ${name} session at workspace root...`;
  }
}

const isInstalled = (agent) => agent === "terminal" || Boolean(installedAgents[agent]);

export function renderAgentPicker() {
  for (const id of ["agentPicker", "projectsAgentPicker"]) {
    const el = $(id);
    if (!el) continue;
    el.innerHTML = kAgents.map((agent) => {
      const classes = ["agent-pill", `agent-pill-${agent}`];
      if (agent === selectedAgent) classes.push("selected");
      if (!isInstalled(agent)) classes.push("not-installed");
      const title = agentNames[agent] + (isInstalled(agent) ? "" : " (not installed)");
      return `<button class="${classes.join(" ")}" type="button" data-agent="${agent}" title="${esc(title)}">${AGENT_ICONS[agent]}<span>${esc(agentNames[agent])}</span></button>`;
    }).join("");
  }
}

function onAgentPickerClick(event) {
  const pill = event.target.closest?.(".agent-pill[data-agent]");
  if (!pill) return;
  const agent = pill.getAttribute("data-agent");
  if (!isInstalled(agent)) {
    window.alert(`${agentNames[agent]} is not installed.\n\nInstall it and restart Korvanel to use it.`);
    return;
  }
  setSelectedAgent(agent);
  updateAgentPlaceholders(agent);
  persistWorkspacePreference({ defaultAgent: agent }, "Default agent");
  renderAgentPicker();
  if ($("secAgentConfig")?.classList.contains("open")) Promise.resolve(reloadAgentConfig()).catch(() => {});
}

export function updateProviderStatuses() {
  for (const [agent, id] of [["claude", "providerStatusClaude"], ["codex", "providerStatusCodex"], ["gemini", "providerStatusGemini"]]) {
    const el = $(id);
    if (!el) continue;
    const on = Boolean(installedAgents[agent]);
    el.textContent = on ? "Installed" : "Install";
    el.className = `agent-provider-status ${on ? "installed" : "not-installed"}`;
  }
}

export async function exportSession(id, name) {
  try {
    const markdown = await invokeWorkspaceCommand("export_session_cmd", { sessionId: id });
    const url = URL.createObjectURL(new Blob([String(markdown ?? "")], { type: "text/markdown" }));
    const a = document.createElement("a");
    a.href = url;
    a.download = `${name || id}.md`;
    a.click();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
    setStatus("Session exported as Markdown");
  } catch (error) {
    setStatus(`Export failed: ${errorText(error)}`);
  }
}

// The sessions open at the last exit come back in panels. The saved list is
// emptied first: the panels opened here save it anew, and a session that
// fails to open is not retried at every start.
export async function restoreOpenSessions(config) {
  const pinned = Array.isArray(config?.pinnedSessions) ? config.pinnedSessions : [];
  pinnedSessionIds = new Set(pinned);
  try {
    await loadSessions();
  } catch (error) {
    const el = $("sessionList");
    if (el) writeSessionList(el, `<div class="sb-empty">${esc(errorText(error))}</div>`);
    setStatus("Ready");
    return;
  }
  const saved = Array.isArray(config?.openSessions) ? config.openSessions : [];
  if (!saved.length) return;
  await invoke("save_config_cmd", { data: { openSessions: [] } }).catch((e) => reportNotSaved("Open sessions", e));
  const listed = new Set(sessions.map((s) => s.id));
  for (const entry of saved) {
    const id = entry?.sessionId;
    if (!id || !listed.has(id)) continue;
    await openSession(id).catch((e) => setStatus(errorText(e)));
  }
}

export function initSessionsView() {
  $("sessionList")?.addEventListener("click", onSessionListClick);
  $("agentPicker")?.addEventListener("click", onAgentPickerClick);
  $("projectsAgentPicker")?.addEventListener("click", onAgentPickerClick);
}
