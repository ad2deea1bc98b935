import { test } from "node:test";
import assert from "node:assert/strict";
import { normalizeRemoteAccessMode, getRemoteAccessModeLabel } from "../../../ui/features/remote-access-modes.js";
import {
  createRemoteDesktopLauncher, emptyRemoteDesktopState, remoteDesktopWindowLabel, remoteDesktopWindowSize,
  remoteDesktopWindowPosition,
} from "../../../ui/features/remote-desktop-launcher.js";
import { getRemoteDesktopFeature } from "../../../ui/features/remote-desktop-feature.js";

test("remote access modes", () => {
  const cases = [[" CLOUD_RDP ", undefined, "cloud_rdp"], ["vnc", undefined, "interactive_remote"],
    ["vnc", "background_maintenance", "background_maintenance"], [null, undefined, "interactive_remote"]];
  for (const [value, fallback, want] of cases) assert.equal(normalizeRemoteAccessMode(value, fallback), want, String(value));
  assert.equal(getRemoteAccessModeLabel("background_maintenance"), "Background Maintenance");
  assert.equal(getRemoteAccessModeLabel(undefined), "Remote Desktop");
});

test("window label, size and placement", () => {
  assert.equal(remoteDesktopWindowLabel("interactive_remote", "ab:c/1"), "remote-desktop-interactive_remote-ab_c_1");
  assert.equal(remoteDesktopWindowLabel("cloud_rdp", ""), "remote-desktop-cloud_rdp-session");
  const cases = [
    [{ availWidth: 1366, availHeight: 768 }, { width: 1284, height: 800 }],
    [{ availWidth: 2560, availHeight: 1440 }, { width: 2406, height: 1324 }],
    [undefined, { width: 1804, height: 993 }],
  ];
  for (const [screen, want] of cases) assert.deepEqual(remoteDesktopWindowSize(screen), want, JSON.stringify(screen));
  const at = remoteDesktopWindowPosition("remote-desktop-interactive_remote-w1", { availLeft: -5.5, availTop: 10 });
  assert.ok(at.x >= 18 && at.x <= 18 + 96 && (at.x - 18) % 32 === 0, JSON.stringify(at));
  assert.ok(at.y >= 34 && at.y <= 34 + 56 && (at.y - 34) % 28 === 0, JSON.stringify(at));
  // Same label, same spot: the hash is stable.
  assert.deepEqual(remoteDesktopWindowPosition("x", {}), remoteDesktopWindowPosition("x", {}));
});

// The shell's windows and the shared store, as the launcher sees them.
function fakeShell({ cloud = null, device = null, helper = null, failCreate = null, neverCreate = false } = {}) {
  const shell = { windows: new Map(), store: new Map(), created: [], closed: [], calls: [] };
  class Handle {
    constructor(label) { this.label = label; }
    #w() { return shell.windows.get(this.label); }
    async close() { shell.closed.push(this.label); shell.windows.delete(this.label); }
    async setMinSize(w, h) { this.#w().min = [w, h]; }
    async innerSize() { return this.#w().inner; }
    async setSize(w, h) { this.#w().inner = { width: w, height: h }; }
    async center() { this.#w().centred = true; }
    async setPosition(x, y) { this.#w().at = [x, y]; }
    async show() { this.#w().shown = true; }
    async unminimize() {}
    async setFocus() { this.#w().focused = (this.#w().focused || 0) + 1; }
  }
  class WebviewWindow extends Handle {
    constructor(label, options) {
      super(label);
      shell.created.push({ label, options });
      this.created = failCreate ? Promise.reject(new Error(failCreate))
        : neverCreate ? new Promise(() => {})
        : Promise.resolve().then(() => { shell.windows.set(label, { options, inner: null }); });
    }
    static async getByLabel(label) { return shell.windows.has(label) ? new Handle(label) : null; }
    static async getAll() { return [...shell.windows.keys()].map((l) => new Handle(l)); }
  }
  shell.invoke = async (cmd, args) => {
    shell.calls.push(cmd);
    switch (cmd) {
      case "get_cloud_status": return cloud;
      case "get_current_cloud_device_cmd": return device;
      case "get_session_helper_status_cmd": return helper;
      case "get_remote_desktop_automation_snapshot_cmd": return shell.store.get(args.windowLabel) ?? null;
      case "set_remote_desktop_automation_snapshot_cmd": shell.store.set(args.windowLabel, args.snapshot); return args.snapshot;
      case "clear_remote_desktop_automation_snapshot_cmd": return shell.store.delete(args.windowLabel);
      default: throw new Error(`unexpected ${cmd}`);
    }
  };
  shell.statuses = [];
  shell.launcher = createRemoteDesktopLauncher({
    setStatus: (t) => shell.statuses.push(t),
    deps: { invoke: shell.invoke, windows: () => WebviewWindow, screen: () => ({ availWidth: 1366, availHeight: 768 }),
      sleep: async () => {} },
  });
  return shell;
}

const ready = (id, extra = {}) => ({ id, name: `Station ${id}`, status: "relay_online", ...extra });

test("refusals: no id, this machine, not relay-connected; the preview methods", async () => {
  const shell = fakeShell({ cloud: { instanceId: "me", enabled: true, hasToken: true }, device: { id: "me" } });
  const l = shell.launcher;
  await assert.rejects(l.openForWorkstation({}), { message: "Workstation not found" });
  await assert.rejects(l.openForWorkstation(ready("me", { name: "Desk" })), {
    message: "Remote Desktop cannot target this same device (Desk) because it would capture its own viewer. Select another workstation.",
  });
  await assert.rejects(l.openForWorkstation({ id: "x", isCurrent: true, status: "relay_online" }), /same device \(x\)/);
  await assert.rejects(l.openForWorkstation({ id: "w2", status: "online" }), { message: "Workstation is not relay-connected" });
  assert.equal(shell.created.length, 0);
  const state = await l.openForWorkstation(ready("me"), { allowSelf: true });
  assert.equal(state.workstation.id, "me");
  for (const [member, name] of [["clickPreview", "clickRemoteDesktopPreview"], ["sendText", "typeRemoteDesktopText"],
    ["sendMediaSignal", "sendRemoteDesktopMediaSignal"], ["activateSelectedWindow", "activateSelectedWindow"]]) {
    await assert.rejects(l[member](), { message: `${name} is unavailable from the main window — remote desktop now runs in its own window` });
  }
  assert.throws(() => getRemoteDesktopFeature(), /Remote desktop feature is not initialized/);
});

test("this machine is reachable through its session helper when signed in", async () => {
  const shell = fakeShell({ cloud: { instanceId: "me", enabled: true, hasToken: true }, device: null,
    helper: { ok: true, ready: true, absent: false } });
  const state = await shell.launcher.openForWorkstation({ id: "me", status: "offline" }, { allowSelf: true });
  assert.equal(state.workstation.status, "relay_online");
  const helperOff = fakeShell({ cloud: { instanceId: "me", enabled: true, hasToken: true }, helper: { ok: true, ready: false } });
  await assert.rejects(helperOff.launcher.openForWorkstation({ id: "me" }, { allowSelf: true }), /not relay-connected/);
});

test("open creates, places and records the viewer; a second workstation replaces it; a loading one is reused", async () => {
  const shell = fakeShell();
  const l = shell.launcher;
  const state = await l.openForWorkstation(ready("ab:c/1", { appVersion: "1.2.3" }), { remoteMode: "CLOUD_RDP", localDirect: true });
  const label = "remote-desktop-cloud_rdp-ab_c_1";
  assert.equal(shell.created.length, 1);
  const { options } = shell.created[0];
  assert.equal(shell.created[0].label, label);
  const url = new URL(options.url, "http://x/");
  assert.equal(url.pathname, "/remote-desktop.html");
  assert.deepEqual(Object.fromEntries(url.searchParams), {
    wsId: "ab:c/1", wsName: "Station ab:c/1", wsVersion: "1.2.3", windowLabel: label, remoteMode: "cloud_rdp", localDirect: "1",
  });
  assert.equal(options.title, "Cloud RDP · Station ab:c/1");
  assert.deepEqual([options.width, options.height, options.minWidth, options.minHeight], [1284, 800, 720, 480]);
  assert.equal(options.decorations, false);
  assert.equal(options.center, false);
  const win = shell.windows.get(label);
  assert.deepEqual(win.min, [720, 480]);
  assert.deepEqual(win.inner, { width: 1284, height: 800 }, "an unknown inner size takes the target size");
  assert.ok(win.centred && win.shown && win.focused === 1 && win.at);
  assert.equal(state.loading, true);
  assert.equal(state.localDirect, true);
  assert.deepEqual(state.workstation, { id: "ab:c/1", name: "Station ab:c/1", appVersion: "1.2.3", status: "relay_online", relayReady: true });
  assert.deepEqual(shell.statuses, ["Cloud RDP opened: Station ab:c/1"]);

  // The same workstation while loading: brought to the front, not made again.
  await l.openForWorkstation(ready("ab:c/1"), { remoteMode: "cloud_rdp" });
  assert.equal(shell.created.length, 1);
  assert.equal(win.focused, 2);

  // The viewer replaced the record with its own; the launcher reads it.
  shell.store.set(label, { ...state, loading: false, sessionId: "s-1", remoteVideoActive: true });
  assert.equal((await l.getState()).sessionId, "s-1");

  // Another workstation: the first window closed and its record cleared.
  await l.openForWorkstation(ready("w2"));
  assert.deepEqual(shell.closed, [label]);
  assert.equal(shell.store.has(label), false);
  assert.deepEqual([...shell.windows.keys()], ["remote-desktop-interactive_remote-w2"]);

  // A stale record (closed session, no error) is not reused: made again.
  shell.store.set("remote-desktop-interactive_remote-w2", { workstation: { id: "w2" }, loading: false });
  await l.openForWorkstation(ready("w2"));
  assert.equal(shell.created.length, 3);

  assert.deepEqual(await l.close(), emptyRemoteDesktopState());
  assert.equal(shell.windows.size, 0);
  assert.equal(shell.store.size, 0);
  assert.deepEqual(await l.getState(), emptyRemoteDesktopState());
});

test("a window that fails or never comes records the error and says so", async (t) => {
  const failing = fakeShell({ failCreate: "no display" });
  await assert.rejects(failing.launcher.openForWorkstation(ready("w1")), { message: "no display" });
  const record = failing.store.get("remote-desktop-interactive_remote-w1");
  assert.equal(record.loading, false);
  assert.equal(record.lastWebRtcError, "no display");
  assert.deepEqual(failing.statuses, ["Remote Desktop launch failed: no display"]);

  t.mock.timers.enable({ apis: ["setTimeout"] });
  const silent = fakeShell({ neverCreate: true });
  const opening = silent.launcher.openForWorkstation(ready("w1"), { remoteMode: "background_maintenance" });
  const outcome = assert.rejects(opening, { message: "Remote desktop window creation timed out" });
  for (let i = 0; i < 50; i++) await Promise.resolve();
  t.mock.timers.tick(5999);
  for (let i = 0; i < 20; i++) await Promise.resolve();
  assert.equal(silent.statuses.length, 0, "still waiting before 6 s");
  t.mock.timers.tick(1);
  await outcome;
  assert.deepEqual(silent.statuses, ["Background Maintenance launch failed: Remote desktop window creation timed out"]);
});
