// Entry module of the remote-desktop viewer window.
import { getCurrentWindow } from "./bridge/shell.js";
import { initRemoteDesktopFeature } from "./features/remote-desktop.js";
import { normalizeRemoteAccessMode, getRemoteAccessModeLabel } from "./features/remote-access-modes.js";

function show(text) {
  const empty = document.getElementById("remoteDesktopEmpty");
  if (empty) empty.textContent = text;
  const subtitle = document.getElementById("remoteDesktopSubtitle");
  if (subtitle) subtitle.textContent = text;
}

function windowButton(id, action) {
  document.getElementById(id)?.addEventListener("click", () => {
    try { Promise.resolve(action(getCurrentWindow())).catch(() => {}); } catch { /* no shell window */ }
  });
}

document.addEventListener("DOMContentLoaded", async () => {
  windowButton("rdWinMinimize", (w) => w.minimize());
  windowButton("rdWinMaximize", (w) => w.toggleMaximize());
  windowButton("rdWinClose", (w) => w.close());
  try {
    const viewer = initRemoteDesktopFeature();
    const params = new URLSearchParams(location.search);
    const id = params.get("wsId");
    if (!id) { show("Missing workstation id. Close this window and retry."); return; }
    const mode = normalizeRemoteAccessMode(params.get("remoteMode"));
    const name = params.get("wsName") || id;
    document.title = `${getRemoteAccessModeLabel(mode)} · ${name}`;
    const title = document.getElementById("remoteDesktopTitle");
    if (title) title.textContent = document.title;
    try {
      await viewer.openForWorkstation({ id, name, status: "relay_online", derivedStatus: "relay_online", relayReady: true },
        { remoteMode: mode, localDirect: params.get("localDirect") === "1" });
    } catch (error) {
      show(`Remote desktop failed: ${error?.message || error}`);
    }
  } catch (error) {
    show(`Boot failed: ${error?.message || error}`);
  }
});
