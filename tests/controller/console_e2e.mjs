// End to end: two real programs under one private X server against the
// program cloud-double. The first signs in to the cloud as a workstation
// and holds its relay connection; the second signs in as the
// organisation's controller and uses the control centre as a user would:
// the Workstations view lists the first one, Connect opens a relay terminal
// on it, Governance shows the double's policy, controllers and audit log,
// Organization its name and members, Approvals takes an approval and a
// rejection of this machine's privileged requests after a step-up, and the
// automation methods answer over the bridge, some of them through the relay.
// Screenshots of the views land in the build folder's test-artifacts.
//
// Exit codes: 0 passed, 1 failed, 77 skipped (under CI=true a missing
// environment fails instead).
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { followToCallback, signInController, startWorkstation, withCloudProgram } from "../e2e/support/cloud-double.mjs";
import { buildDir } from "../e2e/support/program.mjs";
import { bridgeOf, kStartMs, runSuite, step } from "../e2e/support/suite.mjs";

const artifacts = path.join(buildDir, "test-artifacts");

const post = (url, body, method = "POST") => fetch(url, {
  method, headers: { "content-type": "application/json" }, body: JSON.stringify(body),
});

// The double answers these controller reads from the test's script.
async function scriptAnswer(cloud, method, apiPath, body) {
  const r = await post(`${cloud.control}/control/faults`, { method, path: apiPath, status: 200, body: JSON.stringify(body), count: 1000 });
  assert.equal(r.status, 200, await r.text());
}

// What the controller's screen shows, as the program itself captures it.
// The web view repaints the window a moment after the page changed.
const kPaintSettleMs = 1500;

async function screenshot(bridge, name) {
  await new Promise((resolve) => { setTimeout(resolve, kPaintSettleMs); });
  const shot = await bridge.call("captureRemoteScreen", {});
  fs.mkdirSync(artifacts, { recursive: true });
  const file = path.join(artifacts, name);
  fs.writeFileSync(file, Buffer.from(shot.capture.base64, "base64"));
  console.log(`# screenshot: ${file}`);
}

// The controller's own runtime folder, where its approval queue lives: a
// fresh one, so no earlier run's requests show.
const programData = fs.mkdtempSync(path.join(os.tmpdir(), "korvanel-console-data-"));

async function main() {
  await withCloudProgram(async (run) => {
    const { cloud, openedUrl } = run;
    let host = null;
    try {
      host = await step("a second program signs in as a workstation and joins the relay", () => startWorkstation(cloud));

      await step("the double lists it and scripts the organisation's members, controllers, policy and audit", async () => {
        const now = new Date().toISOString();
        const r = await post(`${cloud.control}/control/controller/instances`, [
          { id: host.instanceId, name: "host-box", hostname: "host-box", os: "linux", appVersion: "0.9.0", relayReady: true, lastSeenAt: now, activeKeyId: "key-host" },
          { id: "instance-mac", name: "studio", hostname: "studio", os: "macos", status: "offline" },
        ], "PUT");
        assert.equal(r.status, 200);
        await scriptAnswer(cloud, "GET", "/api/org/members", { members: [
          { id: "u1", email: "controller@example.test", role: "owner" }, { id: "u2", email: "dev@example.test", role: "member" },
          { id: "u3", email: "ops@example.test", role: "admin" },
        ] });
        await scriptAnswer(cloud, "GET", "/api/controllers", { controllers: [
          { id: "ctrl-laptop", displayName: "Ops laptop", platform: "macos", status: "active", trustedState: "trusted" },
        ] });
        await scriptAnswer(cloud, "GET", "/api/org/security-policy", {
          requireTrustedControllerForRelay: true, requireTrustedControllerForControllerGovernance: true,
        });
        await scriptAnswer(cloud, "GET", "/api/audit", [
          { eventType: "device.rotation.approved", createdAt: now, payload: { instanceId: "instance-mac", keyId: "k2" }, userId: "u3" },
          { eventType: "controller.signed_in", createdAt: now, userId: "u1" },
        ]);
      });

      const bridge = await step("the controller signs in from the Workstations view", async () => {
        const client = await bridgeOf(run.program);
        await client.waitUntilReady({ timeoutMs: kStartMs });
        await signInController(client, openedUrl);
        return client;
      });

      await step("the Workstations view lists the workstation, relay-connected and verified", async () => {
        await bridge.call("click", "#wsRefresh");
        await bridge.call("waitForText", "host-box", 20000);
        const table = (await bridge.call("getText", "#wsTableBody")).text;
        assert.match(table, /host-box\s+Linux\s+v0\.9\.0\s+Just now\s+Verified\s+Connect\s*Desktop\s*Details/);
        assert.match(table, /studio\s+macOS/);
        await screenshot(bridge, "console-workstations.jpg");
      });

      await step("Connect opens a relay terminal on it", async () => {
        await bridge.call("click", `#wsTableBody [data-ws-action='connect'][data-ws-id='${host.instanceId}']`);
        await bridge.call("waitForText", "Connected to host-box", 30000);
        const terminals = await bridge.call("listOpenTerminals");
        const relay = terminals.find((t) => t.isRelay);
        assert.ok(relay, JSON.stringify(terminals));
        assert.equal(relay.relayInstanceId, host.instanceId);
        await screenshot(bridge, "console-relay-terminal.jpg");
      });

      await step("Governance shows the policy, the controllers and the audit log", async () => {
        await bridge.call("click", "[data-testid='nav-governance']");
        await bridge.call("waitForText", "Trusted controllers are required for relay access, controller governance.", 20000);
        await bridge.call("waitForText", "Ops laptop", 20000);
        await bridge.call("waitForText", "device.rotation.approved", 20000);
        const audit = (await bridge.call("getText", "#auditLog")).text;
        assert.match(audit, /instanceId=instance-mac · keyId=k2/);
        const note = (await bridge.call("getText", "#governanceAccessNote")).text;
        assert.equal(note, "You can review audit activity, manage controllers, and edit organization security policy.");
        await screenshot(bridge, "console-governance.jpg");
      });

      await step("Organization shows the shared organisation, its role and members", async () => {
        await bridge.call("click", "[data-testid='nav-organization']");
        await bridge.call("waitForText", "Members", 20000);
        const summary = (await bridge.call("getText", "#orgSummary")).text;
        assert.match(summary, /Name\s*Acme Robotics/);
        assert.match(summary, /Role\s*owner/);
        assert.match(summary, /Context\s*team/);
        assert.match(summary, /Members\s*3/);
        await screenshot(bridge, "console-organization.jpg");
      });

      await step("an owner rejects and approves this machine's privileged requests from Approvals after a step-up", async () => {
        // With the session helper beside it the install is whole, so the
        // service install is offered; it waits for an approval, and nothing
        // here runs it.
        fs.linkSync(path.join(buildDir, "src", "main", "korvanel-session-helper"),
          path.join(run.install.programFolder, "korvanel-session-helper"));
        // By action key and by the agent's verb: the same gate.
        const request = async (method, options) => {
          const asked = await bridge.call(method, "", options);
          assert.equal(asked.via, "local", JSON.stringify(asked).slice(0, 400));
          assert.equal(asked.result?.result?.errorCode, "approval_required", JSON.stringify(asked.result?.result));
          const pending = (await bridge.call("getPendingPrivilegedApprovals", "")).result;
          assert.equal(pending.length, 1, JSON.stringify(pending));
          assert.equal(pending[0].title, "Install endpoint service");
          return pending[0].id;
        };
        const review = async (action, id, shot) => {
          // A request made while the view is open shows after a refresh.
          await bridge.call("click", "[data-testid='nav-approvals']");
          await bridge.call("click", "#approvalsRefresh");
          await bridge.call("waitForText", "Install endpoint service", 20000);
          if (shot) await screenshot(bridge, shot);
          await bridge.call("click", `#approvalQueue [data-approval-action='${action}'][data-id='${id}']`);
        };

        // The first review asks for a fresh sign-in; the second reuses it.
        const opened = run.openedCount();
        const first = await request("executePrivilegedEndpointAction", { actionKey: "endpoint.install_service" });
        await review("reject", first, "console-approvals.jpg");
        const stepUp = await followToCallback(await run.openedUrl(opened));
        assert.equal(stepUp.status, 200, stepUp.text);
        await bridge.call("waitForText", "Privileged action rejected", 30000);
        await bridge.call("waitForText", "No pending approvals", 20000);

        const second = await request("operateEndpointAgent", { action: "install" });
        assert.notEqual(second, first);
        await review("approve", second);
        await bridge.call("waitForText", "Privileged action approved", 30000);
        await bridge.call("waitForText", "No pending approvals", 20000);
        assert.equal(run.openedCount(), opened + 1, "a second step-up was asked for");
        assert.deepEqual((await bridge.call("getPendingPrivilegedApprovals", "")).result, []);
        await screenshot(bridge, "console-approvals-reviewed.jpg");
      });

      await step("the automation methods answer over the bridge, some through the relay", async () => {
        const context = await bridge.call("getAccountContext");
        assert.equal(context.controller.signedIn, true);
        assert.equal(context.organization.name, "Acme Robotics");
        assert.equal(context.organization.role, "owner");
        assert.equal(context.organization.memberCount, 3);
        const windows = await bridge.call("listRemoteWindows", "host-box");
        assert.equal(windows.via, "relay");
        assert.equal(windows.workstation.id, host.instanceId);
        assert.ok(Array.isArray(windows.windows), JSON.stringify(windows));
        assert.ok(windows.assessment.level, JSON.stringify(windows.assessment));
        // The workstation's endpoint runtime, read on that machine through the relay.
        const started = Date.now();
        const runtime = await bridge.call("getEndpointRuntimeStatus", "host-box");
        const took = Date.now() - started;
        assert.equal(runtime.workstation.id, host.instanceId);
        assert.ok(runtime.sessionId, JSON.stringify(runtime).slice(0, 400));
        assert.equal(runtime.result?.installHealth?.installDir, host.install.programFolder, JSON.stringify(runtime).slice(0, 400));
        console.log(`# endpoint runtime status through the relay: ${took} ms, install health ${runtime.result.installHealth.status}`);
        // A privileged action on the workstation meets that machine's own
        // gates: it wants a step-up there, and the answer says how to start one.
        const repair = await bridge.call("executePrivilegedEndpointAction", "host-box", { actionKey: "endpoint.repair_install" });
        assert.equal(repair.via, "relay");
        assert.equal(repair.workstation.id, host.instanceId);
        assert.equal(repair.result?.result?.errorCode, "step_up_required", JSON.stringify(repair.result?.result));
        assert.equal(repair.stepUpCommand, "startControllerStepUp");
        // Its build reports no remote updater, so nothing is asked of it.
        const updates = await bridge.call("checkWorkstationUpdates", "host-box");
        assert.equal(updates.workstation.id, host.instanceId);
        assert.equal(updates.support, "legacy_unknown", JSON.stringify(updates).slice(0, 400));
        assert.equal(updates.supported, false);
        await assert.rejects(bridge.call("createEndpointOperationTask", { templateId: "t", targetInstanceIds: [" "] }),
          /At least one targetInstanceId is required/);
      });
    } catch (error) {
      host?.printOutput();
      throw error;
    } finally {
      await host?.stop();
    }
  }, { env: { PROGRAMDATA: programData } }).finally(() => fs.rmSync(programData, { recursive: true, force: true }));
}

runSuite(main);
