// Automation methods that find workstations and reach them through relay
// client sessions: this machine as the cloud knows it, the organisation's
// workstations, a session (with or without a terminal panel) to one of them,
// and relay terminals on it. Written against an `env` of the page (see
// automation.js) so that the rules can be exercised without one. The
// helpers (`createWorkstationAccess`) are for the methods that act on this or
// another workstation; they are not methods of the automation object.
import { describeMatch, normalizeMatch, serializePanel } from "./automation-match.js";
import { connectedSessionId, recoverRelayPanelOn } from "./automation-terminals.js";
import {
  currentWorkstationRecord, findBestWorkstation, isEmptyWorkstationMatch, serializeWorkstation,
} from "./workstation-match.js";

export const kReadyPollMs = 250;
export const kReadyWaitMs = 12000;
const kFocusSettleMs = 120;
const kSpawnSettleMs = 250;

const signedIn = (status) => Boolean(status?.enabled && status?.hasToken);
const textOrNull = (v) => (typeof v === "string" && v !== "" ? v : null);
// The current workstation is answered as it is; listed ones serialised.
const describe = (ws) => (ws?.isCurrent ? ws : serializeWorkstation(ws));

export function createWorkstationAccess(env) {
  const { invoke, state } = env;
  const serialize = (panel) => serializePanel(panel, { sessions: state.sessions(), focusedTermId: state.focusedTermId() });
  const relayPanelsOf = (ws) => state.panels().filter((p) => p.isRelay && ws?.id && p.relayInstanceId === ws.id);

  async function getCurrentWorkstation() {
    const [controller, cloud, os, hostname, device, appVersion] = await Promise.all([
      invoke("get_controller_status", {}).catch(() => null),
      invoke("get_cloud_status", {}).catch(() => null),
      invoke("get_host_os_cmd", {}).catch(() => null),
      invoke("get_local_hostname_cmd", {}).catch(() => null),
      invoke("get_current_cloud_device_cmd", {}).catch(() => null),
      Promise.resolve().then(() => env.getVersion()).catch(() => null),
    ]);
    let orgId = null;
    if (controller?.hasToken) {
      const org = await invoke("get_org_context", {}).catch(() => null);
      orgId = org?.organizationId ?? org?.id ?? null;
    }
    return currentWorkstationRecord({
      device, cloud, os: textOrNull(os), hostname: textOrNull(hostname), appVersion: textOrNull(appVersion), orgId,
    });
  }

  // The organisation's workstations as the cloud lists them, with this
  // machine first when the cloud does not list it.
  async function candidates() {
    const [devices, current] = await Promise.all([
      invoke("get_cloud_devices", {}).catch(() => []),
      getCurrentWorkstation().catch(() => null),
    ]);
    const list = (Array.isArray(devices) ? devices : []).filter((d) => d && typeof d === "object");
    if (current?.id && !list.some((d) => d.id === current.id)) list.unshift(current);
    return list;
  }

  async function listWorkstations() {
    const status = await invoke("get_controller_status", {}).catch(() => null);
    if (!signedIn(status)) return [];
    return (await candidates()).map(describe);
  }

  async function resolveWorkstationByMatch(match) {
    const status = await invoke("get_controller_status", {}).catch(() => null);
    const best = signedIn(status) ? findBestWorkstation(await candidates(), match) : null;
    if (!best) throw new Error(`Workstation not found: ${describeMatch(match)}`);
    return best;
  }

  // A session to the workstation: the one of its first relay panel (that
  // panel recovered when its session does not answer), else a new one.
  async function reachWorkstation(ws) {
    let panel = relayPanelsOf(ws)[0] || null;
    if (panel) {
      const probe = await invoke("relay_client_probe", { sessionId: panel.relaySessionId }).catch(() => null);
      if (!probe?.ok) panel = await recoverRelayPanelOn(env, panel);
      return { sessionId: panel.relaySessionId, panel, created: false };
    }
    const sessionId = connectedSessionId(await invoke("relay_client_connect", { instanceId: ws.id }));
    return { sessionId, panel: null, created: true };
  }

  async function openPanel(reached, ws, options) {
    const name = ws.name || "Unnamed";
    const panel = await env.spawnRelayTerminal(reached.sessionId, name, ws.id, options);
    if (!panel) throw new Error(`Failed to open relay terminal for ${name}`);
    return panel;
  }

  async function waitForReady(sessionId) {
    const deadline = env.now() + kReadyWaitMs;
    for (;;) {
      const probe = await invoke("relay_client_probe", { sessionId }).catch(() => null);
      if (probe?.ok) return;
      if (env.now() >= deadline) throw new Error("Timed out waiting for relay session to become ready");
      await env.sleep(kReadyPollMs);
    }
  }

  // A session made for this call does not outlive a failure of the call.
  async function undoing(reached, work) {
    try {
      return await work();
    } catch (error) {
      if (reached.created && reached.sessionId) {
        await invoke("relay_client_disconnect", { sessionId: reached.sessionId }).catch(() => {});
      }
      throw error;
    }
  }

  async function connectWorkstation(match, options = {}) {
    const opts = options && typeof options === "object" ? options : {};
    const ws = await resolveWorkstationByMatch(match);
    const reached = await reachWorkstation(ws);
    let panel = reached.panel;
    if (reached.sessionId) {
      await undoing(reached, async () => {
        if (opts.spawnPanel !== false) {
          if (panel && !opts.forceNew) {
            env.focusTerminal(panel.termId);
            env.switchSection("local");
            await env.sleep(kFocusSettleMs);
          } else {
            panel = await openPanel(reached, ws, { forceNew: Boolean(opts.forceNew) });
            env.switchSection("local");
            await env.sleep(kSpawnSettleMs);
          }
        } else if (opts.waitForReady !== false) {
          await waitForReady(reached.sessionId);
        }
      });
    }
    return { workstation: describe(ws), sessionId: reached.sessionId, panel: panel ? serialize(panel) : null };
  }

  function ensureRelaySessionForWorkstation(match, options = {}) {
    return connectWorkstation(match, {
      spawnPanel: false, waitForReady: options?.waitForReady !== false, forceNew: options?.forceNew,
    });
  }

  // This workstation, when the match names nothing or names this machine;
  // else the best listed one, reached through a relay session.
  async function resolveTarget(match) {
    const m = normalizeMatch(match);
    const current = await getCurrentWorkstation();
    if (isEmptyWorkstationMatch(m) || findBestWorkstation([current], m) === current) {
      return { local: true, workstation: current };
    }
    return { local: false, workstation: describe(await resolveWorkstationByMatch(match)) };
  }

  async function invokeRemoteWorkstation(match, cmd, args) {
    const connected = await connectWorkstation(match);
    if (!connected.sessionId) throw new Error("Remote workstation session is not ready");
    const result = await invoke("relay_client_invoke", { sessionId: connected.sessionId, cmd, args });
    return { ...connected, result };
  }

  async function openRelayTerminal(match, options = {}) {
    const opts = options && typeof options === "object" ? options : {};
    const status = await invoke("get_controller_status", {}).catch(() => null);
    if (!status?.hasToken) throw new Error("No controller session is active");
    const ws = findBestWorkstation(await candidates(), match);
    if (!ws) throw new Error(`Workstation not found: ${describeMatch(match)}`);
    const reached = await reachWorkstation(ws);
    if (!reached.sessionId) throw new Error("Remote workstation session is not ready");
    const panel = await undoing(reached, async () => {
      const wantsNew = Boolean(opts.forceNew || opts.remoteTermId || opts.label);
      if (reached.panel && !wantsNew) {
        env.focusTerminal(reached.panel.termId);
        env.setStatus(`Relay terminal already open: ${ws.name || "Unnamed"}`);
        return reached.panel;
      }
      const spawnOptions = {};
      if (opts.forceNew) spawnOptions.forceNew = true;
      if (opts.remoteTermId) spawnOptions.remoteTermId = String(opts.remoteTermId);
      if (opts.label) spawnOptions.label = String(opts.label);
      return openPanel(reached, ws, spawnOptions);
    });
    env.switchSection("local");
    await env.sleep(kSpawnSettleMs);
    return {
      workstation: describe(ws), sessionId: reached.sessionId, panel: serialize(panel),
      terminals: relayPanelsOf(ws).map(serialize),
    };
  }

  return {
    getCurrentWorkstation, listWorkstations, resolveWorkstationByMatch, findBestWorkstation, connectWorkstation,
    ensureRelaySessionForWorkstation, resolveTarget, invokeRemoteWorkstation, openRelayTerminal,
  };
}

// The methods of the automation object; the other helpers stay off it.
export function createWorkstationMethods(env, access = createWorkstationAccess(env)) {
  return {
    getCurrentWorkstation: () => access.getCurrentWorkstation(),
    listWorkstations: () => access.listWorkstations(),
    connectWorkstation: (match, options) => access.connectWorkstation(match, options),
    openRelayTerminal: (match, options) => access.openRelayTerminal(match, options),
  };
}
