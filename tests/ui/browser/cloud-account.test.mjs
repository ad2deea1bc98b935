// The cloud button with its dropdown, the sign-in progress panel, and the
// account button with its organisations, against the fake shell.
import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { startBrowser, invokes, waitForInvoke, statusText, shellIdle, emit } from "../support/browser.mjs";

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });
afterEach(async () => { await browser?.closePages(); });

const kNonce = "0123456789abcdef0123456789abcdef";
const kLinked = { enabled: true, hasToken: true, email: "ada@example.test", instanceId: "inst-9" };
const kUnlinked = { enabled: false, hasToken: false, email: null, instanceId: "inst-9" };
const kAcme = { organizationId: "o1", organizationName: "Acme", role: "admin", isPersonal: false, organizationType: "team" };
const kHome = { organizationId: "o2", organizationName: "ada", isPersonal: true, organizationType: "personal" };
const kLab = { organizationId: "o3", organizationName: "<b>Lab</b>", role: "member", isPersonal: false, organizationType: "team" };

const dropdownOpen = (page, id) => page.evaluate((i) => document.getElementById(i).classList.contains("open"), id);
// Each element's text; the parts of an organisation entry joined by "|".
const lines = (page, selector) => page.$$eval(selector, (els) => els.map((e) => {
  const parts = e.querySelectorAll("span");
  const text = parts.length ? [...parts].map((p) => p.textContent).join("|") : e.textContent;
  return text.replace(/\s+/g, " ").trim();
}));

test("the cloud button signs in through the browser and shows the flow until it completes", async () => {
  const { page } = await browser.openPage({
    answers: { cloud_sign_in: { nonce: kNonce, port: 43123 }, get_cloud_status: kUnlinked },
  });
  assert.equal(await page.textContent("#cloudBtnLabel"), "Sign in");
  assert.equal(await page.getAttribute("#btnCloud", "title"), "Link to Korvanel Cloud");
  await page.click("#btnCloud");
  await page.waitForFunction(() => window.__fakeShell.opened.length === 1);
  const url = new URL(await page.evaluate(() => window.__fakeShell.opened[0]));
  assert.equal(url.pathname, "/auth/device");
  assert.deepEqual(Object.fromEntries(url.searchParams), {
    port: "43123", nonce: kNonce, device_type: "desktop", os: "linux", instance_id: "inst-9",
  });
  await page.waitForFunction(() => document.getElementById("authFlowPhase").textContent === "Waiting for callback");
  assert.equal(await page.textContent("#authFlowTitle"), "Cloud sign-in");
  assert.equal(await page.textContent("#authFlowMeta"), "linux · port 43123 · nonce 01234567…");
  assert.equal(await page.inputValue("#authFlowUrl"), url.href);
  assert.equal(await statusText(page), "Complete cloud sign-in in your browser. The desktop app is waiting for the callback.");
  assert.equal(await page.evaluate(() => document.getElementById("btnCloud").classList.contains("dimmed")), false);

  await page.evaluate((s) => window.__fakeShell.setAnswer("get_cloud_status", s), kLinked);
  await emit(page, "cloud-auth-complete", { authMode: "dpop", email: "ada@example.test", instanceId: "inst-9", name: null });
  await page.waitForFunction(() => document.getElementById("cloudBtnLabel").textContent === "ada@example.test");
  assert.equal(await page.textContent("#authFlowPhase"), "Completed");
  assert.equal(await page.textContent("#authFlowMessage"), "Connected to Korvanel Cloud.");
  assert.equal(await page.getAttribute("#btnCloud", "title"), "Linked to Cloud: ada@example.test");
  assert.equal(await page.evaluate(() => document.getElementById("authFlowPanel").classList.contains("success")), true);
  await page.click("#authFlowDismiss");
  assert.equal(await page.isVisible("#authFlowPanel"), false);
});

test("the panel's copy and open buttons report why they failed", async () => {
  const { page } = await browser.openPage({
    answers: { cloud_sign_in: { nonce: kNonce, port: 43123 }, get_cloud_status: kUnlinked },
  });
  await page.click("#btnCloud");
  await page.waitForFunction(() => document.getElementById("authFlowPhase").textContent === "Waiting for callback");
  await page.evaluate(() => {
    Object.defineProperty(navigator, "clipboard", { value: undefined, configurable: true });
    window.__KORVANEL_SHELL__.opener.openUrl = () => Promise.reject(new Error("no browser here"));
  });
  await page.click("#authFlowCopy");
  await page.waitForFunction(() => document.getElementById("status").textContent.startsWith("Could not copy"));
  assert.equal(await statusText(page), "Could not copy auth URL: Clipboard API is not available");
  await page.click("#authFlowOpen");
  await page.waitForFunction(() => document.getElementById("status").textContent.startsWith("Could not open"));
  assert.equal(await statusText(page), "Could not open auth URL: no browser here");

  // A timeout ends the flow and keeps its link.
  await emit(page, "cloud-auth-timeout", null);
  await page.waitForFunction(() => document.getElementById("authFlowPhase").textContent === "Timed out");
  assert.equal(await page.evaluate(() => document.getElementById("authFlowPanel").classList.contains("error")), true);
  assert.equal(await page.isDisabled("#authFlowCopy"), false);

  // A sign-in that never got a port has no link to copy or open.
  const fresh = (await browser.openPage({ answers: { cloud_sign_in: { error: "Address in use" } } })).page;
  await fresh.click("#btnCloud");
  await fresh.waitForFunction(() => document.getElementById("authFlowPhase").textContent === "Failed");
  assert.equal(await statusText(fresh), "Cloud linking failed: Address in use");
  assert.equal(await fresh.isDisabled("#authFlowCopy"), true);
  assert.equal(await fresh.isDisabled("#authFlowOpen"), true);
  assert.equal(await fresh.textContent("#authFlowMeta"), "");
});

test("a linked workstation's dropdown opens the dashboard and unlinks", async () => {
  const { page } = await browser.openPage({
    answers: {
      get_cloud_status: kLinked,
      get_controller_status: { enabled: true, hasToken: true, orgName: "<i>Acme</i>" },
      list_controller_organizations: { organizations: [], currentOrganizationId: null },
      cloud_sign_out: true,
    },
  });
  await page.waitForFunction(() => document.getElementById("cloudBtnLabel").textContent === "ada@example.test");
  await page.click("#btnCloud");
  await page.waitForFunction(() => document.getElementById("cloudDropdown").classList.contains("open"));
  assert.deepEqual(await lines(page, "#cloudDropdown > *"), ["ada@example.test", "Context: <i>Acme</i>", "Open Dashboard", "Unlink"]);
  assert.equal(await page.$$eval("#cloudDropdown i", (e) => e.length), 0);
  // A click elsewhere closes it; the button toggles it.
  await page.click("#status");
  assert.equal(await dropdownOpen(page, "cloudDropdown"), false);
  await page.click("#btnCloud");
  await page.waitForFunction(() => document.getElementById("cloudDropdown").classList.contains("open"));
  await page.click("#cloudDropdown [data-cloud-action='dashboard']");
  await page.waitForFunction(() => window.__fakeShell.opened.length === 1);
  assert.match(await page.evaluate(() => window.__fakeShell.opened[0]), /^https?:\/\/[^/]+\/dashboard$/);
  assert.equal(await dropdownOpen(page, "cloudDropdown"), false);

  await page.click("#btnCloud");
  await page.waitForFunction(() => document.getElementById("cloudDropdown").classList.contains("open"));
  await page.evaluate((s) => window.__fakeShell.setAnswer("get_cloud_status", s), kUnlinked);
  await page.click("#cloudDropdown [data-cloud-action='unlink']");
  await page.waitForFunction(() => document.getElementById("status").textContent === "Unlinked from Korvanel Cloud");
  assert.ok((await invokes(page)).some((c) => c.cmd === "cloud_sign_out"));
  assert.equal(await page.textContent("#cloudBtnLabel"), "Sign in");
  assert.equal(await dropdownOpen(page, "cloudDropdown"), false);
  assert.equal(await page.evaluate(() => document.getElementById("btnCloud").classList.contains("connected")), false);
});

test("the account button: one organisation, three to switch between, and a controller not signed in", async () => {
  const controller = { enabled: true, hasToken: true, orgName: "Acme" };
  const { page } = await browser.openPage({
    answers: {
      get_cloud_status: kLinked,
      get_controller_status: controller,
      list_controller_organizations: { organizations: [kAcme], currentOrganizationId: "o1" },
      switch_controller_organization: { ok: true },
    },
  });
  await page.waitForFunction(() => document.getElementById("accountMenuLabel").textContent === "Acme");
  assert.equal(await page.getAttribute("#btnAccountMenu", "title"), "ada@example.test");
  await page.click("#btnAccountMenu");
  assert.deepEqual(await lines(page, "#accountDropdown > *"), ["ada@example.test", "Profile", "Open Dashboard", "Current: Acme"]);
  await page.click("#accountDropdown [data-account-action='profile']");
  await page.waitForFunction(() => window.__fakeShell.opened.length === 1);
  assert.match(await page.evaluate(() => window.__fakeShell.opened[0]), /\/dashboard\/account$/);

  await page.evaluate((o) => window.__fakeShell.setAnswer("list_controller_organizations", o),
    { organizations: [kAcme, kHome, kLab], currentOrganizationId: "o1" });
  await emit(page, "cloud-auth-complete", { authMode: "dpop", email: "ada@example.test", instanceId: "inst-9", name: null });
  await shellIdle(page);
  await page.click("#btnAccountMenu");
  await page.waitForSelector("#accountDropdown .dropdown-label");
  assert.deepEqual(await lines(page, "#accountDropdown > *"), [
    "ada@example.test", "Active Context", "Acme|admin · Organization", "Personal|member · Personal",
    "<b>Lab</b>|member · Organization", "", "Profile", "Open Dashboard", "Current: Acme",
  ]);
  assert.equal(await page.$$eval("#accountDropdown b", (e) => e.length), 0);
  const entries = await page.$$eval("#accountDropdown [data-org-id]", (els) => els.map((e) => [e.dataset.orgId, e.disabled, e.classList.contains("active")]));
  assert.deepEqual(entries, [["o1", true, true], ["o2", false, false], ["o3", false, false]]);

  await page.evaluate((o) => window.__fakeShell.setAnswer("list_controller_organizations", o),
    { organizations: [kAcme, kHome, kLab], currentOrganizationId: "o2" });
  await page.click("#accountDropdown [data-org-id='o2']");
  await page.waitForFunction(() => document.getElementById("status").textContent === "Active context: Personal");
  assert.deepEqual((await invokes(page)).filter((c) => c.cmd === "switch_controller_organization").map((c) => c.args), [{ organizationId: "o2" }]);
  assert.equal(await page.textContent("#accountMenuLabel"), "Personal");

  // A controller status without a token names no organisation: the e-mail.
  await page.evaluate(() => window.__fakeShell.setAnswer("get_controller_status", { enabled: true, orgName: "Acme" }));
  await emit(page, "cloud-auth-complete", { authMode: "dpop", email: "ada@example.test", instanceId: "inst-9", name: null });
  await page.waitForFunction(() => document.getElementById("accountMenuLabel").textContent === "ada@example.test");
});

test("an unlinked session says why, in the status line and a message box, and ends a cloud flow", async () => {
  const { page } = await browser.openPage({
    answers: { get_cloud_status: kLinked, cloud_sign_in: { nonce: kNonce, port: 43123 } },
  });
  const messages = [];
  page.on("dialog", (dialog) => { messages.push(dialog.message()); dialog.accept(); });
  await page.waitForFunction(() => document.getElementById("cloudBtnLabel").textContent === "ada@example.test");
  await page.evaluate(() => import("/features/auth-flow.js").then((m) => m.beginAuthFlow({ type: "cloud", url: "https://x.test/a" })));
  assert.equal(await page.isVisible("#authFlowPanel"), true);
  await page.evaluate((s) => window.__fakeShell.setAnswer("get_cloud_status", s), kUnlinked);
  await emit(page, "cloud-session-revoked", { reason: "This device was unlinked from the cloud dashboard." });
  await page.waitForFunction(() => document.getElementById("cloudBtnLabel").textContent === "Sign in");
  assert.equal(await statusText(page), "This device was unlinked from the cloud dashboard.");
  assert.deepEqual(messages, ["This device was unlinked from the cloud dashboard."]);
  assert.equal(await page.isVisible("#authFlowPanel"), false);
  assert.equal(await page.isVisible("#accountMenu"), false);

  await emit(page, "cloud-session-revoked", {});
  await page.waitForFunction(() => document.getElementById("status").textContent === "This device was unlinked from the cloud.");
  assert.deepEqual(messages.at(-1), "This device was unlinked from the cloud.");
});
