// The Approvals section against the fake shell: the merged queue, the access
// note and buttons per role, review after a controller step-up, failures
// that leave the row usable, and the section's refresh timer.
import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import {
  startBrowser, invokes, waitForInvoke, statusText, shellIdle, emit, screenshot,
} from "../support/browser.mjs";

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });
afterEach(async () => { await browser?.closePages(); });

const controller = (role, extra = {}) => ({
  get_controller_status: {
    enabled: true, hasToken: true, email: "ada@example.test", controllerDeviceId: "cd-1", orgName: "Acme",
    orgRole: role, organizationType: "shared", effectivePlan: "team", ...extra,
  },
  get_org_context: { organizationName: "Acme Labs", organizationType: "shared", role },
});

const kMinute = 60000;
const rotation = (over = {}) => ({
  keyId: "key-1", instanceId: "inst-7", instanceName: "Build box", hostname: "build", createdAt: null,
  requestIp: "203.0.113.9", requestOs: "windows", ...over,
});
const privileged = (over = {}) => ({
  id: "approval-1", type: "privileged_action", status: "pending", title: "Install endpoint service",
  actionKey: "endpoint.install_service", approvalMode: "policy", requestedAtMs: null, ...over,
});

// An admin without a cached step-up, one privileged approval pending.
const adminWithOneApproval = (extra) => ({
  ...controller("admin"),
  get_pending_rotations: { pendingRotations: [] },
  get_pending_privileged_approvals_cmd: [privileged()],
  controller_step_up: { port: 43210, nonce: "n-1", controllerDeviceId: "cd-1" },
  ...extra,
});

// The queue as the user reads it: one line per row.
const rows = (page) => page.$$eval("#approvalQueue .approval-item", (items) => items.map((i) => ({
  id: i.dataset.id,
  type: i.querySelector(".approval-type").textContent,
  title: i.querySelector(".approval-title").textContent,
  meta: i.querySelector(".approval-meta").textContent,
  actions: [...i.querySelectorAll(".approval-actions button")].map((b) => b.textContent),
  note: i.querySelector(".approval-admin-only")?.textContent ?? null,
})));

async function openApprovals(page) {
  await page.click("[data-testid=nav-approvals]");
  await page.waitForSelector("#approvalQueue .approval-item, #approvalQueue .approval-empty");
  await shellIdle(page);
}

test("an admin sees rotations first, then this workstation's approvals, with escaped texts and both buttons", async () => {
  const now = Date.now();
  const { page, problems } = await browser.openPage({
    answers: {
      ...controller("admin"),
      get_pending_rotations: {
        pendingRotations: [
          rotation({ createdAt: new Date(now - 5 * kMinute).toISOString() }),
          rotation({ keyId: "key-2", instanceName: null, hostname: "<img src=x onerror=window.__hit=1>", requestIp: null, requestOs: null }),
        ],
      },
      get_pending_privileged_approvals_cmd: [
        privileged({ requestedAtMs: now - 3 * 3600000 }),
        privileged({ id: "approval-2", type: "policy", title: null, actionKey: null, approvalMode: null, requestedAtMs: now - 10000 }),
      ],
    },
  });
  // The ages are read against the moment the answers were made, however long the page took to open.
  await page.clock.setFixedTime(now);
  await openApprovals(page);
  assert.deepEqual(await rows(page), [
    { id: "key-1", type: "Key Rotation", title: "Build box", meta: "windows · from 203.0.113.9 · 5m ago", actions: ["Approve", "Reject"], note: null },
    { id: "key-2", type: "Key Rotation", title: "<img src=x onerror=window.__hit=1>", meta: "", actions: ["Approve", "Reject"], note: null },
    { id: "approval-1", type: "Privileged", title: "Install endpoint service", meta: "endpoint.install_service · policy · 3h ago",
      actions: ["Approve", "Reject"], note: null },
    { id: "approval-2", type: "Policy", title: "Unknown", meta: "Just now", actions: ["Approve", "Reject"], note: null },
  ]);
  assert.equal(await page.evaluate(() => window.__hit), undefined);
  assert.equal(await page.textContent("#approvalsAccessNote"), "You can review and act on pending approvals in this organization.");
  assert.equal(await page.evaluate(() => document.getElementById("approvalsAccessNote").classList.contains("visible")), true);
  assert.equal(await page.textContent("#navBadgeApprovals"), "4");
  await screenshot(page, "approvals-admin.png");
  assert.deepEqual(problems, []);
});

test("members and viewers see the rows read-only with the reason; ten items read 9+", async () => {
  for (const role of ["member", "viewer"]) {
    const items = Array.from({ length: 10 }, (_, i) => privileged({ id: `approval-${i}` }));
    const { page } = await browser.openPage({
      answers: { ...controller(role), get_pending_rotations: { pendingRotations: [] }, get_pending_privileged_approvals_cmd: items },
    });
    assert.equal(await page.textContent("#navBadgeApprovals"), "9+", role);
    await openApprovals(page);
    const listed = await rows(page);
    assert.equal(listed.length, 10, role);
    assert.deepEqual(listed.map((r) => [r.actions.length, r.note]), items.map(() => [0, "Admin access required"]), role);
    assert.equal(await page.textContent("#approvalsAccessNote"),
      "You can monitor pending approvals here, but only admins can approve or reject them.", role);
    assert.equal(await page.$("#approvalQueue button"), null, role);
  }
});

test("without a controller session only local approvals count, and no rotation is asked for", async () => {
  const { page } = await browser.openPage({ answers: { get_pending_privileged_approvals_cmd: [privileged()] } });
  await shellIdle(page);
  assert.equal(await page.textContent("#navBadgeApprovals"), "1");
  // The rail hides the section itself here; the badge is ready for it.
  assert.equal(await page.evaluate(() => document.getElementById("navBadgeApprovals").style.display), "");
  assert.equal((await invokes(page)).some((c) => c.cmd === "get_pending_rotations"), false);
  assert.equal(await page.textContent("#approvalsAccessNote"), "Approvals are only available in shared organizations.");
  // A rotation fetch that fails leaves the local list; an empty queue says so.
  const failing = await browser.openPage({
    answers: { ...controller("owner"), get_pending_rotations: { error: "Controller request failed (500)" }, get_pending_privileged_approvals_cmd: [privileged()] },
  });
  await openApprovals(failing.page);
  assert.deepEqual((await rows(failing.page)).map((r) => r.id), ["approval-1"]);
  const empty = await browser.openPage({ answers: { ...controller("owner"), get_pending_rotations: { pendingRotations: [] } } });
  await openApprovals(empty.page);
  assert.equal((await empty.page.textContent("#approvalQueue")).replace(/\s+/g, " ").trim(),
    "No pending approvals Key rotation and governance actions will appear here");
  assert.equal(await empty.page.isVisible("#navBadgeApprovals"), false);
});

test("an admin approves a privileged action after the browser step-up, and the queue reloads", async () => {
  const { page } = await browser.openPage({
    answers: adminWithOneApproval({ approve_pending_privileged_approval_cmd: { ...privileged(), status: "approved" } }),
  });
  await openApprovals(page);
  await page.click(".approval-item[data-id='approval-1'] [data-approval-action=approve]");
  await page.waitForFunction(() => window.__fakeShell.opened.length === 1);
  const url = new URL(await page.evaluate(() => window.__fakeShell.opened[0]));
  assert.deepEqual([url.pathname, url.searchParams.get("mode"), url.searchParams.get("callback_port")], ["/auth/controller", "step_up", "43210"]);
  assert.equal(await page.isDisabled(".approval-item[data-id='approval-1'] [data-approval-action=approve]"), true);
  assert.equal((await invokes(page)).some((c) => c.cmd === "approve_pending_privileged_approval_cmd"), false);

  await page.evaluate(() => window.__fakeShell.setAnswer("get_pending_privileged_approvals_cmd", []));
  await emit(page, "controller-step-up-complete", {});
  await waitForInvoke(page, "approve_pending_privileged_approval_cmd");
  await page.waitForSelector("#approvalQueue .approval-empty");
  assert.deepEqual((await invokes(page)).filter((c) => c.cmd === "approve_pending_privileged_approval_cmd").map((c) => c.args),
    [{ id: "approval-1" }]);
  assert.equal(await statusText(page), "Privileged action approved");
  assert.equal(await page.isVisible("#navBadgeApprovals"), false);
});

test("a fresh step-up is used as it is; rotations are reviewed by instance and key", async () => {
  const { page } = await browser.openPage({
    answers: {
      ...controller("owner", { cachedStepUpExpiresAtMs: Date.now() + 10 * kMinute }),
      get_pending_rotations: { pendingRotations: [rotation()] },
      approve_pending_rotation: { ok: true },
      reject_pending_rotation: { ok: true },
    },
  });
  await openApprovals(page);
  await page.click(".approval-item[data-id='key-1'] [data-approval-action=reject]");
  await waitForInvoke(page, "reject_pending_rotation");
  await shellIdle(page);
  const calls = await invokes(page);
  assert.deepEqual(calls.filter((c) => c.cmd === "reject_pending_rotation").map((c) => c.args), [{ instanceId: "inst-7", keyId: "key-1" }]);
  assert.equal(calls.some((c) => c.cmd === "controller_step_up"), false);
  assert.equal(await statusText(page), "Key rotation rejected");
});

test("a timed-out step-up or a refused command leaves the row with its button usable", async () => {
  const { page } = await browser.openPage({
    answers: adminWithOneApproval({
      reject_pending_privileged_approval_cmd: {
        error: "Privileged approval 'approval-1' is not available in the current organization context",
      },
    }),
  });
  await openApprovals(page);
  const approve = ".approval-item[data-id='approval-1'] [data-approval-action=approve]";
  await page.click(approve);
  await page.waitForFunction(() => window.__fakeShell.opened.length === 1);
  await emit(page, "controller-step-up-timeout", {});
  await page.waitForFunction(() => document.getElementById("status").textContent.startsWith("approve failed"));
  assert.equal(await statusText(page), "approve failed: Controller step-up timed out");
  assert.equal(await page.isEnabled(approve), true);
  await page.click("#authFlowDismiss");

  // Now with a step-up that is still fresh, the core refuses the decision.
  await page.evaluate((s) => window.__fakeShell.setAnswer("get_controller_status", s),
    { ...controller("admin").get_controller_status, cachedStepUpExpiresAtMs: Date.now() + 10 * kMinute });
  await page.click(".approval-item[data-id='approval-1'] [data-approval-action=reject]");
  await page.waitForFunction(() => document.getElementById("status").textContent.startsWith("reject failed"));
  assert.equal(await statusText(page),
    "reject failed: Privileged approval 'approval-1' is not available in the current organization context");
  assert.deepEqual((await rows(page)).map((r) => r.id), ["approval-1"]);
  assert.equal(await page.isEnabled(".approval-item[data-id='approval-1'] [data-approval-action=reject]"), true);
});

test("leaving the section stops its refresh; coming back starts exactly one", async () => {
  const { page } = await browser.openPage({ answers: { ...controller("admin"), get_pending_rotations: { pendingRotations: [] } } },
    { clock: true });
  const loads = async () => (await invokes(page)).filter((c) => c.cmd === "get_pending_privileged_approvals_cmd").length;
  await openApprovals(page);
  const opened = await loads();
  await page.clock.runFor(30000);
  await shellIdle(page);
  assert.equal(await loads(), opened + 1);

  await page.click("[data-testid=nav-local]");
  await page.clock.runFor(90000);
  await shellIdle(page);
  assert.equal(await loads(), opened + 1);

  await page.click("[data-testid=nav-approvals]");
  await shellIdle(page);
  const back = await loads();
  assert.equal(back, opened + 2);
  await page.clock.runFor(30000);
  await shellIdle(page);
  assert.equal(await loads(), back + 1);
});
