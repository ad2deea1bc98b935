// The real viewer page in headless Chromium against the workstation's media
// sessions (viewer_page.mjs): it negotiates by itself, shows the Xvfb
// desktop live (xev's white window on the black root), a click on the shown
// frame lands on that spot of the X screen, typed keys reach the window
// there, and the state it publishes for automation holds no token or SDP.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { browserEnvironmentProblem, skipOrFail, buildDir } from "../../webrtc/browser/chromium.mjs";
import { startPeer, reexecInPrivateNetwork } from "../../webrtc/browser/peer.mjs";
import { startXvfb, startRecorder, launchViewerBrowser, openViewerPage, waitForVideo, sleep, which } from "./viewer_page.mjs";

const harness = process.env.KORVANEL_SESSION_HARNESS || path.join(buildDir, "tests", "remote_desktop", "media_session_harness");

if (!reexecInPrivateNetwork(fileURLToPath(import.meta.url))) {
  const problem = browserEnvironmentProblem() || (!fs.existsSync(harness) && `${harness} is missing (build media_session_harness)`)
    || (!which("Xvfb") && "Xvfb is missing") || (!which("xev") && "xev is missing") || (!which("xclip") && "xclip is missing");
  if (problem) skipOrFail(problem);

  const home = fs.mkdtempSync(path.join(os.tmpdir(), "korvanel-viewer-"));
  const xvfb = await startXvfb(240);
  const chromium = await launchViewerBrowser();
  test.after(async () => {
    await chromium.close();
    xvfb.child.kill();
    fs.rmSync(home, { recursive: true, force: true });
  });

  test("the viewer page negotiates, shows the remote screen live and its input reaches X", async () => {
    const host = startPeer([], { program: harness, env: {
      ...process.env, DISPLAY: xvfb.display, HOME: home, KORVANEL_REMOTE_WEBRTC_BIND_IP: "127.0.0.1" } });
    const recorder = startRecorder(xvfb.display, "300x180+900+480");
    await host.next((m) => m.started || m.error);
    const viewer = await openViewerPage(chromium.browser, host);
    const { page, published } = viewer;
    try {
      const size = await waitForVideo(page);
      assert.ok(size[0] > 0, `no video: ${published.at(-1)?.text}`);
      // xev's window is white on the black root: the frame shows both where they are.
      const pixels = await page.evaluate(async () => {
        const v = document.getElementById("remoteDesktopVideo");
        const c = document.createElement("canvas");
        const sample = () => {
          c.width = v.videoWidth; c.height = v.videoHeight;
          const g = c.getContext("2d");
          g.drawImage(v, 0, 0);
          const at = (x, y) => [...g.getImageData(Math.round((x * c.width) / 1280), Math.round((y * c.height) / 720), 1, 1).data.slice(0, 3)];
          return { inside: at(1050, 570), outside: at(300, 200) };
        };
        const deadline = Date.now() + 30000;
        let got = sample();
        while (Date.now() < deadline && !(Math.min(...got.inside) > 200)) { await new Promise((r) => setTimeout(r, 200)); got = sample(); }
        return got;
      });
      assert.ok(Math.min(...pixels.inside) > 200, `xev's window should be white: ${JSON.stringify(pixels)}`);
      assert.ok(Math.max(...pixels.outside) < 60, `the root should be dark: ${JSON.stringify(pixels)}`);
      if (process.env.KORVANEL_VIEWER_SCREENSHOT) await page.screenshot({ path: process.env.KORVANEL_VIEWER_SCREENSHOT });

      const deadline = Date.now() + 45000;
      while (Date.now() < deadline && !(viewer.lastState()?.controlChannelOpen && viewer.lastState()?.inputChannelOpen)) await sleep(100);
      const state = viewer.lastState();
      assert.equal(state.remoteVideoActive, true, JSON.stringify(state));
      assert.equal(state.controlChannelOpen, true);
      assert.equal(state.mediaPlane.currentMode, "webrtc_live");

      // A click on the shown frame at the screen's (1000, 560), inside xev.
      const point = await page.evaluate(([rx, ry]) => {
        const v = document.getElementById("remoteDesktopVideo");
        const r = v.getBoundingClientRect();
        const scale = Math.min(r.width / v.videoWidth, r.height / v.videoHeight);
        const left = r.left + (r.width - v.videoWidth * scale) / 2;
        const top = r.top + (r.height - v.videoHeight * scale) / 2;
        return { x: left + ((rx * v.videoWidth) / 1280) * scale, y: top + ((ry * v.videoHeight) / 720) * scale };
      }, [1000, 560]);
      await page.mouse.click(point.x, point.y);
      const pressed = await recorder.waitFor(/ButtonPress event[^]*?root:\((\d+),(\d+)\)[^]*?button (\d+)/);
      assert.ok(pressed, recorder.text);
      assert.ok(Math.abs(+pressed[1] - 1000) <= 2 && Math.abs(+pressed[2] - 560) <= 2, `pressed at ${pressed[1]},${pressed[2]}`);
      assert.equal(+pressed[3], 1);
      await page.keyboard.press("q");
      assert.ok(await recorder.waitFor(/KeyPress event[^]*?keysym 0x71, q\)/), recorder.text);

      // The clipboard both ways with another X program, through the viewer's buttons.
      const xclip = (args, input) => spawnSync("xclip", ["-selection", "clipboard", ...args], {
        env: { ...process.env, DISPLAY: xvfb.display }, input, stdio: input === undefined ? "pipe" : ["pipe", "ignore", "ignore"], timeout: 20000 });
      await page.evaluate(() => navigator.clipboard.writeText("from the viewer €"));
      // The toolbar retracted while the screen showed; moving the pointer brings it back.
      // Resting on the toolbar keeps it there however slowly the click follows.
      const tools = await page.locator("#rdDrawerBtn").boundingBox();
      await page.mouse.move(600, 700);
      await page.mouse.move(tools.x + tools.width / 2, tools.y + tools.height / 2);
      await page.click("#rdDrawerBtn");
      await page.click("#remoteDesktopClipboardPushBtn");
      await page.waitForFunction(() => /^Remote clipboard updated|failed/.test(document.getElementById("remoteDesktopClipboardStatus").textContent));
      assert.equal(await page.textContent("#remoteDesktopClipboardStatus"), "Remote clipboard updated (17 chars).");
      assert.equal(xclip(["-o"]).stdout.toString(), "from the viewer €");
      assert.equal(xclip(["-i"], "from the desktop").status, 0);
      await sleep(300);
      await page.click("#remoteDesktopClipboardPullBtn");
      await page.waitForFunction(() => /^Remote clipboard (copied|fetched)|failed/.test(document.getElementById("remoteDesktopClipboardStatus").textContent));
      assert.match(await page.textContent("#remoteDesktopClipboardStatus"), /^Remote clipboard copied locally \(16 chars\)\. from the desktop$/);
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "from the desktop");

      // A file up through the file field and the Upload button; one back down.
      const upload = crypto.randomBytes(40000);
      await page.setInputFiles("#remoteDesktopFileInput", { name: "notes.bin", mimeType: "application/octet-stream", buffer: upload });
      await page.click("#remoteDesktopUploadBtn");
      await page.waitForFunction(() => /^Uploaded|failed/.test(document.getElementById("remoteDesktopFileTransferStatus").textContent), null, { timeout: 60000 });
      const saved = path.join(home, "Downloads", "Korvanel Transfers", "notes.bin");
      assert.equal(await page.textContent("#remoteDesktopFileTransferStatus"), `Uploaded notes.bin to ${saved}.`);
      assert.ok(fs.readFileSync(saved).equals(upload), "the uploaded file differs");
      await page.fill("#remoteDesktopDownloadPathInput", saved);
      const [download] = await Promise.all([page.waitForEvent("download", { timeout: 60000 }), page.click("#remoteDesktopDownloadBtn")]);
      assert.equal(download.suggestedFilename(), "notes.bin");
      assert.ok(fs.readFileSync(await download.path()).equals(upload), "the downloaded file differs");

      // A short recording of the received media is saved under its name.
      const recordingStatus = async () => `${await page.textContent("#remoteDesktopRecordingStatus")} ${await page.evaluate(() => {
        const v = document.getElementById("remoteDesktopVideo");
        return JSON.stringify({ tracks: v.srcObject?.getTracks().map((t) => `${t.kind}:${t.muted}:${t.readyState}`), frames: v.getVideoPlaybackQuality?.().totalVideoFrames });
      })}`;
      await page.click("#remoteDesktopRecordBtn");
      await page.waitForFunction(() => /Stop recording/.test(document.getElementById("remoteDesktopRecordBtn").textContent)
        || /available|failed/.test(document.getElementById("remoteDesktopRecordingStatus").textContent), null, { timeout: 30000 });
      assert.equal(await page.textContent("#remoteDesktopRecordBtn"), "Stop recording", await recordingStatus());
      // Record until a few seconds and a run of new frames have passed: a loaded
      // machine sends frames slowly, and a recorder that saw none has nothing to save.
      const framesShown = () => page.evaluate(() => document.getElementById("remoteDesktopVideo").getVideoPlaybackQuality().totalVideoFrames);
      const recordedFrom = { at: Date.now(), frames: await framesShown() };
      await page.waitForFunction((from) => document.getElementById("remoteDesktopVideo").getVideoPlaybackQuality().totalVideoFrames >= from + 10,
        recordedFrom.frames, { timeout: 60000 });
      await sleep(Math.max(0, 2500 - (Date.now() - recordedFrom.at)));
      const recordingSaved = page.waitForEvent("download", { timeout: 60000 }).catch(async (e) => { throw new Error(`${e.message}; status: ${await recordingStatus()}`); });
      const [recording] = await Promise.all([recordingSaved, page.click("#remoteDesktopRecordBtn")]);
      assert.match(recording.suggestedFilename(), /^korvanel-remote-session-\d{4}-\d\d-\d\dT[\d-]+Z\.webm$/);
      assert.ok(fs.statSync(await recording.path()).size > 1000, "the recording is empty");
      assert.match(await page.textContent("#remoteDesktopRecordingStatus"), /^Recording saved \(\d+ KiB\)\.$/);

      for (const { text } of published) {
        for (const secret of ["tok-secret-123", "a=ice-pwd", "\"sdp\""]) assert.ok(!text.includes(secret), `${secret} published`);
      }
    } finally {
      await viewer.close();
      await host.stop();
      recorder.child.kill();
    }
  });

  test("bad launch parameters: no id, a corrupt fit mode, an unknown mode", async () => {
    // A host that never answers: these cases must not need one.
    const silent = { messages: [], send() {}, next: () => new Promise(() => {}) };
    const missing = await openViewerPage(chromium.browser, silent, { query: "wsName=x" });
    try {
      await missing.page.waitForFunction(() => document.getElementById("remoteDesktopEmpty").textContent.includes("Missing"));
      assert.equal(await missing.page.textContent("#remoteDesktopEmpty"), "Missing workstation id. Close this window and retry.");
      await sleep(500);
      assert.ok(!missing.invokes.some((c) => c.startsWith("relay_client_")), missing.invokes.join(","));
    } finally {
      await missing.close();
    }
    const cases = [["stretch", "rd-fit-stretch"], ["bogus", "rd-fit-contain"]];
    for (const [stored, cls] of cases) {
      const v = await openViewerPage(chromium.browser, silent, { query: "wsId=w-9&remoteMode=xyz&windowLabel=l", storage: { "korvanel.remoteDesktop.viewFitMode": stored } });
      try {
        await v.page.waitForFunction(() => document.title.includes("·"));
        assert.equal(await v.page.evaluate(() => document.body.className.split(" ").find((c) => c.startsWith("rd-fit-"))), cls, stored);
        assert.equal(await v.page.title(), "Remote Desktop · w-9");
        const first = JSON.parse(v.published[0].text);
        assert.equal(first.remoteMode, "interactive_remote");
        assert.equal(first.loading, true);
      } finally {
        await v.close();
      }
    }
  });
}
