// The sidebar's sections, tabs and filters, and names shown safely.
import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { startBrowser, invokeNames, invokes, waitForInvoke, statusText, shellIdle } from "../support/browser.mjs";

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });
afterEach(async () => { await browser?.closePages(); });

const kHostile = `x" onmouseover="window.__pwned=1" data-x='`;

test("a section header toggles its section; its action buttons do not", async () => {
  const { page } = await browser.openPage();
  const open = () => page.evaluate(() => document.getElementById("secDevices").classList.contains("open"));
  await page.click("#btnRefreshDevices");
  assert.equal(await open(), false);
  await page.click("#secDevices .sb-section-title");
  await page.waitForSelector("#deviceList [data-devices-action='sign-in']");
  assert.equal(await open(), true);
  assert.equal((await page.innerText("#deviceList")).replace(/\s+/g, " ").trim(), "Link to Korvanel Cloud Remote access, devices, relay");
  await page.click("#secDevices .sb-section-title");
  assert.equal(await open(), false);
  await page.click("#secSessions .sb-section-title");
  assert.equal(await page.evaluate(() => document.getElementById("secSessions").classList.contains("open")), false);
});

test("tabs: projects in the workspace rename the sessions tab and show the projects tab", async () => {
  const { page } = await browser.openPage({ answers: { get_workspace_projects_cmd: [{ path: "/w/a", name: "a" }] } });
  const tabs = await page.evaluate(() => ["tabBtnSessions", "tabBtnProjects", "tabBtnFiles"].map((id) => {
    const el = document.getElementById(id);
    return [el.textContent, el.title, el.style.display];
  }));
  assert.deepEqual(tabs, [
    ["History", "Browse all session history", ""], ["Projects", "Browse workspace projects", ""], ["Files", "Browse workspace files", ""],
  ]);
  await page.click("#tabBtnProjects");
  const shown = () => page.evaluate(() => ["tabSessions", "tabProjects", "tabFiles"].map((id) => document.getElementById(id).style.display));
  assert.deepEqual(await shown(), ["none", "", "none"]);
  assert.equal(await page.$$eval(".sidebar-tab.active", (t) => t.map((x) => x.id).join()), "tabBtnProjects");
  await page.click("#tabBtnFiles");
  assert.deepEqual(await shown(), ["none", "none", ""]);
});

test("project and file filters hide what does not match", async () => {
  const { page } = await browser.openPage({ answers: { get_workspace_projects_cmd: [{ path: "/w/a" }] } });
  await page.click("#tabBtnProjects");
  // Cards as the projects view draws them.
  await page.evaluate(() => {
    document.getElementById("projectsTabList").innerHTML = ["Api-Server", "web", "apiary"]
      .map((n) => `<div class="project-card" data-name="${n}"><span class="project-card-name">${n}</span></div>`).join("");
  });
  await page.fill("#projectSearch", "  API ");
  const visible = () => page.$$eval("#projectsTabList .project-card", (c) => c.filter((e) => e.style.display !== "none").map((e) => e.dataset.name));
  assert.deepEqual(await visible(), ["Api-Server", "apiary"]);
  await page.fill("#projectSearch", "");
  assert.deepEqual(await visible(), ["Api-Server", "web", "apiary"]);
});

test("session filter, and names with quotes stay inside their attributes", async () => {
  const sessions = [
    { id: "s1", name: kHostile, project: "<img src=x onerror=window.__pwned=2>", branch: "HEAD", ts: new Date().toISOString(), age: "1m", agent: "codex" },
    { id: "s2", name: "fix login", project: "web", branch: "main", ts: "2020-01-01T00:00:00Z", age: "4y", agent: "claude" },
  ];
  const { page } = await browser.openPage({ answers: { get_sessions_cmd: sessions } });
  const items = await page.$$eval("#sessionList .session", (els) => els.map((e) => ({
    id: e.dataset.id, title: e.title, attrs: e.getAttributeNames().sort(), meta: e.querySelector(".session-meta").textContent,
  })));
  assert.deepEqual(items.map((i) => i.id), ["s1", "s2"]);
  assert.equal(items[0].title, kHostile);
  assert.deepEqual(items[0].attrs, ["class", "data-agent", "data-id", "title"]);
  assert.equal(items[0].meta, "<img src=x onerror=window.__pwned=2>");
  assert.equal(items[1].meta, "web · main");
  await page.hover("#sessionList .session");
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(await page.$$eval(".session-group", (g) => g.map((e) => e.textContent)), ["Today", "Older"]);

  await page.fill("#sessionSearch", " LOGIN ");
  assert.deepEqual(await page.$$eval("#sessionList .session", (els) => els.map((e) => e.dataset.id)), ["s2"]);
  await page.fill("#sessionSearch", "nothing like it");
  assert.equal(await page.textContent("#sessionList"), "No matches");
});

test("status texts are written as text", async () => {
  const { page } = await browser.openPage({ answers: { cloud_sign_in: { error: "<b>listener</b> failed" } } });
  await page.click("#btnCloud");
  await page.waitForFunction(() => document.getElementById("status").textContent.startsWith("Cloud linking failed"));
  assert.equal(await statusText(page), "Cloud linking failed: <b>listener</b> failed");
  assert.equal(await page.$$eval("#status *", (e) => e.length), 0);
  assert.equal(await page.textContent("#authFlowPhase"), "Failed");
});

test("the global-session input: a blank name does nothing, a name composes the agent's command", async () => {
  const { page } = await browser.openPage({ answers: { get_config: { workspaceRoot: "/w", skipPermissions: true, gridCols: 3, gridRows: 2 } } });
  // The workspace has no projects, so the tab is shown by hand.
  await page.evaluate(() => { document.getElementById("tabProjects").style.display = ""; });
  const before = (await invokeNames(page)).length;
  await page.fill("#globalSessionInput", "   ");
  await page.press("#globalSessionInput", "Enter");
  await shellIdle(page);
  assert.equal((await invokeNames(page)).length, before);

  await page.fill("#globalSessionInput", "refactor api");
  await page.press("#globalSessionInput", "Enter");
  await page.waitForFunction(() => document.getElementById("status").textContent === "Terminal opened: refactor api");
  assert.equal(await page.inputValue("#globalSessionInput"), "");
  const later = (await invokes(page)).slice(before);
  const names = later.map((c) => c.cmd);
  assert.ok(names.includes("get_config") && names.includes("get_agent_settings_cmd"), names.join());
  assert.deepEqual(later.find((c) => c.cmd === "pty_spawn").args, { cwd: "/w", command: "claude --dangerously-skip-permissions" });
  assert.equal(await page.textContent(".term-panel .term-header-name"), "refactor api");
});

test("the devices list of a linked workstation and its sign-in prompt", async () => {
  const { page } = await browser.openPage({
    answers: {
      get_cloud_status: { enabled: true, hasToken: true, email: "ada@example.test", instanceId: "me" },
      get_cloud_devices: [
        { id: "w1", name: "Build box", os: "linux", appVersion: "0.4.298", status: "online", relayReady: true },
        { id: "w2", name: "<i>old</i>", os: "windows", status: "offline" },
      ],
      get_cloud_devices_ticket: { ticket: "t" },
    },
  });
  await waitForInvoke(page, "get_cloud_devices");
  const rows = await page.$$eval("#deviceList .device-item", (els) => els.map((e) => [e.querySelector(".device-name").textContent, e.querySelector(".device-meta").textContent, e.title]));
  assert.deepEqual(rows, [
    ["Build box", "Linux · v0.4.298 · Connected", "Click to connect"],
    ["<i>old</i>", "Windows · Offline", "Offline"],
  ]);
  assert.equal(await page.textContent("#cloudBtnLabel"), "ada@example.test");
  assert.equal(await page.isVisible("#accountMenu"), true);
  await page.click("#secDevices .sb-section-title");
  await page.click("#deviceList .device-item >> nth=1");
  assert.equal(await statusText(page), "Device is not relay-connected. Start Korvanel on that machine.");
  await page.click("#deviceList .device-item >> nth=0");
  await page.waitForFunction(() => window.__fakeShell.opened.length === 1);
  assert.match(await page.evaluate(() => window.__fakeShell.opened[0]), /\/dashboard\/w1$/);
});
