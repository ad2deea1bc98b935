// Two real programs against one cloud-double: a workstation signed in on
// an X server of its own (so the controller's screen shows only the
// controller), the double's list of the organisation's workstations, and
// the controller's sign-in from its Workstations view.
import assert from "node:assert/strict";
import { browserlessEnv, followToCallback, relayedInstanceId } from "./cloud-double.mjs";
import { launchProgram, prepareInstall, startXvfb } from "./program.mjs";
import { bridgeOf, kStartMs, printProgramOutput } from "./suite.mjs";

// A second program signed in to the double as a workstation, holding its
// relay socket. `stop()` ends it with its X server and removes its folders;
// `printOutput(error)` shows what it wrote after a failure.
// `startMs` bounds its start: two programs starting at once on a loaded
// machine take longer than one.
export async function startSignedInWorkstation(cloud, { geometry, env = {}, startMs = kStartMs } = {}) {
  const xvfb = await startXvfb(geometry);
  const install = prepareInstall();
  const { extraEnv, openedUrl } = browserlessEnv(install, cloud);
  const program = launchProgram({ display: xvfb.display, install, extraEnv: { ...extraEnv, ...env } });
  const stop = async () => {
    await program.stop();
    install.remove();
    await xvfb.stop();
  };
  try {
    const bridge = await bridgeOf(program, { timeoutMs: startMs });
    await bridge.waitUntilReady({ timeoutMs: startMs });
    await bridge.call("click", "#btnCloud");
    const back = await followToCallback(await openedUrl());
    assert.match(back.text, /Device linked!/);
    const instanceId = await relayedInstanceId(cloud, bridge);
    return {
      program, bridge, install, xvfb, instanceId, stop,
      printOutput(error) {
        if (!error) return;
        console.log("--- workstation output ---");
        printProgramOutput(program, error);
      },
    };
  } catch (error) {
    console.log("--- workstation output ---");
    printProgramOutput(program, error);
    await stop();
    throw error;
  }
}

// The double's answer to the controller's workstation list: the signed-in
// workstation under `name`, relay-ready and seen now.
export async function listWorkstationOnDouble(cloud, instanceId, name) {
  const r = await fetch(`${cloud.control}/control/controller/instances`, {
    method: "PUT", headers: { "content-type": "application/json" },
    body: JSON.stringify([{ id: instanceId, name, hostname: name, os: "linux", appVersion: "0.9.0", relayReady: true,
      lastSeenAt: new Date().toISOString(), activeKeyId: "key-host" }]),
  });
  assert.equal(r.status, 200, await r.text());
}

// Signs the program behind `bridge` in as the organisation's controller the
// way a user does, from the Workstations view, and waits until that view
// lists `name`.
export async function signInControllerFromWorkstations(bridge, openedUrl, name) {
  await bridge.call("click", "[data-testid='nav-workstations']");
  await bridge.call("waitForText", "Sign in as controller", 20000);
  await bridge.call("click", "#wsTableBody [data-action='controller-sign-in']");
  const back = await followToCallback(await openedUrl());
  assert.match(back.text, /Controller linked!/);
  await bridge.call("click", "#wsRefresh");
  await bridge.call("waitForText", name, 20000);
}
