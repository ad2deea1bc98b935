// The sidebar's AGENT CONFIG and MCP CLIENTS sections and the provider
// dashboard modal. Agent settings, usage and the home folder belong to the
// workspace shown (possibly a remote workstation's); the desktop MCP targets,
// the configuration read before a local install and the CLI installs are
// about this desktop and always stay local.
import { invoke, openUrl } from "../bridge/shell.js";
import { $, esc, setStatus, errorText, selectedAgent, installedAgents, setInstalledAgents } from "../app/state.js";
import { rawToken, argToken, joinShellTokens } from "../app/agent-shell.js";
import { invokeWorkspaceCommand, isRemoteWorkspaceActive, getRemoteWorkspaceContext } from "./remote-workspace.js";
import { AGENT_ICONS, renderAgentPicker, updateProviderStatuses } from "./sessions.js";
import { spawnTerminal, getAgentFlags } from "./terminals.js";
import { spawnWorkspaceTerminal } from "./grid-binding.js";
import { showFileDetail } from "./file-editor.js";
import {
  providerName, installCommand, configLabel, requiresBinary, isProviderInstalled, fileUrl, mcpClientDescription,
  recommendedText, clientFacts, claudeChoices, capitalized, skillFile, rootFile,
} from "./providers.js";

const kInstalledRefreshDelayMs = 10000;
const kModels = ["opus", "sonnet", "haiku"];
const kEfforts = ["max", "high", "medium", "low", "auto"];
const kRemoteClientsNotice = "These integrations apply to this Desktop controller. They do not change the connected remote workstation.";

const list = (v) => (Array.isArray(v) ? v : []);
const item = ({ name, desc = "", action = "", data = "", icon = "", badge = "", clickable = true }) =>
  `<div class="ac-item${clickable ? " clickable" : ""}"${action ? ` data-ac-action="${esc(action)}" data-ac-value="${esc(data)}"` : ""}>`
  + (icon ? `<span class="ac-dot ${icon}"></span>` : "")
  + `<span class="ac-text"><span class="ac-name">${esc(name)}</span>${desc ? `<span class="ac-desc">${esc(desc)}</span>` : ""}</span>`
  + (badge ? `<span class="ac-badge ${esc(badge)}">${esc(badge)}</span>` : "")
  + "</div>";
const empty = (text) => `<div class="sb-empty">${esc(text)}</div>`;

async function openFileUrl(url) {
  try {
    await openUrl(url);
  } catch (e) {
    setStatus(errorText(e));
  }
}

async function openHomeFolder(folder) {
  const home = await invokeWorkspaceCommand("get_home_dir", {}).catch(() => "~");
  const base = typeof home === "string" && home ? home : "~";
  await openFileUrl(fileUrl(`${base}/${folder}`));
}

async function claudeGroups() {
  const read = (cmd) => invokeWorkspaceCommand(cmd, {}).then(list, () => []);
  const [skills, mcps, memory] = await Promise.all([read("get_skills_cmd"), read("get_mcps_cmd"), read("get_memory_files_cmd")]);
  const group = (label, rows, none) => `<div class="ac-group">${esc(label)}</div>` + (rows.length ? rows.join("") : empty(none));
  return group("Skills", skills.map((s) => item({ name: s?.name, desc: s?.description, action: "file", data: skillFile(s?.path) })), "No skills found")
    + group("MCP Servers", mcps.map((m) => item({ name: m?.name, desc: m?.scope, clickable: false })), "No MCP servers")
    + group("Memory", memory.map((f) => item({ name: f?.name, action: "file", data: f?.path })), "No memory files");
}

export async function loadAgentConfig() {
  const el = $("agentConfigList");
  if (!el) return;
  const agent = selectedAgent;
  if (agent === "claude") {
    el.innerHTML = await claudeGroups();
  } else if (agent === "codex") {
    el.innerHTML = item({ name: "Codex Config", desc: "~/.codex/", action: "home", data: ".codex" });
  } else if (agent === "gemini") {
    el.innerHTML = item({ name: "Gemini Config", desc: "~/.gemini/", action: "home", data: ".gemini" });
  } else {
    el.innerHTML = empty("No agent configuration");
  }
}

function onAgentConfigClick(event) {
  const row = event.target.closest?.("[data-ac-action]");
  if (!row) return;
  const value = row.getAttribute("data-ac-value");
  if (row.getAttribute("data-ac-action") === "file") showFileDetail(value);
  else openHomeFolder(value);
}

async function readTargets() {
  return list(await invoke("get_desktop_mcp_targets_cmd", {}));
}

export async function loadDesktopMcpClients() {
  const el = $("mcpClientList");
  if (!el) return;
  el.innerHTML = empty("Loading...");
  let targets;
  try {
    targets = await readTargets();
  } catch (e) {
    el.innerHTML = empty(`Error: ${errorText(e)}`);
    return;
  }
  const notice = isRemoteWorkspaceActive() ? `<div class="ac-notice">${esc(kRemoteClientsNotice)}</div>` : "";
  el.innerHTML = notice + targets.map((t) => item({
    name: t?.label, desc: mcpClientDescription(t), action: "provider", data: t?.id,
    icon: t?.entryPresent ? "green" : "dim", badge: t?.entryPresent ? "ready" : "setup",
  })).join("");
}

let installingEverywhere = false;

export async function installDesktopMcpEverywhere() {
  if (installingEverywhere) return;
  const btn = $("btnInstallMcpEverywhere");
  installingEverywhere = true;
  if (btn) btn.disabled = true;
  try {
    const targets = (await readTargets().catch(() => [])).filter((t) => isProviderInstalled(t?.id, installedAgents));
    if (!targets.length) {
      setStatus("No supported MCP clients detected yet");
      return;
    }
    const done = [];
    const failures = [];
    for (const t of targets) {
      const name = providerName(t.id);
      try {
        await invoke("install_desktop_mcp_target_cmd", { provider: t.id });
        done.push(name);
      } catch (e) {
        failures.push(`${name}: ${errorText(e)}`);
      }
    }
    await loadDesktopMcpClients().catch(() => {});
    setStatus(failures.length
      ? `Desktop MCP installed with failures: ${failures.join(" | ")}`
      : `Desktop MCP installed for ${done.join(", ")}`);
  } finally {
    installingEverywhere = false;
    if (btn) btn.disabled = false;
  }
}

// --- Provider modal -------------------------------------------------------

const section = (title, body) => `<div class="pm-section"><div class="pm-section-title">${esc(title)}</div>${body}</div>`;
const row = (label, valueHtml, tip = "") =>
  `<div class="pm-row"><span class="pm-label">${esc(label)}</span><span class="pm-value"${tip ? ` title="${esc(tip)}"` : ""}>${valueHtml}</span></div>`;
const text = (v, cls = "") => (cls ? `<span class="${cls}">${esc(v)}</span>` : esc(v));
const yesNo = (v) => text(v ? "Yes" : "No", v ? "pm-green" : "");

function scopeNotice() {
  if (!isRemoteWorkspaceActive()) return "";
  const ctx = getRemoteWorkspaceContext() || {};
  const remote = ctx.name || ctx.hostName || "remote workstation";
  return section("Scope", row("Applies to", text("This Desktop controller"))
    + row("Remote workstation", text(remote))
    + row("Note", text("Provider installs and Desktop MCP targets here update the local controller, not the connected remote host.")));
}

// The install view has shown the scope notice at its top already.
function desktopMcpSection(status, withScope = true) {
  if (!status) return "";
  const facts = clientFacts(status, installedAgents);
  const present = Boolean(status.entryPresent);
  const launch = [status.command, ...list(status.args)].filter((x) => x !== undefined && x !== null).join(" ");
  const body = row("Status", present ? text("Installed", "pm-green") : text("Not installed"))
    + row("Client detected", yesNo(facts.detected))
    + row("Client installed", yesNo(facts.installed))
    + row("Config path", text(status.configPath))
    + row("Launch command", text(status.command), launch)
    + row("Launcher path", text(status.launcherPath || "(missing)"))
    + row("Recommended", text(recommendedText(status.recommendedAction)))
    + row("Notes", text(status.notes))
    + `<div class="pm-actions">`
    + `<button class="btn-small" type="button" data-pm="mcp-install"${facts.installed ? "" : " disabled"}>${present ? "Reinstall" : "Install"}</button>`
    + `<button class="btn-small" type="button" data-pm="mcp-remove"${present ? "" : " disabled"}>Remove</button>`
    + `<button class="btn-small" type="button" data-pm="mcp-config">Open config</button>`
    + `</div>`;
  return (withScope ? scopeNotice() : "") + section("Desktop MCP", body);
}

function installView(id, status) {
  const name = providerName(id);
  const cmd = installCommand(id);
  return scopeNotice()
    + `<div class="pm-install"><div class="pm-install-head">${AGENT_ICONS[id] || ""}<span>${esc(`${name} is not installed`)}</span></div>`
    + `<div class="pm-hint">Install the CLI first, then install the Desktop MCP into it.</div>`
    + (cmd ? `<pre class="pm-code"><code>${esc(cmd)}</code></pre>` : `<div class="pm-hint">No install command available</div>`)
    + `<button class="btn-accent" type="button" data-pm="install-cli">Install now</button></div>`
    + desktopMcpSection(status, false);
}

function genericDashboard(id, status) {
  const installed = isProviderInstalled(id, installedAgents);
  const cmd = installCommand(id);
  const body = row("Installed", yesNo(installed))
    + row("Config", text(status?.configPath || configLabel(id)))
    + (cmd ? row("CLI install", text(cmd)) : "");
  return section("Status", body) + desktopMcpSection(status);
}

async function claudeDashboard(status) {
  const [settings, usage] = await Promise.all([
    invokeWorkspaceCommand("get_agent_settings_cmd", {}).catch(() => ({ projectSettings: {}, globalSettings: {} })),
    invokeWorkspaceCommand("get_usage_cmd", {}).then(list, () => []),
  ]);
  const cur = claudeChoices(settings);
  const choices = (kind, values, active) => `<div class="pm-choices">${values.map((v) =>
    `<button class="pm-choice${v === active ? " active" : ""}" type="button" data-pm="${kind}" data-value="${esc(v)}">${esc(capitalized(v))}</button>`).join("")}</div>`;
  const button = (pm, label, cls = "") => `<button class="btn-small${cls}" type="button" data-pm="${pm}">${esc(label)}</button>`;
  const options = row("Skip Permissions", cur.skip ? button("skip", "On", " active") : button("skip", "Off"))
    + row("Run /doctor", button("doctor", "Run"))
    + row("CLAUDE.md", button("edit-claude-md", "Edit"))
    + row("settings.local.json", button("edit-settings", "Edit"));
  const usageRows = usage.map((u) => row(u?.label || u?.model || "Unknown", text(u?.value ?? ""))).join("");
  return section("Model", choices("model", kModels, cur.model))
    + section("Effort", choices("effort", kEfforts, cur.effort))
    + section("Options", options)
    + (usage.length ? section("Usage", usageRows) : "")
    + desktopMcpSection(status);
}

let modalProvider = null;
let modalStatus = null;

export async function openProviderModal(provider) {
  const id = String(provider ?? "");
  const targets = await readTargets().catch(() => []);
  const status = targets.find((t) => t?.id === id) || null;
  modalProvider = id;
  modalStatus = status;
  const title = $("providerModalTitle");
  if (title) title.textContent = providerName(id);
  const content = $("providerModalContent");
  if (content) content.innerHTML = empty("Loading...");
  $("providerModal")?.classList.add("open");
  let html;
  if (requiresBinary(id) && !isProviderInstalled(id, installedAgents)) html = installView(id, status);
  else if (id === "claude") html = await claudeDashboard(status);
  else html = genericDashboard(id, status);
  // A second open while this one waited has taken the modal over.
  if (content && modalProvider === id) content.innerHTML = html;
}

export function closeProviderModal() {
  $("providerModal")?.classList.remove("open");
}

async function installCli(btn, id) {
  const name = providerName(id);
  btn.textContent = "Installing...";
  btn.disabled = true;
  const config = await invoke("get_config", {}).catch(() => ({}));
  closeProviderModal();
  try {
    await spawnTerminal(null, `Install ${name}`, config?.workspaceRoot || "", installCommand(id) || "", null, {});
  } catch (e) {
    setStatus(errorText(e));
  }
  setTimeout(async () => {
    try {
      const found = await invokeWorkspaceCommand("detect_installed_agents_cmd", {});
      setInstalledAgents({ claude: Boolean(found?.claude), codex: Boolean(found?.codex), gemini: Boolean(found?.gemini) });
    } catch {
      return;
    }
    renderAgentPicker();
    updateProviderStatuses();
  }, kInstalledRefreshDelayMs);
}

async function changeDesktopMcp(btn, id, remove) {
  const name = providerName(id);
  const label = btn.textContent;
  btn.textContent = remove ? "Removing..." : "Installing...";
  btn.disabled = true;
  try {
    await invoke(remove ? "remove_desktop_mcp_target_cmd" : "install_desktop_mcp_target_cmd", { provider: id });
  } catch (e) {
    btn.textContent = label;
    btn.disabled = false;
    setStatus(`${remove ? "Desktop MCP removal failed: " : "Desktop MCP install failed: "}${errorText(e)}`);
    return;
  }
  await loadDesktopMcpClients().catch(() => {});
  await openProviderModal(id);
  setStatus(remove ? `Removed Desktop MCP from ${name}` : `Installed Desktop MCP for ${name}`);
}

async function setClaudeSetting(key, value) {
  try {
    await invokeWorkspaceCommand("set_agent_setting", { key, value, scope: "project" });
    return true;
  } catch (e) {
    setStatus(errorText(e));
    return false;
  }
}

async function pickChoice(btn, key, prefix) {
  const value = btn.getAttribute("data-value");
  if (!(await setClaudeSetting(key, value))) return;
  btn.parentElement?.querySelectorAll(".pm-choice").forEach((b) => b.classList.toggle("active", b === btn));
  setStatus(`${prefix}${capitalized(value)}`);
}

async function toggleSkip(btn) {
  const next = btn.textContent !== "On";
  if (!(await setClaudeSetting("skipPermissions", next))) return;
  btn.textContent = next ? "On" : "Off";
  btn.classList.toggle("active", next);
  $("skipDot")?.classList.toggle("on", next);
}

async function workspaceRoot() {
  const config = await invokeWorkspaceCommand("get_config", {}).catch(() => ({}));
  return typeof config?.workspaceRoot === "string" ? config.workspaceRoot : "";
}

async function runDoctor() {
  closeProviderModal();
  const root = await workspaceRoot();
  const { tokens } = await getAgentFlags("claude");
  const command = await joinShellTokens([rawToken("claude"), tokens, argToken("/doctor")]);
  try {
    await spawnWorkspaceTerminal("Doctor", root, command, { pendingAgent: "claude", pendingPrompt: "/doctor" });
  } catch (e) {
    setStatus(errorText(e));
  }
}

async function editRootFile(rest) {
  closeProviderModal();
  await showFileDetail(rootFile(await workspaceRoot(), rest));
}

function onModalClick(event) {
  const btn = event.target.closest?.("[data-pm]");
  if (!btn || btn.disabled) return;
  const id = modalProvider;
  const actions = {
    "install-cli": () => installCli(btn, id),
    "mcp-install": () => changeDesktopMcp(btn, id, false),
    "mcp-remove": () => changeDesktopMcp(btn, id, true),
    "mcp-config": () => openFileUrl(fileUrl(modalStatus?.configPath)),
    model: () => pickChoice(btn, "model", "Model: "),
    effort: () => pickChoice(btn, "effortLevel", "Effort: "),
    skip: () => toggleSkip(btn),
    doctor: () => runDoctor(),
    "edit-claude-md": () => editRootFile("/CLAUDE.md"),
    "edit-settings": () => editRootFile("/.claude/settings.local.json"),
  };
  actions[btn.getAttribute("data-pm")]?.()?.catch?.((e) => setStatus(errorText(e)));
}

let lastAgent = null;

// Wires the two sections and the modal. The agent picker lives in the
// sessions view; a change of agent there redraws an open AGENT CONFIG list.
export function initAgentConfig() {
  $("agentConfigList")?.addEventListener("click", onAgentConfigClick);
  $("mcpClientList")?.addEventListener("click", (e) => {
    const row = e.target.closest?.("[data-ac-action='provider']");
    if (row) openProviderModal(row.getAttribute("data-ac-value")).catch((err) => setStatus(errorText(err)));
  });
  $("btnInstallMcpEverywhere")?.addEventListener("click", () => {
    installDesktopMcpEverywhere().catch((e) => setStatus(errorText(e)));
  });
  $("providerModalContent")?.addEventListener("click", onModalClick);
  $("providerModalClose")?.addEventListener("click", closeProviderModal);
  $("providerModal")?.addEventListener("click", (e) => { if (e.target === $("providerModal")) closeProviderModal(); });
  lastAgent = selectedAgent;
  for (const id of ["agentPicker", "projectsAgentPicker"]) {
    $(id)?.addEventListener("click", () => {
      // Looked at once every handler of this click has run, the picker's own
      // (which sets the new agent) included.
      setTimeout(() => {
        if (selectedAgent === lastAgent) return;
        lastAgent = selectedAgent;
        if ($("secAgentConfig")?.classList.contains("open")) loadAgentConfig().catch(() => {});
      }, 0);
    });
  }
}
