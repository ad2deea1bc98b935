// Shared page state. Modules read these bindings directly and change them
// only through the setters, so every write to the state can be found by
// searching for its setter.

export let sessions = [];
export let selectedId = null;
export let panels = [];
export let gridCols = 3;
export let gridRows = 2;
export let zoomedTermId = null;
export let focusedTermId = null;
export let searchQuery = "";
export let termFontSize = 13;
export let selectedAgent = "claude";
export let installedAgents = { claude: false, codex: false, gemini: false };
export const agentNames = { claude: "Claude", codex: "Codex", gemini: "Gemini", terminal: "Terminal" };
export let devicesFeature = null;
export let remoteAccessFeature = null;
export let detailFilePath = null;
export let detailDirty = false;
export let projectExpandedId = null;
export const locallyCreatedTermIds = new Set();
export let localSpawnInProgress = false;
export let activeSection = "local";
export let cloudControllerInfo = null;

export function setSessions(v) { sessions = v; }
export function setSelectedId(v) { selectedId = v; }
export function setPanels(v) { panels = v; }
export function setGridCols(v) { gridCols = v; }
export function setGridRows(v) { gridRows = v; }
export function setZoomedTermId(v) { zoomedTermId = v; }
export function setFocusedTermId(v) { focusedTermId = v; }
export function setSearchQuery(v) { searchQuery = v; }
export function setTermFontSize(v) { termFontSize = v; }
export function setSelectedAgent(v) { selectedAgent = v; }
export function setInstalledAgents(v) { installedAgents = v; }
export function setDevicesFeature(v) { devicesFeature = v; }
export function setRemoteAccessFeature(v) { remoteAccessFeature = v; }
export function setDetailFilePath(v) { detailFilePath = v; }
export function setDetailDirty(v) { detailDirty = v; }
export function setProjectExpandedId(v) { projectExpandedId = v; }
export function setLocalSpawnInProgress(v) { localSpawnInProgress = v; }
export function setActiveSection(v) { activeSection = v; }
export function setCloudControllerInfo(v) { cloudControllerInfo = v; }

export function $(id) {
  return globalThis.document?.getElementById(id) ?? null;
}

// Names and paths end up inside attribute values (data-path, data-name,
// title) as well as element text, so quotes are escaped along with the
// markup characters: an unescaped quote would let a folder name close the
// attribute and add its own handler.
const kEscapes = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

export function esc(text) {
  if (text === null || text === undefined) return "";
  return String(text).replace(/[&<>"']/g, (c) => kEscapes[c]);
}

export function escErr(error) {
  if (error === null || error === undefined) return esc("Unknown error");
  return esc(errorText(error));
}

// The plain text of a failure: rejected invokes carry an Error whose message
// is the core's text; some callers reject with the bare string.
export function errorText(error) {
  if (error === null || error === undefined) return "Unknown error";
  if (typeof error === "string") return error;
  if (typeof error.message === "string") return error.message;
  return String(error);
}

// Status texts often quote user data (folder and session names), so they are
// written as text and never parsed as markup.
export function setStatus(message) {
  const el = $("status");
  if (el) el.textContent = message === null || message === undefined ? "" : String(message);
}

// A setting that the configuration could not store is in use until the next
// start only, which the user has to know.
export function reportNotSaved(what, error) {
  setStatus(`${what} not saved: ${errorText(error)}`);
}

export function getMaxTerminals() {
  return gridCols * gridRows;
}

export function isMobile() {
  return window.innerWidth <= 768;
}

export function detectDesktopOs(userAgent = globalThis.navigator?.userAgent ?? "") {
  const ua = String(userAgent).toLowerCase();
  if (ua.includes("win")) return "windows";
  if (ua.includes("mac")) return "macos";
  return "linux";
}

// A reload that runs every `intervalMs` while its view is shown; start()
// replaces a running timer so a view entered twice never polls twice.
export function refreshTimer(fn, intervalMs) {
  let timer = null;
  const stop = () => {
    if (timer) clearInterval(timer);
    timer = null;
  };
  const start = () => {
    stop();
    timer = setInterval(() => { fn(); }, intervalMs);
  };
  return { start, stop };
}
