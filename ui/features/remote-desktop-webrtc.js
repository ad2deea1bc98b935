// The viewer's peer connection (not available yet).
import { remoteDesktopUnavailable } from "./remote-desktop-runtime.js";

export function createViewerPeerConnection() {
  throw remoteDesktopUnavailable();
}
