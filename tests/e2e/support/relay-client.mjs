// A test's own client of the cloud double's relay: a WebSocket on
// /ws/client/{instanceId} with the header that marks a test client, every
// frame it receives kept in order, and the double's relay control routes.
// The WebSocket is written here on node:net (plain ws on loopback, no
// extensions), so it does not depend on which Node.js the machine has.
import crypto from "node:crypto";
import net from "node:net";
import { waitFor } from "./bridge-client.mjs";

const kOpText = 0x1;
const kOpClose = 0x8;
const kOpPing = 0x9;
const kOpPong = 0xa;

// One client frame: FIN, the opcode, masked as RFC 6455 asks of clients.
function encodeFrame(opcode, payload) {
  const body = Buffer.isBuffer(payload) ? payload : Buffer.from(payload);
  const mask = crypto.randomBytes(4);
  let header;
  if (body.length < 126) {
    header = Buffer.from([0x80 | opcode, 0x80 | body.length]);
  } else if (body.length < 65536) {
    header = Buffer.alloc(4);
    header[0] = 0x80 | opcode;
    header[1] = 0x80 | 126;
    header.writeUInt16BE(body.length, 2);
  } else {
    header = Buffer.alloc(10);
    header[0] = 0x80 | opcode;
    header[1] = 0x80 | 127;
    header.writeBigUInt64BE(BigInt(body.length), 2);
  }
  const masked = Buffer.alloc(body.length);
  for (let i = 0; i < body.length; i += 1) masked[i] = body[i] ^ mask[i % 4];
  return Buffer.concat([header, mask, masked]);
}

export class RelayTestClient {
  // `relayUrl` is the double's "http://127.0.0.1:<port>".
  static connect(relayUrl, instanceId, { timeoutMs = 15000 } = {}) {
    const { hostname, port } = new URL(relayUrl);
    return new Promise((resolve, reject) => {
      const socket = net.connect({ host: hostname, port: Number(port) });
      const key = crypto.randomBytes(16).toString("base64");
      const timer = setTimeout(() => { socket.destroy(); reject(new Error("the relay upgrade timed out")); }, timeoutMs);
      let head = Buffer.alloc(0);
      const onData = (chunk) => {
        head = Buffer.concat([head, chunk]);
        const end = head.indexOf("\r\n\r\n");
        if (end < 0) return;
        socket.off("data", onData);
        clearTimeout(timer);
        const status = head.subarray(0, end).toString("latin1").split("\r\n")[0];
        if (!/^HTTP\/1\.1 101/.test(status)) {
          socket.destroy();
          reject(new Error(`the relay refused the client: ${status}`));
          return;
        }
        resolve(new RelayTestClient(socket, head.subarray(end + 4)));
      };
      socket.on("data", onData);
      socket.once("error", (e) => { clearTimeout(timer); reject(e); });
      socket.write([
        `GET /ws/client/${encodeURIComponent(instanceId)} HTTP/1.1`, `Host: ${hostname}:${port}`, "Upgrade: websocket",
        "Connection: Upgrade", `Sec-WebSocket-Key: ${key}`, "Sec-WebSocket-Version: 13", "x-double-test-client: 1", "", "",
      ].join("\r\n"));
    });
  }

  constructor(socket, rest) {
    this.socket = socket;
    this.frames = [];
    this.ended = false;
    this.buffer = Buffer.alloc(0);
    this.message = [];
    socket.on("data", (chunk) => this.#read(chunk));
    socket.on("close", () => { this.ended = true; });
    socket.on("error", () => { this.ended = true; });
    if (rest.length) this.#read(rest);
  }

  #read(chunk) {
    this.buffer = Buffer.concat([this.buffer, chunk]);
    for (;;) {
      const b = this.buffer;
      if (b.length < 2) return;
      const fin = (b[0] & 0x80) !== 0;
      const opcode = b[0] & 0x0f;
      let length = b[1] & 0x7f;
      let at = 2;
      if (length === 126) {
        if (b.length < 4) return;
        length = b.readUInt16BE(2);
        at = 4;
      } else if (length === 127) {
        if (b.length < 10) return;
        length = Number(b.readBigUInt64BE(2));
        at = 10;
      }
      if (b.length < at + length) return;
      const payload = b.subarray(at, at + length);
      this.buffer = b.subarray(at + length);
      if (opcode === kOpPing) {
        this.socket.write(encodeFrame(kOpPong, payload));
      } else if (opcode === kOpClose) {
        this.ended = true;
        this.socket.end(encodeFrame(kOpClose, payload.subarray(0, 2)));
      } else if (opcode !== kOpPong) {
        // Text, or a continuation of it.
        this.message.push(Buffer.from(payload));
        if (fin) {
          const text = Buffer.concat(this.message).toString("utf8");
          this.message = [];
          let frame;
          try { frame = JSON.parse(text); } catch { frame = { unreadable: text }; }
          this.frames.push(frame);
        }
      }
    }
  }

  send(frame) {
    this.socket.write(encodeFrame(kOpText, JSON.stringify(frame)));
  }

  close() {
    if (!this.socket.destroyed) this.socket.destroy();
    this.ended = true;
  }

  // The first frame from index `from` on that `match` accepts.
  waitFrame(match, { from = 0, timeoutMs = 30000, what = "a relay frame" } = {}) {
    return waitFor(() => {
      for (let i = from; i < this.frames.length; i += 1) if (match(this.frames[i])) return this.frames[i];
      if (this.ended) throw new Error(`the relay client's socket ended while waiting for ${what}`);
      return undefined;
    }, { timeoutMs, what });
  }

  // Every answer (result or error) to the invoke with this seq.
  replies(seq) {
    return this.frames.filter((f) => f.ch === "proxy" && (f.type === "result" || f.type === "error") && f.ref === seq);
  }

  invoke(seq, cmd, args = {}) {
    this.send({ ch: "proxy", type: "invoke", seq, payload: { cmd, args } });
  }

  listen(event, options) {
    this.send({ ch: "proxy", type: "listen", payload: options === undefined ? { event } : { event, options } });
  }

  // The answer to one invoke; an error answer throws with its message.
  async call(seq, cmd, args = {}, { timeoutMs = 30000 } = {}) {
    this.invoke(seq, cmd, args);
    const reply = await this.waitFrame((f) => f.ch === "proxy" && (f.type === "result" || f.type === "error") && f.ref === seq,
      { timeoutMs, what: `the answer to ${cmd}` });
    if (reply.type === "error") throw new Error(`${cmd}: ${reply.payload?.message}`);
    return reply.payload;
  }
}

const post = async (url, body) => {
  const r = await fetch(url, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body ?? {}) });
  const text = await r.text();
  if (r.status !== 200) throw new Error(`${url} answered ${r.status}: ${text}`);
  return JSON.parse(text);
};

// The double's relay control routes (`control` is its control URL).
export function relayControl(control) {
  const base = `${control}/control/relay`;
  return {
    // The sockets held now and each instance's counters.
    sockets: async () => (await fetch(`${base}/sockets`)).json(),
    instance: async (id) => (await (await fetch(`${base}/sockets`)).json()).instances[id],
    hostFrames: async (id) => (await fetch(`${base}/hosts/${encodeURIComponent(id)}/frames`)).json(),
    // Ends the host socket now: a reset, or a close frame with `close`.
    dropHost: (id, options = {}) => post(`${base}/hosts/${encodeURIComponent(id)}/drop`, options),
    dropClients: (id) => post(`${base}/clients/${encodeURIComponent(id)}/drop`),
    hostFault: (fault) => post(`${base}/host-faults`, fault),
    clientFault: (fault) => post(`${base}/client-faults`, fault),
    // Until the instance's host socket is held on a connection after `after`.
    async hostBack(id, after, { timeoutMs = 60000 } = {}) {
      return waitFor(async () => {
        const held = (await (await fetch(`${base}/sockets`)).json()).hosts.find((h) => h.instanceId === id);
        return held && held.connection > after ? held.connection : undefined;
      }, { timeoutMs, what: `the host socket of ${id} after connection ${after}` });
    },
    async hostConnection(id) {
      const held = (await (await fetch(`${base}/sockets`)).json()).hosts.find((h) => h.instanceId === id);
      return held ? held.connection : 0;
    },
  };
}
