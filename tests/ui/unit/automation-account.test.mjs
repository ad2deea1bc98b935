import { test } from "node:test";
import assert from "node:assert/strict";
import { assessUi, createAccountMethods, windowSelector } from "../../../ui/app/automation-account.js";

// A stand-in page whose core answers from a table (functions get the
// arguments); this machine is "this-host", the organisation lists
// "build-box" as relay-ready.
function fakeEnv(answers = {}, extra = {}) {
  let clock = 0;
  const page = { calls: [], spawns: [], switched: [], refreshed: [], flow: null, opened: [] };
  const table = {
    get_controller_status: { enabled: true, hasToken: true },
    get_cloud_status: { enabled: true, hasToken: true, instanceId: "inst-self" },
    get_host_os_cmd: "linux",
    get_local_hostname_cmd: "this-host",
    get_current_cloud_device_cmd: null,
    get_org_context: { organizationId: "org-1", organizationName: "Acme", role: "owner", isPersonal: false },
    get_cloud_devices: [{ id: "ws-build", name: "build-box", os: "linux", relayReady: true }],
    relay_client_connect: { sessionId: "rs-1" },
    relay_client_probe: { ok: true },
    ...answers,
  };
  const env = {
    invoke: async (cmd, args) => {
      page.calls.push({ cmd, args });
      if (!(cmd in table)) throw new Error(`Unknown command: ${cmd}`);
      const a = table[cmd];
      return typeof a === "function" ? a(args) : a;
    },
    now: () => clock,
    sleep: async (ms) => { clock += ms; },
    getVersion: async () => "1.2.3",
    setStatus: () => {},
    state: { panels: () => [], sessions: () => [], focusedTermId: () => null, selectedAgent: () => "codex" },
    focusTerminal: () => {},
    switchSection: (s) => { page.switched.push(s); },
    spawnRelayTerminal: async (sessionId, name, instanceId) => {
      page.spawns.push({ sessionId, name, instanceId, at: page.calls.length });
      return { termId: `relay-${sessionId}`, isRelay: true, relaySessionId: sessionId, relayInstanceId: instanceId };
    },
    openUrl: async (url) => { page.opened.push(url); },
    detectDesktopOs: () => "linux",
    updateContextAndRail: async () => { page.refreshed.push("context"); },
    reloadActiveSection: async () => { page.refreshed.push("section"); },
    authFlow: {
      getAuthFlowState: () => page.flow,
      beginAuthFlow: (f) => { page.flow = { ...f }; },
      markAuthAwaitingCallback: (type, message) => { page.flow = { ...page.flow, phase: "waiting_for_callback", message }; },
      openAuthFlowUrl: async () => {
        if (!page.flow?.url) throw new Error("No pending authentication URL is available");
        page.opened.push(page.flow.url);
        return { ok: true, url: page.flow.url };
      },
    },
    ...extra,
  };
  return { env, page, methods: createAccountMethods(env), advance: (ms) => { clock += ms; } };
}

const callsOf = (page, cmd) => page.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

test("the UI assessment: the first rule that applies wins", () => {
  const cases = [
    [{ state: { sessionLocked: true }, tree: { focusedElement: {} } }, "unavailable", "session_locked"],
    [{ windows: { sessionLocked: true } }, "unavailable", "session_locked"],
    [{ tree: { windowElement: { name: "x" } }, capture: { captureMethod: "window_dc" } }, "available", "semantic_focus_accessible"],
    [{ capture: { captureMethod: "window_dc" } }, "limited", "window_dc_partial_fidelity"],
    [{ capture: { captureMethod: "print_window" } }, "limited", "print_window_partial_fidelity"],
    [{ capture: { captureMethod: "desktop_copy" } }, "available", "desktop_copy"],
    [{ windows: { windows: [], foregroundWindowId: null, inputDesktop: null } }, "limited", "interactive_desktop_unconfirmed"],
    [{ windows: { foregroundWindowId: "4194307" } }, "available", "interactive_desktop_detected"],
    [{ tree: { focusedElement: null, windowElement: null, foregroundWindowId: "12" } }, "available", "interactive_desktop_detected"],
  ];
  for (const [inputs, level, reason] of cases) {
    const a = assessUi(inputs);
    assert.deepEqual([a.level, a.reason], [level, reason], JSON.stringify(inputs));
  }
  assert.deepEqual(assessUi({ tree: { focusedElement: {} } }), {
    level: "available", reason: "semantic_focus_accessible", recommendedMode: "semantic_and_targeted",
    visualAutomationAvailable: true, semanticAutomationAvailable: true,
  });
  assert.deepEqual([windowSelector("Editor"), windowSelector({ windowId: "7" }), windowSelector(3)],
    [{ titleQuery: "Editor" }, { windowId: "7" }, {}]);
});

test("this machine: the local command, else the session helper, which the page never calls itself", async () => {
  const windows = { windows: [{ id: "1", title: "Term" }], inputDesktop: null, sessionLocked: null, foregroundWindowId: "1" };
  {
    const { methods, page } = fakeEnv({ list_ui_windows_cmd: windows });
    const answer = await methods.listRemoteWindows();
    assert.equal(answer.via, "local");
    assert.equal(answer.sessionId, null);
    assert.equal(answer.workstation.isCurrent, true);
    assert.deepEqual(answer.windows, windows.windows);
    assert.equal(answer.assessment.reason, "interactive_desktop_detected");
    assert.deepEqual(callsOf(page, "list_ui_windows_cmd"), [{}]);
  }
  {
    // No helper, and launching one gives no endpoint.
    const { methods, page } = fakeEnv({
      list_ui_windows_cmd: () => { throw new Error("Cannot open display"); },
      get_session_helper_status_cmd: { running: false, ready: false, helperEndpoint: null },
      launch_session_helper_cmd: { running: true, ready: false },
    });
    await assert.rejects(methods.listRemoteWindows(""), { message: "Session helper is not available" });
    assert.equal(callsOf(page, "launch_session_helper_cmd").length, 1);
  }
  {
    // A running helper is handed to the core's forwarding with its route.
    const { methods, page } = fakeEnv({
      ui_click_cmd: () => { throw new Error("XTest is missing"); },
      get_session_helper_status_cmd: { running: true, ready: true, helperEndpoint: "http://127.0.0.1:4555" },
      forward_session_helper_request_cmd: { ok: true, native: true },
    });
    const answer = await methods.clickRemote({}, "10", 20, { doubleClick: "yes" });
    assert.equal(answer.via, "session_helper");
    assert.deepEqual(answer.result, { ok: true, native: true });
    assert.deepEqual(callsOf(page, "ui_click_cmd"), [{ args: { x: 10, y: 20, button: "left", doubleClick: false } }]);
    assert.deepEqual(callsOf(page, "forward_session_helper_request_cmd"),
      [{ route: "/click", body: { x: 10, y: 20, button: "left", doubleClick: false } }]);
    assert.deepEqual(callsOf(page, "launch_session_helper_cmd"), []);
  }
  {
    // The helper's refusal is the method's error.
    const { methods, page } = fakeEnv({
      capture_screen_cmd: () => { throw new Error("no display"); },
      get_session_helper_status_cmd: { running: true, ready: true, helperEndpoint: "http://127.0.0.1:4555" },
      forward_session_helper_request_cmd: () => { throw new Error("Session helper request failed for GET /capture-screen: 500 Internal Server Error"); },
    });
    await assert.rejects(methods.captureRemoteScreen(), { message: "Session helper request failed for GET /capture-screen: 500 Internal Server Error" });
    assert.deepEqual(callsOf(page, "forward_session_helper_request_cmd"), [{ route: "/capture-screen", body: null }]);
  }
});

test("another workstation: its relay panel is opened before the click goes through the relay", async () => {
  const { methods, page } = fakeEnv({ relay_client_invoke: (a) => ({ ok: true, echoed: a.args }) });
  const answer = await methods.clickRemote("build-box", 5, 6, { button: "right", doubleClick: true });
  assert.equal(answer.via, "relay");
  assert.equal(answer.sessionId, "rs-1");
  assert.equal(answer.workstation.id, "ws-build");
  const invokes = callsOf(page, "relay_client_invoke");
  assert.deepEqual(invokes, [{ sessionId: "rs-1", cmd: "ui_click_cmd", args: { x: 5, y: 6, button: "right", doubleClick: true } }]);
  const invokeAt = page.calls.findIndex((c) => c.cmd === "relay_client_invoke");
  assert.equal(page.spawns.length, 1);
  assert.ok(page.spawns[0].at <= invokeAt, "the panel opens before the click is sent");
  assert.deepEqual(callsOf(page, "ui_click_cmd"), []);

  // A window named by title: its bounds' corner plus the offsets.
  const listed = { windows: [{ id: "9", title: "Editor", processName: "code", bounds: { left: 100, top: 50 } }] };
  const two = fakeEnv({ relay_client_invoke: (a) => (a.cmd === "list_ui_windows_cmd" ? listed : { ok: true }) });
  const click = await two.methods.clickRemoteInWindow("build-box", "CODE", 3, 4);
  assert.deepEqual([click.x, click.y, click.window.id], [103, 54, "9"]);
  await assert.rejects(two.methods.clickRemoteInWindow("build-box", "nothing"), { message: "Remote window not found for relative click" });
});

test("discovery and endpoint-operation arguments, and what is required", async () => {
  const { methods, page } = fakeEnv({
    list_discovery_sites: {}, get_discovery_overview: {}, list_discovered_devices: {}, get_discovered_device: {},
    get_endpoint_operation_template: {}, create_endpoint_operation_task: { id: "task-1" },
  });
  await methods.getDiscoverySites({ scope: "everything" });
  await methods.getDiscoverySites({ scope: "all", siteId: "s-1" });
  await methods.getDiscoveryOverview();
  await methods.getDiscoveredDevices({ reachability: "up" });
  assert.deepEqual(callsOf(page, "list_discovery_sites"), [{ scope: "assigned", siteId: null }, { scope: "all", siteId: "s-1" }]);
  assert.deepEqual(callsOf(page, "get_discovery_overview"), [{ scope: "assigned" }]);
  assert.deepEqual(callsOf(page, "list_discovered_devices"), [{ scope: "assigned", siteId: null, reachability: "up", installability: null }]);

  const refusals = [
    [() => methods.getDiscoveredDevice("  "), "Discovered device id is required"],
    [() => methods.getEndpointOperationTemplate(""), "Endpoint operation template id is required"],
    [() => methods.createEndpointOperationTask({ targetInstanceIds: ["a"] }), "Endpoint operation templateId is required"],
    [() => methods.createEndpointOperationTask({ templateId: "t", targetInstanceIds: ["", "  ", 7] }), "At least one targetInstanceId is required"],
    [() => methods.switchControllerOrganization(""), "Organization id is required"],
  ];
  for (const [call, message] of refusals) await assert.rejects(call(), { message });

  await methods.createEndpointOperationTask({ templateId: " t-1 ", targetInstanceIds: [" ws-a ", ""], routingPolicy: "nope" });
  assert.deepEqual(callsOf(page, "create_endpoint_operation_task"), [{ args: { templateId: "t-1", inputs: {}, targetInstanceIds: ["ws-a"] } }]);
  await methods.getEndpointOperationTemplate(" t-2 ");
  assert.deepEqual(callsOf(page, "get_endpoint_operation_template"), [{ args: { id: "t-2" } }]);
});

test("account context, organisation switch and the sign-in flows", async () => {
  const members = Array.from({ length: 60 }, (_, i) => ({ id: `u${i}`, email: `u${i}@x.test`, role: "member", extra: 1 }));
  const { methods, page } = fakeEnv({
    get_config: { workspaceRoot: "/w" },
    get_controller_status: { enabled: true, hasToken: true, email: "c@x.test", controllerDeviceId: "cd-1" },
    get_agent_account_cmd: () => { throw new Error("no agent"); },
    get_org_members: { members },
    switch_controller_organization: { ok: true },
    controller_sign_in: { port: 4321, nonce: "n1" },
    cloud_sign_in: { port: 4322, nonce: "n2" },
  });
  const context = await methods.getAccountContext();
  assert.equal(context.appVersion, "1.2.3");
  assert.equal(context.updateChannel, "stable");
  assert.equal(context.selectedAgent, "codex");
  assert.deepEqual(context.controller.signedIn, true);
  assert.equal(context.organization.type, "shared");
  assert.equal(context.organization.memberCount, 60);
  assert.equal(context.organization.members.length, 50);
  assert.deepEqual(context.organization.members[0], { id: "u0", email: "u0@x.test", name: null, role: "member" });
  assert.equal(context.agentAccount, null);

  await methods.switchControllerOrganization(" org-2 ");
  assert.deepEqual(callsOf(page, "switch_controller_organization"), [{ organizationId: "org-2" }]);
  assert.deepEqual(page.refreshed, ["context", "section"]);

  const signIn = await methods.startControllerSignIn();
  assert.equal(signIn.displayName, "Korvanel Desktop (linux)");
  const url = new URL(signIn.url);
  assert.deepEqual([...url.searchParams.keys()], ["callback_port", "nonce", "platform", "display_name"]);
  assert.equal(page.flow.phase, "waiting_for_callback");
  assert.deepEqual(page.opened, [signIn.url]);

  const cloud = await methods.startCloudSignIn();
  assert.deepEqual([...new URL(cloud.url).searchParams], [
    ["port", "4322"], ["nonce", "n2"], ["device_type", "desktop"], ["os", "linux"], ["instance_id", "inst-self"],
  ]);
  assert.equal(methods.getPendingAuth().type, "cloud");
  assert.deepEqual(await methods.openPendingAuthUrl(), { ok: true, url: cloud.url });
  assert.equal(page.opened.at(-1), cloud.url);

  // The wait polls the flow until one of the asked type ends, or gives up
  // with the type named.
  await assert.rejects(methods.waitForAuthResult("cloud", 1000), { message: "Authentication flow did not complete in time: cloud" });
  page.flow = { ...page.flow, type: "controller", phase: "error" };
  await assert.rejects(methods.waitForAuthResult("cloud", 1000), { message: "Authentication flow did not complete in time: cloud" });
  const done = await methods.waitForAuthResult(undefined, 60000, { pollMs: 10 });
  assert.equal(done.phase, "error");
});
