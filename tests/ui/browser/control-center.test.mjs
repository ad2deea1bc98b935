// The control centre's views in the page against the fake shell: the
// Workstations table with its search, detail panel, tag editor and actions,
// Governance (policy, controllers, audit log) and Organization, for the
// roles that see them differently.
import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { startBrowser, invokes, shellIdle, statusText, screenshot } from "../support/browser.mjs";

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });
afterEach(async () => { await browser?.closePages(); });

const kNow = Date.now();
const agoFrom = (now) => (ms) => new Date(now - ms).toISOString();

function controller(role, organizationType = "shared", extra = {}) {
  return {
    enabled: true, hasToken: true, email: "ada@example.test", controllerDeviceId: "cd-self", orgName: "Acme",
    orgRole: role, organizationType, effectivePlan: "team", cachedTokenExpiresAtMs: kNow + 600000, ...extra,
  };
}

// Ages counted from when the page opens, so a slow run still reads them.
const workstations = (ago) => [
  { id: "ws-linux", name: "build-box", hostname: "build-box", os: "linux", appVersion: "1.4.0", relayReady: true, lastSeenAt: ago(5000), activeKeyId: "key-1" },
  { id: "ws-win", name: "lab-pc", hostname: "lab-pc", os: "windows", appVersion: "1.3.9", status: "online", lastSeenAt: ago(61 * 60000) },
  { id: "ws-old", name: "attic", hostname: "attic", os: "macos", status: "offline", lastSeenAt: ago(8 * 86400000) },
  { id: "dark-win-1", name: "<b>kiosk</b>", hostname: "kiosk", os: "android", status: "offline" },
];

async function openAs(role, answers = {}, type = "shared") {
  return browser.openPage({
    answers: {
      get_controller_status: controller(role, type),
      get_org_context: { organizationName: "Acme Labs", organizationType: type, role },
      get_cloud_devices: workstations(agoFrom(Date.now())),
      get_instance_tags: ["gpu"],
      update_instance_tags: { ok: true },
      ...answers,
    },
  });
}

async function showWorkstations(page) {
  await page.click("[data-testid=nav-workstations]");
  await page.waitForSelector("#wsTableBody tr.ws-row");
  await shellIdle(page);
}

const tableRows = (page) => page.$$eval("#wsTableBody tr", (rows) => rows.map((r) => [...r.cells].map((c) => c.textContent.trim().replace(/\s+/g, " "))));
// Waits for the status line to read `text`; a wait that runs out shows
// what it read instead.
async function waitStatus(page, text) {
  try {
    await page.waitForFunction((t) => document.getElementById("status").textContent === t, text, { timeout: 10000 });
  } catch {
    assert.equal(await statusText(page), text);
  }
}

const callsOf = async (page, cmd) => (await invokes(page)).filter((c) => c.cmd === cmd).map((c) => c.args);

test("workstations: order, texts, search across name, platform and id, and a viewer's missing actions", async () => {
  const { page, problems } = await openAs("owner");
  await showWorkstations(page);
  const rows = await tableRows(page);
  const eightDays = await page.evaluate(() => new Date(Date.now() - 8 * 86400000).toLocaleDateString());
  assert.deepEqual(rows.map((r) => r.slice(1)), [
    ["build-box", "Linux", "v1.4.0", "Just now", "Verified", "ConnectDesktopDetails"],
    ["lab-pc", "Windows", "v1.3.9", "1h ago", "No key", "Details"],
    ["attic", "macOS", "-", eightDays, "No key", "Details"],
    ["<b>kiosk</b>", "Android", "-", "-", "No key", "Details"],
  ]);
  // A name is text, never markup.
  assert.equal(await page.locator("#wsTableBody b").count(), 0);
  assert.deepEqual(await page.$$eval("#wsTableBody .ws-dot", (d) => d.map((x) => [x.className, x.title])), [
    ["ws-dot relay", "Relay Connected"], ["ws-dot online", "Online"], ["ws-dot offline", "Offline"], ["ws-dot offline", "Offline"],
  ]);
  await screenshot(page, "control-center-workstations.png");

  // "WIN" is part of "windows" and of one id.
  await page.fill("#wsSearch", "WIN");
  assert.deepEqual((await tableRows(page)).map((r) => r[1]), ["lab-pc", "<b>kiosk</b>"]);
  await page.fill("#wsSearch", "nothing-like-it");
  assert.deepEqual(await tableRows(page), [["No matching workstations"]]);

  // A viewer sees no Connect, Desktop or Re-pair, even for a relay-ready one.
  const viewer = await openAs("viewer");
  await showWorkstations(viewer.page);
  assert.equal((await tableRows(viewer.page))[0][6], "Details");
  await viewer.page.click("#wsTableBody tr.ws-row >> nth=0");
  await viewer.page.waitForSelector("#wsDetail .tags-editor");
  const detail = await viewer.page.$eval("#wsDetailBody", (b) => ({
    buttons: [...b.querySelectorAll(".ws-detail-actions button")].map((x) => x.textContent),
    hint: b.querySelector(".ws-detail-hint").textContent,
    note: b.querySelector(".tag-note")?.textContent,
    removeDisabled: [...b.querySelectorAll(".tag-chip-remove")].map((x) => x.disabled),
  }));
  assert.deepEqual(detail, {
    buttons: [], hint: "Key rotations are reviewed from the Approvals queue.",
    note: "Admin access is required to edit tags.", removeDisabled: [true],
  });
  assert.deepEqual(problems, []);
});

test("without a controller session, or with a malformed list, the view prompts or stays empty", async () => {
  const cases = [
    [{ get_controller_status: { enabled: true, hasToken: false } }, "Sign in as a trusted controller to see your workstationsSign in as controller"],
    [{ get_cloud_devices: { devices: "not a list" } }, "No workstations linked"],
    [{ get_cloud_devices: { error: "Controller request failed (500): boom" } }, "Sign in as a trusted controller to see your workstationsSign in as controller"],
  ];
  for (const [answers, text] of cases) {
    const { page, problems } = await openAs("owner", answers);
    await page.click("[data-testid=nav-workstations]");
    await page.waitForFunction((t) => document.getElementById("wsTableBody").textContent.replace(/\s+/g, "") === t.replace(/\s+/g, ""), text);
    assert.deepEqual(problems, [], JSON.stringify(answers));
  }
});

test("detail panel: rows, owner actions, the tag editor writing the whole list, Re-pair's address", async () => {
  const { page, problems } = await openAs("owner");
  await page.evaluate(() => {
    let tags = ["gpu"];
    window.__fakeShell.setAnswer("get_instance_tags", () => [...tags]);
    window.__fakeShell.setAnswer("update_instance_tags", (a) => { tags = a.tags; return { ok: true }; });
  });
  await showWorkstations(page);
  await page.click("#wsTableBody tr.ws-row >> nth=0");
  await page.waitForSelector("#wsDetail .tag-chip");
  await screenshot(page, "control-center-workstation-detail.png");
  assert.equal(await page.textContent("#wsDetailTitle"), "build-box");
  assert.equal(await page.getAttribute("#wsTableBody tr.ws-row >> nth=0", "class"), "ws-row selected");
  const kvs = await page.$$eval("#wsDetailBody .kv-row", (rows) => rows.map((r) => [...r.children].map((c) => c.textContent.trim()).join(" ")));
  assert.deepEqual(kvs, [
    "Status Relay Connected", "Instance ID ws-linux", "Platform Linux", "App Version v1.4.0", "Last Heartbeat Just now", "Active Key key-1",
  ]);
  assert.deepEqual(await page.$$eval("#wsDetailBody .ws-detail-actions button", (b) => b.map((x) => x.textContent)),
    ["Connect", "Remote Desktop", "Re-pair"]);

  // A tag already there is written twice; after adding, the field and the
  // remove buttons are still offered.
  await page.fill("#wsDetailBody .tag-input", "  gpu ");
  await page.press("#wsDetailBody .tag-input", "Enter");
  await page.waitForFunction(() => document.querySelectorAll("#wsDetailBody .tag-chip").length === 2);
  assert.equal(await statusText(page), "Tag added");
  assert.equal(await page.locator("#wsDetailBody .tag-input").count(), 1);
  assert.deepEqual(await page.$$eval("#wsDetailBody .tag-chip-remove", (b) => b.map((x) => x.disabled)), [false, false]);
  // An empty field adds nothing; removing one chip removes every equal tag.
  await page.click("#wsDetailBody .tag-add-btn");
  await page.click("#wsDetailBody .tag-chip-remove >> nth=1");
  await page.waitForFunction(() => document.querySelector("#wsDetailBody .tag-chips").textContent === "No tags");
  assert.equal(await statusText(page), "Tag removed");
  assert.deepEqual(await callsOf(page, "update_instance_tags"), [
    { instanceId: "ws-linux", tags: ["gpu", "gpu"] }, { instanceId: "ws-linux", tags: [] },
  ]);

  // A failed write says so and leaves the editor.
  await page.evaluate(() => window.__fakeShell.setAnswer("update_instance_tags", { error: "Controller request failed (500): no" }));
  await page.fill("#wsDetailBody .tag-input", "x");
  await page.click("#wsDetailBody .tag-add-btn");
  await page.waitForFunction(() => document.getElementById("status").textContent.startsWith("Failed to add tag: "));
  assert.equal(await statusText(page), "Failed to add tag: Controller request failed (500): no");

  await page.click("#wsDetailBody [data-ws-action=repair]");
  await page.waitForFunction(() => window.__fakeShell.opened.length > 0);
  const url = new URL(await page.evaluate(() => window.__fakeShell.opened.at(-1)));
  assert.equal(url.pathname, "/auth/device");
  assert.deepEqual([...url.searchParams], [["device_type", "desktop"], ["os", "linux"], ["instance_id", "ws-linux"]]);
  assert.equal(await statusText(page), "Re-pairing build-box...");

  await page.click("#wsDetailClose");
  assert.equal(await page.isVisible("#wsDetail"), false);
  assert.equal(await page.getAttribute("#wsTableBody tr.ws-row >> nth=0", "class"), "ws-row");
  assert.deepEqual(problems, []);
});

test("Connect: a dead panel is closed without killing its remote terminal, a new session opens; Desktop opens the viewer through the launcher", async () => {
  const { page, problems } = await openAs("member");
  await page.evaluate(() => {
    const fake = window.__fakeShell;
    window.__relayed = [];
    fake.setAnswer("relay_client_invoke", (a) => {
      window.__relayed.push(a.cmd);
      if (a.cmd === "list_running_terminals") return [{ id: "rt-1" }];
      if (a.cmd === "get_pty_output_since") return { mode: "delta", baseSeq: 0, lastSeq: 0, chunks: [] };
      return null;
    });
    for (const cmd of ["relay_client_listen", "relay_client_unlisten", "relay_client_disconnect", "report_instance_terminal_usage_cmd"]) fake.setAnswer(cmd, null);
    // Answers holding "ok" go wrapped, or the fake shell unwraps them.
    fake.setAnswer("relay_client_probe", { ok: { ok: false, connected: false } });
    fake.setAnswer("relay_client_connect", { sessionId: "sess-new" });
  });
  await page.evaluate(async () => {
    const m = await import("/features/terminals.js");
    await m.spawnRelayTerminal("sess-old", "build-box", "ws-linux");
  });
  await showWorkstations(page);
  await page.click("#wsTableBody [data-ws-action=connect]");
  await waitStatus(page, "Connected to build-box");
  const panels = await page.evaluate(async () => (await import("/app/state.js")).panels.map((p) => [p.relaySessionId, p.remoteTermId]));
  assert.deepEqual(panels, [["sess-new", "rt-1"]]);
  assert.deepEqual(await callsOf(page, "relay_client_probe"), [{ sessionId: "sess-old" }]);
  assert.deepEqual(await callsOf(page, "relay_client_connect"), [{ instanceId: "ws-linux" }]);
  assert.equal((await page.evaluate(() => window.__relayed)).includes("pty_kill"), false);
  assert.equal(await page.evaluate(() => document.querySelector(".nav-rail-item.active").dataset.section), "local");

  // A live session is reused.
  await page.evaluate(() => window.__fakeShell.setAnswer("relay_client_probe", { ok: { ok: true, connected: true } }));
  await showWorkstations(page);
  await page.click("#wsTableBody [data-ws-action=connect]");
  await waitStatus(page, "Already connected to build-box");
  assert.equal((await callsOf(page, "relay_client_connect")).length, 1);

  // A connect that gives no session, then the remote desktop's refusal.
  await page.evaluate(() => {
    window.__fakeShell.setAnswer("relay_client_probe", { error: "Relay client session not found" });
    window.__fakeShell.setAnswer("relay_client_connect", { pending: true });
  });
  await showWorkstations(page);
  await page.click("#wsTableBody [data-ws-action=connect]");
  await waitStatus(page, "Connect failed: Relay session was not created");
  await page.click("#wsTableBody [data-ws-action=desktop]");
  // The launcher opens the viewer window through the shell.
  await page.waitForFunction(() => /^Remote desktop (failed|opened)/.test(document.getElementById("status").textContent), null, { timeout: 60000 });
  assert.equal(await statusText(page), "Remote desktop opened: build-box");
  assert.deepEqual(problems, []);
});

test("500 workstations: the search keeps the right rows; the time of one keystroke's redraw is printed", async () => {
  const many = Array.from({ length: 500 }, (_, i) => ({
    id: `ws-${i}`, name: `host-${i}`, hostname: `host-${i}`, os: i % 5 === 0 ? "windows" : "linux", status: "online",
  }));
  const { page, problems } = await openAs("owner", { get_cloud_devices: many });
  await showWorkstations(page);
  assert.equal(await page.locator("#wsTableBody tr.ws-row").count(), 500);
  const ms = await page.evaluate(() => {
    const field = document.getElementById("wsSearch");
    field.value = "WIN";
    const started = performance.now();
    field.dispatchEvent(new Event("input"));
    return performance.now() - started;
  });
  console.log(`# 500 workstations filtered and drawn in ${ms.toFixed(1)} ms`);
  assert.equal(await page.locator("#wsTableBody tr.ws-row").count(), 100);
  assert.deepEqual(problems, []);
});

test("the refresh runs every 30 s while Workstations is shown and stops when it is left", async () => {
  const { page } = await browser.openPage({
    answers: { get_controller_status: controller("owner"), get_cloud_devices: workstations(agoFrom(Date.now())), get_instance_tags: [] },
  }, { clock: true });
  const count = async () => (await callsOf(page, "get_cloud_devices")).length;
  await page.click("[data-testid=nav-workstations]");
  await page.waitForSelector("#wsTableBody tr.ws-row");
  const entered = await count();
  await page.clock.runFor(3 * 30000 + 1000);
  await shellIdle(page);
  assert.equal(await count(), entered + 3);
  await page.click("[data-testid=nav-local]");
  await shellIdle(page);
  const left = await count();
  await page.clock.runFor(3 * 30000 + 1000);
  await shellIdle(page);
  assert.equal(await count(), left);
});

const kAudit = [
  { eventType: "device.rotation.approved", createdAt: "2026-03-04T05:06:07Z", payload: { a: 1, b: "two", c: true, d: null, e: 5, f: 6 }, userId: "u-1" },
  { type: "rotation", action: "Key rotated", detail: "by hand", actor: "ops" },
  { eventType: "controller.revoked", timestamp: "2026-03-04T05:06:07Z", payload: { name: "<img src=x onerror=alert(1)>" } },
  { eventType: "relay.session", payload: {} },
  { eventType: "org.policy.updated" },
  "not an event",
];

function governanceAnswers(role, extra = {}) {
  return {
    get_controller_status: controller(role),
    get_org_context: { organizationName: "Acme Labs", organizationType: "shared", role },
    get_controller_devices: { controllers: [
      { id: "cd-self", displayName: "My desk", platform: "linux", trustedState: "trusted" },
      { id: "cd-other", displayName: "Laptop", type: "desktop", status: "idle" },
    ] },
    get_org_security_policy: { requireTrustedControllerForRelay: true, requireTrustedControllerForRotationApproval: true },
    get_audit_events: kAudit,
    ...extra,
  };
}

test("governance: an owner edits the policy after a step-up, all four flags sent; no Revoke on this device", async () => {
  const { page, problems } = await browser.openPage({
    answers: governanceAnswers("owner", {
      controller_step_up: { port: 4100, nonce: "ab", controllerDeviceId: "cd-self" },
      update_org_security_policy: { ok: true },
      revoke_controller_device: { ok: true },
    }),
  });
  await page.click("[data-testid=nav-governance]");
  await page.waitForSelector("#ctrlPersonalList .ctrl-item");
  await shellIdle(page);
  assert.equal(await page.textContent("#ctrlSecuritySummary"), "Trusted controllers are required for relay access, rotation approvals.");
  assert.equal(await page.textContent("#governanceAccessNote"), "You can review audit activity, manage controllers, and edit organization security policy.");
  const list = await page.$$eval("#ctrlPersonalList .ctrl-item", (items) => items.map((i) => ({
    text: i.querySelector(".ctrl-item-text").textContent.trim().replace(/\s+/g, " "),
    dot: i.querySelector(".device-dot").className,
    revoke: Boolean(i.querySelector("[data-ctrl-action=revoke]")),
  })));
  assert.deepEqual(list, [
    { text: "My deskThis devicelinux · active · trusted", dot: "device-dot green", revoke: false },
    { text: "Laptopdesktop · idle · untrusted", dot: "device-dot peach", revoke: true },
  ]);
  assert.deepEqual(await page.$$eval("#ctrlThisDevice .kv-value", (v) => v.map((x) => x.textContent)), ["Enrolled", "Active now", "Trusted"]);
  await screenshot(page, "control-center-governance.png");

  await page.click("#ctrlPolicyEdit");
  assert.equal(await page.isVisible("#ctrlSecuritySummary"), false);
  assert.deepEqual(await page.$$eval("#ctrlSecurityEditor input", (i) => i.map((x) => x.checked)), [true, false, true, false]);
  await page.click("#ctrlSecurityEditor input >> nth=0");
  await page.click("#ctrlSecurityEditor input >> nth=1");
  // A reload meanwhile leaves the editor and its switches as the owner set them.
  await page.click("#controllersRefresh");
  await shellIdle(page);
  assert.equal(await page.isVisible("#ctrlSecurityEditor"), true);
  assert.deepEqual(await page.$$eval("#ctrlSecurityEditor input", (i) => i.map((x) => x.checked)), [false, true, true, false]);
  await page.click("#ctrlSecurityEditor [data-policy-action=save]");
  // Nothing is written until the step-up completes.
  await page.waitForFunction(() => window.__fakeShell.opened.length === 1);
  await shellIdle(page);
  assert.deepEqual(await callsOf(page, "update_org_security_policy"), []);
  const stepUrl = new URL(await page.evaluate(() => window.__fakeShell.opened[0]));
  assert.equal(stepUrl.searchParams.get("mode"), "step_up");
  await page.evaluate(() => window.__fakeShell.emit("controller-step-up-complete", {}));
  await page.waitForFunction(() => document.getElementById("status").textContent === "Security policy updated");
  assert.deepEqual(await callsOf(page, "update_org_security_policy"), [{ policy: {
    requireTrustedControllerForRelay: false, requireTrustedControllerForTaskExecution: true,
    requireTrustedControllerForRotationApproval: true, requireTrustedControllerForControllerGovernance: false,
  } }]);

  // A step-up that fails leaves the controller in place and says why.
  await page.click("#ctrlPersonalList [data-ctrl-action=revoke]");
  await page.waitForFunction(() => window.__fakeShell.opened.length === 2);
  await shellIdle(page);
  await page.evaluate(() => window.__fakeShell.emit("controller-step-up-error", "Browser closed"));
  await page.waitForFunction(() => document.getElementById("status").textContent.startsWith("Controller revoke failed"));
  assert.equal(await statusText(page), "Controller revoke failed: Browser closed");
  assert.deepEqual(await callsOf(page, "revoke_controller_device"), []);
  assert.deepEqual(problems, []);
});

test("governance: an admin sees the summary only; a fresh step-up revokes at once", async () => {
  const { page, problems } = await browser.openPage({
    answers: governanceAnswers("admin", {
      get_controller_status: controller("admin", "shared", { cachedStepUpExpiresAtMs: kNow + 3600000 }),
      get_org_security_policy: { error: "Controller request failed (500): down" },
      revoke_controller_device: { ok: true },
    }),
  });
  await page.click("[data-testid=nav-governance]");
  await page.waitForSelector("#ctrlPersonalList .ctrl-item");
  await shellIdle(page);
  assert.equal(await page.isVisible("#ctrlPolicyEdit"), false);
  assert.equal(await page.isVisible("#ctrlSecurityEditor"), false);
  assert.equal(await page.textContent("#ctrlSecurityEditor"), "Owner access is required to edit this policy.");
  assert.equal(await page.textContent("#ctrlSecuritySummary"), "No trusted-controller requirements are enabled for this organization.");
  await page.click("#ctrlPersonalList [data-ctrl-action=revoke]");
  await page.waitForFunction(() => window.__fakeShell.calls.some((c) => c.cmd === "revoke_controller_device"));
  assert.deepEqual(await callsOf(page, "revoke_controller_device"), [{ controllerDeviceId: "cd-other" }]);
  assert.deepEqual(await callsOf(page, "controller_step_up"), []);
  assert.deepEqual(problems, []);
});

test("audit log: symbols, actions, details, actors, time and the filter", async () => {
  const { page, problems } = await browser.openPage({ answers: governanceAnswers("admin") });
  await page.click("[data-testid=nav-governance]");
  await page.waitForSelector("#auditLog .audit-item");
  const lines = () => page.$$eval("#auditLog .audit-item", (items) => items.map((i) => [
    i.querySelector(".audit-symbol").textContent, i.querySelector(".audit-action").textContent,
    i.querySelector(".audit-detail").textContent, i.querySelector(".audit-actor").textContent,
    i.querySelector(".audit-time").textContent !== "",
  ]));
  assert.deepEqual(await lines(), [
    ["\u21BB", "device.rotation.approved", "a=1 \u00B7 b=two \u00B7 c=true \u00B7 d=null", "u-1", true],
    // A type that is just "rotation" is not a device rotation's class.
    ["\u26BF", "Key rotated", "by hand", "ops", false],
    ["\u2694", "controller.revoked", "name=<img src=x onerror=alert(1)>", "", true],
    ["\u2192", "relay.session", "", "", false],
    ["\u26A0", "org.policy.updated", "", "", false],
  ]);
  assert.equal(await page.locator("#auditLog img").count(), 0);
  // "rotation" keeps what begins with it or has it as type: not device.rotation...
  await page.selectOption("#auditFilter", "rotation");
  assert.deepEqual((await lines()).map((l) => l[1]), ["Key rotated"]);
  await page.selectOption("#auditFilter", "controller");
  assert.deepEqual((await lines()).map((l) => l[1]), ["controller.revoked"]);
  await page.selectOption("#auditFilter", "auth");
  assert.equal(await page.textContent("#auditLog .cloud-empty-title"), "No audit events");
  assert.equal((await callsOf(page, "get_audit_events")).length, 1);
  assert.deepEqual((await callsOf(page, "get_audit_events"))[0], { limit: 200, eventType: null });
  assert.deepEqual(problems, []);
});

test("organization: loaded, unavailable and signed-out states", async () => {
  const loaded = await browser.openPage({
    answers: {
      get_controller_status: controller("owner", "shared", { billingModel: "seat", ownershipModel: "org" }),
      get_org_context: { organizationName: "Acme <Labs>", role: "owner", isPersonal: false, effectivePlan: "business" },
      get_org_members: { members: [{ id: "u1" }, { id: "u2" }, { id: "u3" }] },
    },
  });
  await loaded.page.click("[data-testid=nav-organization]");
  await loaded.page.waitForSelector("#orgSummary .cloud-card");
  const rows = await loaded.page.$$eval("#orgSummary .kv-row", (r) => r.map((x) => [...x.children].map((c) => c.textContent).join(" ")));
  assert.deepEqual(rows, [
    "Name Acme <Labs>", "Role owner", "Context shared", "Effective plan business", "Members 3",
    "Email ada@example.test", "Device cd-self", "Billing model seat", "Ownership model org",
  ]);
  await screenshot(loaded.page, "control-center-organization.png");

  const unavailable = await browser.openPage({
    answers: { get_controller_status: controller("owner"), get_org_context: { error: "Controller request failed (503): later" } },
  });
  await unavailable.page.click("[data-testid=nav-organization]");
  await unavailable.page.waitForFunction(() => document.getElementById("orgSummary").textContent.includes("Organization context unavailable"));
  assert.match(await unavailable.page.textContent("#orgSummary"), /Effective plan\s*team[\s\S]*Controller request failed \(503\): later/);

  const signedOut = await browser.openPage();
  await signedOut.page.click("[data-testid=nav-organization]");
  await signedOut.page.waitForFunction(() => document.getElementById("orgSummary").textContent.includes("No controller session"));
  assert.deepEqual([...loaded.problems, ...unavailable.problems, ...signedOut.problems], []);
});
