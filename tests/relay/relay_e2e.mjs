// End to end: the real program, signed in as a workstation on the program
// cloud-double, holds its relay host socket; the test is a relay client on
// /ws/client. It spawns terminals through the relay, types and sees the
// echo, watches desktop previews and follows a terminal that prints
// numbered lines while the double drops the host socket five times (and
// refuses its first reconnect), re-listening with the last seq it has after
// each drop. Every line arrives once, in order; every invoke is answered
// once or was sent on a connection that ended; no frame of an old host
// connection comes after one of a newer connection.
//
// Exit codes: 0 passed, 1 failed, 77 skipped (under CI=true a missing
// environment fails instead).
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { waitFor } from "../e2e/support/bridge-client.mjs";
import { signInWorkstation, withCloudProgram } from "../e2e/support/cloud-double.mjs";
import { RelayTestClient, relayControl } from "../e2e/support/relay-client.mjs";
import { bridgeOf, kStartMs, runSuite, step } from "../e2e/support/suite.mjs";

const kDrops = 5;
// One second of the workstation's reconnect ladder, so five drops take
// seconds, not minutes.
const kLadderSecondMs = 100;
const kPreviewEvent = "desktop-preview-stream";

// One terminal's output events as this client receives them: decoded in
// order, with the numbering checked as it goes.
class Follower {
  constructor(client, termId) {
    this.client = client;
    this.event = `pty-data-${termId}`;
    this.read = 0;
    this.lastSeq = 0;
    this.text = "";
    this.doubled = 0;
    this.gaps = 0;
    this.snapshots = 0;
  }

  drain() {
    const { frames } = this.client;
    for (; this.read < frames.length; this.read += 1) {
      const f = frames[this.read];
      if (f.ch !== "proxy" || f.type !== "event" || f.payload?.event !== this.event) continue;
      const p = f.payload.payload;
      const data = Buffer.from(p.data || "", "base64").toString("latin1");
      if (p.snapshot) {
        // The first listen starts from what the terminal retains; a later
        // snapshot would replace a stream already followed.
        if (this.lastSeq > 0) this.snapshots += 1;
        this.text = data;
      } else if (p.seq <= this.lastSeq) {
        this.doubled += 1;
        continue;
      } else {
        if (this.lastSeq !== 0 && p.seq !== this.lastSeq + 1) this.gaps += 1;
        this.text += data;
      }
      this.lastSeq = p.seq;
    }
    return this;
  }

  listen() {
    this.drain();
    this.client.listen(this.event, this.lastSeq > 0 ? { afterSeq: this.lastSeq } : undefined);
  }

  async waitText(pattern, what, timeoutMs = 30000) {
    try {
      await waitFor(() => (pattern.test(this.drain().text) ? true : undefined), { timeoutMs, what });
    } catch (error) {
      error.message += `; ${this.event} up to seq ${this.lastSeq} ends ${JSON.stringify(this.text.slice(-300))}`;
      throw error;
    }
  }
}

// Every invoke this client sends, with what it knew of the host when it
// sent it: how many host_status frames it had seen and whether the last
// said online.
class Invokes {
  constructor(client) {
    this.client = client;
    this.sent = new Map();
    this.nextSeq = 1;
  }

  hostStatuses() {
    return this.client.frames.filter((f) => f.relay === "host_status");
  }

  send(cmd, args = {}) {
    const seq = this.nextSeq++;
    const statuses = this.hostStatuses();
    this.sent.set(seq, { cmd, statuses: statuses.length, online: statuses.length === 0 || statuses.at(-1).online });
    this.client.invoke(seq, cmd, args);
    return seq;
  }

  async call(cmd, args = {}, timeoutMs = 30000) {
    const seq = this.send(cmd, args);
    const reply = await this.client.waitFrame((f) => f.ch === "proxy" && (f.type === "result" || f.type === "error") && f.ref === seq,
      { timeoutMs, what: `the answer to ${cmd}` });
    if (reply.type === "error") throw new Error(`${cmd}: ${reply.payload?.message}`);
    return reply.payload;
  }

  // Invokes answered more than once, and unanswered ones sent on a
  // connection that is still the host's.
  problems() {
    const statuses = this.hostStatuses().length;
    const out = [];
    for (const [seq, sent] of this.sent) {
      const replies = this.client.replies(seq).length;
      if (replies > 1) out.push(`invoke ${seq} (${sent.cmd}) answered ${replies} times`);
      const connectionEnded = !sent.online || statuses > sent.statuses;
      if (replies === 0 && !connectionEnded) out.push(`invoke ${seq} (${sent.cmd}) unanswered on a live connection`);
    }
    return out;
  }
}

async function main() {
  await withCloudProgram(async (run) => {
    const { cloud } = run;
    const relay = relayControl(cloud.control);
    const bridge = await bridgeOf(run.program);
    await bridge.waitUntilReady({ timeoutMs: kStartMs });
    const instanceId = await step("the program signs in as a workstation and joins /ws/host", () =>
      signInWorkstation(cloud, bridge, run.openedUrl));

    await step("a refused reconnect is retried until the double takes it", async () => {
      const before = await relay.instance(instanceId);
      const connection = await relay.hostConnection(instanceId);
      assert.ok(connection > 0, JSON.stringify(await relay.sockets()));
      await relay.hostFault({ kind: "refuse", status: 503, count: 2 });
      assert.deepEqual(await relay.dropHost(instanceId), { dropped: true, connection });
      await relay.hostBack(instanceId, connection);
      const after = await relay.instance(instanceId);
      assert.equal(after.hostConnections, before.hostConnections + 1);
      assert.ok(after.hostAttempts >= before.hostAttempts + 3, JSON.stringify({ before, after }));
    });

    const client = await RelayTestClient.connect(cloud.settings.KORVANEL_TEST_CLOUD_RELAY_URL, instanceId);
    try {
      const invokes = new Invokes(client);
      const welcome = await client.waitFrame((f) => f.relay === "welcome", { what: "the welcome" });
      assert.equal(welcome.hostOnline, true);

      const shell = await step("the client spawns a terminal through the relay, types and sees the echo", async () => {
        const termId = await invokes.call("pty_spawn", { cwd: run.install.home, command: "" });
        assert.equal(typeof termId, "string");
        const follower = new Follower(client, termId);
        follower.listen();
        // The shell echoes the command as typed (o""k); only its output reads ok.
        client.send({ ch: `terminal:${termId}`, type: "input", payload: { type: "input", data: Buffer.from('echo o""k\n').toString("base64") } });
        await follower.waitText(/(^|[\r\n])ok\r?\n/, "the echo of echo ok");
        return follower;
      });

      const previews = [];
      const watchPreviews = () => client.listen(kPreviewEvent, { maxWidth: 320, quality: 40 });
      const previewCount = () => client.frames.filter((f) => f.ch === "proxy" && f.type === "event" && f.payload?.event === kPreviewEvent
        && typeof f.payload.payload?.base64 === "string" && f.payload.payload.base64.length > 0).length;
      await step("the client watches the desktop's previews", async () => {
        watchPreviews();
        await waitFor(() => (previewCount() > 0 ? true : undefined), { timeoutMs: 30000, what: "a desktop preview" });
        previews.push(previewCount());
      });

      const stopFile = path.join(run.install.root, "stop-printing");
      const lines = await step("a second terminal prints numbered lines", async () => {
        const command = `i=0; while [ ! -e '${stopFile}' ]; do i=$((i+1)); echo line-$i; [ $((i % 10)) -ne 0 ] || sleep 0.05; done; echo end-$i; sleep 120`;
        const termId = await invokes.call("pty_spawn", { cwd: run.install.home, command });
        const follower = new Follower(client, termId);
        follower.listen();
        await follower.waitText(/line-20\r?\n/, "the first lines");
        return follower;
      });

      await step(`the double drops the host socket ${kDrops} times; the client invokes, follows and types throughout`, async () => {
        // Invokes keep going out, dropped or not, the whole time.
        const ticker = setInterval(() => invokes.send("list_running_terminals"), 100);
        try {
          for (let drop = 1; drop <= kDrops; drop += 1) {
            const seen = lines.drain().lastSeq;
            await waitFor(() => (lines.drain().lastSeq > seen + 20 ? true : undefined),
              { timeoutMs: 30000, what: `new lines before drop ${drop}` });
            const connection = await relay.hostConnection(instanceId);
            const dropped = await relay.dropHost(instanceId, drop % 2 === 0 ? { close: true, code: 1011, reason: `drop ${drop}` } : {});
            assert.equal(dropped.dropped, true);
            await relay.hostBack(instanceId, connection);
            // The new connection knows no listener of the old one.
            lines.listen();
            shell.listen();
            watchPreviews();
            client.send({ ch: `terminal:${shell.event.slice("pty-data-".length)}`, type: "input",
              payload: { type: "input", data: Buffer.from(`echo ty""ped-${drop}\n`).toString("base64") } });
            await shell.waitText(new RegExp(`(^|[\\r\\n])typed-${drop}\\r?\\n`), `the echo typed after drop ${drop}`);
          }
        } finally {
          clearInterval(ticker);
        }
        await waitFor(() => (previewCount() > previews[0] ? true : undefined), { timeoutMs: 30000, what: "a preview after the drops" });
      });

      await step("every numbered line arrived once, in order, and matches the terminal's own output", async () => {
        fs.writeFileSync(stopFile, "");
        await lines.waitText(/end-\d+\r?\n/, "the last line", 60000);
        assert.equal(lines.doubled, 0, "chunks arrived twice");
        assert.equal(lines.gaps, 0, "chunks were skipped");
        assert.equal(lines.snapshots, 0, "a snapshot replaced the stream after it had started");
        const numbers = [...lines.text.matchAll(/line-(\d+)\r?\n/g)].map((m) => Number(m[1]));
        const last = Number(/end-(\d+)/.exec(lines.text)[1]);
        assert.equal(numbers.length, last, `lines 1..${last} expected, ${numbers.length} came`);
        numbers.forEach((n, i) => assert.equal(n, i + 1, `line ${n} in place ${i + 1}`));
        console.log(`# ${last} lines in ${lines.lastSeq} chunks through ${kDrops} host drops`);
        const termId = lines.event.slice("pty-data-".length);
        const buffer = Buffer.from(await invokes.call("get_pty_output_buffer", { termId }), "base64").toString("latin1");
        const tail = lines.text.slice(-4096);
        assert.ok(buffer.endsWith(tail), "the terminal's own output ends otherwise");
      });

      await step("every invoke was answered once or failed with its connection", async () => {
        // The last invokes went out on the connection that is still up.
        await waitFor(() => (invokes.problems().length === 0 ? true : undefined), { timeoutMs: 30000, what: "the last answers" })
          .catch(() => {});
        assert.deepEqual(invokes.problems(), []);
        const answered = [...invokes.sent.keys()].filter((seq) => client.replies(seq).length === 1).length;
        console.log(`# ${answered} of ${invokes.sent.size} invokes answered; the rest went down with their connection`);
        // Some went out on the connection that is up now, and were answered.
        const statuses = invokes.hostStatuses().length;
        const onLast = [...invokes.sent.values()].filter((s) => s.online && s.statuses === statuses);
        assert.ok(onLast.length > 0, "no invoke went out after the last drop");
      });

      await step("no frame of an old host connection came after one of a newer connection", async () => {
        const frames = await relay.hostFrames(instanceId);
        let newest = 0;
        for (const { connection } of frames) {
          assert.ok(connection >= newest, `a frame of connection ${connection} after one of ${newest}`);
          newest = connection;
        }
        assert.ok(newest >= kDrops + 2, `the frames came on ${newest} connections`);
      });
    } finally {
      client.close();
    }
  }, { env: { KORVANEL_TEST_RELAY_SECOND_MS: String(kLadderSecondMs) } });
}

runSuite(main);
