// Signalling between the viewer and the workstation (not available yet).
import { remoteDesktopUnavailable } from "./remote-desktop-runtime.js";

export async function negotiateViewerMedia() {
  throw remoteDesktopUnavailable();
}
