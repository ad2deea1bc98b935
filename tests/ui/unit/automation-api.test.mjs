import { test } from "node:test";
import assert from "node:assert/strict";
import { createAutomationApi, handleAutomationRequest } from "../../../ui/app/automation-api.js";
import { base64Chunks, decodeBase64Text, kWriteChunkBytes } from "../../../ui/app/automation-terminals.js";
import { createWorkstationAccess } from "../../../ui/app/automation-workstations.js";
import { fakeEnv, workstationAnswers } from "../support/automation-env.mjs";

const b64 = (text) => Buffer.from(text, "utf8").toString("base64");
const unb64 = (data) => Buffer.from(data, "base64");

test("base64Chunks cuts the UTF-8 bytes at 16 KiB", () => {
  const text = "é".repeat(20000);  // 40,000 bytes
  const chunks = base64Chunks(text);
  assert.deepEqual(chunks.map((c) => unb64(c).length), [kWriteChunkBytes, kWriteChunkBytes, 40000 - 2 * kWriteChunkBytes]);
  assert.equal(Buffer.concat(chunks.map(unb64)).toString("utf8"), text);
  assert.deepEqual(base64Chunks(""), []);
  assert.equal(decodeBase64Text(b64("ünïcode ✓")), "ünïcode ✓");
});

test("sendTerminalInput writes the text and a carriage return in chunks to the focused panel", async () => {
  const writes = [];
  const { env, page } = fakeEnv({
    panels: [{ termId: "t-1", name: "Shell" }, { termId: "t-2", name: "Other" }],
    answers: { pty_write: (args) => { writes.push(args); return null; } },
  });
  const api = createAutomationApi(env);
  const text = "x".repeat(20000);
  const answer = await api.sendTerminalInput({ query: "other" }, text);
  assert.equal(answer.ok, true);
  assert.equal(answer.submitted, true);
  assert.equal(answer.textLength, 20000);
  assert.equal(answer.terminal.termId, "t-2");
  assert.deepEqual(page.focused, ["t-2"]);
  assert.deepEqual(writes.map((w) => w.termId), ["t-2", "t-2"]);
  assert.equal(Buffer.concat(writes.map((w) => unb64(w.data))).toString(), `${text}\r`);

  writes.length = 0;
  await api.sendTerminalInput({}, "ls", { submit: false });
  assert.deepEqual(writes.map((w) => unb64(w.data).toString()), ["ls"]);
  assert.equal(writes[0].termId, "t-2");  // now the focused one
});

test("a relay panel writes through its session and is reconnected once when the session broke", async () => {
  let firstWrite = true;
  const relayed = [];
  const { env, page } = fakeEnv({
    panels: [{
      termId: "relay-rs1-r7", isRelay: true, remoteTermId: "r7", relaySessionId: "rs-1", relayInstanceId: "inst-9",
      relayName: "Office", name: "Office · r7",
    }],
    answers: {
      relay_client_probe: { ok: true },
      relay_client_connect: { sessionId: "rs-2" },
      relay_client_invoke: (args) => {
        relayed.push(args);
        if (firstWrite) { firstWrite = false; throw new Error("Relay client session ended"); }
        return null;
      },
    },
  });
  const api = createAutomationApi(env);
  const answer = await api.sendTerminalInput({}, "whoami");
  assert.deepEqual(relayed.map((r) => [r.sessionId, r.cmd, r.args.termId]),
    [["rs-1", "pty_write", "r7"], ["rs-2", "pty_write", "r7"]]);
  assert.equal(unb64(relayed[1].args.data).toString(), "whoami\r");
  assert.deepEqual(page.closed, [{ termId: "relay-rs1-r7", options: { suppressRemoteKill: true } }]);
  assert.deepEqual(page.relaySpawns, [
    { sessionId: "rs-2", name: "Office", instanceId: "inst-9", options: { remoteTermId: "r7", label: "Office · r7" } },
  ]);
  assert.equal(answer.terminal.termId, "relay-rs-2");
});

test("a relay panel that cannot be recovered says so, and a failed reopen disconnects", async () => {
  {
    const { env } = fakeEnv({
      panels: [{ termId: "relay-x", isRelay: true, relaySessionId: "rs-1" }],
      answers: { relay_client_probe: { ok: false } },
    });
    await assert.rejects(createAutomationApi(env).readTerminal(), { message: "Relay panel cannot be recovered" });
  }
  {
    const { env, page } = fakeEnv({
      panels: [{ termId: "relay-x", isRelay: true, relaySessionId: "rs-1", relayInstanceId: "inst", name: "Lab" }],
      answers: { relay_client_probe: { ok: false }, relay_client_connect: { sessionId: "rs-2" }, relay_client_disconnect: null },
    });
    env.spawnRelayTerminal = async () => null;
    await assert.rejects(createAutomationApi(env).readTerminal(), { message: "Failed to reopen relay panel for Lab" });
    assert.deepEqual(page.calls.at(-1), { cmd: "relay_client_disconnect", args: { sessionId: "rs-2" } });
  }
});

test("readTerminal strips escapes unless asked and keeps the last characters of a limit", async () => {
  const output = `\x1b[1;32mready\x1b[0m ${"0123456789".repeat(30)}✓`;
  const { env } = fakeEnv({ panels: [{ termId: "t-1" }], answers: { get_pty_output_buffer: b64(output) } });
  const api = createAutomationApi(env);
  const plain = await api.readTerminal();
  assert.equal(plain.text, `ready ${"0123456789".repeat(30)}✓`);
  const limited = await api.readTerminal({}, { limit: 100 });
  assert.equal(Array.from(limited.text).length, 100);
  assert.ok(limited.text.endsWith("789✓"));
  assert.ok((await api.readTerminal({}, { stripAnsi: false })).text.startsWith("\x1b[1;32m"));
  await assert.rejects(api.readTerminal({ termId: "nope" }), { message: "No matching terminal is open" });
});

test("waitForTerminalText polls until the text shows and answers an excerpt around it", async () => {
  let reads = 0;
  const { env } = fakeEnv({
    panels: [{ termId: "t-1" }],
    answers: {
      get_pty_output_buffer: () => {
        reads += 1;
        return b64(reads < 3 ? "$ " : `${"a".repeat(500)}hello-e2e${"b".repeat(500)}`);
      },
    },
  });
  const api = createAutomationApi(env);
  const found = await api.waitForTerminalText({}, "hello-e2e", 5000, { contextChars: 10 });
  assert.equal(reads, 3);
  // Context is never below 120 characters.
  assert.equal(found.excerpt, `${"a".repeat(120)}hello-e2e${"b".repeat(120)}`);
  await assert.rejects(api.waitForTerminalText({}, "never", 1000), { message: "Terminal text not found: never" });
});

test("createLocalSession needs the input and a free place, then answers the new panel", async () => {
  const input = { value: "", events: [], dispatchEvent(e) { this.events.push(e.type); } };
  const full = Array.from({ length: 6 }, (_, i) => ({ termId: `t-${i}` }));
  await assert.rejects(createAutomationApi(fakeEnv({ panels: full, inputs: { taskInput: input } }).env).createLocalSession("x"),
    { message: "Terminal grid is full (6 max)" });
  await assert.rejects(createAutomationApi(fakeEnv().env).createLocalSession(),
    { message: "Local session input is not available" });

  const { env } = fakeEnv({ agent: "terminal", inputs: { taskInput: input } });
  const made = await createAutomationApi(env).createLocalSession("");
  assert.deepEqual(input.events, ["input"]);
  assert.deepEqual(made, {
    created: true, prompt: "", selectedAgent: "terminal", sessionPending: false,
    panel: {
      termId: "t-new", remoteTermId: null, sessionId: null, name: "Terminal", cwd: "", isRelay: false,
      relaySessionId: null, relayInstanceId: null, agent: null, sessionName: null, project: "", focused: false,
      running: false,
    },
  });
});

test("openSession takes an exact name over a project holding it; closeTerminal reports what is left", async () => {
  const { env, page } = fakeEnv({
    sessions: [{ id: "s-1", name: "Other", project: "the api work" }, { id: "s-2", name: "api work" }],
  });
  const api = createAutomationApi(env);
  const opened = await api.openSession("api work");
  assert.equal(opened.session.id, "s-2");
  assert.equal(opened.session.isOpen, true);
  assert.equal(opened.panel.termId, "t-s-2");
  await assert.rejects(api.openSession({ name: "missing" }), { message: 'Session not found: {"name":"missing"}' });
  const closed = await api.closeTerminal({ sessionId: "s-2" });
  assert.deepEqual([closed.ok, closed.closed.termId, closed.remaining], [true, "t-s-2", 0]);
  assert.equal(page.panels.length, 0);
  await assert.rejects(api.closeTerminal(), { message: "No matching terminal is open" });
});

// Runs one request and answers the completion it sent.
async function request(api, payload) {
  const completions = [];
  await handleAutomationRequest(payload, { api, call: async (cmd, args) => { completions.push({ cmd, args }); } });
  return completions;
}

test("a request runs the named method with its positional arguments", async () => {
  const { env } = fakeEnv({ panels: [{ termId: "t-1", name: "Shell" }] });
  env.getActiveSection = () => "local";
  const api = createAutomationApi(env);
  assert.deepEqual(await request(api, { requestId: "r1", method: "getActiveSection" }), [
    { cmd: "automation_complete_cmd", args: { requestId: "r1", ok: true, result: "local", error: null } },
  ]);
  const [listed] = await request(api, { requestId: "r2", method: "listOpenTerminals", params: { args: "not a list" } });
  assert.equal(listed.args.result[0].termId, "t-1");
  const [failed] = await request(api, { requestId: "r3", method: "closeTerminal", params: { args: [{ termId: "zz" }] } });
  assert.equal(failed.args.ok, false);
  assert.equal(failed.args.result, null);
  assert.ok(failed.args.error.startsWith("No matching terminal is open | name=Error | Error: No matching"), failed.args.error);
});

test("only the table's own methods answer; fixture methods exist in end-to-end mode only", async () => {
  const { env } = fakeEnv();
  const api = createAutomationApi(env);
  for (const method of ["applyFixture", "clearFixture", "constructor", "toString", "__proto__", "hasOwnProperty", "nope"]) {
    const [done] = await request(api, { requestId: "r", method });
    assert.deepEqual(done.args, { requestId: "r", ok: false, result: null, error: `Unknown automation method: ${method}` });
  }
  const e2e = createAutomationApi(env, { e2e: true });
  assert.equal(typeof e2e.applyFixture, "function");
  assert.equal(typeof e2e.clearFixture, "function");
  // The core decides: with the mode off there, they refuse.
  const [refused] = await request(e2e, { requestId: "r", method: "clearFixture" });
  assert.ok(refused.args.error.startsWith("Desktop E2E runtime is disabled"), refused.args.error);
});

test("requests without an id or a method are ignored, and an answer the shell refuses still ends the request", async () => {
  const api = createAutomationApi(fakeEnv().env);
  assert.deepEqual(await request(api, { method: "listOpenTerminals" }), []);
  assert.deepEqual(await request(api, { requestId: "r", method: "" }), []);
  assert.deepEqual(await request(null, { requestId: "r", method: "x" }), []);

  const sent = [];
  let first = true;
  await handleAutomationRequest({ requestId: "r9", method: "listOpenTerminals" }, {
    api,
    call: async (cmd, args) => {
      sent.push(args);
      if (first) { first = false; throw new Error("answer is not JSON"); }
    },
  });
  assert.equal(sent.length, 2);
  assert.equal(sent[1].ok, false);
  assert.ok(sent[1].error.startsWith("answer is not JSON"));
});

const relayPanel = (over = {}) => ({
  termId: "relay-rs-old", isRelay: true, relaySessionId: "rs-old", relayInstanceId: "inst-a", relayName: "Office",
  remoteTermId: "r1", name: "Office", ...over,
});

test("workstations: the list needs a controller; this machine comes first when the cloud does not list it", async () => {
  {
    const { env } = fakeEnv({ answers: workstationAnswers({ get_controller_status: { enabled: true, hasToken: false } }) });
    assert.deepEqual(await createAutomationApi(env).listWorkstations(), []);
  }
  const { env } = fakeEnv({ answers: workstationAnswers() });
  const api = createAutomationApi(env);
  const list = await api.listWorkstations();
  assert.deepEqual(list.map((w) => [w.id, w.name, w.status, w.online, w.relayReady]), [
    ["inst-self", "devbox", "online", true, false],
    ["inst-a", "Office", "relay_online", true, true],
    ["inst-b", "Lab", "offline", false, false],
  ]);
  assert.deepEqual(Object.keys(list[1]), [
    "id", "name", "os", "appVersion", "capabilityManifest", "status", "lastSeenAt", "activeKeyId", "online", "relayReady",
  ]);
  assert.deepEqual(await api.getCurrentWorkstation(), {
    id: "inst-self", name: "devbox", hostname: "devbox", os: "linux", appVersion: "0.9.1", capabilityManifest: null,
    status: "online", lastSeenAt: null, activeKeyId: null, online: true, relayReady: false, orgId: "org-1", userId: null,
    assignedUserId: null, updateOperation: null, lastUpdateOutcome: null, isCurrent: true, source: "local_context",
  });
  // Helpers stay off the request vocabulary.
  for (const helper of ["findBestWorkstation", "resolveWorkstationByMatch", "invokeRemoteWorkstation"]) {
    assert.equal(helper in api, false, helper);
  }
});

test("the cloud's record of this machine is answered with what only the cloud knows", async () => {
  const device = { id: "inst-self", name: "Dev box", os: "linux", appVersion: "0.9.1", status: "online", userId: "u-1", orgId: "org-9" };
  const { env } = fakeEnv({ answers: workstationAnswers({ get_current_cloud_device_cmd: device }) });
  const current = await createAutomationApi(env).getCurrentWorkstation();
  assert.deepEqual([current.name, current.hostname, current.orgId, current.userId, current.source, current.isCurrent],
    ["Dev box", "devbox", "org-9", "u-1", "cloud_api", true]);
});

test("connectWorkstation: a new session with a panel; the panel there is focused; a dead session's panel is recovered", async () => {
  {
    const { env, page } = fakeEnv({ answers: workstationAnswers() });
    const answer = await createAutomationApi(env).connectWorkstation("office");
    assert.deepEqual(page.calls.filter((c) => c.cmd === "relay_client_connect").map((c) => c.args), [{ instanceId: "inst-a" }]);
    assert.deepEqual(page.relaySpawns, [{ sessionId: "rs-new", name: "Office", instanceId: "inst-a", options: { forceNew: false } }]);
    assert.deepEqual([answer.workstation.id, answer.sessionId, answer.panel.termId, page.switched],
      ["inst-a", "rs-new", "relay-rs-new", ["local"]]);
  }
  {
    const { env, page } = fakeEnv({ panels: [{ termId: "t-1" }, relayPanel()], answers: workstationAnswers() });
    const answer = await createAutomationApi(env).connectWorkstation({ workstation: "Office" });
    assert.deepEqual([answer.sessionId, answer.panel.termId, page.focused, page.relaySpawns.length], ["rs-old", "relay-rs-old", ["relay-rs-old"], 0]);
    assert.equal(page.calls.some((c) => c.cmd === "relay_client_connect"), false);
  }
  {
    const { env, page } = fakeEnv({ panels: [relayPanel()], answers: workstationAnswers({ relay_client_probe: { ok: false } }) });
    const answer = await createAutomationApi(env).connectWorkstation({ id: "inst-a" });
    assert.deepEqual(page.closed, [{ termId: "relay-rs-old", options: { suppressRemoteKill: true } }]);
    assert.deepEqual([answer.sessionId, page.relaySpawns[0].options], ["rs-new", { remoteTermId: "r1", label: "Office" }]);
  }
});

test("a session without a panel waits until it is ready; one that never is gets disconnected", async () => {
  let probes = 0;
  {
    const { env, page } = fakeEnv({ answers: workstationAnswers({ relay_client_probe: () => ({ ok: ++probes >= 3 }) }) });
    const access = createWorkstationAccess(env);
    const answer = await access.ensureRelaySessionForWorkstation("Lab");
    assert.deepEqual([answer.sessionId, answer.panel, probes, page.relaySpawns.length], ["rs-new", null, 3, 0]);
  }
  {
    const { env, page } = fakeEnv({ answers: workstationAnswers({ relay_client_probe: { ok: false } }) });
    const access = createWorkstationAccess(env);
    await assert.rejects(access.ensureRelaySessionForWorkstation("Lab"), { message: "Timed out waiting for relay session to become ready" });
    assert.deepEqual(page.calls.at(-1), { cmd: "relay_client_disconnect", args: { sessionId: "rs-new" } });
    assert.ok(env.now() >= 12000);
  }
  {
    const { env } = fakeEnv({ answers: workstationAnswers() });
    const access = createWorkstationAccess(env);
    await assert.rejects(access.ensureRelaySessionForWorkstation("nowhere"), { message: "Workstation not found: nowhere" });
    const remote = await access.invokeRemoteWorkstation({ query: "lab" }, "get_ui_state_cmd", {});
    assert.deepEqual([remote.workstation.id, remote.sessionId, remote.result], ["inst-b", "rs-new", { ran: "get_ui_state_cmd" }]);
    assert.deepEqual((await access.resolveTarget({})).local, true);
    assert.deepEqual((await access.resolveTarget("devbox")).local, true);
    assert.deepEqual((await access.resolveTarget("lab")).workstation.id, "inst-b");
  }
});

test("openRelayTerminal: needs a controller, focuses the open panel, opens another when asked, and lists the panels", async () => {
  {
    const { env } = fakeEnv({ answers: workstationAnswers({ get_controller_status: { enabled: true, hasToken: false } }) });
    await assert.rejects(createAutomationApi(env).openRelayTerminal("office"), { message: "No controller session is active" });
  }
  const { env, page } = fakeEnv({ panels: [relayPanel()], answers: workstationAnswers() });
  const api = createAutomationApi(env);
  await assert.rejects(api.openRelayTerminal({ name: "Basement" }), { message: 'Workstation not found: {"name":"Basement"}' });
  const focused = await api.openRelayTerminal("office");
  assert.deepEqual([focused.panel.termId, page.statuses.at(-1), page.relaySpawns.length], ["relay-rs-old", "Relay terminal already open: Office", 0]);
  const opened = await api.openRelayTerminal("office", { label: "logs", remoteTermId: "r5" });
  assert.deepEqual(page.relaySpawns, [{ sessionId: "rs-old", name: "Office", instanceId: "inst-a", options: { remoteTermId: "r5", label: "logs" } }]);
  assert.deepEqual(opened.terminals.map((t) => t.termId), ["relay-rs-old", "relay-rs-old"]);
  assert.deepEqual(page.switched, ["local", "local"]);

  // A spawn that gives no panel ends the session made for it.
  const fresh = fakeEnv({ answers: workstationAnswers() });
  fresh.env.spawnRelayTerminal = async () => null;
  await assert.rejects(createAutomationApi(fresh.env).openRelayTerminal("lab"), { message: "Failed to open relay terminal for Lab" });
  assert.deepEqual(fresh.page.calls.at(-1), { cmd: "relay_client_disconnect", args: { sessionId: "rs-new" } });
});
