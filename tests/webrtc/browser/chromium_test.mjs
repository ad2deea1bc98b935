// Headless Chromium, offering as the viewer does, against our stack on
// 127.0.0.1: it reaches "connected" with our answer, directly and through
// coturn, and a fingerprint that is not the browser's own is refused by us.
import { test } from "node:test";
import assert from "node:assert/strict";
import { fileURLToPath } from "node:url";
import { launchChromium, browserEnvironmentProblem, skipOrFail } from "./chromium.mjs";
import { startPeer, loopbackOnly, reexecInPrivateNetwork, peerProblem } from "./peer.mjs";
import { startTurnserver, turnserverProblem, turnUser, turnPassword } from "./turnserver.mjs";

if (!reexecInPrivateNetwork(fileURLToPath(import.meta.url))) {
  const problem = browserEnvironmentProblem() || peerProblem();
  if (problem) skipOrFail(problem);

  const chromium = await launchChromium();
  test.after(() => chromium.close());

  test("Chromium reaches connected with our answer", async () => {
    const page = await chromium.newPage();
    const peer = startPeer();
    try {
      const ready = await peer.next((m) => m.ready);
      const offer = await page.evaluate(() => window.viewer.offer());
      peer.send({ offer: loopbackOnly(offer) });
      const { answer } = await peer.next((m) => m.answer || m.fatal);
      assert.ok(answer, JSON.stringify(peer.messages));
      assert.match(answer, /a=setup:active/);
      await page.evaluate((sdp) => window.viewer.answer(sdp), answer);
      const state = await page.evaluate(() => window.viewer.waitFor("connected", 45000));
      assert.equal(state, "connected");
      await peer.next((m) => m.connected);
      assert.ok(peer.messages.some((m) => m.ice === "Completed"), JSON.stringify(peer.messages));
      const pair = await page.evaluate(() => window.viewer.selectedPair());
      assert.equal(`${pair.remote.address}:${pair.remote.port}`, ready.ready);
      assert.match(pair.local.address, /^127\.0\.0\./);
    } finally {
      await peer.stop();
      await page.close();
    }
  });

  test("an offer whose fingerprint is not the browser's is refused", async () => {
    const page = await chromium.newPage();
    const peer = startPeer();
    try {
      await peer.next((m) => m.ready);
      const offer = loopbackOnly(await page.evaluate(() => window.viewer.offer()));
      // One hex digit of every fingerprint line changed.
      const munged = offer.replace(/(a=fingerprint:sha-256 )([0-9A-F])/g, (_, p, d) => p + (d === "A" ? "B" : "A"));
      assert.notEqual(munged, offer);
      peer.send({ offer: munged });
      const { answer } = await peer.next((m) => m.answer);
      await page.evaluate((sdp) => window.viewer.answer(sdp), answer);
      const fatal = await peer.next((m) => m.fatal);
      assert.equal(fatal.fatal, "DTLS peer certificate does not match the offer's fingerprint");
      assert.ok(!peer.messages.some((m) => m.connected));
      assert.ok(!peer.messages.some((m) => m.secure));
    } finally {
      await peer.stop();
      await page.close();
    }
  });

  test("through coturn with Chromium on policy relay, traffic crosses our allocation", async (t) => {
    const turnProblem = turnserverProblem();
    if (turnProblem) {
      if (process.env.CI === "true") assert.fail(turnProblem);
      t.skip(turnProblem);
      return;
    }
    const turn = await startTurnserver();
    const page = await chromium.newPage();
    const peer = startPeer();
    try {
      await peer.next((m) => m.ready);
      const iceServers = [{ urls: [turn.url], username: turnUser, credential: turnPassword }];
      // As the viewer does: the transport configuration first, then the offer.
      peer.send({ turn: iceServers });
      const { turn: allocation } = await peer.next((m) => m.turn || m.fatal);
      assert.ok(allocation && allocation.allocated, JSON.stringify(peer.messages));
      assert.match(allocation.relayed, /^127\.0\.0\.2:/);
      const offer = await page.evaluate((servers) => window.viewer.offer({ iceServers: servers, iceTransportPolicy: "relay" }), iceServers);
      assert.match(offer, / typ relay /);
      peer.send({ offer: loopbackOnly(offer) });
      const { answer } = await peer.next((m) => m.answer || m.fatal);
      assert.ok(answer, JSON.stringify(peer.messages));
      assert.match(answer, / typ relay raddr 127\.0\.0\.1 /);
      await page.evaluate((sdp) => window.viewer.answer(sdp), answer);
      const state = await page.evaluate(() => window.viewer.waitFor("connected", 20000));
      assert.equal(state, "connected", turn.log().slice(-3000));
      const connected = await peer.next((m) => m.connected);
      assert.ok(connected.relay_tx > 0 && connected.relay_rx > 0, JSON.stringify(connected));
      const pair = await page.evaluate(() => window.viewer.selectedPair());
      assert.equal(pair.local.type, "relay");
      // Chromium talks to our relayed address, not to our host candidate.
      assert.equal(`${pair.remote.address}:${pair.remote.port}`, allocation.relayed);
    } finally {
      await peer.stop();
      await page.close();
      await turn.stop();
    }
  });
}
