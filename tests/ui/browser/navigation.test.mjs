// The navigation rail, the context bar and the sign-in states of the
// control-centre views.
import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { startBrowser, invokeNames, waitForInvoke, statusText } from "../support/browser.mjs";

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });
afterEach(async () => { await browser?.closePages(); });

const sharedAdmin = {
  get_controller_status: {
    enabled: true, hasToken: true, email: "ada@example.test", controllerDeviceId: "cd-1",
    orgName: "Acme", orgRole: "admin", organizationType: "shared", effectivePlan: "team",
  },
  get_org_context: { organizationName: "Acme Labs", organizationType: "shared", role: "admin" },
  get_controller_devices: { controllers: [] },
  get_org_security_policy: {},
};

const visibleRail = (page) => page.$$eval(".nav-rail-item", (items) =>
  items.filter((i) => getComputedStyle(i).display !== "none").map((i) => i.dataset.section));

test("without a controller session the context bar is hidden and only three sections are offered", async () => {
  const { page } = await browser.openPage();
  assert.deepEqual(await visibleRail(page), ["local", "workstations", "organization"]);
  assert.equal(await page.isVisible("#contextBar"), false);
  assert.equal(await page.isVisible("#navBadgeApprovals"), false);
  for (const [key, text] of [["Alt+3", "This section is only available in shared organizations."], ["Alt+4", "This section is only available in shared organizations."]]) {
    await page.keyboard.press(key);
    assert.equal(await statusText(page), text, key);
  }
  assert.equal(await page.evaluate(() => document.querySelector(".nav-rail-item.active").dataset.section), "local");
});

test("a shared organisation's admin sees every section and the context bar", async () => {
  const { page } = await browser.openPage({
    answers: { ...sharedAdmin, get_pending_rotations: { pendingRotations: [{ id: "r1" }] }, get_pending_privileged_approvals_cmd: [{ id: "p1" }] },
  });
  assert.deepEqual(await visibleRail(page), ["local", "workstations", "approvals", "governance", "organization"]);
  const bar = await page.evaluate(() => ({
    shown: getComputedStyle(document.getElementById("contextBar")).display,
    org: document.getElementById("ctxOrg").textContent,
    controller: document.getElementById("ctxControllerLabel").textContent,
    dot: document.getElementById("ctxControllerDot").className,
    badge: [document.getElementById("ctxTrustBadge").textContent, document.getElementById("ctxTrustBadge").className],
    approvals: document.getElementById("navBadgeApprovals").textContent,
  }));
  assert.deepEqual(bar, {
    shown: "flex", org: "Acme Labs · Shared org", controller: "Controller: This device · admin · team",
    dot: "ctx-controller-dot trusted", badge: ["Trusted", "ctx-trust-badge verified"], approvals: "2",
  });

  await page.click("[data-testid=nav-governance]");
  await page.waitForFunction(() => document.getElementById("ctrlThisStatus").textContent === "Enrolled");
  assert.equal(await page.textContent("#governanceAccessNote"),
    "You can review audit activity and controllers here. Security policy editing is reserved for owners.");
  assert.equal(await page.textContent("#ctxModeIndicator"), "Governance");

  await page.click("[data-testid=nav-approvals]");
  await page.waitForFunction(() => document.getElementById("approvalsAccessNote").textContent !== "");
  assert.equal(await page.textContent("#approvalsAccessNote"), "You can review and act on pending approvals in this organization.");
});

test("leaving a shared organisation while Governance is shown falls back to Workstations", async () => {
  const { page } = await browser.openPage({ answers: sharedAdmin });
  await page.click("[data-testid=nav-governance]");
  // The organisation becomes personal; the next context refresh sees it.
  await page.evaluate(() => {
    window.__fakeShell.setAnswer("get_controller_status", { enabled: true, hasToken: true, orgRole: "owner", organizationType: "personal" });
    window.__fakeShell.setAnswer("get_org_context", { organizationName: "Me", organizationType: "personal", role: "owner" });
    window.dispatchEvent(new CustomEvent("korvanel:controller-session-invalidated", { detail: { reason: "" } }));
  });
  await page.waitForFunction(() => document.querySelector(".nav-rail-item.active").dataset.section === "workstations");
  assert.deepEqual(await visibleRail(page), ["local", "workstations", "organization"]);
  assert.equal(await page.isVisible("#view-governance"), false);
  assert.equal(await page.isVisible("#view-workstations"), true);
  assert.equal(await statusText(page), "This section is only available in shared organizations.");
});

test("a completed controller sign-in moves from Local to Workstations", async () => {
  const { page } = await browser.openPage();
  await page.evaluate((answers) => {
    for (const [cmd, answer] of Object.entries(answers)) window.__fakeShell.setAnswer(cmd, answer);
    window.__fakeShell.emit("controller-auth-complete", { email: "ada@example.test" });
  }, sharedAdmin);
  await page.waitForFunction(() => document.querySelector(".nav-rail-item.active").dataset.section === "workstations");
  await page.waitForFunction(() => getComputedStyle(document.getElementById("contextBar")).display === "flex");
  assert.equal(await page.isVisible("#authFlowPanel"), true);
  assert.equal(await page.textContent("#authFlowPhase"), "Completed");
  assert.ok((await invokeNames(page)).includes("get_cloud_status"));
});

test("the controller sign-in button of a view starts the browser round trip", async () => {
  const { page } = await browser.openPage({
    answers: { controller_sign_in: { port: 41234, nonce: "0123456789abcdef0123456789abcdef" } },
  });
  await page.keyboard.press("Alt+2");
  await page.click("#wsTableBody [data-action='controller-sign-in']");
  await waitForInvoke(page, "controller_sign_in");
  const call = (await page.evaluate(() => window.__fakeShell.calls)).find((c) => c.cmd === "controller_sign_in");
  assert.deepEqual(call.args, { platform: "linux", displayName: "Korvanel Desktop (linux)" });
  await page.waitForFunction(() => window.__fakeShell.opened.length === 1);
  const url = new URL(await page.evaluate(() => window.__fakeShell.opened[0]));
  assert.equal(url.pathname, "/auth/controller");
  assert.deepEqual([...url.searchParams.keys()], ["callback_port", "nonce", "platform", "display_name"]);
  assert.equal(url.searchParams.get("display_name"), "Korvanel Desktop (linux)");
  assert.equal(await page.textContent("#authFlowPhase"), "Waiting for callback");
  assert.ok((await page.textContent("#authFlowMeta")).endsWith("port 41234 · nonce 01234567…"));

  const failing = await browser.openPage({ answers: { controller_sign_in: { error: "Controller sign-in is not available yet" } } });
  await failing.page.keyboard.press("Alt+5");
  await failing.page.click("#orgSummary [data-action='controller-sign-in']");
  await failing.page.waitForFunction(() => document.getElementById("status").textContent.startsWith("Controller sign-in failed"));
  assert.equal(await statusText(failing.page), "Controller sign-in failed: Controller sign-in is not available yet");
});
