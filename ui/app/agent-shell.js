// Shell tokens for agent command lines. A raw token is inserted as it is
// (the program name, flags); an argument token is quoted for the shell of the
// machine the terminal runs on, so a session id or a task text can never
// break out into a second command.
import { invoke } from "../bridge/shell.js";

export function rawToken(text) {
  return { raw: String(text ?? "") };
}

export function argToken(text) {
  return { arg: String(text ?? "") };
}

export function optionTokens(flag, value) {
  if (value === null || value === undefined || value === "") return [];
  return [rawToken(flag), argToken(value)];
}

export function quoteShellArg(text, hostOs) {
  const value = String(text);
  if (hostOs === "windows") return "'" + value.replace(/'/g, "''") + "'";
  return "'" + value.replace(/'/g, `'"'"'`) + "'";
}

export function joinTokensFor(tokens, hostOs) {
  const out = [];
  const walk = (list) => {
    for (const token of list) {
      if (Array.isArray(token)) { walk(token); continue; }
      if (token === null || token === undefined) continue;
      if (typeof token === "string") { if (token) out.push(token); continue; }
      if ("raw" in token) { if (token.raw) out.push(token.raw); continue; }
      if ("arg" in token) { if (token.arg) out.push(quoteShellArg(token.arg, hostOs)); }
    }
  };
  walk(tokens);
  return out.join(" ");
}

let hostOsPromise = null;

// Asked once per page; the quoting of the Windows shell is the fallback
// because it is the stricter of the two for an unknown host.
function hostOs() {
  if (!hostOsPromise) {
    hostOsPromise = invoke("get_host_os_cmd", {})
      .then((os) => (typeof os === "string" && os ? os.toLowerCase() : "windows"))
      .catch(() => "windows");
  }
  return hostOsPromise;
}

export async function joinShellTokens(tokens) {
  return joinTokensFor(tokens, await hostOs());
}
