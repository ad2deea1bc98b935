// The sidebar's PROJECT section: what the scanner makes of the workspace
// (git branch and counts, languages, dependency files, recent commits and
// TODO lines), with a Claude terminal on a TODO's double click.
import { $, esc, setStatus, errorText } from "../app/state.js";
import { invokeWorkspaceCommand } from "./remote-workspace.js";
import { asList, cutText, emptyHtml, groupHtml, latestOnly, openClaudeTerminal, workspaceRoot } from "./workspace-lists.js";

const kLanguagesShown = 8;
const kTodosShown = 10;
const kTodoTextChars = 80;
const kHashChars = 7;

let todos = [];
const projectLoad = latestOnly();

const count = (v) => Math.max(0, Number(v) || 0);

function itemHtml(name, detail, extra = "", attrs = "") {
  return `<div class="sb-item"${attrs}><div class="sb-item-top"><span class="sb-item-name">${esc(name)}</span><span class="sb-item-detail">${esc(detail)}</span></div>${extra}</div>`;
}

// Each language's bar is its share of the largest count, in whole percent.
export function languageBars(languages) {
  const shown = asList(languages).slice(0, kLanguagesShown);
  const max = Math.max(0, ...shown.map((l) => count(l?.fileCount)));
  return shown.map((l) => ({
    name: String(l?.name ?? ""),
    fileCount: count(l?.fileCount),
    percent: max > 0 ? Math.round((count(l?.fileCount) / max) * 100) : 0,
  }));
}

// "abc1234 Fix the parser" → hash "abc1234", message "Fix the parser".
export function splitCommit(line) {
  const words = String(line ?? "").split(" ");
  return { hash: words[0].slice(0, kHashChars), message: words.slice(1).join(" ") };
}

function todoPrompt(todo) {
  return `Fix the TODO/FIXME at ${todo.file}:${todo.line}. Read the file, understand the TODO, and implement the fix.`;
}

function projectInfoHtml(info) {
  const contributors = count(info?.contributorsCount);
  const files = count(info?.totalFiles);
  let html = groupHtml("Git", itemHtml(info?.branch || "No git branch", `${contributors} contributors · ${files} files`));
  const bars = languageBars(info?.languages);
  if (bars.length) {
    html += groupHtml("Languages", bars.map((b) => itemHtml(b.name, `${b.fileCount} files`,
      `<div class="lang-bar"><div class="lang-bar-fill" style="width:${b.percent}%"></div></div>`)).join(""));
  }
  const deps = asList(info?.dependencyFiles);
  if (deps.length) {
    html += groupHtml("Dependencies", deps.map((d) => itemHtml(d?.filename, `${count(d?.depCount)} dependencies`)).join(""));
  }
  const commits = asList(info?.recentCommits).filter((c) => typeof c === "string" && c.trim() !== "");
  if (commits.length) {
    html += groupHtml("Recent Commits", commits.map((c) => {
      const { hash, message } = splitCommit(c);
      return `<div class="sb-item commit-item"><span class="commit-hash">${esc(hash)}</span><span class="commit-msg">${esc(message)}</span></div>`;
    }).join(""));
  }
  const shownTodos = asList(info?.todos).slice(0, kTodosShown);
  if (shownTodos.length) {
    html += groupHtml("TODOs / FIXMEs", shownTodos.map((t, i) => `<div class="sb-item todo-item" data-todo="${i}" title="Double-click to fix with Claude"><span class="todo-where">${esc(`${t?.file}:${t?.line}`)}</span><span class="todo-text">${esc(cutText(t?.text, kTodoTextChars))}</span></div>`).join(""));
  }
  return html;
}

export async function loadProject() {
  const el = $("projectList");
  if (!el) return;
  const isLatest = projectLoad();
  el.ondblclick = onProjectDoubleClick;
  el.innerHTML = emptyHtml("Analyzing project...");
  const root = await workspaceRoot();
  let info;
  try {
    info = await invokeWorkspaceCommand("get_project_info_cmd", { workspace: root });
  } catch (e) {
    if (isLatest()) el.innerHTML = emptyHtml(`Error: ${errorText(e)}`);
    return;
  }
  if (!isLatest()) return;
  todos = asList(info?.todos).slice(0, kTodosShown);
  el.innerHTML = projectInfoHtml(info);
}

function onProjectDoubleClick(event) {
  const row = event.target.closest?.(".todo-item[data-todo]");
  const todo = row ? todos[Number(row.getAttribute("data-todo"))] : null;
  if (!todo) return;
  openClaudeTerminal(`Fix: ${todo.file}:${todo.line}`, todoPrompt(todo)).catch((e) => setStatus(errorText(e)));
}
