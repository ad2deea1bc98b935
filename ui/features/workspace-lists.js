// Pieces the sidebar's workspace views (projects, files, project and GitHub)
// share: their empty and grouped list markup, the workspace root, a guard
// that lets only the latest load of a list draw it, and the Claude terminal
// that a double click on a TODO, a pull request or an issue opens.
import { esc, setStatus, errorText } from "../app/state.js";
import { rawToken, argToken, joinShellTokens } from "../app/agent-shell.js";
import { invokeWorkspaceCommand } from "./remote-workspace.js";
import { gridFunctions, spawnWorkspaceTerminal } from "./grid-binding.js";

export function emptyHtml(text, hints = []) {
  const lines = hints.map((h) => `<div class="sb-empty-hint">${esc(h)}</div>`).join("");
  return `<div class="sb-empty">${esc(text)}${lines}</div>`;
}

export function groupHtml(title, itemsHtml) {
  return `<div class="sb-group"><div class="sb-group-title">${esc(title)}</div>${itemsHtml}</div>`;
}

// The root of the workspace shown (this machine's or a remote one's); ""
// when its configuration cannot be read.
export async function workspaceRoot() {
  try {
    const config = await invokeWorkspaceCommand("get_config", {});
    return typeof config?.workspaceRoot === "string" ? config.workspaceRoot : "";
  } catch {
    return "";
  }
}

// A list reloaded by a timer and by hand can have two loads in flight; the
// one started last must win whichever answer comes back first.
export function latestOnly() {
  let current = 0;
  return () => {
    const mine = ++current;
    return () => mine === current;
  };
}

// Text cut to `n` characters (not UTF-16 units, so an emoji is never split).
export function cutText(text, n) {
  const chars = [...String(text ?? "")];
  return chars.length > n ? chars.slice(0, n).join("") : chars.join("");
}

export const asList = (v) => (Array.isArray(v) ? v : []);

// A table's own entry only: a file extension or project type such as
// "constructor" must not find what every object inherits.
export const ownEntry = (table, key) => (Object.hasOwn(table, key) ? table[key] : undefined);

export const toSlashes = (path) => String(path ?? "").replace(/\\/g, "/");

// `claude`, the configured flags and the prompt as one quoted argument.
async function claudeCommand(prompt) {
  const flags = await gridFunctions().getAgentFlags("claude");
  return joinShellTokens([rawToken("claude"), flags?.tokens || [], argToken(prompt)]);
}

export async function openClaudeTerminal(name, prompt, options = {}) {
  const grid = gridFunctions();
  if (!grid.checkGridSpace()) return;
  const root = await workspaceRoot();
  const command = await claudeCommand(prompt);
  try {
    await spawnWorkspaceTerminal(name, root, command, options);
  } catch (e) {
    setStatus(errorText(e));
  }
}
