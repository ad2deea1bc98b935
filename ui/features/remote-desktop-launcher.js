// The main window's launcher of remote-desktop windows. Opening a viewer is
// not available yet; the launcher refuses with that text and keeps an empty
// state.
import { normalizeRemoteAccessMode, getRemoteAccessModeLabel } from "./remote-access-modes.js";
import { kRemoteDesktopUnavailable } from "./remote-desktop-runtime.js";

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

export function createRemoteDesktopLauncher({ setStatus }) {
  const launcher = {
    async openForWorkstation(workstation, options = {}) {
      if (!workstation || !workstation.id) throw new Error("Workstation not found");
      const label = getRemoteAccessModeLabel(normalizeRemoteAccessMode(options.remoteMode));
      setStatus?.(`${label} launch failed: ${kRemoteDesktopUnavailable}`);
      throw new Error(kRemoteDesktopUnavailable);
    },
    async close() { return emptyRemoteDesktopState(); },
    async refresh() { return emptyRemoteDesktopState(); },
    async getState() { return emptyRemoteDesktopState(); },
  };
  for (const [member, name] of Object.entries(kPreviewMethods)) {
    launcher[member] = async () => {
      throw new Error(`${name} is unavailable from the main window — remote desktop now runs in its own window`);
    };
  }
  return launcher;
}
