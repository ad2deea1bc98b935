// End to end: the real program under a private X server, pointed at the
// program cloud-double. From the Workstations section's prompt the user
// signs in as a controller; the dashboard URL the program hands to (a fake)
// xdg-open is followed as a browser would; the callback page says the
// controller is linked, and the context bar shows the double's
// organisation.
//
// Exit codes: 0 passed, 1 failed, 77 skipped (under CI=true a missing
// environment fails instead).
import assert from "node:assert/strict";
import { followToCallback, withCloudProgram } from "../e2e/support/cloud-double.mjs";
import { bridgeOf, kStartMs, runSuite, step } from "../e2e/support/suite.mjs";

const json = async (url) => (await fetch(url)).json();

async function main() {
  await withCloudProgram(async (run) => {
    const { cloud, openedUrl } = run;
    const bridge = await step("the Workstations section offers the controller sign-in", async () => {
      const client = await bridgeOf(run.program);
      await client.waitUntilReady({ timeoutMs: kStartMs });
      await client.call("click", "[data-testid='nav-workstations']");
      await client.call("waitForText", "Sign in as controller", 20000);
      return client;
    });

    const signInUrl = await step("its button opens the dashboard's controller page", async () => {
      await bridge.call("click", "#wsTableBody [data-action='controller-sign-in']");
      const url = await openedUrl();
      assert.equal(url.origin, cloud.settings.KORVANEL_TEST_CLOUD_WEB_URL);
      assert.equal(url.pathname, "/auth/controller");
      assert.match(url.searchParams.get("nonce"), /^[0-9a-f]{32}$/);
      assert.match(url.searchParams.get("callback_port"), /^[0-9]+$/);
      assert.equal(url.searchParams.get("platform"), "linux");
      assert.ok(url.searchParams.get("display_name"));
      return url;
    });

    await step("the browser comes back and the callback page says the controller is linked", async () => {
      const back = await followToCallback(signInUrl);
      assert.equal(back.callback.hostname, "127.0.0.1");
      assert.equal(back.callback.port, signInUrl.searchParams.get("callback_port"));
      assert.equal(back.status, 200);
      assert.match(back.text, /Controller linked!/);
    });

    await step("the context bar shows the double's organisation", async () => {
      await bridge.call("waitForText", "Acme Robotics", 20000);
      const bar = await bridge.call("getText", "#ctxOrg");
      assert.match(bar.text, /Acme Robotics/);
      const log = await json(`${cloud.control}/control/requests`);
      const exchange = log.find((r) => r.target === "/api/controllers/exchange");
      assert.ok(exchange, JSON.stringify(log));
      assert.equal(exchange.status, 200);
      assert.equal(exchange.proof, "accepted");
      const me = log.find((r) => r.target === "/api/me");
      assert.ok(me && me.status === 200 && me.bearer && me.proof === "accepted", JSON.stringify(log));
    });
  });
}

runSuite(main);
