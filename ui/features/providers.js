// What the agent configuration views know about each provider (agent CLI or
// MCP client), and the small decisions they make from the desktop MCP
// helper's status records. No DOM here, so these rules are tested on their own.

// The config labels are where the files live on this machine; the dashboards
// prefer the helper's own `configPath` whenever it reported the target.
export const kProviders = {
  claude: { name: "Claude Code", install: "npm install -g @anthropic-ai/claude-code", config: "~/.claude.json" },
  codex: { name: "Codex", install: "npm install -g @openai/codex", config: "~/.codex/config.toml" },
  gemini: { name: "Gemini CLI", install: "npm install -g @google/gemini-cli", config: "~/.gemini/settings.json" },
  cursor: { name: "Cursor", install: null, config: "~/.cursor/mcp.json" },
  vscode: { name: "VS Code / Copilot", install: null, config: "~/.config/Code/User/mcp.json" },
};

const known = (id) => Object.prototype.hasOwnProperty.call(kProviders, id);

export function providerName(id) {
  return known(id) ? kProviders[id].name : String(id ?? "");
}

export function installCommand(id) {
  return known(id) ? kProviders[id].install : null;
}

export function configLabel(id) {
  return known(id) ? kProviders[id].config : "";
}

// Only the agent CLIs are programs the user installs through us; an editor
// that is missing simply has no configuration file yet.
export function requiresBinary(id) {
  return id === "claude" || id === "codex" || id === "gemini";
}

export function isProviderInstalled(id, installedAgents) {
  return !requiresBinary(id) || Boolean(installedAgents?.[id]);
}

// A local path as a file URL: "file:///" and the path without its leading
// slashes, so an absolute Linux path ("/home/dev/x") keeps exactly one root.
export function fileUrl(path) {
  const raw = "file:///" + String(path ?? "").replace(/\\/g, "/").replace(/^\/+/, "");
  try {
    return new URL(raw).href;
  } catch {
    return raw;
  }
}

export function mcpClientDescription(target) {
  if (target?.entryPresent) return "Desktop MCP installed";
  if (target?.providerInstalled) return "Desktop MCP available to install";
  return "Client not detected yet";
}

export function recommendedText(action) {
  if (action === "ready") return "Ready to use";
  if (action === "install_mcp") return "Install Desktop MCP into this client";
  return "Install the client first";
}

// The helper may leave out `detected` and `providerInstalled`; the older
// facts (the file exists, the UI's own installed test) stand in for them.
export function clientFacts(target, installedAgents) {
  const detected = typeof target?.detected === "boolean" ? target.detected : Boolean(target?.configExists);
  const installed = typeof target?.providerInstalled === "boolean"
    ? target.providerInstalled
    : isProviderInstalled(target?.id, installedAgents);
  return { detected, installed };
}

const asObject = (v) => (v && typeof v === "object" && !Array.isArray(v) ? v : {});

// The choices the Claude dashboard shows as active: the project's settings
// win over the global ones, then the agent's own defaults.
export function claudeChoices(settings) {
  const project = asObject(settings?.projectSettings);
  const global = asObject(settings?.globalSettings);
  const pick = (key) => (project[key] !== undefined && project[key] !== null ? project[key] : global[key]);
  const model = pick("model");
  const effort = pick("effortLevel");
  return {
    model: typeof model === "string" && model ? model : "sonnet",
    effort: typeof effort === "string" && effort ? effort : "auto",
    skip: pick("skipPermissions") === true,
  };
}

export function capitalized(text) {
  const s = String(text ?? "");
  return s.charAt(0).toUpperCase() + s.slice(1);
}

// A skill is listed by its folder; the editor opens the SKILL.md inside.
export function skillFile(folder) {
  const dir = String(folder ?? "");
  if (/[\\/]$/.test(dir)) return dir + "SKILL.md";
  return dir + (dir.includes("\\") && !dir.includes("/") ? "\\" : "/") + "SKILL.md";
}

// The workspace root as the core stores it may carry doubled backslashes.
export function rootFile(root, rest) {
  return String(root ?? "").replace(/\\\\/g, "/") + rest;
}
