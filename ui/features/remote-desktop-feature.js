// The remote-desktop feature of this window: the launcher in the main
// window, the viewer in a viewer window. A module apart from the viewer's,
// so the main window reaches its launcher without loading the viewer.
let feature = null;

export function setRemoteDesktopFeature(value) {
  feature = value;
}

export function getRemoteDesktopFeature() {
  if (!feature) throw new Error("Remote desktop feature is not initialized");
  return feature;
}
