// Relay session of a remote-desktop viewer window (not available yet).
import { remoteDesktopUnavailable } from "./remote-desktop-runtime.js";

export async function openViewerSession() {
  throw remoteDesktopUnavailable();
}
