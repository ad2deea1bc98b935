// End to end: two real programs on X servers of their own against the
// program cloud-double. The workstation signs in and holds its relay
// socket, with a known pattern (red left half, blue right half) over its
// screen; the controller signs in from its Workstations view and opens the
// workstation's remote desktop, once over the automation bridge
// (`openRemoteDesktop`) and once with the Desktop button. Each time a viewer
// window opens on the controller's screen and shows the workstation's
// screen (the still preview: this runtime's web engine has no WebRTC), the
// pattern's pixels appear on the controller's X server, the state reports
// the session without its secrets, and `closeRemoteDesktop` takes the window
// away again. A screenshot of the controller's X screen lands in the build
// folder's test-artifacts.
//
// Exit codes: 0 passed, 1 failed, 77 skipped (under CI=true a missing
// environment fails instead).
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { execFile, spawn } from "node:child_process";
import { promisify } from "node:util";
import zlib from "node:zlib";
import { waitFor } from "../e2e/support/bridge-client.mjs";
import { doubleProblem, withCloudProgram } from "../e2e/support/cloud-double.mjs";
import { buildDir, environmentProblem } from "../e2e/support/program.mjs";
import { Skip, bridgeOf, runSuite, step } from "../e2e/support/suite.mjs";
import {
  listWorkstationOnDouble, signInControllerFromWorkstations, startSignedInWorkstation,
} from "../e2e/support/workstation.mjs";

const run = promisify(execFile);
const probe = process.env.KORVANEL_SCREEN_PROBE || path.join(buildDir, "tests", "remote_desktop", "screen_probe");
const artifacts = path.join(buildDir, "test-artifacts");
const kName = "host-box";
// Secrets the double hands the controller: none may reach the state the
// viewer publishes.
const kSessionToken = "media-session-token-e2e-7f3a";
const kTurnCredential = "turn-credential-e2e-91c2";
// A viewer window of about 1280×760 on the controller's 1280×800 screen
// shows the workstation's 1280×800 screen scaled down: each half covers
// well over this many pixels once the preview is painted.
const kPatternPixels = 40000;
// The preview travels through the relay at a few frames a second and the
// web view paints it a moment later; a loaded machine is slower.
const kPreviewMs = 90000;
// Two programs with their web engines start at once.
const kTwoStartsMs = 180000;

async function countColours(display) {
  const { stdout } = await run(probe, ["count"], { env: { ...process.env, DISPLAY: display } });
  return JSON.parse(stdout);
}

// Holds the pattern over the workstation's screen until `stop()`.
function paintPattern(display) {
  const child = spawn(probe, ["paint"], { env: { ...process.env, DISPLAY: display }, stdio: ["pipe", "pipe", "pipe"] });
  let err = "";
  child.stderr.on("data", (d) => { err += d; });
  const painted = new Promise((resolve, reject) => {
    child.stdout.on("data", (d) => { if (String(d).includes("painted")) resolve(); });
    child.on("exit", (code) => reject(new Error(`screen_probe paint ended (${code}): ${err}`)));
  });
  return {
    painted,
    stop: () => new Promise((done) => {
      if (child.exitCode !== null) { done(); return; }
      child.once("exit", () => done());
      child.stdin.end();
    }),
  };
}

async function scriptAnswer(cloud, method, apiPath, body) {
  const r = await fetch(`${cloud.control}/control/faults`, {
    method: "POST", headers: { "content-type": "application/json" },
    body: JSON.stringify({ method, path: apiPath, status: 200, body: JSON.stringify(body), count: 1000 }),
  });
  assert.equal(r.status, 200, await r.text());
}

// The pattern as the controller's screen shows it: both halves, red to the
// left of blue.
const showsPattern = (c) => c.red >= kPatternPixels && c.blue >= kPatternPixels && c.redMeanX < c.blueMeanX;

// The controller's X screen as a PNG: the probe's PPM, deflated by node.
function crc32(bytes) {
  let c = ~0;
  for (const b of bytes) {
    c ^= b;
    for (let k = 0; k < 8; k += 1) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c >>> 0;
}

function pngChunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "ascii");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

async function screenshot(display, name) {
  const { stdout } = await run(probe, ["dump"], { env: { ...process.env, DISPLAY: display }, encoding: "buffer", maxBuffer: 64 << 20 });
  const header = stdout.subarray(0, 32).toString("latin1").match(/^P6\n(\d+) (\d+)\n255\n/);
  const [width, height] = [Number(header[1]), Number(header[2])];
  const pixels = stdout.subarray(header[0].length);
  const rows = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y += 1) pixels.copy(rows, y * (width * 3 + 1) + 1, y * width * 3, (y + 1) * width * 3);
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  fs.mkdirSync(artifacts, { recursive: true });
  const file = path.join(artifacts, name);
  fs.writeFileSync(file, Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), pngChunk("IHDR", ihdr),
    pngChunk("IDAT", zlib.deflateSync(rows)), pngChunk("IEND", Buffer.alloc(0))]));
  console.log(`# screenshot: ${file}`);
}

// Until the viewer's published state answers `check`.
const stateWhere = (bridge, check, what, timeoutMs = kPreviewMs) => waitFor(async () => {
  const st = await bridge.call("getRemoteDesktopState");
  return check(st) ? st : undefined;
}, { timeoutMs, what });

async function viewerShowsWorkstation(bridge, display, instanceId, baseline) {
  const st = await stateWhere(bridge, (s) => s?.workstation?.id === instanceId && s.sessionId && s.lastCapture,
    "the viewer's state to carry a relay session and a preview frame");
  const seen = await waitFor(async () => {
    const c = await countColours(display);
    return showsPattern(c) ? c : undefined;
  }, { timeoutMs: kPreviewMs, what: "the workstation's pattern on the controller's screen" });
  console.log(`# controller screen: ${JSON.stringify(seen)} (before the viewer: ${JSON.stringify(baseline)})`);
  return st;
}

async function viewerClosed(bridge, display) {
  await bridge.call("closeRemoteDesktop");
  const c = await waitFor(async () => {
    const now = await countColours(display);
    return now.red < kPatternPixels && now.blue < kPatternPixels ? now : undefined;
  }, { timeoutMs: 30000, what: "the viewer window to leave the controller's screen" });
  const st = await bridge.call("getRemoteDesktopState");
  assert.equal(st?.sessionId ?? null, null, JSON.stringify(st).slice(0, 400));
  return c;
}

async function main() {
  const problem = environmentProblem() || doubleProblem()
    || (!fs.existsSync(probe) && `screen_probe is not built: ${probe}`);
  if (problem) throw new Skip(problem);
  await withCloudProgram(async ({ cloud, openedUrl, program, display }) => {
    let host = null;
    let pattern = null;
    try {
      host = await step("a second program signs in as a workstation and joins the relay", () => startSignedInWorkstation(cloud, { startMs: kTwoStartsMs }));
      await step("the workstation's screen shows the pattern", async () => {
        pattern = paintPattern(host.xvfb.display);
        await pattern.painted;
        assert.ok(showsPattern(await countColours(host.xvfb.display)));
      });

      await step("the double lists it and hands out a media session and a TURN server", async () => {
        await listWorkstationOnDouble(cloud, host.instanceId, kName);
        await scriptAnswer(cloud, "GET", `/api/instances/${host.instanceId}/media-session`, {
          sessionId: "media-e2e-1", sessionToken: kSessionToken, remoteSessionPolicy: {},
        });
        await scriptAnswer(cloud, "GET", `/api/instances/${host.instanceId}/media-transport-config`, {
          clientConfigurationReady: true, turnBackend: "coturn", selectedTurnProvider: "none",
          iceServers: [{ urls: ["turn:127.0.0.1:3478?transport=udp"], username: "e2e", credential: kTurnCredential }],
        });
      });

      const bridge = await step("the controller signs in from the Workstations view", async () => {
        const client = await bridgeOf(program, { timeoutMs: kTwoStartsMs });
        await client.waitUntilReady({ timeoutMs: kTwoStartsMs });
        await signInControllerFromWorkstations(client, openedUrl, kName);
        return client;
      });

      const baseline = await step("the controller's screen has no pattern before a viewer opens", async () => {
        const c = await countColours(display);
        assert.ok(c.red < kPatternPixels && c.blue < kPatternPixels, JSON.stringify(c));
        return c;
      });

      await step("openRemoteDesktop opens a viewer window that shows the workstation's screen", async () => {
        const opened = await bridge.call("openRemoteDesktop", kName);
        assert.equal(opened?.workstation?.id, host.instanceId, JSON.stringify(opened).slice(0, 400));
        const st = await viewerShowsWorkstation(bridge, display, host.instanceId, baseline);
        await screenshot(display, "remote-desktop-viewer.png");
        // This runtime's web engine offers no peer connection: the viewer
        // says so and stays on the preview.
        const settled = await stateWhere(bridge, (s) => s?.lastWebRtcError === "WebRTC is not available in this runtime",
          "the viewer to say WebRTC is missing", 30000);
        assert.equal(settled.remoteVideoActive, false);
        assert.equal(st.remoteMode, "interactive_remote");
        const published = JSON.stringify(settled);
        assert.ok(!published.includes(kSessionToken), "the session token is published");
        assert.ok(!published.includes(kTurnCredential), "the TURN credential is published");
      });

      await step("closeRemoteDesktop closes the window", () => viewerClosed(bridge, display));

      await step("the Desktop button opens it again, and it closes again", async () => {
        await bridge.call("click", "[data-testid='nav-workstations']");
        await bridge.call("click", `#wsTableBody [data-ws-action='desktop'][data-ws-id='${host.instanceId}']`);
        await viewerShowsWorkstation(bridge, display, host.instanceId, baseline);
        await viewerClosed(bridge, display);
      });
    } catch (error) {
      host?.printOutput(error);
      throw error;
    } finally {
      await pattern?.stop();
      await host?.stop();
    }
  });
}

runSuite(main);
