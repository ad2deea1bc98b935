// The Workstations section of the control centre: the organisation's
// workstations with their status, version, last contact and key, a search
// filter, a detail panel with the tags, and the actions that open a relay
// terminal, a remote-desktop window or the re-pairing page.
import { invoke, openUrl } from "../bridge/shell.js";
import { $, refreshTimer, esc, errorText, setStatus, detectDesktopOs, panels } from "../app/state.js";
import {
  WEB_BASE_URL, getControllerStatus, listRemoteWorkstations, signedInController, wireControllerSignIn,
} from "./controller.js";
import { canonicalizeWorkstations, compareWorkstations, isRelayReadyWorkstation } from "./workstation-canonical.js";
import { getDesktopAccess } from "./access.js";
import {
  filterWorkstations, lastSeenText, platformLabel, statusDotClass, statusWords, versionText,
} from "./console-rules.js";
import { renderTagsEditor } from "./fleet.js";
import { closePanel } from "./terminals.js";
import { switchSection } from "./navigation.js";
import { getRemoteDesktopFeature } from "./remote-desktop-feature.js";

let spawnRelayTerminalFn = null;
export function _bindWorkstations({ spawnRelayTerminal }) {
  spawnRelayTerminalFn = spawnRelayTerminal;
}

let workstations = [];
let selectedId = null;

function row(html) {
  const body = $("wsTableBody");
  if (body) body.innerHTML = `<tr><td class="ws-empty" colspan="7">${html}</td></tr>`;
}

function signInPrompt() {
  row(`<div class="cloud-empty-title">Sign in as a trusted controller to see your workstations</div>
    <button class="btn-accent btn-small" type="button" data-action="controller-sign-in">Sign in as controller</button>`);
}

const byId = (id) => workstations.find((ws) => ws.id === id) || null;
const nameOf = (ws) => ws?.name || "Unnamed";
const canConnect = (ws, access) => isRelayReadyWorkstation(ws) && access.canConnectWorkstations;

function drawTable() {
  const body = $("wsTableBody");
  if (!body) return;
  const shown = filterWorkstations(workstations, $("wsSearch")?.value);
  if (!shown.length) {
    row(workstations.length ? "No matching workstations" : "No workstations linked");
    return;
  }
  const access = getDesktopAccess();
  body.innerHTML = shown.map((ws) => {
    const id = esc(ws.id);
    const actions = canConnect(ws, access)
      ? `<button class="btn-small" type="button" data-ws-action="connect" data-ws-id="${id}">Connect</button>`
        + `<button class="btn-small" type="button" data-ws-action="desktop" data-ws-id="${id}">Desktop</button>`
      : "";
    const dot = statusDotClass(ws);
    return `<tr class="ws-row${ws.id === selectedId ? " selected" : ""}" data-ws-id="${id}">
      <td class="ws-col-status"><span class="ws-dot ${dot}" title="${esc(statusWords(ws))}"></span></td>
      <td class="ws-col-name"><strong>${esc(nameOf(ws))}</strong></td>
      <td>${esc(platformLabel(ws.os))}</td>
      <td>${esc(versionText(ws.appVersion))}</td>
      <td>${esc(lastSeenText(ws.lastSeenAt))}</td>
      <td><span class="ws-trust ${ws.activeKeyId ? "verified" : "none"}">${ws.activeKeyId ? "Verified" : "No key"}</span></td>
      <td class="ws-actions">${actions}<button class="btn-small" type="button" data-ws-action="details" data-ws-id="${id}">Details</button></td>
    </tr>`;
  }).join("");
}

export async function loadWorkstations() {
  row("Loading workstations...");
  try {
    const status = await getControllerStatus({ invoke });
    if (!signedInController(status)) { signInPrompt(); return; }
    workstations = canonicalizeWorkstations(await listRemoteWorkstations({ invoke })).sort(compareWorkstations);
    // The open detail panel stays as it is (a tag being typed survives the
    // timer); it closes when its workstation is no longer listed.
    if (selectedId && !byId(selectedId)) closeDetail();
    drawTable();
  } catch {
    signInPrompt();
  }
}

const timer = refreshTimer(() => loadWorkstations(), 30000);
export const startWorkstationsRefresh = timer.start;
export const stopWorkstationsRefresh = timer.stop;

// A relay terminal on the workstation: the session of its panel when that
// still answers, else a new one.
async function connect(ws) {
  const name = nameOf(ws);
  let sessionId = null;
  try {
    const existing = panels.find((p) => p.isRelay && p.relayInstanceId === ws.id);
    if (existing) {
      const probe = await invoke("relay_client_probe", { sessionId: existing.relaySessionId }).catch(() => null);
      if (probe?.ok === true) {
        await spawnRelayTerminalFn?.(existing.relaySessionId, name, ws.id);
        switchSection("local");
        setStatus(`Already connected to ${name}`);
        return;
      }
      // The remote terminal outlives its dead session: a new session can
      // show it again.
      await closePanel(existing.termId, { suppressRemoteKill: true });
      setStatus(`Reconnecting to ${name}...`);
    }
    setStatus(`Connecting to ${name}...`);
    const result = await invoke("relay_client_connect", { instanceId: ws.id });
    if (!result?.sessionId) throw new Error("Relay session was not created");
    sessionId = result.sessionId;
    const panel = await spawnRelayTerminalFn?.(sessionId, name, ws.id);
    if (!panel) throw new Error("Relay terminal could not be opened");
    switchSection("local");
    setStatus(`Connected to ${name}`);
  } catch (error) {
    if (sessionId) await invoke("relay_client_disconnect", { sessionId }).catch(() => {});
    setStatus(`Connect failed: ${errorText(error)}`);
  }
}

async function openDesktop(ws) {
  setStatus(`Opening remote desktop for ${ws.name || "workstation"}...`);
  try {
    await getRemoteDesktopFeature().openForWorkstation(ws, { remoteMode: "interactive_remote" });
    setStatus(`Remote desktop opened: ${ws.name || ws.id}`);
  } catch (error) {
    setStatus(`Remote desktop failed: ${errorText(error)}`);
  }
}

async function repair(ws) {
  setStatus(`Re-pairing ${ws.name || "workstation"}...`);
  try {
    const query = new URLSearchParams([
      ["device_type", "desktop"], ["os", detectDesktopOs()], ["instance_id", String(ws.id ?? "")],
    ]);
    await openUrl(`${WEB_BASE_URL}/auth/device?${query.toString()}`);
  } catch (error) {
    setStatus(`Re-pair failed: ${errorText(error)}`);
  }
}

function kv(key, valueHtml) {
  return `<div class="kv-row"><span class="kv-key">${esc(key)}</span><span class="kv-value">${valueHtml}</span></div>`;
}

function drawDetail(ws) {
  const panel = $("wsDetail");
  const body = $("wsDetailBody");
  if (!panel || !body || !ws) return;
  const access = getDesktopAccess();
  const title = $("wsDetailTitle");
  if (title) title.textContent = ws.name || "Unnamed Workstation";
  const id = esc(ws.id);
  const buttons = [
    canConnect(ws, access) ? `<button class="btn-small" type="button" data-ws-action="connect" data-ws-id="${id}">Connect</button>` : "",
    canConnect(ws, access) ? `<button class="btn-small" type="button" data-ws-action="desktop" data-ws-id="${id}">Remote Desktop</button>` : "",
    access.canManageWorkstations ? `<button class="btn-small" type="button" data-ws-action="repair" data-ws-id="${id}">Re-pair</button>` : "",
  ].join("");
  body.innerHTML = kv("Status", `<span class="ws-dot ${statusDotClass(ws)}"></span> ${esc(statusWords(ws))}`)
    + kv("Instance ID", esc(ws.id ?? "-"))
    + kv("Platform", esc(platformLabel(ws.os)))
    + kv("App Version", esc(versionText(ws.appVersion)))
    + kv("Last Heartbeat", esc(lastSeenText(ws.lastSeenAt)))
    + `<div class="ws-detail-section">Trust</div>${kv("Active Key", esc(ws.activeKeyId || "None"))}`
    + `<div class="ws-detail-tags"></div>`
    + `<div class="ws-detail-actions">${buttons}</div>`
    + `<div class="ws-detail-hint">${esc(access.canViewApprovals
      ? "Key rotations are reviewed from the Approvals queue."
      : "Key rotations are reviewed by organization admins.")}</div>`;
  panel.style.display = "";
  renderTagsEditor(ws.id, body.querySelector(".ws-detail-tags"), { canManage: access.canManageFleet });
}

function openDetail(ws) {
  selectedId = ws.id;
  drawTable();
  drawDetail(ws);
}

function closeDetail() {
  selectedId = null;
  const panel = $("wsDetail");
  if (panel) panel.style.display = "none";
}

const kActions = { connect, desktop: openDesktop, repair, details: openDetail };

function onClick(event) {
  const button = event.target.closest?.("[data-ws-action]");
  if (button) {
    const ws = byId(button.getAttribute("data-ws-id"));
    if (ws) kActions[button.getAttribute("data-ws-action")]?.(ws);
    return;
  }
  const tr = event.target.closest?.("tr.ws-row");
  const ws = tr ? byId(tr.getAttribute("data-ws-id")) : null;
  if (ws) openDetail(ws);
}

export function initWorkstationsView() {
  $("wsRefresh")?.addEventListener("click", () => { loadWorkstations(); });
  $("wsSearch")?.addEventListener("input", () => drawTable());
  $("wsDetailClose")?.addEventListener("click", () => { closeDetail(); drawTable(); });
  $("wsTableBody")?.addEventListener("click", onClick);
  // The tag editor handles its own buttons; only the action buttons here.
  $("wsDetailBody")?.addEventListener("click", (event) => {
    const button = event.target.closest?.("[data-ws-action]");
    const ws = button ? byId(button.getAttribute("data-ws-id")) : null;
    if (ws) kActions[button.getAttribute("data-ws-action")]?.(ws);
  });
  wireControllerSignIn($("wsTableBody"), { invoke, openUrl, detectDesktopOs, setStatus });
}
