// Headless Chromium as the remote-desktop viewer driving the Xvfb desktop
// over the data channels: the video switched to a monitor away from 0, 0,
// a click in the shown frame lands on that spot of the screen (an xev
// window records it), keys and scrolls reach it, the clipboard round-trips
// with xclip, and files move both ways whole.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchChromium, browserEnvironmentProblem, skipOrFail, buildDir } from "../../webrtc/browser/chromium.mjs";
import { startPeer, loopbackOnly, reexecInPrivateNetwork } from "../../webrtc/browser/peer.mjs";
import { startXvfb, startRecorder } from "./viewer_page.mjs";

const harness = process.env.KORVANEL_SESSION_HARNESS || path.join(buildDir, "tests", "remote_desktop", "media_session_harness");
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const which = (program) => spawnSync("sh", ["-c", `command -v ${program}`]).status === 0;

// xclip -i stays behind as the clipboard's owner: it must not hold our pipes.
function xclip(display, args, input) {
  const stdio = input === undefined ? "pipe" : ["pipe", "ignore", "ignore"];
  return spawnSync("xclip", ["-selection", "clipboard", ...args], { env: { ...process.env, DISPLAY: display }, input, stdio, timeout: 20000 });
}

if (!reexecInPrivateNetwork(fileURLToPath(import.meta.url))) {
  const problem = browserEnvironmentProblem() || (!fs.existsSync(harness) && `${harness} is missing (build media_session_harness)`) ||
    (!which("Xvfb") && "Xvfb is missing") || (!which("xev") && "xev is missing") || (!which("xclip") && "xclip is missing");
  if (problem) skipOrFail(problem);

  const home = fs.mkdtempSync(path.join(os.tmpdir(), "korvanel-input-"));
  const xvfb = await startXvfb(140, "2560x720x24");
  const chromium = await launchChromium();
  test.after(async () => {
    await chromium.close();
    xvfb.child.kill();
    fs.rmSync(home, { recursive: true, force: true });
  });

  test("a viewer's input, clipboard and files act on the workstation", async () => {
    const env = { ...process.env, DISPLAY: xvfb.display, HOME: home, KORVANEL_REMOTE_WEBRTC_BIND_IP: "127.0.0.1" };
    delete env.XDG_DOWNLOAD_DIR;
    const host = startPeer(["--two-monitors"], { program: harness, env });
    const recorder = startRecorder(xvfb.display, "900x680+1640+20");
    const page = await chromium.newPage();
    try {
      const { monitors } = await host.next((m) => m.monitors || m.error);
      const right = monitors.find((m) => m.left === 1600 && m.width === 960);
      assert.ok(right, JSON.stringify(monitors));
      await host.next((m) => m.started);

      const offer = await page.evaluate(() => window.viewer.offer());
      host.send({ type: "offer", payload: { sdp: loopbackOnly(offer), sessionId: "ctl-in" } });
      const answer = await host.next((m) => m.frame === "answer" || m.error);
      assert.equal(answer.frame, "answer", JSON.stringify(answer));
      await page.evaluate((sdp) => window.viewer.answer(sdp), answer.payload.sdp);
      assert.equal(await page.evaluate(() => window.viewer.waitFor("connected", 45000)), "connected");
      for (const name of ["control", "input"]) assert.equal(await page.evaluate((n) => window.viewer.channelOpen(n, 45000), name), "open");

      // One request on a channel and its answer, matched by requestId or transferId.
      await page.evaluate(() => {
        let n = 0;
        window.ask = async (channel, message, match) => {
          const requestId = `r${++n}`;
          window.viewer.channels[channel].send(JSON.stringify({ requestId, clientSentAtMs: Date.now(), ...message }));
          const test = match || `(m) => m.text && JSON.parse(m.text).requestId === ${JSON.stringify(requestId)}`;
          const got = await window.viewer.nextMessage(channel, test, 30000);
          return got && JSON.parse(got.text);
        };
      });
      const ask = (channel, message, match) => page.evaluate(([c, m, t]) => window.ask(c, m, t), [channel, message, match]);

      const target = await ask("input", { type: "video_target", mode: "monitor", monitorId: right.id });
      assert.equal(target.type, "input_ack", JSON.stringify(target));
      assert.equal(target.result.changed, true);
      // The encoder settles on software (no hardware encoders here), which
      // caps the capture width at 1600 for automatic settings; only after
      // that is the width the request keeps known.
      await host.next((m) => m.event === "remote-webrtc-session-update" && m.payload.videoEncoderBackend === "openh264_software");
      const control = await ask("input", { type: "video_control", targetBitrateKbps: 2000, targetFps: 15, profile: "balanced" });
      assert.deepEqual(control.result, { ok: true, profile: "balanced", targetBitrateKbps: 2000, targetFps: 15, captureMaxWidth: 1600, changed: true });

      // The video now shows the right monitor: 960 x 720.
      const size = await page.evaluate(async () => {
        const v = document.querySelector("video");
        const deadline = Date.now() + 60000;
        while ((v.readyState < 2 || v.videoWidth !== 960) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
        return [v.videoWidth, v.videoHeight];
      });
      assert.deepEqual(size, [960, 720]);
      await host.next((m) => m.event === "remote-webrtc-session-update" && m.payload.targetFps === 15);

      // A click at (50, 25) of the frame shown at half size is at (1700, 50)
      // on the screen.
      const click = await ask("input", { type: "click", x: 50, y: 25, frameWidth: 480, frameHeight: 360 });
      assert.equal(click.type, "input_ack", JSON.stringify(click));
      const pressed = await recorder.waitFor(/ButtonPress event[^]*?root:\((\d+),(\d+)\)[^]*?button (\d+)/);
      assert.ok(pressed, `${JSON.stringify(click)} ${recorder.text}`);
      assert.deepEqual([+pressed[1], +pressed[2], +pressed[3]], [1700, 50, 1]);

      // Keys go to the window under the pointer; a scroll turns the wheel there.
      assert.equal((await ask("input", { type: "press_key", key: "q" })).type, "input_ack");
      assert.ok(await recorder.waitFor(/KeyPress event[^]*?keysym 0x71, q\)/), recorder.text);
      assert.equal((await ask("input", { type: "scroll", x: 200, y: 100, deltaY: 1, frameWidth: 960, frameHeight: 720 })).type, "input_ack");
      const wheel = await recorder.waitFor(/ButtonPress event[^]*?root:\((1800),(100)\)[^]*?button 4/);
      assert.ok(wheel, recorder.text);

      // The clipboard both ways with another program.
      const set = await ask("input", { type: "clipboard_set", text: "from the viewer €" },
        "(m) => m.text && JSON.parse(m.text).commandType === 'clipboard_set'");
      assert.deepEqual(set.result, { ok: true, length: 17 });
      assert.equal(xclip(xvfb.display, ["-o"]).stdout.toString(), "from the viewer €");
      assert.equal(xclip(xvfb.display, ["-i"], "from the desktop").status, 0);
      let got = null;
      for (let i = 0; i < 50 && !(got && got.result && got.result.text === "from the desktop"); i++) {
        await page.evaluate(() => { window.viewer.received.input = window.viewer.received.input.filter((m) => !(m.text && m.text.includes("clipboard_get"))); });
        got = await ask("input", { type: "clipboard_get" }, "(m) => m.text && JSON.parse(m.text).commandType === 'clipboard_get'");
        assert.ok(got, "no clipboard_get answer");
        if (got.result?.text !== "from the desktop") await sleep(100);
      }
      assert.equal(got.result?.text, "from the desktop", JSON.stringify(got));

      // An upload lands whole in the transfers folder.
      const upload = crypto.randomBytes(300000);
      const saved = await page.evaluate(async (b64) => {
        const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
        const control = window.viewer.channels.control;
        const wait = (type) => window.viewer.nextMessage("control", `(m) => m.text && JSON.parse(m.text).transferId === "up-1" && JSON.parse(m.text).commandType === "${type}"`, 30000);
        control.send(JSON.stringify({ type: "file_transfer_upload_start", transferId: "up-1", fileName: "../up load.bin", totalBytes: bytes.length }));
        if (!(await wait("file_transfer_upload_start"))) return null;
        for (let at = 0; at < bytes.length; at += 12288) {
          while (control.bufferedAmount > 65536) await new Promise((r) => setTimeout(r, 5));
          let s = "";
          for (const b of bytes.subarray(at, at + 12288)) s += String.fromCharCode(b);
          control.send(JSON.stringify({ type: "file_transfer_upload_chunk", transferId: "up-1", data: btoa(s) }));
        }
        control.send(JSON.stringify({ type: "file_transfer_upload_complete", transferId: "up-1" }));
        const done = await wait("file_transfer_upload_complete");
        return done && JSON.parse(done.text);
      }, upload.toString("base64"));
      assert.ok(saved, "no upload ack");
      const folder = path.join(home, "Downloads", "Korvanel Transfers");
      assert.equal(saved.savedPath, path.join(folder, "up load.bin"));
      assert.ok(fs.readFileSync(saved.savedPath).equals(upload), "the uploaded file differs");

      // A download arrives whole.
      const source = path.join(home, "source.bin");
      const content = crypto.randomBytes(100000);
      fs.writeFileSync(source, content);
      const downloaded = await page.evaluate(async (p) => {
        const control = window.viewer.channels.control;
        control.send(JSON.stringify({ type: "file_transfer_download_request", transferId: "down-1", path: p }));
        const done = await window.viewer.nextMessage("control", "(m) => m.text && JSON.parse(m.text).type === 'file_transfer_download_complete'", 60000);
        if (!done) return null;
        const chunks = window.viewer.received.control.map((m) => m.text && JSON.parse(m.text))
          .filter((m) => m && m.type === "file_transfer_download_chunk" && m.transferId === "down-1");
        return chunks.map((c) => c.data);
      }, source);
      assert.ok(downloaded, "no download complete");
      assert.ok(Buffer.concat(downloaded.map((d) => Buffer.from(d, "base64"))).equals(content), "the downloaded file differs");

      // Asking for a folder is refused with its reason.
      const folderError = await ask("control", { type: "file_transfer_download_request", transferId: "down-2", path: home },
        "(m) => m.text && JSON.parse(m.text).type === 'file_transfer_error'");
      assert.equal(folderError.error, "Requested path is not a regular file");
    } finally {
      await page.close();
      await host.stop();
      recorder.child.kill();
    }
  });
}
