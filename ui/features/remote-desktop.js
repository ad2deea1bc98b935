// The remote-desktop feature object: the main window keeps its launcher
// here; the viewer window keeps its viewer.
import { normalizeRemoteAccessMode } from "./remote-access-modes.js";
import { openViewerSession } from "./remote-desktop-session.js";

let feature = null;

export function setRemoteDesktopFeature(value) {
  feature = value;
}

export function getRemoteDesktopFeature() {
  if (!feature) throw new Error("Remote desktop feature is not initialized");
  return feature;
}

// The viewer of the remote-desktop window. Opening a session is not
// available yet, so the window reports that instead of showing a blank view.
export function initRemoteDesktopFeature() {
  const emptyState = () => ({ visible: true, loading: false, workstation: null, remoteMode: "interactive_remote" });
  let state = emptyState();
  const viewer = {
    async openForWorkstation(workstation, options = {}) {
      state = { ...emptyState(), workstation, remoteMode: normalizeRemoteAccessMode(options.remoteMode) };
      await openViewerSession();
      return state;
    },
    async close() { state = emptyState(); return state; },
    async refresh() { return state; },
    getState() { return state; },
  };
  setRemoteDesktopFeature(viewer);
  return viewer;
}
