// Automation methods that steer the remote-desktop window from the main
// window: open it for another workstation, read the state its viewer
// publishes, send a media signal through its relay session, close it. The
// preview input methods are refused: input belongs to the viewer window.
import { createWorkstationAccess } from "./automation-workstations.js";
import { sameDeviceRefusal } from "../features/remote-desktop-launcher.js";
import { getRemoteDesktopFeature } from "../features/remote-desktop-feature.js";

const kOpenSettleMs = 200;
const kCloseSettleMs = 100;
const number = (v) => (typeof v === "number" && Number.isFinite(v) ? v : undefined);

export function createRemoteDesktopMethods(env, { snapshot, access = createWorkstationAccess(env) } = {}) {
  const launcher = () => (env.remoteDesktop ? env.remoteDesktop() : getRemoteDesktopFeature());
  const state = () => launcher().getState();

  return {
    async openRemoteDesktop(match = {}) {
      const target = await access.resolveTarget(match);
      // An empty match names this machine, whose viewer would capture itself.
      if (target.local) throw new Error(sameDeviceRefusal(target.workstation));
      const m = match && typeof match === "object" ? match : {};
      await launcher().openForWorkstation(target.workstation, { localDirect: false, remoteMode: m.remoteMode });
      await env.sleep(kOpenSettleMs);
      return state();
    },
    refreshRemoteDesktop: () => launcher().refresh(),
    getRemoteDesktopState: () => state(),
    async getRemoteDesktopMediaSession() { return (await state())?.mediaSession ?? null; },
    async getRemoteDesktopMediaTransportConfig() { return (await state())?.mediaTransportConfig ?? null; },
    async getRemoteDesktopWebRtcBootstrap() { return (await state())?.webrtcBootstrap ?? null; },
    getRemoteWebRtcStatus: () => env.invoke("get_remote_webrtc_status_cmd", {}),
    async sendRemoteDesktopMediaSignal(messageType = "signal", payload = {}, options = {}) {
      const current = await state();
      if (!current?.sessionId) throw new Error("Remote desktop session is not connected");
      if (current.localDirect) throw new Error("Remote desktop media signaling is only available for relay sessions");
      const args = { sessionId: current.sessionId, channel: "media", messageType: String(messageType), payload: payload ?? {} };
      const seq = number(options?.seq);
      const reference = number(options?.reference);
      if (seq !== undefined) args.seq = seq;
      if (reference !== undefined) args.reference = reference;
      const signal = await env.invoke("relay_client_send_envelope", args);
      const after = await state();
      return { remoteDesktop: after, mediaSession: after?.mediaSession ?? null, signal };
    },
    clickRemoteDesktopPreview: (x, y, options) => launcher().clickPreview(Number(x), Number(y), options),
    moveRemoteDesktopPreview: (x, y) => launcher().movePreview(Number(x), Number(y)),
    dragRemoteDesktopPreview: (sx, sy, ex, ey, options) =>
      launcher().dragPreview(Number(sx), Number(sy), Number(ex), Number(ey), options),
    scrollRemoteDesktopPreview: (x, y, deltaY = 0) => launcher().scrollPreview(Number(x), Number(y), Number(deltaY)),
    typeRemoteDesktopText: (text) => launcher().sendText(text),
    pressRemoteDesktopKey: (key) => launcher().pressKey(key),
    async closeRemoteDesktop() {
      await launcher().close();
      await env.sleep(kCloseSettleMs);
      return snapshot ? snapshot() : null;
    },
  };
}
