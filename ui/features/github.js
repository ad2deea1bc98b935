// The sidebar's GITHUB section: the workspace's CI runs, open pull requests
// and issues as the GitHub CLI reports them. A click opens one in the
// browser; a double click on a pull request or an issue starts Claude on it.
import { openUrl } from "../bridge/shell.js";
import { $, esc, setStatus, errorText } from "../app/state.js";
import { invokeWorkspaceCommand } from "./remote-workspace.js";
import { asList, emptyHtml, groupHtml, latestOnly, openClaudeTerminal, workspaceRoot } from "./workspace-lists.js";

let items = [];
const githubLoad = latestOnly();


// The mark and colour class of a CI run.
export function runMark(run) {
  if (run?.conclusion === "success") return { mark: "\u2713", colour: "green" };
  if (run?.conclusion === "failure") return { mark: "\u2717", colour: "red" };
  if (run?.status === "in_progress") return { mark: "\u25CE", colour: "blue" };
  return { mark: "\u25CB", colour: "" };
}

export function runMeta(run) {
  const status = String(run?.status ?? "");
  return run?.conclusion ? `${status} · ${run.conclusion}` : status;
}

export function prMeta(pr) {
  const login = pr?.author && typeof pr.author === "object" && pr.author.login ? pr.author.login : "unknown";
  return `${pr?.state ?? ""} · ${login}`;
}

export function issueMeta(issue) {
  const names = asList(issue?.labels)
    .map((l) => (l && typeof l === "object" ? l.name : l))
    .filter((n) => (typeof n === "string" && n !== "") || typeof n === "number");
  return names.length ? `${issue?.state ?? ""} · ${names.join(", ")}` : String(issue?.state ?? "");
}

function prPrompt(n) {
  return `Review PR #${n}. Run gh pr diff ${n} to see changes, then provide a thorough review.`;
}

function issuePrompt(n) {
  return `Work on issue #${n}. First read the issue with gh issue view ${n}, understand what needs to be done, then implement a solution.`;
}

const shownName = (x) => `#${x?.number} ${x?.title ?? ""}`;

function rowHtml(index, mark, name, meta) {
  const icon = mark ? `<span class="gh-mark${mark.colour ? ` ${mark.colour}` : ""}">${mark.mark}</span>` : "";
  return `<div class="sb-item gh-item" data-gh="${index}" title="${esc(items[index].url)}">${icon}<span class="gh-text"><span class="gh-name">${esc(name)}</span><span class="gh-meta">${esc(meta)}</span></span></div>`;
}

function githubHtml(info) {
  items = [];
  const rows = (kind, values, draw) => values.map((v) => { items.push({ kind, value: v, url: String(v?.url ?? "") }); return draw(items.length - 1, v); }).join("");
  let html = "";
  const runs = asList(info?.ciRuns);
  if (runs.length) html += groupHtml("CI / Actions", rows("run", runs, (i, r) => rowHtml(i, runMark(r), String(r?.displayTitle ?? ""), runMeta(r))));
  const prs = asList(info?.prs);
  if (prs.length) html += groupHtml("Pull Requests", rows("pr", prs, (i, p) => rowHtml(i, null, shownName(p), prMeta(p))));
  const issues = asList(info?.issues);
  if (issues.length) html += groupHtml("Issues", rows("issue", issues, (i, x) => rowHtml(i, null, shownName(x), issueMeta(x))));
  return html;
}

export async function loadGithub() {
  const el = $("githubList");
  if (!el) return;
  const isLatest = githubLoad();
  el.onclick = onGithubClick;
  el.ondblclick = onGithubDoubleClick;
  el.innerHTML = emptyHtml("Loading...");
  const root = await workspaceRoot();
  let info;
  try {
    info = await invokeWorkspaceCommand("get_github_info_cmd", { workspace: root });
  } catch {
    if (isLatest()) el.innerHTML = emptyHtml("GitHub not available (is gh CLI installed?)");
    return;
  }
  if (!isLatest()) return;
  const html = githubHtml(info);
  el.innerHTML = html || emptyHtml("No GitHub data found. Is this a GitHub repo?");
}

const itemOf = (target) => {
  const row = target.closest?.(".gh-item[data-gh]");
  return row ? items[Number(row.getAttribute("data-gh"))] : null;
};

function onGithubClick(event) {
  // The second click of a double click would open the page a second time.
  if (event.detail > 1) return;
  const item = itemOf(event.target);
  if (item?.url) openUrl(item.url).catch((e) => setStatus(errorText(e)));
}

function onGithubDoubleClick(event) {
  const item = itemOf(event.target);
  if (!item || item.kind === "run") return;
  const n = item.value?.number;
  const prompt = item.kind === "pr" ? prPrompt(n) : issuePrompt(n);
  openClaudeTerminal(shownName(item.value), prompt).catch((e) => setStatus(errorText(e)));
}
