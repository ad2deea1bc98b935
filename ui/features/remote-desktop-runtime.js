// What the remote-desktop modules share while the viewer is not built: one
// wording for every refusal.
export const kRemoteDesktopUnavailable = "Remote desktop is not available yet";

export function remoteDesktopUnavailable() {
  return new Error(kRemoteDesktopUnavailable);
}
