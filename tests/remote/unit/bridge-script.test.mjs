// The bridge script that gives the desktop interface its shell object in a
// browser, run against a fake page and a fake WebSocket: queueing while the
// socket is down, one listen frame per event name, answers and time-outs,
// the reconnect, and the end after a kick.
import test from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import vm from "node:vm";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const source = fs.readFileSync(path.join(here, "..", "..", "..", "ui", "remote-proxy.js"), "utf8");

function loadBridge({ existing } = {}) {
  const sockets = [];
  const timers = [];
  class FakeSocket {
    static OPEN = 1;
    constructor(url) {
      this.url = url;
      this.sent = [];
      this.readyState = 0;
      sockets.push(this);
    }
    send(text) {
      this.sent.push(JSON.parse(text));
    }
    open() {
      this.readyState = 1;
      this.onopen?.();
    }
    receive(message) {
      this.onmessage?.({ data: typeof message === "string" ? message : JSON.stringify(message) });
    }
    drop() {
      this.readyState = 3;
      this.onclose?.();
    }
  }
  const classes = new Set();
  const window = { focus() {}, close() {}, open() {} };
  if (existing) window.__KORVANEL_SHELL__ = existing;
  const context = {
    window,
    location: { protocol: "http:", host: "127.0.0.1:3210" },
    document: { body: { classList: { add: (c) => classes.add(c) } }, addEventListener() {} },
    WebSocket: FakeSocket,
    setTimeout: (fn, ms) => timers.push({ fn, ms, cleared: false }) - 1,
    clearTimeout: (id) => {
      if (timers[id]) timers[id].cleared = true;
    },
    console,
    Map,
    Set,
    Array,
    JSON,
    Promise,
    Error,
    String,
  };
  vm.runInNewContext(source, context);
  const fire = (ms) => {
    for (const t of timers) {
      if (!t.cleared && t.ms === ms) {
        t.cleared = true;
        t.fn();
      }
    }
  };
  return { shell: window.__KORVANEL_SHELL__, sockets, classes, fire };
}

test("inside the desktop application the script changes nothing", () => {
  const existing = { core: {} };
  const { shell, sockets, classes } = loadBridge({ existing });
  assert.equal(shell, existing);
  assert.equal(sockets.length, 0);
  assert.equal(classes.size, 0);
});

test("invokes wait for the socket and come back with their answers", async () => {
  const { shell, sockets, classes } = loadBridge();
  assert.ok(classes.has("remote-mode"));
  assert.equal(sockets[0].url, "ws://127.0.0.1:3210/ws/proxy");
  const first = shell.core.invoke("get_config");
  const second = shell.core.invoke("pty_write", { termId: "term-1", data: "aGk=" });
  assert.deepEqual(sockets[0].sent, []);
  sockets[0].open();
  assert.deepEqual(sockets[0].sent, [
    { id: 1, type: "invoke", cmd: "get_config", args: {} },
    { id: 2, type: "invoke", cmd: "pty_write", args: { termId: "term-1", data: "aGk=" } },
  ]);
  sockets[0].receive({ id: 2, type: "error", data: "Terminal not found" });
  sockets[0].receive("not json");
  sockets[0].receive({ id: 1, type: "result", data: { gridCols: 3 } });
  assert.deepEqual(await first, { gridCols: 3 });
  await assert.rejects(second, { message: "Terminal not found" });
});

test("an invoke whose answer never comes times out", async () => {
  const { shell, sockets, fire } = loadBridge();
  const pending = shell.core.invoke("list_clients");
  fire(30000);
  await assert.rejects(pending, { message: "Timeout: list_clients" });
  sockets[0].open();
  sockets[0].receive({ id: 1, type: "result", data: [] });  // too late: ignored
});

test("one listen frame per event name, one unlisten when the last handler goes", async () => {
  const { shell, sockets } = loadBridge();
  sockets[0].open();
  const seen = [];
  const offA = await shell.event.listen("pty-data-term-1", (e) => seen.push(["a", e.payload]), { termId: "term-1" });
  const offB = await shell.event.listen("pty-data-term-1", (e) => seen.push(["b", e.payload]));
  sockets[0].receive({ type: "event", event: "pty-data-term-1", payload: { seq: 7 } });
  offA();
  offA();
  assert.deepEqual(sockets[0].sent, [{ type: "listen", event: "pty-data-term-1", options: { termId: "term-1" } }]);
  offB();
  assert.deepEqual(sockets[0].sent.at(-1), { type: "unlisten", event: "pty-data-term-1" });
  assert.equal(sockets[0].sent.length, 2);
  assert.deepEqual(seen, [["a", { seq: 7 }], ["b", { seq: 7 }]]);
});

test("after a close it reconnects in 2 seconds and listens again", async () => {
  const { shell, sockets, fire } = loadBridge();
  await shell.event.listen("client-connected", () => {}, { x: 1 });
  sockets[0].open();
  // Queued with its options, then once more by the re-listen of every name.
  assert.deepEqual(sockets[0].sent, [
    { type: "listen", event: "client-connected", options: { x: 1 } },
    { type: "listen", event: "client-connected" },
  ]);
  sockets[0].drop();
  const queued = shell.core.invoke("get_remote_host_status");
  assert.equal(sockets.length, 1);
  fire(2000);
  assert.equal(sockets.length, 2);
  sockets[1].open();
  assert.deepEqual(sockets[1].sent, [
    { id: 1, type: "invoke", cmd: "get_remote_host_status", args: {} },
    { type: "listen", event: "client-connected" },
  ]);
  sockets[1].receive({ id: 1, type: "result", data: { running: true } });
  assert.deepEqual(await queued, { running: true });
});

test("a kicked browser tells its handlers, then stops for good", async () => {
  const { shell, sockets, fire } = loadBridge();
  sockets[0].open();
  const told = [];
  await shell.event.listen("kicked", (e) => told.push(e.payload));
  const waiting = shell.core.invoke("list_clients");
  sockets[0].receive({ type: "event", event: "kicked", payload: {} });
  assert.deepEqual(told, [{}]);
  sockets[0].drop();
  // The invoke in flight and any later one fail at once instead of timing out.
  await assert.rejects(waiting, { message: "Disconnected by the host" });
  await assert.rejects(shell.core.invoke("get_config"), { message: "Disconnected by the host" });
  const sentBefore = sockets[0].sent.length;
  await shell.event.listen("pty-data-term-1", () => {});
  assert.equal(sockets[0].sent.length, sentBefore);
  fire(2000);
  assert.equal(sockets.length, 1, "no reconnect after a kick");
});
