// Video and sound of the viewer (not available yet).
import { remoteDesktopUnavailable } from "./remote-desktop-runtime.js";

export function attachViewerMedia() {
  throw remoteDesktopUnavailable();
}
