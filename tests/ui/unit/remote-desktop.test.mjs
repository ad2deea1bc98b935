import { test } from "node:test";
import assert from "node:assert/strict";
import { normalizeRemoteAccessMode, getRemoteAccessModeLabel } from "../../../ui/features/remote-access-modes.js";
import { createRemoteDesktopLauncher, emptyRemoteDesktopState } from "../../../ui/features/remote-desktop-launcher.js";
import { getRemoteDesktopFeature } from "../../../ui/features/remote-desktop.js";

test("remote access modes", () => {
  assert.equal(normalizeRemoteAccessMode(" CLOUD_RDP "), "cloud_rdp");
  assert.equal(normalizeRemoteAccessMode("vnc"), "interactive_remote");
  assert.equal(normalizeRemoteAccessMode("vnc", "background_maintenance"), "background_maintenance");
  assert.equal(getRemoteAccessModeLabel("background_maintenance"), "Background Maintenance");
  assert.equal(getRemoteAccessModeLabel(undefined), "Remote Desktop");
});

test("the launcher refuses honestly until the viewer exists", async () => {
  assert.throws(() => getRemoteDesktopFeature(), /Remote desktop feature is not initialized/);
  const statuses = [];
  const launcher = createRemoteDesktopLauncher({ setStatus: (t) => statuses.push(t) });
  await assert.rejects(launcher.openForWorkstation({}), /Workstation not found/);
  await assert.rejects(launcher.openForWorkstation({ id: "w1" }, { remoteMode: "cloud_rdp" }), /not available yet/);
  assert.deepEqual(statuses, ["Cloud RDP launch failed: Remote desktop is not available yet"]);
  assert.deepEqual(await launcher.getState(), emptyRemoteDesktopState());
  await assert.rejects(launcher.clickPreview(), {
    message: "clickRemoteDesktopPreview is unavailable from the main window — remote desktop now runs in its own window",
  });
  await assert.rejects(launcher.sendText(), /^Error: typeRemoteDesktopText is unavailable/);
});
