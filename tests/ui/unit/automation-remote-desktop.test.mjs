import { test } from "node:test";
import assert from "node:assert/strict";
import { createRemoteDesktopMethods } from "../../../ui/app/automation-remote-desktop.js";

// A page whose core answers for this machine ("me", named Desk) and one
// other workstation, and a launcher that records what it was asked.
function fakePage({ state = { sessionId: null } } = {}) {
  const calls = [];
  const answers = {
    get_controller_status: { enabled: true, hasToken: true },
    get_cloud_status: { instanceId: "me", enabled: true, hasToken: true },
    get_host_os_cmd: "linux",
    get_local_hostname_cmd: "desk",
    get_current_cloud_device_cmd: { id: "me", name: "Desk", status: "relay_online" },
    get_cloud_devices: [{ id: "me", name: "Desk", status: "relay_online" }, { id: "w2", name: "Other", status: "relay_online" }],
    get_org_context: null,
    relay_client_send_envelope: { ok: true, channel: "media" },
    get_remote_webrtc_status_cmd: { implementation: "native_foundation" },
  };
  const opened = [];
  const launcher = {
    openForWorkstation: async (ws, options) => { opened.push({ ws, options }); return state; },
    getState: async () => state,
    refresh: async () => state,
    close: async () => ({ visible: false }),
    clickPreview: async () => { throw new Error("clickRemoteDesktopPreview is unavailable from the main window — remote desktop now runs in its own window"); },
  };
  const env = {
    invoke: async (cmd, args) => { calls.push({ cmd, args }); if (!(cmd in answers)) throw new Error(`Unknown command: ${cmd}`); return answers[cmd]; },
    getVersion: async () => "1.0.0",
    sleep: async () => {},
    now: () => 0,
    state: { panels: () => [], sessions: () => [], focusedTermId: () => null },
    remoteDesktop: () => launcher,
  };
  return { calls, opened, methods: createRemoteDesktopMethods(env, { snapshot: () => ({ title: "page" }) }) };
}

test("openRemoteDesktop needs a match that names another machine", async () => {
  const refusal = "Remote Desktop cannot target this same device (Desk) because it would capture its own viewer. Select another workstation.";
  for (const match of [{}, undefined, { name: "Desk" }]) {
    const page = fakePage();
    await assert.rejects(page.methods.openRemoteDesktop(match), { message: refusal }, JSON.stringify(match));
    assert.equal(page.opened.length, 0);
  }
  const page = fakePage();
  await page.methods.openRemoteDesktop({ name: "Other" });
  assert.equal(page.opened[0].ws.id, "w2");
  assert.equal(page.opened[0].options.localDirect, false);
});

test("media signals need a relay session; only numbers go as seq and reference", async () => {
  await assert.rejects(fakePage().methods.sendRemoteDesktopMediaSignal(), { message: "Remote desktop session is not connected" });
  await assert.rejects(fakePage({ state: { sessionId: "s", localDirect: true } }).methods.sendRemoteDesktopMediaSignal(),
    { message: "Remote desktop media signaling is only available for relay sessions" });
  const page = fakePage({ state: { sessionId: "s", mediaSession: { phase: "x" } } });
  const answer = await page.methods.sendRemoteDesktopMediaSignal("quality_ping", { a: 1 }, { seq: 4, reference: "7" });
  const sent = page.calls.find((c) => c.cmd === "relay_client_send_envelope").args;
  assert.deepEqual(sent, { sessionId: "s", channel: "media", messageType: "quality_ping", payload: { a: 1 }, seq: 4 });
  assert.deepEqual(answer.mediaSession, { phase: "x" });
  assert.deepEqual(answer.signal, { ok: true, channel: "media" });
  assert.deepEqual(await page.methods.closeRemoteDesktop(), { title: "page" });
  await assert.rejects(page.methods.clickRemoteDesktopPreview("1", 2), /^Error: clickRemoteDesktopPreview is unavailable/);
});
