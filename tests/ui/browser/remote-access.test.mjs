// The Remote Access dialog against the fake shell: password, start and
// stop, addresses, the connect QR code, connected devices and the tunnel.
import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { startBrowser, invokes, waitForInvoke, emit, statusText, waitForPageValue } from "../support/browser.mjs";
import { loadQrReader } from "../support/qr-reader.mjs";

const reader = await loadQrReader();

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });
afterEach(async () => { await browser?.closePages(); });

const kRunning = { running: true, port: 3212, urls: ["http://localhost:3212", "http://192.168.1.20:3212"] };
const kStopped = { running: false, port: null, urls: [] };
const kNoPassword = "Set a remote password before starting remote access";

async function openDialogPage(answers = {}) {
  const opened = await browser.openPage({
    answers: {
      get_remote_auth_info: { hasPassword: false, sessionExpiry: null },
      start_remote_host: { error: kNoPassword },
      stop_remote_host: kStopped,
      kick_client: true,
      ...answers,
    },
  });
  await opened.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: browser.server.url });
  return opened;
}

// The dialog covers the title bar: a user closes it before using the menu.
async function menu(page, id) {
  if (await page.$eval("#remoteOverlay", (e) => e.classList.contains("visible"))) {
    await page.click("#remoteClose");
    assert.equal(await page.$eval("#remoteOverlay", (e) => e.classList.contains("visible")), false);
  }
  await page.click("#remoteMenu .titlebar-menu-btn");
  await page.click(`#${id}`);
}

const texts = (page, selector) => page.$$eval(selector, (els) => els.map((e) => e.textContent.trim()));
const prop = (page, selector, name) => page.$eval(selector, (e, n) => e[n], name);
const callsOf = async (page, cmd) => (await invokes(page)).filter((c) => c.cmd === cmd);

async function waitForStatus(page, text) {
  try {
    await page.waitForFunction((t) => document.getElementById("status").textContent === t, text, { timeout: 5000 });
  } catch {
    assert.equal(await statusText(page), text);
  }
}

test("a start without a password fails in the dialog; setting one, then starting, shows and copies the address", async () => {
  const { page, problems } = await openDialogPage();
  await menu(page, "menuRemoteAccess");
  await waitForStatus(page, "Remote access failed");
  assert.equal(await page.$eval("#remoteOverlay", (e) => e.classList.contains("visible")), true);
  assert.deepEqual(await texts(page, "#remoteUrlList .remote-url-item"), [kNoPassword]);
  assert.equal(await prop(page, "#remoteStopBtn", "disabled"), true);
  assert.equal(await prop(page, "#remoteCopyBtn", "disabled"), true);

  // An empty password is refused here, without asking the core.
  await page.click("#remoteSetPasswordBtn");
  assert.equal(await statusText(page), "Password cannot be empty");
  assert.equal((await callsOf(page, "set_remote_password")).length, 0);

  await page.evaluate(() => {
    window.__fakeShell.setAnswer("set_remote_password", () => {
      window.__fakeShell.setAnswer("get_remote_auth_info", { hasPassword: true, sessionExpiry: null });
      return true;
    });
  });
  await page.fill("#remotePasswordInput", "s3cret pass");
  await page.press("#remotePasswordInput", "Enter");
  await waitForStatus(page, "Remote password set");
  assert.deepEqual((await callsOf(page, "set_remote_password")).map((c) => c.args), [{ password: "s3cret pass" }]);
  await page.waitForFunction(() => document.getElementById("remoteAuthValue").textContent === "Enabled");
  assert.equal(await page.$eval("#remoteAuthSetForm", (e) => getComputedStyle(e).display), "none");
  assert.equal(await page.$eval("#remoteAuthActiveActions", (e) => getComputedStyle(e).display), "flex");
  assert.equal(await page.inputValue("#remotePasswordInput"), "");

  await page.evaluate((s) => window.__fakeShell.setAnswer("start_remote_host", s), kRunning);
  await menu(page, "menuRemoteAccess");
  await waitForStatus(page, "Remote access: ON (3212)");
  assert.equal(await page.textContent("#remoteStatusValue"), "Running");
  assert.equal(await page.textContent("#remotePortValue"), "3212");
  assert.deepEqual(await texts(page, "#remoteUrlList .remote-url-item"), kRunning.urls);
  assert.equal(await prop(page, "#remoteStopBtn", "disabled"), false);
  assert.equal(await prop(page, "#menuRemoteStop", "disabled"), false);
  await waitForPageValue(page, async () => (await navigator.clipboard.readText()) === "http://localhost:3212");

  await page.click("#remoteOpenBtn");
  assert.deepEqual(await page.evaluate(() => window.__fakeShell.opened), ["http://localhost:3212"]);

  await page.click("#remoteStopBtn");
  await waitForStatus(page, "Remote access: OFF");
  assert.equal(await page.textContent("#remoteStatusValue"), "Stopped");
  assert.deepEqual(await texts(page, "#remoteUrlList .remote-url-item"), ["No remote URL available yet."]);
  assert.equal(await prop(page, "#menuRemoteStop", "disabled"), true);
  assert.deepEqual(problems, []);
});

test("a failed password change names the reason; removing the password brings the form back", async () => {
  const { page } = await openDialogPage({
    get_remote_auth_info: { hasPassword: true, sessionExpiry: null },
    set_remote_password: { error: "Failed to hash password" },
  });
  await menu(page, "menuRemoteAccess");
  await page.waitForFunction(() => document.getElementById("remoteAuthValue").textContent === "Enabled");
  await page.evaluate(() => {
    window.__fakeShell.setAnswer("clear_remote_password", () => {
      window.__fakeShell.setAnswer("get_remote_auth_info", { hasPassword: false, sessionExpiry: null });
      return true;
    });
  });
  await page.click("#remoteClearPasswordBtn");
  await waitForStatus(page, "Remote password removed");
  await page.waitForFunction(() => document.getElementById("remoteAuthValue").textContent === "Not set");
  assert.equal(await page.$eval("#remoteAuthSetForm", (e) => getComputedStyle(e).display), "flex");

  await page.fill("#remotePasswordInput", "x");
  await page.click("#remoteSetPasswordBtn");
  await waitForStatus(page, "Failed to set password: Failed to hash password");
});

test("the QR code decodes to the connect link of the first address, and the button toggles it", { skip: reader.problem || false }, async () => {
  const { page } = await openDialogPage({ start_remote_host: kRunning });
  // Before any start the dialog has no address to encode.
  await page.evaluate(async () => {
    const { remoteAccessFeature } = await import("/app/state.js");
    remoteAccessFeature.showRemoteOverlay({ running: false, port: null, urls: [] });
  });
  await page.click("#remoteQrBtn");
  assert.equal(await statusText(page), "Start remote access first");
  assert.equal(await page.$eval("#remoteQrCanvas", (e) => e.style.display), "none");

  await menu(page, "menuRemoteAccess");
  await waitForStatus(page, "Remote access: ON (3212)");
  await page.click("#remoteQrBtn");
  assert.equal(await page.textContent("#remoteQrBtn"), "Hide QR Code");
  assert.equal(await page.$eval("#remoteQrCanvas", (e) => getComputedStyle(e).display), "block");
  const pixels = await page.$eval("#remoteQrCanvas", (c) => {
    const data = c.getContext("2d").getImageData(0, 0, c.width, c.height);
    return { width: data.width, height: data.height, data: Array.from(data.data) };
  });
  const decoded = reader.jsQR(Uint8ClampedArray.from(pixels.data), pixels.width, pixels.height);
  assert.equal(decoded?.data, "korvanel://connect?host=localhost&port=3212");

  await page.click("#remoteQrBtn");
  assert.equal(await page.textContent("#remoteQrBtn"), "Show QR Code");
  assert.equal(await page.$eval("#remoteQrCanvas", (e) => e.style.display), "none");
});

test("connected devices follow the registry events; Kick asks the core and the row goes on disconnect", async () => {
  const { page } = await openDialogPage();
  await menu(page, "menuRemoteAccess");
  await emit(page, "client-connected", { clientId: "c-1", deviceName: "<b>Pixel</b>", ip: "192.168.1.9", connectedAt: 1 });
  await emit(page, "client-connected", { clientId: "c-2", deviceName: "laptop", ip: "127.0.0.1", connectedAt: 2 });
  await emit(page, "client-connected", { deviceName: "no id" });
  const rows = () => page.$$eval("#connectedDevicesList .connected-device", (els) =>
    els.map((e) => [e.querySelector(".device-name").textContent, e.querySelector(".device-ip").textContent]));
  assert.deepEqual(await rows(), [["<b>Pixel</b>", "192.168.1.9"], ["laptop", "127.0.0.1"]]);

  await page.click("#connectedDevicesList [data-kick='c-1']");
  await waitForInvoke(page, "kick_client");
  assert.deepEqual((await callsOf(page, "kick_client")).map((c) => c.args), [{ clientId: "c-1" }]);
  assert.equal((await rows()).length, 2);
  await emit(page, "client-disconnected", { clientId: "c-1" });
  assert.deepEqual(await rows(), [["laptop", "127.0.0.1"]]);

  // A kick the core refuses is said, and the device stays listed.
  await page.evaluate(() => window.__fakeShell.setAnswer("kick_client", { error: "Client not found" }));
  await page.click("#connectedDevicesList [data-kick='c-2']");
  await waitForStatus(page, "Failed to kick client: Client not found");
  assert.equal((await rows()).length, 1);
  await emit(page, "client-disconnected", { clientId: "c-2" });
  assert.deepEqual(await texts(page, "#connectedDevicesList .remote-url-item"), ["No devices connected"]);
});

test("the tunnel: missing cloudflared offers the download, then the tunnel runs and stops", async () => {
  const kMissing = "cloudflared not found. Click Download to install it.";
  const { page } = await openDialogPage({
    start_tunnel: { error: kMissing },
    download_cloudflared: { error: "Download failed" },
    stop_tunnel: { error: "Tunnel worker panicked" },
  });
  await menu(page, "menuRemoteAccess");
  const visible = (id) => page.$eval(`#${id}`, (e) => getComputedStyle(e).display !== "none");

  await page.click("#tunnelStartBtn");
  await page.waitForFunction(() => document.getElementById("tunnelStartBtn").textContent === "Enable Internet Access");
  assert.deepEqual(await page.$$eval("#tunnelUrlList .remote-url-item.error", (els) => els.map((e) => e.textContent)), [kMissing]);
  assert.equal(await visible("tunnelDownloadBtn"), true);
  assert.equal(await prop(page, "#tunnelStartBtn", "disabled"), false);

  await page.click("#tunnelDownloadBtn");
  await waitForStatus(page, "Download failed: Download failed");
  assert.equal(await page.textContent("#tunnelDownloadBtn"), "Download failed - retry");
  assert.equal(await prop(page, "#tunnelDownloadBtn", "disabled"), false);
  await page.evaluate(() => window.__fakeShell.setAnswer("download_cloudflared", null));
  await page.click("#tunnelDownloadBtn");
  await waitForStatus(page, "cloudflared downloaded! Click Enable Internet Access.");
  assert.equal(await visible("tunnelDownloadBtn"), false);

  await page.evaluate(() => window.__fakeShell.setAnswer("start_tunnel", "https://quiet-river.trycloudflare.com"));
  await page.click("#tunnelStartBtn");
  await waitForStatus(page, "Tunnel URL copied!");
  assert.deepEqual(await texts(page, "#tunnelUrlList .remote-url-item"), ["https://quiet-river.trycloudflare.com/"]);
  assert.equal(await page.textContent("#tunnelStartBtn"), "Tunnel Active");
  assert.equal(await prop(page, "#tunnelStartBtn", "disabled"), true);
  assert.equal(await prop(page, "#tunnelStopBtn", "disabled"), false);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "https://quiet-river.trycloudflare.com/");

  // A stop the core could not carry out leaves the tunnel shown as running.
  await page.click("#tunnelStopBtn");
  await waitForStatus(page, "Failed to stop tunnel: Tunnel worker panicked");
  assert.deepEqual(await texts(page, "#tunnelUrlList .remote-url-item"), ["https://quiet-river.trycloudflare.com/"]);
  assert.equal(await prop(page, "#tunnelStopBtn", "disabled"), false);

  await page.evaluate(() => window.__fakeShell.setAnswer("stop_tunnel", null));
  await page.click("#tunnelStopBtn");
  await waitForStatus(page, "Tunnel stopped");
  assert.deepEqual(await texts(page, "#tunnelUrlList .remote-url-item"), ["Not running"]);
  assert.equal(await prop(page, "#tunnelStopBtn", "disabled"), true);
  assert.equal(await page.textContent("#tunnelStartBtn"), "Enable Internet Access");
  assert.equal(await prop(page, "#tunnelStartBtn", "disabled"), false);

  // Stopping the host takes the tunnel with it, and the dialog says so.
  await page.evaluate((s) => window.__fakeShell.setAnswer("start_remote_host", s), kRunning);
  await menu(page, "menuRemoteAccess");
  await waitForStatus(page, "Remote access: ON (3212)");
  await page.click("#tunnelStartBtn");
  await waitForStatus(page, "Tunnel URL copied!");
  await page.click("#remoteStopBtn");
  await waitForStatus(page, "Remote access: OFF");
  assert.deepEqual(await texts(page, "#tunnelUrlList .remote-url-item"), ["Not running"]);
  assert.equal(await prop(page, "#tunnelStopBtn", "disabled"), true);
  assert.equal(await prop(page, "#tunnelStartBtn", "disabled"), false);
});

test("Connect to Remote opens a web address in a new window and nothing else", async () => {
  const { page } = await openDialogPage();
  await page.evaluate(() => {
    window.__openedWindows = [];
    window.open = (...args) => { window.__openedWindows.push(args.slice(0, 2)); return null; };
  });
  const answers = [];
  page.on("dialog", (d) => {
    answers.push(d.message());
    d.accept(answers.length === 1 ? "  http://192.168.1.5:3210/?token=abc  " : answers.length === 2 ? "   " : "javascript:alert(1)");
  });
  for (let i = 0; i < 3; i++) await menu(page, "menuConnectRemote");
  assert.deepEqual(answers, Array(3).fill("Enter remote Korvanel URL:\n(e.g. http://192.168.1.x:3210/?token=...)"));
  assert.deepEqual(await page.evaluate(() => window.__openedWindows), [["http://192.168.1.5:3210/?token=abc", "_blank"]]);
  assert.equal(await statusText(page), "Only http and https addresses can be opened");
});
