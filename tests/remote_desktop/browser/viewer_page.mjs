// The real viewer page (ui/remote-desktop.html and its modules) in headless
// Chromium with a stand-in shell whose relay commands reach the
// workstation's media sessions: the session harness over JSON lines in the
// relay's place. Shared by the viewer test and the viewer benchmark.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";
import { sourceDir, chromiumPath } from "../../webrtc/browser/chromium.mjs";

const require = createRequire(import.meta.url);
const uiDir = path.join(sourceDir, "ui");
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
export const which = (program) => spawnSync("sh", ["-c", `command -v ${program}`]).status === 0;

// Xvfb on a free display from `first` on.
export async function startXvfb(first, size = "1280x720x24") {
  for (let n = first; n < first + 50; n++) {
    if (fs.existsSync(`/tmp/.X11-unix/X${n}`) || fs.existsSync(`/tmp/.X${n}-lock`)) continue;
    const child = spawn("Xvfb", [`:${n}`, "-screen", "0", size, "-nolisten", "tcp", "-noreset"], { stdio: "ignore" });
    for (let i = 0; i < 100; i++) {
      if (spawnSync("xdpyinfo", ["-display", `:${n}`], { stdio: "ignore" }).status === 0) return { display: `:${n}`, child };
      await sleep(100);
    }
    child.kill();
  }
  throw new Error("no Xvfb display came up");
}

// xev's window at `geometry`: what reaches it, as text.
export function startRecorder(display, geometry) {
  const child = spawn("stdbuf", ["-oL", "xev", "-geometry", geometry, "-event", "button", "-event", "keyboard"],
    { env: { ...process.env, DISPLAY: display }, stdio: ["ignore", "pipe", "ignore"] });
  const rec = { child, text: "" };
  child.stdout.on("data", (d) => { rec.text += d.toString(); });
  rec.waitFor = async (pattern, timeoutMs = 30000) => {
    const deadline = Date.now() + timeoutMs;
    while (Date.now() < deadline) {
      const m = rec.text.match(pattern);
      if (m) return m;
      await sleep(50);
    }
    return null;
  };
  return rec;
}

export async function launchViewerBrowser() {
  const { chromium } = require("playwright-core");
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "korvanel-viewer-home-"));
  const args = ["--disable-gpu", "--disable-quic", "--no-first-run", "--allow-loopback-in-peer-connection",
    "--disable-features=WebRtcHideLocalIpsWithMdns", "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream"];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  const browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args,
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, ".config"), XDG_CACHE_HOME: path.join(home, ".cache") } });
  return { browser, async close() { await browser.close(); fs.rmSync(home, { recursive: true, force: true }); } };
}

const loopbackCandidate = (c) => {
  const text = typeof c === "string" ? c : c?.candidate || "";
  const parts = text.replace(/^a=/, "").split(" ");
  return parts[2]?.toLowerCase() === "udp" && /^127\.0\.0\.\d+$/.test(parts[4] || "");
};

// Runs in the page before its modules: the shell object the page expects.
// Chromium lists loopback candidates only for a page granted media, so a
// fake microphone is asked for first.
function installShell() {
  const handlers = new Map();
  const grant = navigator.mediaDevices.getUserMedia({ audio: true }).catch(() => null);
  window.__deliver = (event, payload) => { for (const h of handlers.get(event) || []) h({ event, payload }); };
  const win = { minimize: async () => null, toggleMaximize: async () => null, close: async () => null, setFullscreen: async () => null };
  window.__KORVANEL_SHELL__ = {
    core: { invoke: async (cmd, args) => { await grant; return window.__rdInvoke(cmd, args ?? {}); } },
    event: {
      listen: async (event, handler) => {
        if (!handlers.has(event)) handlers.set(event, new Set());
        handlers.get(event).add(handler);
        return () => handlers.get(event)?.delete(handler);
      },
    },
    window: { getCurrentWindow: () => win },
  };
}

// Opens the viewer for workstation w-2 with its relay session "rs-1".
// `published`: every snapshot text the page stored, with the time it took
// to serialise; `invokes`: every command by name.
export const kViewerQuery = "wsId=w-2&wsName=Other&windowLabel=remote-desktop-interactive_remote-w-2";

export async function openViewerPage(browser, host, { viewport = { width: 1280, height: 760 }, query = kViewerQuery, storage = null } = {}) {
  const sessionId = "rs-1";
  const context = await browser.newContext({ viewport, permissions: ["clipboard-read", "clipboard-write"], acceptDownloads: true });
  const page = await context.newPage();
  const published = [];
  const reports = [];
  const invokes = [];
  let seen = 0;
  const pump = setInterval(() => {
    for (; seen < host.messages.length; seen++) {
      const m = host.messages[seen];
      if (!m.frame) continue;
      page.evaluate(([e, p]) => window.__deliver(e, p), [`relay-client-${sessionId}-media-signal`,
        { channel: "media", type: m.frame, payload: m.payload }]).catch(() => {});
    }
  }, 10);
  await page.exposeFunction("__rdInvoke", async (cmd, a) => {
    invokes.push(cmd);
    switch (cmd) {
      case "get_cloud_status": return { instanceId: "controller-1", enabled: true, hasToken: true };
      case "get_current_cloud_device_cmd": return { id: "controller-1" };
      case "relay_client_connect": return { sessionId };
      case "relay_client_probe": return { ok: true, hostOnline: true };
      case "relay_client_listen": case "relay_client_unlisten": case "relay_client_disconnect": return { ok: true };
      case "get_instance_media_transport_config_cmd": return { clientConfigurationReady: true, iceServers: [], turnBackend: "cloudflare" };
      case "get_instance_media_session_bootstrap_cmd":
        return { sessionId: "boot-1", sessionToken: "tok-secret-123", remoteSessionPolicy: {} };
      case "relay_client_invoke": {
        if (a.cmd !== "get_remote_webrtc_status_cmd") return null;
        const before = host.messages.length;
        host.send({ status: true });
        const got = await host.next((m) => m.status && host.messages.indexOf(m) >= before, 20000).catch(() => null);
        return got?.status ?? null;
      }
      case "relay_client_send_envelope": {
        const payload = a.payload || {};
        if (a.messageType === "ice_candidate" && !loopbackCandidate(payload.candidate)) return { ok: true };
        host.send({ type: a.messageType, payload });
        return { ok: true, channel: "media" };
      }
      case "set_remote_desktop_automation_snapshot_cmd": published.push({ atMs: Date.now(), text: JSON.stringify(a.snapshot) }); return a.snapshot;
      case "report_instance_media_usage_cmd": reports.push(a); return { ok: true };
      default: return null;
    }
  });
  await page.addInitScript(installShell);
  if (storage) await page.addInitScript((entries) => { for (const [k, v] of entries) localStorage.setItem(k, v); }, Object.entries(storage));
  await page.route("http://localhost/**", (route) => {
    const url = new URL(route.request().url());
    const file = path.join(uiDir, decodeURIComponent(url.pathname));
    if (!file.startsWith(uiDir + path.sep) || !fs.existsSync(file)) return route.fulfill({ status: 404, body: "" });
    const type = file.endsWith(".js") ? "text/javascript" : file.endsWith(".css") ? "text/css" : "text/html";
    return route.fulfill({ contentType: type, body: fs.readFileSync(file) });
  });
  const openedAt = Date.now();
  await page.goto(`http://localhost/remote-desktop.html?${query}`);
  return {
    page, published, reports, invokes, openedAt,
    lastState: () => (published.length ? JSON.parse(published.at(-1).text) : null),
    async close() { clearInterval(pump); await page.close(); await context.close(); },
  };
}

// Waits in the page until the video shows frames; answers its size.
export function waitForVideo(page, timeoutMs = 90000) {
  return page.evaluate(async (limit) => {
    const v = document.getElementById("remoteDesktopVideo");
    const deadline = Date.now() + limit;
    while ((v.readyState < 2 || v.videoWidth === 0) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
    return [v.videoWidth, v.videoHeight];
  }, timeoutMs);
}
