// Progress of the browser round trips (cloud sign-in, controller sign-in and
// step-up), kept in one record of the page state and drawn in one panel.
import { $, setStatus } from "../app/state.js";

// The sign-in flow under way, or null.
let authFlowState = null;

const kTitles = {
  cloud: "Cloud sign-in",
  controller: "Controller sign-in",
  "controller-step-up": "Controller reauthentication",
};
const kPhases = {
  waiting_for_browser: "Waiting for browser",
  waiting_for_callback: "Waiting for callback",
  success: "Completed",
  error: "Failed",
  timeout: "Timed out",
};
const kFinal = new Set(["success", "error", "timeout"]);

let urlOpener = null;

const copy = (v) => (v === null || v === undefined ? null : JSON.parse(JSON.stringify(v)));
const title = (type) => kTitles[type] || "Authentication";

function store(record) {
  authFlowState = copy(record);
  if (record?.message) setStatus(record.message);
  renderAuthFlowPanel();
  return getAuthFlowState();
}

export function getAuthFlowState() {
  return copy(authFlowState);
}

export function beginAuthFlow(flow = {}) {
  const type = flow.type;
  return store({
    type,
    phase: flow.phase || "waiting_for_callback",
    url: flow.url ?? null,
    port: flow.port ?? null,
    nonce: flow.nonce ?? null,
    platform: flow.platform ?? null,
    displayName: flow.displayName ?? null,
    message: flow.message || `${title(type)} started. Complete the flow in your browser.`,
    startedAtMs: Date.now(),
    completedAtMs: null,
    payload: null,
    error: null,
  });
}

export function markAuthAwaitingCallback(type, message) {
  if (!authFlowState || authFlowState.type !== type) return getAuthFlowState();
  return store({
    ...authFlowState,
    phase: "waiting_for_callback",
    message: message || `${title(type)} is waiting for the desktop callback.`,
  });
}

function finish(type, changes) {
  const current = authFlowState || {
    type, url: null, port: null, nonce: null, platform: null, displayName: null,
    startedAtMs: Date.now(), payload: null, error: null,
  };
  return store({ ...current, type: authFlowState ? authFlowState.type : type, completedAtMs: Date.now(), ...changes });
}

export function completeAuthFlow(type, payload, message) {
  const t = authFlowState ? authFlowState.type : type;
  return finish(type, {
    phase: "success", payload: copy(payload), error: null,
    message: message || `${title(t)} completed successfully.`,
  });
}

export function failAuthFlow(type, error, message) {
  const t = authFlowState ? authFlowState.type : type;
  const text = (error === null || error === undefined || error === "")
    ? (message || "Unknown error")
    : (typeof error === "string" ? error : (error.message || String(error)));
  return finish(type, { phase: "error", error: text, message: message || `${title(t)} failed: ${text}` });
}

export function timeoutAuthFlow(type, message) {
  const t = authFlowState ? authFlowState.type : type;
  return finish(type, { phase: "timeout", error: "Timed out", message: message || `${title(t)} timed out.` });
}

export function clearAuthFlow() {
  authFlowState = null;
  renderAuthFlowPanel();
}

export async function copyAuthFlowUrl() {
  const url = authFlowState?.url;
  if (!url) throw new Error("No pending authentication URL is available");
  if (!globalThis.navigator?.clipboard?.writeText) throw new Error("Clipboard API is not available");
  await navigator.clipboard.writeText(url);
  store({ ...authFlowState, message: `${title(authFlowState.type)} URL copied to clipboard.` });
  return { ok: true, url };
}

export async function openAuthFlowUrl() {
  const url = authFlowState?.url;
  if (!url) throw new Error("No pending authentication URL is available");
  if (typeof urlOpener !== "function") throw new Error("Desktop URL opener is not configured");
  await urlOpener(url);
  store({ ...authFlowState, message: `${title(authFlowState.type)} URL opened in your browser.` });
  return { ok: true, url };
}

export function renderAuthFlowPanel() {
  const panel = typeof document === "undefined" ? null : $("authFlowPanel");
  if (!panel) return;
  const s = authFlowState;
  if (!s) {
    panel.style.display = "none";
    panel.classList.remove("final", "error", "success");
    return;
  }
  panel.style.display = "";
  panel.classList.toggle("final", kFinal.has(s.phase));
  panel.classList.toggle("error", s.phase === "error" || s.phase === "timeout");
  panel.classList.toggle("success", s.phase === "success");
  const set = (id, text) => { const el = $(id); if (el) el.textContent = text; };
  set("authFlowTitle", title(s.type));
  set("authFlowPhase", kPhases[s.phase] || "Pending");
  set("authFlowMessage", s.message || "");
  const url = $("authFlowUrl");
  if (url) url.value = s.url || "";
  const meta = [];
  if (s.platform) meta.push(s.platform);
  if (s.displayName) meta.push(s.displayName);
  if (s.port !== null && s.port !== undefined && s.port !== "") meta.push(`port ${s.port}`);
  if (s.nonce) meta.push(`nonce ${String(s.nonce).slice(0, 8)}…`);
  set("authFlowMeta", meta.join(" · "));
  for (const id of ["authFlowCopy", "authFlowOpen"]) {
    const btn = $(id);
    if (btn) btn.disabled = !s.url;
  }
}

export function initAuthFlowFeature({ openUrl } = {}) {
  urlOpener = openUrl || null;
  $("authFlowDismiss")?.addEventListener("click", () => clearAuthFlow());
  $("authFlowCopy")?.addEventListener("click", () => {
    copyAuthFlowUrl().catch((e) => setStatus(`Could not copy auth URL: ${e?.message || e}`));
  });
  $("authFlowOpen")?.addEventListener("click", () => {
    openAuthFlowUrl().catch((e) => setStatus(`Could not open auth URL: ${e?.message || e}`));
  });
  renderAuthFlowPanel();
  return {
    beginAuthFlow, markAuthAwaitingCallback, completeAuthFlow, failAuthFlow, timeoutAuthFlow,
    clearAuthFlow, getAuthFlowState, openAuthFlowUrl, copyAuthFlowUrl,
  };
}
