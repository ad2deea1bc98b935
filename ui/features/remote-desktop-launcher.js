// The main window's launcher of remote-desktop windows. The viewer runs in a
// window of its own; the launcher checks that the workstation is reachable
// through the relay (and is not this machine, whose viewer would capture
// itself), opens or reuses that window, places it, and reads the state the
// viewer publishes into the shared automation store.
import { normalizeRemoteAccessMode, getRemoteAccessModeLabel } from "./remote-access-modes.js";
import { isRelayReadyWorkstation } from "./workstation-canonical.js";
import * as bridge from "../bridge/shell.js";

export const kLabelPrefix = "remote-desktop-";
export const kMinWidth = 720;
export const kMinHeight = 480;
export const kCreateTimeoutMs = 6000;
export const kGonePollMs = 100;
export const kOtherGoneMs = 1200;
export const kSameGoneMs = 1600;

export function emptyRemoteDesktopState() {
  return {
    visible: false, workstation: null, remoteMode: "interactive_remote", sessionId: null, ownsSession: false,
    controlsVisible: false, localDirect: false, selectedWindowId: "", desktopMode: true, autoRefresh: true,
    loading: false, lastCapture: null, lastWindows: [], lastAssessment: null, lastSemantic: null,
    lastPointSemantic: null, lastMediaSignal: null, remoteVideoActive: false, remoteAudioActive: false,
    remoteAudioMuted: false, lastWebRtcError: null, lastInputRttMs: null, decodedFrameRateEstimate: null,
    mediaSession: null, mediaTransportConfig: null, webrtcBootstrap: null,
  };
}

export function pendingRemoteDesktopState(workstation, mode, localDirect) {
  return {
    ...emptyRemoteDesktopState(),
    visible: true, loading: true, desktopMode: true, remoteMode: mode, localDirect: localDirect === true,
    workstation: {
      id: workstation.id,
      name: workstation.name || workstation.id,
      appVersion: workstation.appVersion ?? null,
      status: workstation.status || "relay_online",
      relayReady: workstation.relayReady !== false,
    },
  };
}

const safe = (text) => String(text ?? "").replace(/[^A-Za-z0-9_-]/g, "_");

export function remoteDesktopWindowLabel(mode, workstationId) {
  const id = safe(workstationId);
  return `${kLabelPrefix}${safe(mode)}-${id || "session"}`;
}

// The window fills most of the screen but never drops below 1280 × 800.
export function remoteDesktopWindowSize(screen) {
  const w = Number(screen?.availWidth) > 0 ? Number(screen.availWidth) : 1920;
  const h = Number(screen?.availHeight) > 0 ? Number(screen.availHeight) : 1080;
  return { width: Math.max(1280, Math.floor(w * 0.94)), height: Math.max(800, Math.floor(h * 0.92)) };
}

// A small cascade by label, so two viewers opened one after the other do not
// sit exactly on top of each other.
export function remoteDesktopWindowPosition(label, screen) {
  let hash = 0;
  for (let i = 0; i < label.length; i++) hash = (Math.imul(hash, 33) + label.charCodeAt(i)) >>> 0;
  const slot = hash % 12;
  const column = slot % 4;
  const row = Math.floor(slot / 4) % 3;
  const left = Number(screen?.availLeft) || 0;
  const top = Number(screen?.availTop) || 0;
  return {
    x: Math.max(0, Math.floor(left + 24)) + 32 * column,
    y: Math.max(0, Math.floor(top + 24)) + 28 * row,
  };
}

export function remoteDesktopPageUrl(workstation, label, mode, localDirect) {
  const query = new URLSearchParams();
  query.set("wsId", workstation.id);
  if (workstation.name) query.set("wsName", workstation.name);
  if (workstation.appVersion) query.set("wsVersion", workstation.appVersion);
  query.set("windowLabel", label);
  query.set("remoteMode", mode);
  if (localDirect) query.set("localDirect", "1");
  return `remote-desktop.html?${query.toString()}`;
}

export function sameDeviceRefusal(workstation) {
  const name = workstation?.name || workstation?.hostname || workstation?.id || "this device";
  return `Remote Desktop cannot target this same device (${name}) because it would capture its own viewer. Select another workstation.`;
}

const kPreviewMethods = {
  clickPreview: "clickRemoteDesktopPreview",
  movePreview: "moveRemoteDesktopPreview",
  dragPreview: "dragRemoteDesktopPreview",
  scrollPreview: "scrollRemoteDesktopPreview",
  sendText: "typeRemoteDesktopText",
  pressKey: "pressRemoteDesktopKey",
  sendMediaSignal: "sendRemoteDesktopMediaSignal",
  activateSelectedWindow: "activateSelectedWindow",
};

const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const ignore = (p) => Promise.resolve().then(p).catch(() => undefined);

// Is the shared record a viewer that is still at work on this workstation?
function worthReusing(record, workstationId) {
  if (!isObject(record) || record.workstation?.id !== workstationId || record.visible === false) return false;
  if (record.loading) return true;
  if (record.sessionId || record.mediaSession || record.mediaTransportConfig) return true;
  if (record.webrtcBootstrap?.phase === "webrtc_live" || record.mediaPlane?.currentMode === "webrtc_live") return true;
  return Boolean(record.lastWebRtcError);
}

// Resolves eligibility for a workstation that is not marked relay-ready:
// this machine may still be reachable through its own relay connection.
async function resolveEligibility(invoke, workstation) {
  const cloud = await invoke("get_cloud_status", {}).catch(() => null);
  let device = null;
  if (isRelayReadyWorkstation(workstation)) return { workstation, cloud, device };
  if (cloud?.instanceId && cloud.instanceId === workstation.id) {
    device = await invoke("get_current_cloud_device_cmd", {}).catch(() => null);
    if (isObject(device) && isRelayReadyWorkstation(device)) {
      const status = device.status || "relay_online";
      return {
        workstation: { ...workstation, ...device, status, derivedStatus: device.derivedStatus || status, relayReady: true },
        cloud, device,
      };
    }
    const helper = await invoke("get_session_helper_status_cmd", {}).catch(() => null);
    if (cloud.enabled && cloud.hasToken && helper?.ok && helper?.ready && helper?.absent !== true) {
      const manifest = isObject(workstation.capabilityManifest) ? workstation.capabilityManifest : {};
      return {
        workstation: {
          ...workstation, status: "relay_online", derivedStatus: "relay_online", relayReady: true,
          capabilityManifest: { ...manifest, relay: { ...(isObject(manifest.relay) ? manifest.relay : {}), connected: true } },
        },
        cloud, device,
      };
    }
  }
  return { workstation, cloud, device };
}

export function createRemoteDesktopLauncher({ setStatus, deps = {} } = {}) {
  const invoke = deps.invoke || bridge.invoke;
  const windows = deps.windows || (() => bridge.getWebviewWindowClass());
  const screen = () => (deps.screen ? deps.screen() : globalThis.screen);
  const sleep = deps.sleep || ((ms) => new Promise((r) => { setTimeout(r, ms); }));
  const now = deps.now || (() => Date.now());
  const status = (text) => { try { setStatus?.(text); } catch { /* status line gone */ } };

  let activeLabel = null;
  let activeWorkstation = null;
  let cached = null;
  let pendingMode = "interactive_remote";

  const readRecord = (label) => invoke("get_remote_desktop_automation_snapshot_cmd", { windowLabel: label }).catch(() => null);
  const storeRecord = (label, snapshot) =>
    invoke("set_remote_desktop_automation_snapshot_cmd", { windowLabel: label, snapshot }).catch(() => null);
  const clearRecord = (label) => invoke("clear_remote_desktop_automation_snapshot_cmd", { windowLabel: label }).catch(() => false);

  async function find(label) {
    try { return await windows().getByLabel(label); } catch { return null; }
  }
  async function liveLabels() {
    try {
      const all = await windows().getAll();
      return all.map((w) => w.label).filter((l) => typeof l === "string" && l.startsWith(kLabelPrefix));
    } catch { return []; }
  }
  async function closeAndWait(label, limitMs) {
    const handle = await find(label);
    if (handle) await ignore(() => handle.close());
    const deadline = now() + limitMs;
    while (now() < deadline && await find(label)) await sleep(kGonePollMs);
    await clearRecord(label);
  }

  async function normalize(handle, target) {
    await ignore(() => handle.setMinSize(kMinWidth, kMinHeight));
    const inner = await ignore(() => handle.innerSize());
    if (!inner || !(inner.width >= kMinWidth) || !(inner.height >= kMinHeight)) {
      await ignore(() => handle.setSize(target.width, target.height));
      await ignore(() => handle.center());
    }
    await ignore(() => handle.show());
    await ignore(() => handle.unminimize());
    await ignore(() => handle.setFocus());
  }

  async function openWindow(label, workstation, mode, localDirect, prior) {
    for (const other of await liveLabels()) {
      if (other !== label) await closeAndWait(other, kOtherGoneMs);
    }
    const size = remoteDesktopWindowSize(screen());
    const existing = await find(label);
    if (existing) {
      if (worthReusing(prior, workstation.id)) {
        await normalize(existing, size);
        return existing;
      }
      await closeAndWait(label, kSameGoneMs);
    }
    const WebviewWindow = windows();
    const name = workstation.name || workstation.id;
    const handle = new WebviewWindow(label, {
      url: remoteDesktopPageUrl(workstation, label, mode, localDirect),
      title: `${getRemoteAccessModeLabel(mode)} · ${name}`,
      width: size.width, height: size.height, minWidth: kMinWidth, minHeight: kMinHeight,
      decorations: false, transparent: false, center: false, focus: true, resizable: true,
    });
    let timer = null;
    try {
      await Promise.race([
        Promise.resolve(handle.created).catch((error) => {
          throw new Error(error?.message || (typeof error === "string" && error) || "Unknown remote desktop window error");
        }),
        new Promise((_, reject) => {
          timer = setTimeout(() => reject(new Error("Remote desktop window creation timed out")), kCreateTimeoutMs);
        }),
      ]);
    } finally {
      clearTimeout(timer);
    }
    const at = remoteDesktopWindowPosition(label, screen());
    await ignore(() => handle.setPosition(at.x, at.y));
    await normalize(handle, size);
    return handle;
  }

  async function adopt(preferred) {
    const labels = await liveLabels();
    labels.sort((a, b) => (a === preferred ? -1 : b === preferred ? 1 : 0));
    for (const label of labels) {
      const record = await readRecord(label);
      if (isObject(record)) {
        activeLabel = label;
        cached = record;
        if (record.workstation) activeWorkstation = record.workstation;
        return record;
      }
    }
    return null;
  }

  async function currentState() {
    if (!activeLabel) return (await adopt(null)) || emptyRemoteDesktopState();
    const record = await readRecord(activeLabel);
    if (isObject(record)) {
      cached = record;
      if (record.workstation) activeWorkstation = record.workstation;
      return record;
    }
    const adopted = await adopt(activeLabel);
    if (adopted) return adopted;
    if (!activeWorkstation) return emptyRemoteDesktopState();
    if (!cached?.workstation) cached = pendingRemoteDesktopState(activeWorkstation, pendingMode, false);
    return cached;
  }

  const launcher = {
    async openForWorkstation(input, options = {}) {
      if (!input || !input.id) throw new Error("Workstation not found");
      const mode = normalizeRemoteAccessMode(options.remoteMode);
      const localDirect = options.localDirect === true;
      const { workstation, cloud, device } = await resolveEligibility(invoke, input);
      if (options.allowSelf !== true) {
        const self = workstation.isCurrent === true
          || (cloud?.instanceId && workstation.id === cloud.instanceId)
          || (await (device ? Promise.resolve(device) : invoke("get_current_cloud_device_cmd", {}).catch(() => null)))?.id === workstation.id;
        if (self) throw new Error(sameDeviceRefusal(workstation));
      }
      if (!isRelayReadyWorkstation(workstation)) throw new Error("Workstation is not relay-connected");
      const label = remoteDesktopWindowLabel(mode, workstation.id);
      activeLabel = label;
      activeWorkstation = workstation;
      pendingMode = mode;
      const pending = pendingRemoteDesktopState(workstation, mode, localDirect);
      // What the window published before this call decides on its reuse; the
      // pending record written next would always look like a loading viewer.
      const prior = await readRecord(label);
      cached = pending;
      await storeRecord(label, pending);
      const modeLabel = getRemoteAccessModeLabel(mode);
      try {
        await openWindow(label, workstation, mode, localDirect, prior);
      } catch (error) {
        const message = error?.message || String(error);
        cached = { ...pending, loading: false, lastWebRtcError: message };
        await storeRecord(label, cached);
        status(`${modeLabel} launch failed: ${message}`);
        throw error instanceof Error ? error : new Error(message);
      }
      status(`${modeLabel} opened: ${workstation.name || workstation.id}`);
      return currentState();
    },
    async close() {
      const label = activeLabel;
      if (label) {
        const handle = await find(label);
        if (handle) await ignore(() => handle.close());
        await clearRecord(label);
      }
      activeLabel = null;
      activeWorkstation = null;
      cached = null;
      return emptyRemoteDesktopState();
    },
    refresh: () => currentState(),
    getState: () => currentState(),
  };
  for (const [member, name] of Object.entries(kPreviewMethods)) {
    launcher[member] = async () => {
      throw new Error(`${name} is unavailable from the main window — remote desktop now runs in its own window`);
    };
  }
  return launcher;
}
