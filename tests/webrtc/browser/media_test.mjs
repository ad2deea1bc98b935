// Headless Chromium as the viewer against the stack harness on 127.0.0.1:
// both data channels open and carry text and binary both ways, an
// oversized send is refused on both sides, and an H.264 stream encoded by
// the harness decodes in Chromium, whose key-frame requests and receiver
// reports come back to us.
import { test } from "node:test";
import assert from "node:assert/strict";
import { fileURLToPath } from "node:url";
import { launchChromium, browserEnvironmentProblem, skipOrFail } from "./chromium.mjs";
import { startPeer, loopbackOnly, reexecInPrivateNetwork, peerProblem } from "./peer.mjs";

if (!reexecInPrivateNetwork(fileURLToPath(import.meta.url))) {
  const problem = browserEnvironmentProblem() || peerProblem();
  if (problem) skipOrFail(problem);

  const chromium = await launchChromium();
  test.after(() => chromium.close());

  // A page and a harness connected to each other.
  async function connect() {
    const page = await chromium.newPage();
    const peer = startPeer();
    await peer.next((m) => m.ready);
    const offer = await page.evaluate(() => window.viewer.offer());
    peer.send({ offer: loopbackOnly(offer) });
    const { answer } = await peer.next((m) => m.answer || m.fatal);
    assert.ok(answer, JSON.stringify(peer.messages.slice(-5)));
    await page.evaluate((sdp) => window.viewer.answer(sdp), answer);
    assert.equal(await page.evaluate(() => window.viewer.waitFor("connected", 45000)), "connected");
    return { page, peer, answer };
  }

  test("the viewer's two channels open and carry text and binary both ways", async () => {
    const { page, peer, answer } = await connect();
    try {
      assert.match(answer, /a=max-message-size:4194304/);
      for (const name of ["control", "input"])
        assert.equal(await page.evaluate((n) => window.viewer.channelOpen(n, 45000), name), "open");
      const control = await peer.next((m) => m.channel_open?.label === "control");
      const input = await peer.next((m) => m.channel_open?.label === "input");

      // The bare text "ping" is answered with a pong; a binary "ping" is not.
      await page.evaluate(() => {
        window.viewer.channels.input.send(new TextEncoder().encode("ping"));
        window.viewer.channels.control.send("ping");
      });
      const pong = await page.evaluate(() => window.viewer.nextMessage("control", "(m) => m.text", 10000));
      assert.deepEqual(JSON.parse(pong.text), { type: "pong", sessionId: null, clientId: "harness" });
      const binary = await peer.next((m) => m.message?.binary);
      assert.equal(binary.message.id, input.channel_open.id);
      assert.equal(Buffer.from(binary.message.base64, "base64").toString(), "ping");
      const text = await peer.next((m) => m.message && !m.message.binary);
      assert.equal(text.message.text, "ping");
      assert.equal(text.message.id, control.channel_open.id);
      assert.equal((await page.evaluate(() => window.viewer.received.input)).length, 0, "no pong for binary");

      // Our sends: binary on "input", text on "control".
      peer.send({ send: { channel: input.channel_open.id, base64: Buffer.from([0, 1, 2, 255]).toString("base64") } });
      peer.send({ send: { channel: control.channel_open.id, text: "hello viewer" } });
      const gotBinary = await page.evaluate(() => window.viewer.nextMessage("input", "(m) => m.binary", 10000));
      assert.deepEqual(gotBinary.binary, [0, 1, 2, 255]);
      const gotText = await page.evaluate(
        () => window.viewer.nextMessage("control", "(m) => m.text === 'hello viewer'", 10000));
      assert.ok(gotText);
    } finally {
      await peer.stop();
      await page.close();
    }
  });

  test("a message over either side's limit is refused by its sender", async () => {
    const { page, peer } = await connect();
    try {
      assert.equal(await page.evaluate(() => window.viewer.channelOpen("control", 45000)), "open");
      const control = await peer.next((m) => m.channel_open?.label === "control");
      const { peerMaxMessage } = peer.messages.find((m) => m.answer);
      // Chromium's own a=max-message-size is what we keep to.
      peer.send({ send: { channel: control.channel_open.id, size: peerMaxMessage + 1 } });
      const refused = await peer.next((m) => m.send_error || m.sent);
      assert.match(refused.send_error || "", /larger than the \d+ bytes the peer accepts/);
      peer.send({ send: { channel: control.channel_open.id, size: peerMaxMessage, binary: false } });
      const sent = await peer.next((m) => m.sent?.size === peerMaxMessage);
      assert.ok(sent);
      const big = await page.evaluate(
        (n) => window.viewer.nextMessage("control", `(m) => m.text && m.text.length === ${n}`, 45000), peerMaxMessage);
      assert.ok(big, "Chromium received the message at its limit");
      // Chromium refuses to send past what we advertised.
      const thrown = await page.evaluate(() => {
        try {
          window.viewer.channels.control.send("x".repeat(4194304 + 1));
          return null;
        } catch (e) {
          return e.name;
        }
      });
      assert.equal(thrown, "TypeError");
      // The largest message Chromium itself sends (its own limit is below
      // ours) arrives whole, however SCTP delivered its pieces.
      await page.evaluate(() => window.viewer.channels.control.send("c".repeat(256 * 1024)));
      const counted = await waitForCount(peer, 256 * 1024);
      assert.ok(counted >= 256 * 1024, `counted ${counted}`);
    } finally {
      await peer.stop();
      await page.close();
    }
  });

  // Polls the page's inbound video figures until `pred` holds.
  async function videoStatsUntil(page, pred, timeoutMs) {
    const until = Date.now() + timeoutMs;
    for (;;) {
      const stats = await page.evaluate(() => window.viewer.videoStats());
      if (pred(stats) || Date.now() > until) return stats;
      await new Promise((r) => setTimeout(r, 200));
    }
  }

  test("an H.264 stream from the harness decodes in Chromium, and its receiver reports give a round trip", async () => {
    const { page, peer, answer } = await connect();
    try {
      assert.match(answer, /a=rtpmap:\d+ H264\/90000/);
      await peer.next((m) => m.media?.kind === "video");
      peer.send({ video: { width: 320, height: 240, fps: 30 } });
      const stats = await videoStatsUntil(page, (s) => s.framesDecoded >= 30, 20000);
      assert.ok(stats.framesDecoded >= 30, JSON.stringify(stats));
      assert.equal(stats.codec, "video/H264");
      const withRtt = await peer.next((m) => m.peer_stats && m.peer_stats.roundTripMs !== null, 20000);
      // Loopback on a loaded machine can take a second; a wrong unit (seconds,
      // or raw 1/65536 s) would be far outside ten.
      assert.ok(withRtt.peer_stats.roundTripMs >= 0 && withRtt.peer_stats.roundTripMs < 10000,
        JSON.stringify(withRtt));
      const egress = await peer.next((m) => m.egress_stats && m.egress_stats.packetsSent > 0, 10000);
      assert.ok(egress.egress_stats.bytesSent > 0);
    } finally {
      await peer.stop();
      await page.close();
    }
  });

  test("a stream that starts without a key frame gets a key-frame request, then decodes", async () => {
    const { page, peer } = await connect();
    try {
      await peer.next((m) => m.media?.kind === "video");
      peer.send({ video: { width: 320, height: 240, fps: 30, start_without_key_frame: true } });
      const request = await peer.next((m) => m.keyframe_request, 20000);
      assert.match(request.keyframe_request.kind, /^(PLI|FIR)$/);
      assert.equal(request.keyframe_request.mid, peer.messages.find((m) => m.media?.kind === "video").media.mid);
      const stats = await videoStatsUntil(page, (s) => s.framesDecoded >= 10, 20000);
      assert.ok(stats.framesDecoded >= 10, JSON.stringify(stats));
      assert.ok(stats.pliCount >= 1, JSON.stringify(stats));
      const egress = await peer.next((m) => m.egress_stats && m.egress_stats.pli + m.egress_stats.fir >= 1, 10000);
      assert.ok(egress);
    } finally {
      await peer.stop();
      await page.close();
    }
  });

  async function waitForCount(peer, bytes) {
    const until = Date.now() + 45000;
    for (;;) {
      const last = [...peer.messages].reverse().find((m) => m.counted);
      if (last && last.counted.bytes >= bytes) return last.counted.bytes;
      if (Date.now() > until) return last ? last.counted.bytes : 0;
      await new Promise((r) => setTimeout(r, 100));
      peer.send({ count: true });
    }
  }
}
