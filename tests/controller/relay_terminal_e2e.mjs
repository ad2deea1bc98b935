// End to end: two real programs on one program cloud-double, each with its
// own home and X server. The first signs in as a workstation; the second
// signs in as the organisation's controller and, over its automation
// bridge, opens a relay terminal on the workstation, types into it and
// reads it back while the double drops the workstation's relay socket
// twice (a reset, then a close frame) in the middle of the terminal's
// output. The panel itself, as drawn, shows every line exactly once.
//
// Exit codes: 0 passed, 1 failed, 77 skipped (under CI=true a missing
// environment fails instead).
import assert from "node:assert/strict";
import { waitFor } from "../e2e/support/bridge-client.mjs";
import { signInController, startWorkstation, withCloudProgram } from "../e2e/support/cloud-double.mjs";
import { relayControl } from "../e2e/support/relay-client.mjs";
import { bridgeOf, kStartMs, runSuite, step } from "../e2e/support/suite.mjs";

// One second of the workstation's reconnect ladder.
const kLadderSecondMs = 100;
const kRows = 12;

const put = (url, body) => fetch(url, { method: "PUT", headers: { "content-type": "application/json" }, body: JSON.stringify(body) });

// What the panel shows, row by row, as its terminal widget drew it.
async function panelText(bridge, termId) {
  return (await bridge.call("getText", `.term-panel[data-term-id='${termId}'] .xterm-rows`)).text;
}

async function panelShows(bridge, termId, text, what) {
  return waitFor(async () => {
    const shown = await panelText(bridge, termId);
    return shown.includes(text) ? shown : undefined;
  }, { timeoutMs: 30000, what });
}

// How often each "row-N" line shows in the panel's text.
function rowCounts(text) {
  const counts = new Map();
  for (const line of text.split("\n")) {
    const m = /^row-(\d+)\s*$/.exec(line.trim());
    if (m) counts.set(Number(m[1]), (counts.get(Number(m[1])) || 0) + 1);
  }
  return counts;
}

async function main() {
  await withCloudProgram(async (run) => {
    const { cloud, openedUrl } = run;
    const relay = relayControl(cloud.control);
    let host = null;
    try {
      host = await step("a second program signs in as a workstation and joins the relay", () =>
        startWorkstation(cloud, { env: { KORVANEL_TEST_RELAY_SECOND_MS: String(kLadderSecondMs) } }));
      const r = await put(`${cloud.control}/control/controller/instances`, [{
        id: host.instanceId, name: "host-box", hostname: "host-box", os: "linux", appVersion: "0.9.0", relayReady: true,
        lastSeenAt: new Date().toISOString(), activeKeyId: "key-host",
      }]);
      assert.equal(r.status, 200);

      const bridge = await step("the first program signs in as the controller", async () => {
        const client = await bridgeOf(run.program);
        await client.waitUntilReady({ timeoutMs: kStartMs });
        await signInController(client, openedUrl);
        return client;
      });

      const panel = await step("openRelayTerminal opens a relay panel on the workstation; typing shows there", async () => {
        const opened = await bridge.call("openRelayTerminal", "host-box");
        assert.equal(opened.workstation.id, host.instanceId);
        assert.equal(opened.panel.isRelay, true, JSON.stringify(opened.panel));
        assert.equal(opened.panel.relayInstanceId, host.instanceId);
        const match = { termId: opened.panel.termId };
        const sent = await bridge.call("sendTerminalInput", match, "echo hello-$((6*7))");
        assert.equal(sent.ok, true);
        await bridge.call("waitForTerminalText", match, "hello-42", 30000);
        await panelShows(bridge, opened.panel.termId, "hello-42", "the echo in the panel");
        return opened.panel;
      });
      const match = { termId: panel.termId };

      await step("the double drops the workstation's socket twice while the terminal prints; the panel recovers", async () => {
        // Slow enough that both drops land in the middle of the output.
        await bridge.call("sendTerminalInput", match,
          `clear; for i in $(seq 1 ${kRows}); do echo row-$i; sleep 0.4; done; echo rows-$((40+2))`);
        for (const [after, how] of [[2, {}], [6, { close: true, code: 1011, reason: "going away" }]]) {
          await bridge.call("waitForTerminalText", match, `row-${after}`, 30000);
          const connection = await relay.hostConnection(host.instanceId);
          assert.equal((await relay.dropHost(host.instanceId, how)).dropped, true);
          await relay.hostBack(host.instanceId, connection);
        }
        await bridge.call("waitForTerminalText", match, "rows-42", 30000);
        const shown = await panelShows(bridge, panel.termId, "rows-42", "the last line in the panel");
        const counts = rowCounts(shown);
        for (let i = 1; i <= kRows; i += 1) assert.equal(counts.get(i), 1, `row-${i} shown ${counts.get(i) || 0} times:\n${shown}`);
        assert.equal(counts.size, kRows, shown);
      });

      await step("after the drops the controller still types into the terminal and reads it", async () => {
        await bridge.call("sendTerminalInput", match, "echo after-$((50+5))");
        await bridge.call("waitForTerminalText", match, "after-55", 30000);
        const shown = await panelShows(bridge, panel.termId, "after-55", "the echo after the drops in the panel");
        assert.equal(shown.split("\n").filter((l) => l.trim() === "after-55").length, 1, shown);
        const terminals = await bridge.call("listOpenTerminals");
        assert.equal(terminals.filter((t) => t.isRelay).length, 1, JSON.stringify(terminals));
      });
    } catch (error) {
      host?.printOutput();
      throw error;
    } finally {
      await host?.stop();
    }
  });
}

runSuite(main);
