// Relay terminal panels in the page against the fake shell, which plays the
// relay client session and the workstation behind it: choosing the remote
// terminal, the panel's header, recovery across a drop by sequence number,
// relay error handling, acknowledgements and usage reports, and closing.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  startBrowser, invokes, shellIdle, statusText, waitForTerminalScreen as waitForScreen,
} from "../support/browser.mjs";

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });

const kSession = "5e551011-aaaa-4bbb-8ccc-000000000001";
const kOtherSession = "0777e2b2-aaaa-4bbb-8ccc-000000000002";
const b64 = (text) => Buffer.from(text, "utf8").toString("base64");
const unb64 = (text) => Buffer.from(text, "base64").toString("utf8");

// The workstation behind the relay: its commands answered from a table the
// test can change (`window.__remote`), each relayed invoke recorded as
// {cmd, args} in `window.__relayed`.
async function openRelayPage(setup = {}, { terminals = ["rt-1", "rt-2"] } = {}) {
  const { page, problems } = await browser.openPage(setup);
  await page.evaluate((listed) => {
    const fake = window.__fakeShell;
    let spawned = 0;
    window.__relayed = [];
    window.__reports = [];
    window.__remote = {
      list_running_terminals: () => listed,
      pty_spawn: () => ({ id: `rt-new-${++spawned}` }),
      pty_write: () => null,
      pty_resize: () => null,
      pty_kill: () => null,
      ack_pty_output: (a) => ({
        ackedSeq: a.seq, latestSeq: a.seq, backlogSeq: a.seq + 1, backlogChunks: 4, backlogBytes: 300,
        historyExhausted: false, lastAckAtMs: 1700000000000,
      }),
      get_pty_output_since: () => ({ mode: "delta", baseSeq: 0, lastSeq: 0, chunks: [] }),
    };
    fake.setAnswer("relay_client_invoke", (args) => {
      window.__relayed.push({ cmd: args.cmd, args: args.args, sessionId: args.sessionId });
      const answer = window.__remote[args.cmd];
      if (!answer) throw new Error(`Unknown command: ${args.cmd}`);
      return answer(args.args);
    });
    for (const cmd of ["relay_client_listen", "relay_client_unlisten", "relay_client_disconnect"]) fake.setAnswer(cmd, null);
    fake.setAnswer("report_instance_terminal_usage_cmd", (args) => {
      window.__reports.push({ at: Date.now(), ...args });
      return { ok: true };
    });
  }, terminals);
  return { page, problems };
}

function openRelay(page, sessionId, name, instanceId, options = {}) {
  return page.evaluate(async (a) => {
    const m = await import("/features/terminals.js");
    const record = await m.spawnRelayTerminal(a.sessionId, a.name, a.instanceId, a.options);
    return record ? record.termId : null;
  }, { sessionId, name, instanceId, options });
}

const relayed = (page, cmd) => page.evaluate((c) => window.__relayed.filter((r) => !c || r.cmd === c), cmd);
const callsOf = async (page, cmd) => (await invokes(page)).filter((c) => c.cmd === cmd).map((c) => c.args);
const usage = (page, i = 0) => page.evaluate(async (index) => {
  const { panels } = await import("/app/state.js");
  return { ...panels[index].usage };
}, i);

// Waits until `pick` of the first panel's usage equals `expected`, then
// asserts it (so a timeout shows the last value).
async function untilUsage(page, pick, expected, timeoutMs = 10_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const seen = pick(await usage(page));
    if (JSON.stringify(seen) === JSON.stringify(expected) || Date.now() > deadline) {
      assert.deepEqual(seen, expected);
      return;
    }
    await new Promise((r) => setTimeout(r, 20));
  }
}

const emitAll = (page, items) => page.evaluate((list) => { for (const [e, p] of list) window.__fakeShell.emit(e, p); }, items);
const data = (sid, remote, seq, text, snapshot = false) => [`relay-client-${sid}-pty-data-${remote}`, { data: b64(text), seq, snapshot }];

test("opening: the first unshown remote terminal, the RELAY header, listens from seq 0; a second open focuses it", async () => {
  const { page, problems } = await openRelayPage({}, { terminals: [{ id: "rt-1" }, { termId: "rt-2" }, {}] });
  assert.equal(await openRelay(page, kSession, "build-box", "inst-1"), "relay-5e551011-rt-1");
  assert.equal(await statusText(page), "Relay terminal opened: build-box");
  const header = await page.$eval(".term-panel .term-header", (h) => ({
    badge: [h.querySelector(".relay-badge")?.textContent, h.querySelector(".relay-badge")?.title],
    name: [h.querySelector(".term-header-name")?.textContent, h.querySelector(".term-header-name")?.title],
    buttons: [...h.querySelectorAll("button")].map((b) => b.title),
    extras: h.closest(".term-panel").querySelectorAll(".term-toolbar, .term-spinner, .term-todo-panel, .term-header-project").length,
  }));
  assert.deepEqual(header, {
    badge: ["RELAY", "Connected via relay to build-box"],
    name: ["build-box", "Relay terminal \u2014 inst-1"],
    buttons: ["Maximize / Restore", "Close relay terminal"],
    extras: 0,
  });
  assert.deepEqual(await callsOf(page, "relay_client_listen"), [
    { sessionId: kSession, event: "pty-data-rt-1", options: { afterSeq: 0 } },
    { sessionId: kSession, event: "pty-exit-rt-1" },
  ]);

  // The same workstation again: the panel there is focused, nothing new.
  assert.equal(await openRelay(page, kSession, "build-box", "inst-1"), "relay-5e551011-rt-1");
  assert.equal(await statusText(page), "Relay terminal already open: build-box");
  assert.equal(await page.locator(".term-panel").count(), 1);

  // A new one on purpose: a fresh remote terminal, named after it; a label wins.
  assert.equal(await openRelay(page, kSession, "build-box", "inst-1", { forceNew: true, cwd: "/srv" }), "relay-5e551011-rt-new-1");
  assert.equal(await openRelay(page, kSession, "build-box", "inst-1", { forceNew: true, label: "logs" }), "relay-5e551011-rt-new-2");
  const names = await page.$$eval(".term-panel .term-header-name", (els) => els.map((e) => e.textContent));
  assert.deepEqual(names, ["build-box", "build-box \u00B7 rt-new-1", "logs"]);
  assert.deepEqual((await relayed(page, "pty_spawn")).map((r) => r.args), [{ cwd: "/srv", command: "" }, { cwd: "", command: "" }]);

  // Asked for a remote terminal a panel already shows: that panel.
  assert.equal(await openRelay(page, kSession, "build-box", "inst-1", { remoteTermId: "rt-new-1" }), "relay-5e551011-rt-new-1");
  assert.equal(await page.locator(".term-panel").count(), 3);
  assert.deepEqual(problems, []);
});

test("a workstation that gives no terminal id: the status says so and no panel opens", async () => {
  const { page, problems } = await openRelayPage({}, { terminals: [] });
  await page.evaluate(() => { window.__remote.pty_spawn = () => ({ pid: 7 }); });
  assert.equal(await openRelay(page, kSession, "build-box", "inst-1"), null);
  assert.equal(await statusText(page), "Failed to get remote terminal ID");
  assert.equal(await page.locator(".term-panel").count(), 0);
  assert.deepEqual(problems, []);
});

test("a drop and a reconnect: both listens again from the last drawn seq, one catch-up, every line once", async () => {
  const { page, problems } = await openRelayPage();
  await openRelay(page, kSession, "build-box", "inst-1");
  await emitAll(page, [data(kSession, "rt-1", 1, "one\r\n"), data(kSession, "rt-1", 2, "two\r\n")]);
  await waitForScreen(page, ["one", "two"]);

  await emitAll(page, [[`relay-client-${kSession}-disconnected`, { reason: "stream_ended", reconnectCount: 3 }]]);
  let u = await usage(page);
  assert.deepEqual([u.reconnectCount, u.reconnectInFlight], [3, true]);
  await page.waitForFunction(() => window.__reports.some((r) => r.payload.reconnectInFlight === true));
  // A count the payload does not give is one more.
  await emitAll(page, [[`relay-client-${kSession}-disconnected`, { reason: "stream_ended" }]]);
  assert.equal((await usage(page)).reconnectCount, 4);

  // Output 3 and 4 went while the relay was down; the workstation has them.
  await page.evaluate((chunks) => {
    window.__remote.get_pty_output_since = () => ({ mode: "delta", baseSeq: 2, lastSeq: 4, chunks });
  }, [[3, "three\r\n"], [4, "four\r\n"]].map(([seq, t]) => ({ seq, data: b64(t) })));
  const listensBefore = (await callsOf(page, "relay_client_listen")).length;
  await emitAll(page, [[`relay-client-${kSession}-connected`, { reconnectCount: 4 }]]);
  // The workstation forwards again what it still holds: old and new alike.
  await emitAll(page, [data(kSession, "rt-1", 2, "two\r\n"), data(kSession, "rt-1", 3, "three\r\n")]);
  await waitForScreen(page, ["one", "two", "three", "four"]);
  await shellIdle(page);
  assert.deepEqual((await callsOf(page, "relay_client_listen")).slice(listensBefore), [
    { sessionId: kSession, event: "pty-data-rt-1", options: { afterSeq: 2 } },
    { sessionId: kSession, event: "pty-exit-rt-1" },
  ]);
  const order = (await invokes(page)).map((c) => (c.cmd === "relay_client_invoke" ? c.args.cmd : c.cmd));
  assert.ok(order.lastIndexOf("relay_client_listen") < order.indexOf("get_pty_output_since"), order.join());
  assert.deepEqual((await relayed(page, "get_pty_output_since")).map((r) => r.args), [{ termId: "rt-1", afterSeq: 2 }]);
  await emitAll(page, [data(kSession, "rt-1", 5, "five\r\n")]);
  await waitForScreen(page, ["one", "two", "three", "four", "five"]);
  // The usage record follows the drawing, which may end a frame after the
  // text is on the screen.
  await untilUsage(page, (v) => [v.reconnectInFlight, v.latestSeq], [false, 5]);

  // A snapshot as the catch-up answer replaces the screen and is counted.
  await page.evaluate((d) => { window.__remote.get_pty_output_since = () => ({ mode: "snapshot", seq: 9, data: d }); }, b64("fresh\r\n"));
  await emitAll(page, [data(kSession, "rt-1", 8, "eight\r\n")]);
  await waitForScreen(page, ["fresh"]);
  assert.equal((await usage(page)).snapshotFallbackCount, 1);
  assert.deepEqual(problems, []);
});

test("the workstation's socket drops and comes back under a session that stayed: listens again from the last seq, catches up", async () => {
  const { page, problems } = await openRelayPage();
  await openRelay(page, kSession, "build-box", "inst-1");
  await emitAll(page, [data(kSession, "rt-1", 1, "one\r\n"), data(kSession, "rt-1", 2, "two\r\n")]);
  await waitForScreen(page, ["one", "two"]);
  const listensBefore = (await callsOf(page, "relay_client_listen")).length;

  // Offline changes nothing; output 3 came while the workstation was away.
  await emitAll(page, [[`relay-client-${kSession}-host-status`, { online: false }]]);
  await shellIdle(page);
  assert.equal((await callsOf(page, "relay_client_listen")).length, listensBefore);
  await page.evaluate((chunks) => {
    window.__remote.get_pty_output_since = () => ({ mode: "delta", baseSeq: 2, lastSeq: 3, chunks });
  }, [{ seq: 3, data: b64("three\r\n") }]);
  await emitAll(page, [[`relay-client-${kSession}-host-status`, { online: true }]]);
  await waitForScreen(page, ["one", "two", "three"]);
  await shellIdle(page);
  assert.deepEqual((await callsOf(page, "relay_client_listen")).slice(listensBefore), [
    { sessionId: kSession, event: "pty-data-rt-1", options: { afterSeq: 2 } },
    { sessionId: kSession, event: "pty-exit-rt-1" },
  ]);
  assert.deepEqual((await relayed(page, "get_pty_output_since")).map((r) => r.args), [{ termId: "rt-1", afterSeq: 2 }]);
  // The new connection forwards from the seq it was given; nothing twice.
  await emitAll(page, [data(kSession, "rt-1", 3, "three\r\n"), data(kSession, "rt-1", 4, "four\r\n")]);
  await waitForScreen(page, ["one", "two", "three", "four"]);
  assert.deepEqual(problems, []);
});

test("input and resize through the relay; a dropped connection keeps the panel, a gone terminal closes it", async () => {
  const cases = [
    { error: "Relay client send failed: Connection reset by peer (os error 104)", stays: true },
    { error: "An existing connection was forcibly closed by the remote host. (os error 10054)", stays: true },
    { error: "Relay client not connected", stays: true },
    { error: "Terminal not found", stays: false },
  ];
  for (const { error, stays } of cases) {
    const { page, problems } = await openRelayPage();
    await openRelay(page, kSession, "build-box", "inst-1");
    await page.evaluate(async () => {
      const { panels } = await import("/app/state.js");
      panels[0].terminal.input("ls\r", true);
    });
    await page.waitForFunction(() => window.__relayed.some((r) => r.cmd === "pty_write"));
    const write = (await relayed(page, "pty_write"))[0];
    assert.deepEqual([write.sessionId, write.args.termId, unb64(write.args.data)], [kSession, "rt-1", "ls\r"]);
    assert.ok((await relayed(page, "pty_resize")).every((r) => r.args.termId === "rt-1" && r.args.rows > 0 && r.args.cols > 0));

    await page.evaluate((text) => { window.__remote.pty_write = () => { throw new Error(text); }; }, error);
    await page.evaluate(async () => {
      const { panels } = await import("/app/state.js");
      panels[0].terminal.input("x", true);
    });
    await page.waitForFunction(() => window.__relayed.filter((r) => r.cmd === "pty_write").length === 2);
    await shellIdle(page);
    if (stays) {
      assert.equal(await page.locator(".term-panel").count(), 1, error);
      assert.equal(await statusText(page), "Relay disconnected while writing input; waiting to reconnect...", error);
      assert.equal((await usage(page)).reconnectInFlight, true, error);
    } else {
      assert.equal(await page.locator(".term-panel").count(), 0, error);
      assert.equal(await statusText(page), "Remote terminal ended: build-box");
      assert.deepEqual(await relayed(page, "pty_kill"), [], "the gone terminal is not killed again");
      assert.deepEqual(await callsOf(page, "relay_client_disconnect"), [{ sessionId: kSession }]);
    }
    assert.deepEqual(problems, [], error);
  }
});

test("a forwarded exit closes the panel without killing the remote terminal", async () => {
  const { page, problems } = await openRelayPage();
  await openRelay(page, kSession, "build-box", "inst-1");
  await emitAll(page, [[`relay-client-${kSession}-pty-exit-rt-1`, null]]);
  await page.waitForFunction(() => document.querySelectorAll(".term-panel").length === 0);
  await shellIdle(page);
  assert.deepEqual(await relayed(page, "pty_kill"), []);
  assert.deepEqual((await callsOf(page, "relay_client_unlisten")).map((a) => a.event), ["pty-data-rt-1", "pty-exit-rt-1"]);
  assert.deepEqual(problems, []);
});

test("acknowledgements go through the relay in batches and feed the usage reports", async () => {
  const { page, problems } = await openRelayPage();
  await openRelay(page, kSession, "build-box", "inst-1");
  const items = [];
  for (let seq = 1; seq <= 10; seq += 1) items.push(data(kSession, "rt-1", seq, `line ${seq}\r\n`));
  await emitAll(page, items);
  await page.waitForFunction(() => window.__relayed.some((r) => r.cmd === "ack_pty_output" && r.args.seq === 10));
  const acks = (await relayed(page, "ack_pty_output")).map((r) => r.args);
  assert.ok(acks.length <= 2 && acks.every((a) => a.termId === "rt-1"), JSON.stringify(acks));

  // Ten more drawn one by one within about a second: every draw asks for a
  // report, and those within 1.5 s of the last one are merged into one that
  // much later. (The exact timing is the unit tests'; a loaded page runs late.)
  const before = (await page.evaluate(() => window.__reports.length));
  const started = Date.now();
  let lastEmit = 0;
  for (let seq = 11; seq <= 20; seq += 1) {
    lastEmit = await page.evaluate(() => Date.now());
    await emitAll(page, [data(kSession, "rt-1", seq, `line ${seq}\r\n`)]);
    await page.waitForTimeout(80);
  }
  await page.waitForFunction(() => window.__relayed.some((r) => r.cmd === "ack_pty_output" && r.args.seq === 20));
  // The last draw's request is answered too: by a report after it.
  await page.waitForFunction((t) => window.__reports.some((r) => r.at >= t), lastEmit, { timeout: 10000 });
  const reports = await page.evaluate(() => window.__reports);
  const allowed = 2 + Math.ceil((Date.now() - started) / 1500);
  assert.ok(reports.length - before <= allowed, `${reports.length - before} reports for 10 draws, ${allowed} allowed`);
  const last = reports.at(-1);
  assert.equal(last.instanceId, "inst-1");
  assert.deepEqual(Object.keys(last.payload), [
    "sessionId", "transportFamily", "transportMode", "terminalId", "terminalName", "reconnectCount", "reconnectInFlight",
    "snapshotFallbackCount", "historyExhaustedObserved", "maxBacklogSeq", "maxBacklogChunks", "maxBacklogBytes", "ackedSeq",
    "latestSeq", "ackLagMs", "lastAckAt", "sessionStartedAt", "sessionEndedAt", "durationSeconds", "source", "metadata",
  ]);
  assert.match(last.payload.sessionId, /^terminal-[0-9a-f-]{36}$/);
  assert.deepEqual([last.payload.terminalId, last.payload.transportFamily, last.payload.sessionEndedAt], ["rt-1", "relay_terminal", null]);

  // The last word, on closing, carries what the acknowledgements told.
  await page.click(".term-panel .term-close-btn");
  await page.waitForFunction(() => window.__reports.some((r) => r.payload.sessionEndedAt !== null));
  const final = (await page.evaluate(() => window.__reports)).find((r) => r.payload.sessionEndedAt !== null).payload;
  assert.equal(final.sessionId, last.payload.sessionId);
  assert.deepEqual(
    [final.ackedSeq, final.latestSeq, final.maxBacklogSeq, final.maxBacklogChunks, final.maxBacklogBytes, final.lastAckAt],
    [20, 20, 21, 4, 300, "2023-11-14T22:13:20.000Z"],
  );
  assert.equal(final.ackLagMs, null, "nothing unacknowledged, no lag");
  assert.deepEqual(problems, []);
});

test("closing: one of two panels of a session keeps the session; the last one ends it, after its clean-up", async () => {
  const { page, problems } = await openRelayPage();
  await openRelay(page, kSession, "build-box", "inst-1");
  await openRelay(page, kSession, "build-box", "inst-1", { remoteTermId: "rt-2" });
  await openRelay(page, kOtherSession, "db-box", "inst-2", { remoteTermId: "rt-1" });
  assert.equal(await page.locator(".term-panel").count(), 3);

  await page.click(".term-panel >> nth=0 >> .term-close-btn");
  await shellIdle(page);
  assert.deepEqual((await relayed(page, "pty_kill")).map((r) => [r.sessionId, r.args]), [[kSession, { termId: "rt-1" }]]);
  assert.deepEqual(await callsOf(page, "relay_client_disconnect"), []);
  const finalReport = await page.evaluate(() => window.__reports.find((r) => r.payload.sessionEndedAt !== null));
  assert.equal(finalReport?.payload.terminalId, "rt-1");

  await page.click(".term-panel >> nth=0 >> .term-close-btn");
  await shellIdle(page);
  const cleanup = (c) => ["relay_client_unlisten", "relay_client_disconnect"].includes(c.cmd)
    || (c.cmd === "relay_client_invoke" && c.args.cmd === "pty_kill");
  const tail = (await invokes(page)).filter(cleanup).slice(-4).map((c) => (c.cmd === "relay_client_invoke" ? `${c.args.cmd} ${c.args.args.termId}` : `${c.cmd} ${c.args.event ?? c.args.sessionId}`));
  assert.deepEqual(tail, [
    "relay_client_unlisten pty-data-rt-2", "relay_client_unlisten pty-exit-rt-2", "pty_kill rt-2",
    `relay_client_disconnect ${kSession}`,
  ]);
  const listeners = await page.evaluate((sid) => [`relay-client-${sid}-pty-data-rt-2`, `relay-client-${sid}-connected`,
    `relay-client-${sid}-host-status`].map((e) => window.__fakeShell.listenerCount(e)), kSession);
  assert.deepEqual(listeners, [0, 0, 0]);
  assert.equal(await page.locator(".term-panel .relay-badge").count(), 1, "the other session's panel stays");
  assert.deepEqual(problems, []);
});

test("through the automation object: openRelayTerminal, type into it, wait for its text", async () => {
  const { page, problems } = await openRelayPage({ answers: {
    get_controller_status: { enabled: true, hasToken: true },
    get_cloud_devices: [{ id: "inst-1", name: "build-box", hostname: "build", os: "linux", status: "relay_online" }],
    get_current_cloud_device_cmd: null,
    get_local_hostname_cmd: "devbox",
    get_org_context: { organizationId: "org-1" },
    relay_client_connect: { sessionId: kSession },
    relay_client_probe: { ok: { ok: true, connected: true } },
    automation_complete_cmd: null,
  } }, { terminals: ["rt-1"] });
  await page.waitForFunction(() => typeof window.__KORVANEL_AUTOMATION__?.openRelayTerminal === "function");
  await page.evaluate(() => {
    window.__typed = "";
    window.__remote.pty_write = (a) => { window.__typed += atob(a.data); return null; };
    window.__remote.get_pty_output_buffer = () => btoa(`$ ${window.__typed.replace(/\r/g, "\r\n")}`);
  });
  const opened = await page.evaluate(() => window.__KORVANEL_AUTOMATION__.openRelayTerminal("build"));
  assert.deepEqual([opened.workstation.id, opened.sessionId, opened.panel.termId, opened.panel.isRelay, opened.terminals.length],
    ["inst-1", kSession, "relay-5e551011-rt-1", true, 1]);
  assert.equal(await page.locator(".term-panel .relay-badge").count(), 1);

  const sent = await page.evaluate(() => window.__KORVANEL_AUTOMATION__.sendTerminalInput({ workstation: "build-box" }, "echo hi"));
  assert.equal(sent.ok, true);
  const found = await page.evaluate(() => window.__KORVANEL_AUTOMATION__.waitForTerminalText({}, "echo hi", 5000));
  assert.equal(found.ok, true);
  assert.deepEqual((await relayed(page, "pty_write")).map((r) => [r.sessionId, r.args.termId]), [[kSession, "rt-1"]]);

  // Asked again: the open panel is focused, no second session.
  const again = await page.evaluate(() => window.__KORVANEL_AUTOMATION__.openRelayTerminal({ id: "inst-1" }));
  assert.equal(again.panel.termId, "relay-5e551011-rt-1");
  assert.equal(await statusText(page), "Relay terminal already open: build-box");
  assert.equal((await callsOf(page, "relay_client_connect")).length, 1);
  assert.deepEqual(problems, []);
});
