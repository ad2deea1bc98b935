// Entry module of the remote-desktop viewer window: reads the launch
// parameters, starts the viewer, draws its state, and publishes that state
// for automation every 200 ms (without image bytes, credentials or SDP).
import { invoke, listen, getCurrentWindow } from "./bridge/shell.js";
import { initRemoteDesktopFeature } from "./features/remote-desktop.js";
import { normalizeRemoteAccessMode, getRemoteAccessModeLabel } from "./features/remote-access-modes.js";
import { redactForPublishing } from "./features/remote-desktop-session.js";
import { kFitStorageKey, normalizeFitMode } from "./features/remote-desktop-input.js";
import { bindRemoteDesktopView } from "./features/remote-desktop-view.js";

export const kPublishMs = 200;

export function parseLaunchParameters(search) {
  const params = new URLSearchParams(search);
  const id = params.get("wsId");
  if (!id) return null;
  const name = params.get("wsName") || id;
  return {
    workstation: {
      id, name, appVersion: params.get("wsVersion") || null, status: "relay_online", derivedStatus: "relay_online", relayReady: true,
    },
    windowLabel: params.get("windowLabel") || "",
    remoteMode: normalizeRemoteAccessMode(params.get("remoteMode")),
    localDirect: params.get("localDirect") === "1",
  };
}

function show(text) {
  const empty = document.getElementById("remoteDesktopEmpty");
  if (empty) empty.textContent = text;
  const subtitle = document.getElementById("remoteDesktopSubtitle");
  if (subtitle) subtitle.textContent = text;
}

function loadingState(launch) {
  return {
    visible: true, loading: true, remoteMode: launch.remoteMode, localDirect: launch.localDirect, workstation: launch.workstation,
    sessionId: null, mediaSession: null, mediaTransportConfig: null, webrtcBootstrap: null, lastCapture: null, lastWindows: [],
    lastAssessment: null, lastSemantic: null, lastPointSemantic: null, lastMediaSignal: null, remoteVideoActive: false,
    remoteAudioActive: false, remoteAudioMuted: false, lastWebRtcError: null, lastInputRttMs: null, decodedFrameRateEstimate: null,
  };
}

document.addEventListener("DOMContentLoaded", async () => {
  let publisher = null;
  let viewer = null;
  let launch = null;
  const publish = (snapshot) => {
    if (!launch?.windowLabel) return Promise.resolve();
    return invoke("set_remote_desktop_automation_snapshot_cmd", {
      windowLabel: launch.windowLabel, snapshot: redactForPublishing(snapshot),
    }).catch(() => {});
  };
  try {
    let view = null;
    viewer = initRemoteDesktopFeature({ invoke, listen, onChange: () => view?.render() });
    launch = parseLaunchParameters(location.search);
    if (!launch) { show("Missing workstation id. Close this window and retry."); return; }
    const fit = normalizeFitMode((() => { try { return localStorage.getItem(kFitStorageKey); } catch { return null; } })());
    view = bindRemoteDesktopView({ viewer, window, getCurrentWindow, fitMode: fit });
    await publish(loadingState(launch));
    document.title = `${getRemoteAccessModeLabel(launch.remoteMode)} · ${launch.workstation.name}`;
    const title = document.getElementById("remoteDesktopTitle");
    if (title) title.textContent = document.title;
    let publishing = false;
    publisher = setInterval(() => {
      if (publishing) return;
      publishing = true;
      publish({ ...viewer.getState(), visible: true, workstation: viewer.getState().workstation || launch.workstation })
        .finally(() => { publishing = false; });
    }, kPublishMs);
    window.addEventListener("beforeunload", () => {
      clearInterval(publisher);
      if (launch.windowLabel) invoke("clear_remote_desktop_automation_snapshot_cmd", { windowLabel: launch.windowLabel }).catch(() => {});
      viewer.close().catch(() => {});
    });
    try {
      await viewer.openForWorkstation(launch.workstation, { remoteMode: launch.remoteMode, localDirect: launch.localDirect, allowSelf: launch.localDirect });
    } catch (error) {
      const text = error?.message || String(error);
      clearInterval(publisher);
      await publish({ visible: true, loading: false, remoteMode: launch.remoteMode, localDirect: launch.localDirect,
        workstation: launch.workstation, lastWebRtcError: text });
      show(`Remote desktop failed: ${text}`);
    }
  } catch (error) {
    show(`Boot failed: ${error?.message || error}`);
  }
});
