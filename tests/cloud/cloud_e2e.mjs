// End to end: the real program under a private X server, pointed at the
// program cloud-double. The user clicks the cloud button; the URL the
// program hands to (a fake) xdg-open is followed as a browser would; the
// page says the device is linked, the double has seen the exchange with a
// good proof and a heartbeat of 21 keys, a task the cloud assigns over the
// relay runs as a worker and reports back, and a restart is still linked.
//
// Exit codes: 0 passed, 1 failed, 77 skipped (under CI=true a missing
// environment fails instead).
import assert from "node:assert/strict";
import { waitFor } from "../e2e/support/bridge-client.mjs";
import { followToCallback, relayedInstanceId, withCloudProgram } from "../e2e/support/cloud-double.mjs";
import { bridgeOf, kStartMs, runSuite, step } from "../e2e/support/suite.mjs";

const kHeartbeatKeys = [
  "activeTaskCount", "activeTaskIds", "agentRuntime", "appVersion", "capabilities", "capabilityManifest",
  "cloudDebugCapturedAt", "endpointInventory", "endpointPosture", "endpointRuntime", "hostname", "lastUpdateOutcome",
  "os", "relayBackoffSeconds", "relayConnected", "relayLastError", "relayLastEventAt", "relayOperationalMetrics",
  "resourceUsage", "ts", "updateOperation",
];

const json = async (url) => (await fetch(url)).json();

async function main() {
  await withCloudProgram(async (run) => {
    const { cloud, openedUrl } = run;
    const bridge = await step("the program starts unlinked", async () => {
      const client = await bridgeOf(run.program);
      await client.waitUntilReady({ timeoutMs: kStartMs });
      await client.call("waitForText", "Sign in", 20000);
      return client;
    });
    const signInUrl = await step("the cloud button opens the dashboard's sign-in page", async () => {
      await bridge.call("click", "#btnCloud");
      const url = await openedUrl();
      assert.equal(url.origin, cloud.settings.KORVANEL_TEST_CLOUD_WEB_URL);
      assert.equal(url.pathname, "/auth/device");
      assert.equal(url.searchParams.get("device_type"), "desktop");
      assert.equal(url.searchParams.get("os"), "linux");
      assert.match(url.searchParams.get("nonce"), /^[0-9a-f]{32}$/);
      return url;
    });

    await step("the browser comes back, the device is linked, and the page says so", async () => {
      const back = await followToCallback(signInUrl);
      assert.equal(back.callback.hostname, "127.0.0.1");
      assert.equal(back.callback.port, signInUrl.searchParams.get("port"));
      assert.equal(back.status, 200);
      assert.match(back.text, /Device linked!/);
      await bridge.call("waitForText", "Connected to Korvanel Cloud.", 20000);
      await bridge.call("waitForText", "user@example.test", 20000);
    });

    await step("the double saw the exchange with a good proof and a 21-key heartbeat", async () => {
      const log = await json(`${cloud.control}/control/requests`);
      const exchange = log.find((r) => r.target === "/api/device/exchange");
      assert.ok(exchange, JSON.stringify(log));
      assert.equal(exchange.status, 200);
      assert.equal(exchange.proof, "accepted");
      const beats = await waitFor(async () => {
        const all = await json(`${cloud.control}/control/heartbeats`);
        return all.length > 0 ? all : undefined;
      }, { timeoutMs: 30000, what: "a heartbeat" });
      assert.deepEqual(Object.keys(beats[0].body).sort(), kHeartbeatKeys);
      assert.equal(beats[0].body.os, "linux");
    });

    await step("a task assigned over the relay runs as a worker and reports its output", async () => {
      // The assignment goes out on the workstation's relay socket.
      const instanceId = await relayedInstanceId(cloud, bridge);
      const task = { id: "task-e2e", mode: "command", plan: { command: "printf 'hello from the worker'" } };
      const posted = await fetch(`${cloud.control}/control/tasks`, {
        method: "POST", headers: { "content-type": "application/json" },
        body: JSON.stringify({ instanceId, task, assign: true }),
      });
      assert.deepEqual(await posted.json(), { assigned: true });
      const actions = await waitFor(async () => {
        const all = (await json(`${cloud.control}/control/task-actions`)).filter((a) => a.taskId === task.id);
        return all.at(-1)?.body?.action === "finish_execution" ? all : undefined;
      }, { timeoutMs: 60000, what: "the task's finish" });
      assert.equal(actions[0].body.action, "claim_execution");
      const output = actions.filter((a) => a.body.action === "append_log").map((a) => a.body.message).join("");
      assert.equal(output, "hello from the worker");
      assert.equal(actions.at(-1).body.status, "completed", JSON.stringify(actions.at(-1)));
    });

    await step("after a restart the workstation is still linked and heartbeats again", async () => {
      const before = (await json(`${cloud.control}/control/heartbeats`)).length;
      const again = await bridgeOf(await run.relaunch());
      await again.waitUntilReady({ timeoutMs: kStartMs });
      await again.call("waitForText", "user@example.test", 20000);
      await waitFor(async () => ((await json(`${cloud.control}/control/heartbeats`)).length > before ? true : undefined),
        { timeoutMs: 30000, what: "a heartbeat after the restart" });
    });
  });
}

runSuite(main);
