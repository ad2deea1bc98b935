// The sidebar's Files tab: the workspace's file tree as the scanner lists it
// (folders before files, a few levels deep), files opened in the editor on a
// click, dragged into a terminal as an @path, or handed to Claude for a look.
import { $, esc, setStatus, errorText } from "../app/state.js";
import { isRemoteWorkspaceActive, invokeWorkspaceCommand } from "./remote-workspace.js";
import { showFileDetail } from "./file-editor.js";
import { emptyHtml, latestOnly, openClaudeTerminal, ownEntry, toSlashes } from "./workspace-lists.js";

const kIndentPx = 6;
const kIndentPerLevelPx = 12;

const kExtensionLabels = {
  rs: "\u{1F980}", js: "JS", ts: "TS", jsx: "JX", tsx: "TX", py: "\u{1F40D}", go: "Go", json: "{}", toml: "TM",
  yaml: "YM", yml: "YM", md: "MD", html: "HT", css: "CS", scss: "SC", sh: "SH", bat: "BA", ps1: "PS",
  lock: "\u{1F512}", sql: "SQ", env: "\u2699",
};
const kFolderIcon = `<svg viewBox="0 0 16 16" width="13" height="13" aria-hidden="true"><path d="M1.5 4.5v8h13v-7H7.5l-1.5-1.5h-4.5z" fill="none" stroke="currentColor" stroke-width="1.2" stroke-linejoin="round"/></svg>`;
const kFileIcon = `<svg viewBox="0 0 16 16" width="13" height="13" aria-hidden="true"><path d="M3.5 1.5h6l3 3v10h-9zM9.5 1.5v3h3" fill="none" stroke="currentColor" stroke-width="1.2" stroke-linejoin="round"/></svg>`;

let entries = [];
const filesLoad = latestOnly();

// The icon of a tree entry: a short label for the extensions we know, else a
// folder or a plain file.
function fileIconHtml(entry) {
  if (entry?.isDir === true) return `<span class="file-icon">${kFolderIcon}</span>`;
  const label = ownEntry(kExtensionLabels, String(entry?.extension ?? "").toLowerCase());
  if (!label) return `<span class="file-icon">${kFileIcon}</span>`;
  const short = [...label].length <= 2;
  return `<span class="file-icon${short ? " file-icon-text" : ""}">${esc(label)}</span>`;
}

function analyzePrompt(path) {
  return `Read and analyze the file @${path} in depth. `
    + "Share one genuinely interesting or non-obvious insight about this file \u2014 "
    + "something about its design, patterns, hidden complexity, or role in the project that would surprise or inform the developer. "
    + "Keep it concise (a short paragraph). "
    + "Then ask: \"Is there something specific about this file you'd like to know, or a task you'd like me to do with it?\"";
}

function rowHtml(entry, i) {
  const depth = Math.max(0, Math.floor(Number(entry.depth) || 0));
  const isDir = entry.isDir === true;
  const kb = Math.floor(Number(entry.sizeKb) || 0);
  const size = !isDir && kb >= 1 ? `<span class="file-size">${kb}KB</span>` : "";
  const analyze = isDir ? "" : `<button class="file-analyze-btn" type="button" title="Analyze with agent">\u2728</button>`;
  return `<div class="file-item${isDir ? " is-dir" : ""}" data-index="${i}" data-name="${esc(entry.name)}" title="${esc(entry.path)}"${isDir ? "" : ` draggable="true"`} style="padding-left:${kIndentPx + kIndentPerLevelPx * depth}px">${fileIconHtml(entry)}<span class="file-name">${esc(entry.name)}</span>${size}${analyze}</div>`;
}

export async function loadFiles() {
  const list = $("filesTabList");
  if (!list) return;
  const isLatest = filesLoad();
  list.onclick = onFilesClick;
  list.ondragstart = onFileDragStart;
  list.innerHTML = emptyHtml(isRemoteWorkspaceActive() ? "Loading remote files..." : "Loading files...");
  let answer;
  try {
    answer = await invokeWorkspaceCommand("get_workspace_files_cmd", {});
  } catch (e) {
    if (isLatest()) list.innerHTML = emptyHtml(`Error: ${errorText(e)}`);
    return;
  }
  if (!isLatest()) return;
  entries = Array.isArray(answer) ? answer.filter((e) => e && typeof e === "object") : [];
  list.innerHTML = entries.length ? entries.map(rowHtml).join("") : emptyHtml("No files found");
}

function entryOf(target) {
  const row = target.closest?.(".file-item[data-index]");
  const entry = row ? entries[Number(row.getAttribute("data-index"))] : null;
  return entry && entry.isDir !== true ? entry : null;
}

async function analyzeFile(entry) {
  const path = toSlashes(entry.path);
  const prompt = analyzePrompt(path);
  const relay = isRemoteWorkspaceActive() ? { pendingAgent: "claude", pendingPrompt: prompt, createdAtMs: Date.now() } : {};
  await openClaudeTerminal(String(entry.name ?? ""), prompt, relay);
}

function onFilesClick(event) {
  const entry = entryOf(event.target);
  if (!entry) return;
  if (event.target.closest(".file-analyze-btn")) {
    analyzeFile(entry).catch((e) => setStatus(errorText(e)));
    return;
  }
  showFileDetail(entry.path, "Cannot preview: ");
}

function onFileDragStart(event) {
  const entry = entryOf(event.target);
  if (!entry || !event.dataTransfer) return;
  event.dataTransfer.setData("text/plain", `@${toSlashes(entry.path)}`);
  event.dataTransfer.effectAllowed = "copy";
}
