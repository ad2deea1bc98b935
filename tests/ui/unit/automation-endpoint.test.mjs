import { test } from "node:test";
import assert from "node:assert/strict";
import { createAutomationApi } from "../../../ui/app/automation-api.js";
import {
  createEndpointMethods, kStepUpFreshMs, kUpdatePollMs, kUpdateWatchMs, remoteUpdateSupport,
} from "../../../ui/app/automation-endpoint.js";
import { compareVersions } from "../../../ui/features/workstation-canonical.js";
import { fakeEnv, workstationAnswers } from "../support/automation-env.mjs";

// The relay calls a test saw, as [cmd, args].
const relayed = (page) => page.calls.filter((c) => c.cmd === "relay_client_invoke").map((c) => [c.args.cmd, c.args.args]);
const localCall = (page, cmd) => page.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

function endpointEnv(extra = {}, { flow = null, manifest = { ok: true, status: 200, body: { version: "1.4.0" } } } = {}) {
  const made = fakeEnv({ answers: workstationAnswers(extra) });
  made.page.fetches = [];
  made.env.getAuthFlowState = () => flow;
  made.env.fetch = async (url, init) => {
    made.page.fetches.push({ url, init });
    if (manifest instanceof Error) throw manifest;
    return { ok: manifest.ok, status: manifest.status, json: async () => manifest.body };
  };
  return { ...made, api: createAutomationApi(made.env) };
}

test("argument records keep non-empty texts and real booleans only, locally under args and as the relay's args", async () => {
  const cases = [
    ["startEndpointService", {}, "start_endpoint_service_cmd", {}],
    ["startEndpointService", { serviceName: null }, "start_endpoint_service_cmd", {}],
    ["getEndpointServiceStatus", { serviceName: "" }, "get_endpoint_service_status_cmd", {}],
    ["installEndpointService", { serviceName: "Svc", displayName: 7, startAfterInstall: "yes", force: true },
      "install_endpoint_service_cmd", { serviceName: "Svc" }],
    ["installEndpointService", { description: "d", startAfterInstall: false }, "install_endpoint_service_cmd",
      { description: "d", startAfterInstall: false }],
    ["executePrivilegedEndpointAction", { actionKey: "endpoint.stop_service", force: "yes", startAfterInstall: true },
      "execute_privileged_endpoint_action_cmd", { actionKey: "endpoint.stop_service", startAfterInstall: true }],
    ["operateEndpointAgent", { action: "install", serviceName: "S", executablePath: "/x", force: false },
      "operate_endpoint_agent_cmd", { action: "install", serviceName: "S", force: false }],
    ["repairEndpointInstall", { force: "yes" }, "repair_endpoint_install_cmd", {}],
    ["repairEndpointInstall", undefined, "repair_endpoint_install_cmd", {}],
    ["configureInteractiveAutostart", { taskName: "T", backgroundHost: true, taskPath: null },
      "configure_interactive_autostart_cmd", { taskName: "T", backgroundHost: true }],
    ["removeInteractiveAutostart", { taskName: "T", taskPath: "\\K\\" }, "remove_interactive_autostart_cmd",
      { taskName: "T", taskPath: "\\K\\" }],
  ];
  for (const [method, options, cmd, record] of cases) {
    const label = `${method} ${JSON.stringify(options)}`;
    const local = endpointEnv({ [cmd]: { done: true } });
    const answer = await local.api[method]({}, options);
    assert.deepEqual(localCall(local.page, cmd), [{ args: record }], label);
    assert.deepEqual(answer.result, { done: true }, label);

    const remote = endpointEnv();
    await remote.api[method]("lab", options);
    assert.deepEqual(relayed(remote.page), [[cmd, record]], label);
  }
  // A command without an argument record gets none locally and {} remotely.
  const local = endpointEnv({ get_session_helper_status_cmd: { running: true } });
  await local.api.getSessionHelperStatus();
  assert.deepEqual(localCall(local.page, "get_session_helper_status_cmd"), [{}]);
  const remote = endpointEnv();
  await remote.api.getSessionHelperStatus({ query: "lab" });
  assert.deepEqual(relayed(remote.page), [["get_session_helper_status_cmd", {}]]);
});

test("an empty match and a match naming this machine run locally; another one goes through a relay session", async () => {
  for (const match of [undefined, {}, "", "devbox", { id: "inst-self" }]) {
    const { api, page } = endpointEnv({ get_privileged_execution_status_cmd: { queue: 0 } });
    const answer = await api.getPrivilegedExecutionStatus(match);
    assert.deepEqual([answer.workstation.id, answer.sessionId, answer.via, answer.result], ["inst-self", null, "local", { queue: 0 }],
      JSON.stringify(match));
    assert.equal(page.calls.some((c) => c.cmd.startsWith("relay_client_")), false);
  }
  {
    // The via form: a session without a terminal panel, waited on until ready.
    const { api, page } = endpointEnv();
    const answer = await api.getServiceHostRuntimeStatus("office");
    assert.deepEqual([answer.workstation.id, answer.sessionId, answer.via, answer.result],
      ["inst-a", "rs-new", "relay", { ran: "get_service_host_runtime_status_cmd" }]);
    assert.deepEqual(page.relaySpawns, []);
    assert.ok(page.calls.some((c) => c.cmd === "relay_client_probe"));
  }
  {
    // The panel form opens (or reuses) a relay terminal panel for it.
    const { api, page } = endpointEnv();
    const answer = await api.getEndpointRuntimeStatus({ name: "Office" });
    assert.deepEqual([answer.sessionId, answer.panel.termId, "via" in answer], ["rs-new", "relay-rs-new", false]);
    assert.equal(page.relaySpawns.length, 1);
    const here = await endpointEnv({ get_endpoint_runtime_status_cmd: {} }).api.getEndpointRuntimeStatus();
    assert.deepEqual([here.sessionId, here.panel], [null, null]);
  }
  {
    const { api } = endpointEnv({
      relay_client_invoke: (args) => { throw new Error(`Unknown command: ${args.cmd}`); },
    });
    await assert.rejects(api.getMaintenanceHostStatus("office"), { message: "Unknown command: get_maintenance_host_status_cmd" });
    await assert.rejects(api.stopEndpointService("basement"), { message: "Workstation not found: basement" });
  }
});

test("approval review needs an id and a step-up that outlives the next ten seconds, else invokes nothing", async () => {
  const stepUpAt = (ms) => ({ get_controller_status: { enabled: true, hasToken: true, cachedStepUpExpiresAtMs: ms } });
  {
    const { api, page } = endpointEnv(stepUpAt(kStepUpFreshMs));
    await assert.rejects(api.approvePendingPrivilegedApproval({}, ""), { message: "Approval id is required" });
    await assert.rejects(api.rejectPendingPrivilegedApproval({}), { message: "Approval id is required" });
    assert.deepEqual(page.calls, []);
  }
  const flows = [
    [{ type: "controller-step-up", phase: "waiting_for_callback", url: "u" }, true],
    [{ type: "controller-step-up", phase: "success" }, false],
    [{ type: "cloud", phase: "waiting_for_browser" }, false],
  ];
  for (const [flow, pending] of flows) {
    const { api, page } = endpointEnv(stepUpAt(kStepUpFreshMs), { flow });
    const answer = await api.rejectPendingPrivilegedApproval({}, "approval-1");
    assert.deepEqual(answer, {
      ok: false, status: "requires_step_up", approvalId: "approval-1", decision: "reject",
      pendingAuth: pending ? flow : null, stepUpCommand: "startControllerStepUp",
      nextStep: {
        kind: "controller_step_up", command: "controller_step_up", pendingAuthType: "controller-step-up",
        retryAction: "rejectPendingPrivilegedApproval", approvalId: "approval-1",
      },
    });
    assert.deepEqual(page.calls.map((c) => c.cmd), ["get_controller_status"]);
  }
  {
    const { api } = endpointEnv({ get_controller_status: () => { throw new Error("offline"); } });
    assert.equal((await api.approvePendingPrivilegedApproval({}, "a")).nextStep.retryAction, "approvePendingPrivilegedApproval");
  }
  {
    const { api, page } = endpointEnv({
      ...stepUpAt(kStepUpFreshMs + 1), approve_pending_privileged_approval_cmd: (args) => ({ id: args.id, status: "approved" }),
    });
    const answer = await api.approvePendingPrivilegedApproval(undefined, "approval-2");
    // The id is the invoke's own argument here, not wrapped in args.
    assert.deepEqual(localCall(page, "approve_pending_privileged_approval_cmd"), [{ id: "approval-2" }]);
    assert.deepEqual([answer.ok, answer.status, answer.approvalId, answer.via, answer.sessionId, answer.result],
      [true, "approved", "approval-2", "local", null, { id: "approval-2", status: "approved" }]);
  }
  {
    // Over the relay the other side's refusal is the method's failure.
    const { api } = endpointEnv({
      ...stepUpAt(kStepUpFreshMs + 60000),
      relay_client_invoke: (args) => { throw new Error(`Unknown command: ${args.cmd}`); },
    });
    await assert.rejects(api.rejectPendingPrivilegedApproval("office", "a-1"),
      { message: "Unknown command: reject_pending_privileged_approval_cmd" });
  }
});

test("pending approvals are always an array", async () => {
  for (const [entry, expected] of [[[{ id: "a" }], [{ id: "a" }]], [{ approvals: [] }, []], [null, []]]) {
    const { api } = endpointEnv({ get_pending_privileged_approvals_cmd: entry });
    assert.deepEqual((await api.getPendingPrivilegedApprovals()).result, expected);
  }
});

test("a privileged action stopped at the step-up gate comes back with the step-up hand-back, found through nested results", async () => {
  const { env } = endpointEnv({}, { flow: { type: "controller-step-up", phase: "waiting_for_browser" } });
  const { initiateControllerStepUpIfNeeded: check } = createEndpointMethods(env);
  const nest = (inner, levels) => (levels === 0 ? inner : { result: nest(inner, levels - 1) });
  const gate = { actionResult: { resolution: { status: "requires_step_up" } } };
  const cases = [
    [nest(gate, 1), true],
    [nest(gate, 5), true],
    [nest(gate, 6), false],
    [nest({ errorCode: "step_up_required" }, 2), true],
    [nest({ result: { ok: false, errorCode: "step_up_required" }, authorization: {} }, 1), true],
    // The unwrapping stops at the action's own report: a code further down
    // belongs to something else.
    [nest({ authorization: {}, result: { result: { errorCode: "step_up_required" } } }, 1), false],
    [nest({ actionResult: { resolution: { status: "requires_approval" } }, result: { errorCode: "approval_required" } }, 1), false],
    [nest({ result: "text" }, 1), false],
  ];
  for (const [answer, handsBack] of cases) {
    const out = check(answer);
    if (handsBack) {
      assert.deepEqual(out, {
        ...answer, pendingAuth: { type: "controller-step-up", phase: "waiting_for_browser" }, stepUpInitiated: false,
        stepUpCommand: "startControllerStepUp",
      }, JSON.stringify(answer));
    } else {
      assert.equal(out, answer, JSON.stringify(answer));
    }
  }
  for (const odd of [null, "text", 3, []]) assert.equal(check(odd), odd);

  // Through the method: no retry, one call.
  const { api, page } = endpointEnv({
    operate_endpoint_agent_cmd: { action: "install", actionResult: { resolution: { status: "requires_step_up" } } },
  });
  const answer = await api.operateEndpointAgent({}, { action: "install" });
  assert.deepEqual([answer.via, answer.stepUpInitiated, answer.pendingAuth, answer.result.action], ["local", false, null, "install"]);
  assert.equal(localCall(page, "operate_endpoint_agent_cmd").length, 1);
});

test("versions: one leading v, dot parts by their numbers, missing parts zero", () => {
  const cases = [["v1.2", "1.2.0", 0], ["1.10", "1.9", 1], ["1.2.0-rc1", "1.2.0", 0], ["V2", "1.99.99", 1], ["1.x.3", "1.3", 0]];
  for (const [a, b, sign] of cases) assert.equal(compareVersions(a, b), sign, `${a} vs ${b}`);
  assert.deepEqual([{}, { capabilityManifest: {} }, { capabilityManifest: { remoteUpdate: { supported: 0 } } },
    { capabilityManifest: { remoteUpdate: { supported: true } } }].map(remoteUpdateSupport),
  ["legacy_unknown", "legacy_unknown", "unsupported", "supported"]);
});

// The cloud's list with Office able to update remotely; `version` is what
// Office reports at the n-th call of the list (the workstation lookups use
// the list too).
function updateEnv({
  reports = () => "1.2.0", start = () => new Promise(() => {}), relay = (args) => ({ checked: args.cmd }), manifest, office = {},
} = {}) {
  let listed = 0;
  const devices = () => {
    listed += 1;
    return [
      { id: "inst-a", name: "Office", os: "windows", status: "relay_online", appVersion: reports(listed),
        capabilityManifest: { remoteUpdate: { supported: true } }, ...office },
      { id: "inst-b", name: "Lab", os: "linux", appVersion: "1.3.0", status: "offline" },
    ];
  };
  const made = endpointEnv({
    get_cloud_devices: devices,
    relay_client_invoke: (args) => (args.cmd === "start_update_install_cmd" ? start() : relay(args)),
  }, manifest ? { manifest } : {});
  // Sleeps go through the event loop, so a call that answers at once
  // settles before the next poll of the watch.
  made.env.sleep = (ms) => new Promise((resolve) => { setImmediate(() => { made.env.advance(ms); resolve(); }); });
  let clock = 0;
  made.env.now = () => clock;
  made.env.advance = (ms) => { clock += ms; };
  made.polls = () => made.page.calls.filter((c) => c.cmd === "get_cloud_devices").length;
  return made;
}

test("updateWorkstation: the watch sees the new version before the call answers", async () => {
  const { api, page, polls } = updateEnv({ reports: (n) => (n >= 6 ? "v1.4" : "1.2.0"), office: { status: "offline", derivedStatus: "relay_online" } });
  const answer = await api.updateWorkstation("office");
  assert.deepEqual([answer.installed, answer.version, answer.observedRestart, answer.workstation.id, answer.sessionId],
    [true, "v1.4", false, "inst-a", "rs-new"]);
  assert.equal("result" in answer, false);
  assert.deepEqual(page.fetches[0].init, { cache: "no-store", credentials: "omit" });
  const seen = polls();
  await new Promise((resolve) => { setTimeout(resolve, 20); });
  assert.equal(polls(), seen, "nothing polls once the method has answered");
});

test("updateWorkstation: a call that answers first waits for the report, then answers both", async () => {
  {
    const { api } = updateEnv({
      reports: (n) => (n === 6 ? null : (n >= 9 ? "1.4.0" : "1.2.0")),
      start: () => ({ phase: "checking", targetVersion: "1.4.0" }),
    });
    const answer = await api.updateWorkstation({ id: "inst-a" });
    assert.deepEqual([answer.installed, answer.version, answer.result], [true, "1.4.0", { phase: "checking", targetVersion: "1.4.0" }]);
  }
  {
    // Never reported: the watch's time-out only empties the observation.
    const { api, env, polls } = updateEnv({ start: () => ({ targetVersion: "1.4.0" }), manifest: { ok: false, status: 503 } });
    const answer = await api.updateWorkstation("office");
    // Without a manifest the target is the version the workstation has, which it reports at once.
    assert.deepEqual([answer.installed, answer.version, answer.observedRestart], [true, "1.2.0", false]);
    assert.ok(env.now() < kUpdatePollMs * 2);
    assert.ok(polls() > 0);
  }
  {
    const { api, env, polls } = updateEnv({ start: () => ({ targetVersion: "1.4.0" }) });
    const answer = await api.updateWorkstation("office");
    assert.deepEqual([answer.installed, answer.version, answer.observedRestart], [false, "1.4.0", false]);
    assert.ok(env.now() >= kUpdateWatchMs && env.now() < kUpdateWatchMs + 2 * kUpdatePollMs, String(env.now()));
    // The first lookups resolve the workstation; then one list per five seconds.
    assert.ok(polls() <= kUpdateWatchMs / kUpdatePollMs + 4, String(polls()));
  }
});

test("updateWorkstation: a relay that drops while installing counts as an update once the version shows", async () => {
  {
    let down = false;
    const { api } = updateEnv({
      reports: (n) => (n >= 8 ? "1.4.0" : "1.2.0"),
      start: () => { down = true; throw new Error("Relay Socket Closed while waiting"); },
      office: { get status() { return down ? "offline" : "relay_online"; } },
    });
    const answer = await api.updateWorkstation("office");
    assert.deepEqual([answer.installed, answer.version, answer.observedRestart, answer.recoveredAfterDisconnect],
      [true, "1.4.0", true, true]);
  }
  {
    const { api } = updateEnv({ start: () => { throw new Error("NetworkError when attempting to fetch resource."); } });
    await assert.rejects(api.updateWorkstation("office"), { message: "Timed out waiting for workstation to report v1.4.0" });
  }
  {
    const { api } = updateEnv({ start: () => { throw new Error("Permission denied"); } });
    await assert.rejects(api.updateWorkstation("office"), { message: "Permission denied" });
  }
});

test("remote update support: legacy and unsupported builds are answered without a call, unknown commands the same way", async () => {
  {
    const { api, page } = updateEnv({ office: { capabilityManifest: { relay: { connected: true } } } });
    const answer = await api.updateWorkstation("office");
    assert.deepEqual(answer, {
      workstation: answer.workstation, sessionId: "rs-new", panel: answer.panel, supported: false,
      reason: "remote_updater_unavailable", support: "legacy_unknown", currentVersion: "1.2.0", latestVersion: "1.4.0",
      updateAvailable: true,
      message: "This workstation is on a legacy desktop build. Update it locally once, then retry the remote update.",
    });
    assert.deepEqual(relayed(page), []);
  }
  {
    const { api, page } = updateEnv({ office: { capabilityManifest: { remoteUpdate: { supported: false } } }, manifest: new Error("offline") });
    const answer = await api.checkWorkstationUpdates("office");
    assert.deepEqual([answer.support, answer.latestVersion, answer.updateAvailable, answer.message], ["unsupported", null, null,
      "This workstation explicitly reports that remote-triggered updates are unsupported."]);
    assert.deepEqual(relayed(page), []);
  }
  {
    const { api, page } = updateEnv({ reports: () => "1.4.0" });
    const answer = await api.checkWorkstationUpdates("office");
    assert.deepEqual([answer.result, answer.panel.termId], [{ checked: "check_for_updates_cmd" }, "relay-rs-new"]);
    assert.deepEqual(relayed(page), [["check_for_updates_cmd", {}]]);
  }
  {
    const { api, polls } = updateEnv({ start: () => { throw new Error("Unknown command: start_update_install_cmd"); } });
    const answer = await api.updateWorkstation("office");
    assert.deepEqual([answer.supported, "support" in answer, answer.updateAvailable, answer.message], [false, false, true,
      "This workstation version does not support relay-triggered install yet. Update it locally once, then retry."]);
    const seen = polls();
    await new Promise((resolve) => { setTimeout(resolve, 20); });
    assert.equal(polls(), seen, "the watch ends with the answer");
  }
  {
    const { api } = updateEnv({ relay: () => { throw new Error("remote failed: Unknown command: check_for_updates_cmd"); } });
    const answer = await api.checkWorkstationUpdates("office");
    assert.deepEqual([answer.supported, "support" in answer], [false, false]);
    assert.equal(answer.message, "This workstation version does not support browser/relay-triggered updates yet. It needs one local update first.");
  }
});

test("local update methods: a failed check is no update; an empty install answer is not installed", async () => {
  assert.deepEqual(await endpointEnv({ check_for_updates_cmd: () => { throw new Error("boom"); } }).api.checkForUpdates(),
    { supported: false, update: null });
  assert.deepEqual(await endpointEnv({ check_for_updates_cmd: { supported: true, update: null } }).api.checkForUpdates(),
    { supported: true, update: null });
  assert.deepEqual(await endpointEnv({ download_and_install_update_cmd: null }).api.installLocalUpdate(), { installed: false });
  assert.deepEqual(await endpointEnv({ download_and_install_update_cmd: { phase: "downloading" } }).api.installLocalUpdate(),
    { phase: "downloading" });
  await assert.rejects(endpointEnv({ download_and_install_update_cmd: () => { throw new Error("No update"); } }).api.installLocalUpdate(),
    { message: "No update" });
});
