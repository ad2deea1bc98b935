// The sidebar's Projects tab: one card per project of the workspace, its
// agent sessions on a click, a new agent terminal in it on its button, and
// below the cards the sessions that belong to no project.
import {
  $, esc, setStatus, errorText, sessions, panels, selectedAgent, setSelectedId, projectExpandedId,
  setProjectExpandedId,
} from "../app/state.js";
import { rawToken, joinShellTokens } from "../app/agent-shell.js";
import { invokeWorkspaceCommand, isRemoteWorkspaceActive } from "./remote-workspace.js";
import { getAgentBadge, loadSessions, openSession, renderSessions } from "./sessions.js";
import { gridFunctions, spawnWorkspaceTerminal } from "./grid-binding.js";
import { emptyHtml, latestOnly, ownEntry, toSlashes } from "./workspace-lists.js";

const kNewSessionListDelayMs = 3000;
const kGlobalSessionsShown = 20;
const kAgents = ["claude", "codex", "gemini", "terminal"];

const stroke = (d) => `<svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true"><path d="${d}" fill="none" stroke="currentColor" stroke-width="1.3" stroke-linecap="round" stroke-linejoin="round"/></svg>`;
const kTypeIcons = {
  rust: stroke("M8 2.5l1.2 1.3 1.7-.5.4 1.7 1.7.4-.5 1.7L13.5 8l-1.3 1.2.5 1.7-1.7.4-.4 1.7-1.7-.5L8 13.5l-1.2-1.3-1.7.5-.4-1.7-1.7-.4.5-1.7L2.5 8l1.3-1.2-.5-1.7 1.7-.4.4-1.7 1.7.5zM6 6.5h3a1 1 0 010 2H6m0-2v3m2-1l1.5 1.5"),
  node: stroke("M8 1.8l5.5 3.1v6.2L8 14.2l-5.5-3.1V4.9zM8 8v6.2M8 8l5.5-3.1M8 8L2.5 4.9"),
  python: stroke("M8 2c-3 0-3 1.3-3 2.5V6h3.5M5 6H3.5C2.3 6 2 7.2 2 8.5S2.3 11 3.5 11H5m6-1v1.5c0 1.2 0 2.5-3 2.5M11 10h1.5c1.2 0 1.5-1.2 1.5-2.5S13.7 5 12.5 5H11m0 0V4.5C11 3.3 11 2 8 2m3 8H7.5"),
  go: stroke("M1.5 7h3M2.5 9h2M6 8a3 3 0 106 0 3 3 0 10-6 0m6 0h2.5"),
  git: stroke("M5 3v10M5 6.5a5 5 0 005 3.5M11.5 10a1.5 1.5 0 11-3 0 1.5 1.5 0 013 0zM6.5 3a1.5 1.5 0 11-3 0 1.5 1.5 0 013 0z"),
};
const kTypeColours = { rust: "accent", node: "green", python: "blue", go: "teal" };

let projects = [];
const projectsLoad = latestOnly();
const globalLoad = latestOnly();

function projectTypeIcon(type) {
  return { svg: ownEntry(kTypeIcons, type) || kTypeIcons.git, colour: ownEntry(kTypeColours, type) || "" };
}

// "rust · git · 3 sessions"
function projectMetaText(project) {
  let meta = String(project?.projectType ?? "");
  if (project?.hasGit === true) meta += " · git";
  const n = Number(project?.sessionCount) || 0;
  if (n > 0) meta += ` · ${n} sessions`;
  return meta;
}

const hasBranch = (b) => typeof b === "string" && b !== "" && b !== "-" && b !== "HEAD";

function sessionRowHtml(s) {
  const agent = kAgents.includes(s?.agent) ? s.agent : "claude";
  const age = String(s?.age ?? "");
  const recent = age.includes("m ago") || age.includes("h ago");
  const active = panels.some((p) => p.sessionId && p.sessionId === s?.id);
  const meta = [agent, hasBranch(s?.branch) ? s.branch : null, age].filter((x) => x !== null).join(" · ");
  return `<div class="project-session${active ? " active" : ""}" data-session-id="${esc(s?.id)}" title="${esc(s?.name)}">
    <div class="project-session-top">${getAgentBadge(agent)}<span class="project-session-dot ${recent ? "recent" : "old"}"></span><span class="project-session-name">${esc(s?.name)}</span></div>
    <div class="project-session-meta">${esc(meta)}</div>
  </div>`;
}

function cardHtml(p, i) {
  const icon = projectTypeIcon(p.projectType);
  const name = String(p.name ?? "");
  return `<div class="project-card" data-index="${i}" data-name="${esc(name)}" title="${esc(p.path)}">
    <div class="project-card-row">
      <span class="project-icon${icon.colour ? ` ${icon.colour}` : ""}">${icon.svg}</span>
      <span class="project-card-text"><span class="project-card-name">${esc(name)}</span><span class="project-card-meta">${esc(projectMetaText(p))}</span></span>
      <button class="project-new-btn" type="button" title="${esc(`New session in ${name}`)}">+</button>
    </div>
    <div class="project-sessions" style="display:none"></div>
  </div>`;
}

export async function loadProjects() {
  const list = $("projectsTabList");
  if (!list) return;
  const remote = isRemoteWorkspaceActive();
  const isLatest = projectsLoad();
  list.onclick = onProjectsClick;
  list.innerHTML = emptyHtml(remote ? "Loading remote projects..." : "Scanning projects...");
  let answer;
  try {
    answer = await invokeWorkspaceCommand("get_workspace_projects_cmd", {});
  } catch (e) {
    if (isLatest()) list.innerHTML = emptyHtml(`Error: ${errorText(e)}`);
    return;
  }
  if (!isLatest()) return;
  projects = Array.isArray(answer) ? answer.filter((p) => p && typeof p === "object") : [];
  setProjectExpandedId(null);
  if (!projects.length) {
    list.innerHTML = remote
      ? emptyHtml("No remote projects found on this workstation.", ["Start a session from the Sessions tab or use the workspace root input above."])
      : emptyHtml("No subprojects found in this folder.", ["Open a parent folder that contains project directories,", "or switch to the Sessions tab."]);
  } else {
    list.innerHTML = projects.map(cardHtml).join("");
  }
  await loadGlobalSessions(projects.map((p) => p.path));
}

// Sessions whose folder lies under none of the projects: those of the
// workspace root itself and of folders that are no project.
export function sessionsOutsideProjects(all, projectPaths) {
  const prefixes = projectPaths.map(toSlashes).filter(Boolean);
  return all.filter((s) => {
    const cwd = toSlashes(s?.cwd);
    return !prefixes.some((p) => cwd.startsWith(p));
  });
}

async function loadGlobalSessions(projectPaths) {
  const header = $("globalSessionsHeader");
  const list = $("globalSessionsList");
  header?.classList.remove("open");
  if (!list) return;
  list.style.display = "none";
  list.onclick = onGlobalSessionsClick;
  const isLatest = globalLoad();
  let answer;
  try {
    answer = await invokeWorkspaceCommand("get_sessions_cmd", {});
  } catch {
    if (isLatest()) list.innerHTML = emptyHtml("Could not load sessions");
    return;
  }
  if (!isLatest()) return;
  const outside = sessionsOutsideProjects(Array.isArray(answer) ? answer : [], projectPaths).slice(0, kGlobalSessionsShown);
  list.innerHTML = outside.length ? outside.map(sessionRowHtml).join("") : emptyHtml("No global sessions");
}

function collapseAll(list) {
  list.querySelectorAll(".project-sessions").forEach((el) => { el.style.display = "none"; });
  list.querySelectorAll(".project-card.expanded").forEach((el) => el.classList.remove("expanded"));
}

async function toggleProject(card, project) {
  const list = $("projectsTabList");
  const box = card.querySelector(".project-sessions");
  if (!list || !box) return;
  if (projectExpandedId === project.path) {
    collapseAll(list);
    setProjectExpandedId(null);
    return;
  }
  collapseAll(list);
  setProjectExpandedId(project.path);
  card.classList.add("expanded");
  box.style.display = "";
  box.innerHTML = emptyHtml("Loading sessions...");
  let answer;
  try {
    answer = await invokeWorkspaceCommand("get_sessions_for_project_cmd", { projectPath: project.path });
  } catch {
    return;  // "Loading sessions..." stays: there is nothing better to show.
  }
  const rows = Array.isArray(answer) ? answer : [];
  box.innerHTML = rows.length ? rows.map(sessionRowHtml).join("") : emptyHtml("No sessions yet");
}

async function newProjectSession(project) {
  const grid = gridFunctions();
  if (!grid.checkGridSpace()) return;
  const path = String(project.path ?? "");
  const name = toSlashes(path).split("/").filter(Boolean).pop() || String(project.name ?? "");
  const listed = [...new Set(sessions.map((s) => s.id).filter(Boolean))];
  const agent = selectedAgent;
  let command = "";
  if (agent === "claude" || agent === "codex") {
    command = await joinShellTokens([rawToken(agent), (await grid.getAgentFlags(agent))?.tokens || []]);
  } else if (agent === "gemini") {
    command = await joinShellTokens([rawToken("gemini")]);
  }
  try {
    await spawnWorkspaceTerminal(name, path, command, {
      pendingAgent: agent === "terminal" ? null : agent, pendingPrompt: name, pendingSessionIds: listed,
    });
  } catch (e) {
    setStatus(errorText(e));
  }
  setTimeout(() => { loadSessions(true).catch(() => {}); }, kNewSessionListDelayMs);
}

function openSessionRow(row) {
  const id = row.getAttribute("data-session-id");
  if (!id) return;
  setSelectedId(id);
  renderSessions();
  openSession(id).catch((e) => setStatus(errorText(e)));
}

function onProjectsClick(event) {
  const row = event.target.closest?.(".project-session[data-session-id]");
  if (row) { openSessionRow(row); return; }
  const card = event.target.closest?.(".project-card[data-index]");
  const project = card ? projects[Number(card.getAttribute("data-index"))] : null;
  if (!project) return;
  if (event.target.closest(".project-new-btn")) {
    newProjectSession(project).catch((e) => setStatus(errorText(e)));
    return;
  }
  toggleProject(card, project).catch(() => {});
}

function onGlobalSessionsClick(event) {
  const row = event.target.closest?.(".project-session[data-session-id]");
  if (row) openSessionRow(row);
}
