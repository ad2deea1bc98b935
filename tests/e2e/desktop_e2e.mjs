// End to end: the real program in a private X server, driven only through
// the automation bridge as a local automation client would. It starts with
// a temporary home and configuration folder, opens a shell panel, types a
// command, waits for its output, switches sections, closes the terminal and
// quits.
//
// Exit codes: 0 passed, 1 failed, 77 skipped (a missing environment; under
// CI=true that is a failure instead, since CI must prove the suite ran).
import assert from "node:assert/strict";
import fs from "node:fs";
import { BridgeClient, statusFilePath, waitFor } from "./support/bridge-client.mjs";
import { environmentProblem } from "./support/program.mjs";
import { Skip, SkipStep, bridgeOf, kStartMs, runSuite, step, withProgram } from "./support/suite.mjs";

const kQuitMs = 20000;

async function main() {
  const problem = environmentProblem();
  if (problem) throw new Skip(problem);
  await withProgram(async (program) => {
    const bridge = await step("the automation bridge starts and the page reports ready", async () => {
      const client = await bridgeOf(program);
      await client.waitUntilReady({ timeoutMs: kStartMs });
      const health = await client.health();
      assert.equal(health.ok, true);
      assert.equal(health.pid, program.child.pid);
      assert.equal(health.version, "0.4.298");
      return client;
    });

    await step("a request without the token is refused", async () => {
      const anonymous = new BridgeClient({ port: new URL(bridge.base).port, token: "0".repeat(64) });
      await assert.rejects(anonymous.call("snapshot"), (e) => e.status === 401 && e.code === "invalid_token");
    });

    await step("the page starts in the local section", async () => {
      const snapshot = await bridge.call("snapshot");
      assert.equal(snapshot.activeSection, "local");
      assert.deepEqual(await bridge.call("listOpenTerminals"), []);
    });

    // Null when the core has no terminals yet: the steps that need one are
    // left out, the rest still run, and the suite ends skipped.
    let noTerminals = null;
    const panel = await step("a shell panel opens", async () => {
      assert.equal((await bridge.call("selectAgent", "terminal")).selectedAgent, "terminal");
      let made;
      try {
        made = await bridge.call("createLocalSession", "");
      } catch (error) {
        // A program whose core has no terminals yet says so in the status bar.
        const status = (await bridge.call("getText", "#status")).text;
        if (!/not available yet/i.test(status)) throw error;
        noTerminals = `the program has no terminals yet ("${status}")`;
        throw new SkipStep(noTerminals);
      }
      assert.equal(made.created, true);
      assert.equal(made.selectedAgent, "terminal");
      assert.equal(made.sessionPending, false);
      assert.ok(made.panel?.termId, JSON.stringify(made));
      return made.panel;
    });
    const match = panel ? { termId: panel.termId } : null;

    if (panel) {
      await step("typed input reaches the shell and its output comes back", async () => {
        const sent = await bridge.call("sendTerminalInput", match, "echo korvanel-e2e-$((6 * 7))");
        assert.equal(sent.ok, true);
        assert.equal(sent.submitted, true);
        // The shell's arithmetic, not the echoed command line, makes the 42.
        const seen = await bridge.call("waitForTerminalText", match, "korvanel-e2e-42", 20000);
        assert.equal(seen.ok, true);
        assert.ok(seen.excerpt.includes("korvanel-e2e-42"));
        const read = await bridge.call("readTerminal", match, { limit: 4000 });
        assert.ok(!read.text.includes("\x1b"), "escape sequences are stripped");
      });
    }

    await step("sections switch and come back", async () => {
      assert.equal((await bridge.call("switchSection", "workstations")).activeSection, "workstations");
      assert.equal(await bridge.call("getActiveSection"), "workstations");
      assert.equal((await bridge.call("switchSection", "local")).activeSection, "local");
      if (panel) assert.equal((await bridge.call("listOpenTerminals")).length, 1, "the panel is still there");
    });

    await step("an unknown method is refused with its name", async () => {
      await assert.rejects(bridge.call("noSuchMethod"),
        (e) => e.status === 400 && e.code === "automation_failed" && e.detail === "Unknown automation method: noSuchMethod");
    });

    if (panel) {
      await step("the terminal closes", async () => {
        const closed = await bridge.call("closeTerminal", match);
        assert.equal(closed.ok, true);
        assert.equal(closed.closed.termId, panel.termId);
        assert.equal(closed.remaining, 0);
        assert.deepEqual(await bridge.call("listOpenTerminals"), []);
      });
    }

    await step("the program quits and takes its bridge with it", async () => {
      assert.deepEqual(await bridge.call("quitApp"), { ok: true });
      const status = await Promise.race([
        program.exited,
        new Promise((_, reject) => { setTimeout(() => reject(new Error("the program did not quit")), kQuitMs); }),
      ]);
      assert.deepEqual(status, { code: 0, signal: null });
      await waitFor(() => (fs.existsSync(statusFilePath(program.configFolder, program.child.pid)) ? undefined : true),
        { timeoutMs: 1000, what: "the status file to go" });
    });
    if (noTerminals) throw new Skip(noTerminals);
  });
}

runSuite(main);
