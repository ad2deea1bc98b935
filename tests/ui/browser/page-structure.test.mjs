// The page skeleton that every script and the automation clients rely on.
import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { startBrowser } from "../support/browser.mjs";

const kIds = [
  // title bar
  "fileMenu", "fileDropdown", "menuOpenFolder", "menuOpenNewWindow", "menuExit",
  "agentMenu", "agentDropdown", "menuProviderClaude", "menuProviderCodex", "menuProviderGemini",
  "providerStatusClaude", "providerStatusCodex", "providerStatusGemini",
  "viewMenu", "viewDropdown", "fontSlider", "fontSizeLabel", "fontReset", "menuToggleSidebar", "dotSidebar",
  "menuToggleToolbar", "dotToolbar", "menuCheatsheet",
  "remoteMenu", "remoteDropdown", "menuRemoteDesktop", "menuRemoteAccess", "menuRemoteStop", "menuConnectRemote",
  "helpMenu", "helpDropdown", "menuCheckUpdates", "menuAlphaChannel", "menuAbout",
  "folderPath", "accountMenu", "btnAccountMenu", "accountMenuLabel", "accountDropdown",
  "btnCloud", "cloudBtnLabel", "cloudDropdown", "btnPinWorkspace", "btnMin", "btnMax", "btnClose",
  // context bar and sign-in panel
  "contextBar", "ctxModeIndicator", "ctxOrg", "ctxControllerLabel", "ctxControllerDot", "ctxTrustBadge",
  "authFlowPanel", "authFlowDismiss", "authFlowCopy", "authFlowOpen",
  // main row
  "main", "navRail", "navBadgeApprovals", "sidebarShowTab", "sidebar", "sidebarCollapseBtn", "sidebarTabs",
  "tabBtnSessions", "tabBtnProjects", "tabBtnFiles", "tabSessions", "tabProjects", "tabFiles",
  "secSessions", "btnRefresh", "agentPicker", "taskInput", "sessionSearch", "sessionList",
  "secDevices", "btnRefreshDevices", "deviceList", "secAgentConfig", "agentConfigList",
  "secMcpClients", "btnInstallMcpEverywhere", "btnRefreshMcpClients", "mcpClientList",
  "secProject", "projectList", "secGithub", "btnRefreshGithub", "githubList",
  "projectsAgentPicker", "globalSessionInput", "projectSearch", "projectsTabList", "globalSessionsHeader",
  "globalSessionsList", "fileSearch", "filesTabList",
  "terminal-area", "termGrid", "termEmpty",
  "view-workstations", "wsSearch", "wsRefresh", "wsTable", "wsTableBody", "wsDetail", "wsDetailTitle",
  "wsDetailClose", "wsDetailBody",
  "view-approvals", "approvalsRefresh", "approvalsAccessNote", "approvalQueue",
  "view-organization", "orgSummary",
  "view-governance", "auditFilter", "controllersRefresh", "auditRefresh", "governanceAccessNote",
  "ctrlSecurityCard", "ctrlPolicyEdit", "ctrlSecuritySummary", "ctrlSecurityEditor", "ctrlThisDevice",
  "ctrlThisStatus", "ctrlThisLastUsed", "ctrlThisTrust", "ctrlPersonalList", "auditLog",
  // overlays
  "detailOverlay", "detailTitle", "detailSave", "detailClose", "detailContent",
  "welcomeOverlay", "welcomeWorkspaces", "welcomeError", "welcomeBrowse", "welcomeAgentLink",
  "remoteOverlay", "remoteClose", "remoteStatusValue", "remotePortValue", "remoteUrlList", "remoteOpenBtn",
  "remoteCopyBtn", "remoteStopBtn", "remoteAuthValue", "remoteAuthSetForm", "remotePasswordInput",
  "remoteSetPasswordBtn", "remoteAuthActiveActions", "remoteClearPasswordBtn", "remoteQrCanvas", "remoteQrBtn",
  "connectedDevicesList", "tunnelUrlList", "tunnelStartBtn", "tunnelStopBtn", "tunnelDownloadBtn",
  "cheatsheet", "cheatsheetClose", "aboutOverlay", "aboutVersion", "aboutClose",
  "providerModal", "providerModalTitle", "providerModalClose", "providerModalContent",
  "commandPalette", "cpInput", "cpResults", "updateBanner", "updateMsg", "updateBtn", "updateDismiss",
  // status bar
  "status", "statusTerminals", "statusRunningSep", "statusRunning", "statusBranchSep", "statusBranch",
  "skipToggle", "skipDot", "statusVersion",
];

const kTestIds = [
  "nav-local", "nav-workstations", "nav-approvals", "nav-governance", "nav-organization",
  "view-workstations", "view-approvals", "view-governance", "view-organization",
  "desktop-context-bar", "workstations-table-body", "organization-summary", "approval-access-note",
  "governance-access-note",
];

// [selector, text] pairs: fixed texts of the skeleton (before any script
// changes them, the page is read from its source).
const kTexts = [
  ["#menuOpenFolder", "Open Folder..."], ["#menuOpenNewWindow", "Open Folder in New Window..."],
  ["#menuExit", "Exit"], ["#fileMenu .titlebar-menu-btn", "File"], ["#agentMenu .titlebar-menu-btn", "Agents"],
  ["#viewMenu .titlebar-menu-btn", "View"], ["#remoteMenu .titlebar-menu-btn", "Remote"],
  ["#helpMenu .titlebar-menu-btn", "Help"], ["#fontSizeLabel", "13px"], ["#fontReset", "↺"],
  ["#menuCheatsheet", "Keyboard Shortcuts (F1)"], ["#menuRemoteDesktop", "Remote Desktop..."],
  ["#menuRemoteAccess", "Remote Access..."], ["#menuRemoteStop", "Stop Remote Access"],
  ["#menuConnectRemote", "Connect to Remote..."], ["#menuCheckUpdates", "Check for Updates"],
  ["#menuAlphaChannel", "Alpha Channel"], ["#menuAbout", "About Korvanel"], ["#accountMenuLabel", "Account"],
  ["#cloudBtnLabel", "Sign in"], ["#tabBtnSessions", "Sessions"], ["#tabBtnProjects", "Projects"],
  ["#tabBtnFiles", "Files"], ["#btnInstallMcpEverywhere", "Install Desktop MCP into detected clients"],
  ["#globalSessionsHeader", "GLOBAL SESSIONS"], ["#wsTableBody", "Loading workstations..."],
  ["#approvalQueue", "No pending approvals"], ["#orgSummary", "No organization"],
  ["#ctrlSecuritySummary", "No policy loaded."], ["#ctrlThisStatus", "Not enrolled"], ["#detailSave", "Save"],
  ["#welcomeBrowse", "Browse manually..."], ["#welcomeAgentLink", "Get started"],
  ["#updateMsg", "A new version is available"], ["#updateBtn", "Update & Restart"], ["#status", "Ready"],
  ["#statusVersion", "v0.0.0"], ["#skipToggle", "skip-permissions"],
];

const kTitles = [
  ["#menuOpenFolder", "Change the workspace folder for this window"],
  ["#menuOpenNewWindow", "Launch a new Launcher window with a different workspace"],
  ["#fontReset", "Reset font size to 13px"], ["#menuConnectRemote", "Connect to another Korvanel instance"],
  ["#menuAlphaChannel", "Receive dev builds before stable release"], ["#btnCloud", "Korvanel Cloud"],
  ["#btnPinWorkspace", "Pin this workspace (auto-open on launch)"],
  ["#skipToggle", "Toggle --dangerously-skip-permissions flag for new sessions"],
  ["#statusVersion", "Click to check for updates"],
];

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });
afterEach(async () => { await browser?.closePages(); });

test("every contract id and test hook is present exactly once, and no id repeats", async () => {
  const { page, problems } = await browser.openPage();
  const counts = await page.evaluate(([ids, testIds]) => ({
    ids: Object.fromEntries(ids.map((id) => [id, document.querySelectorAll(`[id="${id}"]`).length])),
    testIds: Object.fromEntries(testIds.map((t) => [t, document.querySelectorAll(`[data-testid="${t}"]`).length])),
    repeated: [...document.querySelectorAll("[id]")].map((e) => e.id).filter((id, i, all) => all.indexOf(id) !== i),
  }), [kIds, kTestIds]);
  for (const id of kIds) assert.equal(counts.ids[id], 1, `#${id}`);
  for (const t of kTestIds) assert.equal(counts.testIds[t], 1, `[data-testid=${t}]`);
  assert.deepEqual(counts.repeated, []);
  assert.deepEqual(problems, []);
});

test("the skeleton's texts, titles and attributes, as written in the page", async () => {
  const { page } = await browser.openPage({}, { waitForReady: false });
  const html = await page.evaluate(async () => (await fetch("/index.html")).text());
  const texts = await page.evaluate(([pairs, source]) => {
    const doc = new DOMParser().parseFromString(source, "text/html");
    return pairs.map(([sel]) => doc.querySelector(sel)?.textContent.replace(/\s+/g, " ").trim() ?? null);
  }, [kTexts, html]);
  kTexts.forEach(([sel, text], i) => assert.ok(texts[i] === text || texts[i]?.endsWith(text), `${sel}: ${texts[i]}`));
  const titles = await page.evaluate(([pairs, source]) => {
    const doc = new DOMParser().parseFromString(source, "text/html");
    return pairs.map(([sel]) => doc.querySelector(sel)?.title ?? null);
  }, [kTitles, html]);
  kTitles.forEach(([sel, title], i) => assert.equal(titles[i], title, sel));

  const attrs = await page.evaluate((source) => {
    const doc = new DOMParser().parseFromString(source, "text/html");
    return {
    lang: doc.documentElement.lang,
    title: doc.title,
    grids: [...doc.querySelectorAll("[data-grid]")].map((e) => `${e.dataset.grid}=${e.textContent.trim()}`),
    providers: [...doc.querySelectorAll("[data-provider]")].map((e) => e.dataset.provider),
    sections: [...doc.querySelectorAll(".nav-rail-item")].map((e) => e.dataset.section),
    tabs: [...doc.querySelectorAll(".sidebar-tab")].map((e) => e.dataset.tab),
    slider: ["min", "max", "step", "value"].map((a) => doc.getElementById("fontSlider").getAttribute(a)),
    audit: [...doc.querySelectorAll("#auditFilter option")].map((o) => o.value),
    qr: [doc.getElementById("remoteQrCanvas").width, doc.getElementById("remoteQrCanvas").height],
    placeholders: ["taskInput", "sessionSearch", "globalSessionInput", "projectSearch", "fileSearch", "cpInput", "wsSearch"]
      .map((id) => doc.getElementById(id).placeholder),
    heads: [...doc.querySelectorAll("#wsTable th")].map((th) => th.textContent),
    cheatsheetSections: [...doc.querySelectorAll("#cheatsheet .cs-title")].map((e) => e.textContent),
    kbdCount: doc.querySelectorAll("#cheatsheet kbd").length,
    sectionTitles: [...doc.querySelectorAll(".sb-section-title")].map((e) => e.textContent),
    entry: [...doc.querySelectorAll("script")].map((s) => s.outerHTML),
    xtermCss: [...window.document.styleSheets].some((s) => (s.href || "").endsWith("/lib/xterm.css")),
  };
  }, html);
  assert.equal(attrs.lang, "en");
  assert.equal(attrs.title, "Korvanel");
  assert.deepEqual(attrs.grids, ["1x1=1 × 1", "1x2=1 × 2", "2x2=2 × 2", "2x3=2 × 3", "3x3=3 × 3", "3x4=3 × 4"]);
  assert.deepEqual(attrs.providers, ["claude", "codex", "gemini"]);
  assert.deepEqual(attrs.sections, ["local", "workstations", "approvals", "governance", "organization"]);
  assert.deepEqual(attrs.tabs, ["sessions", "projects", "files"]);
  assert.deepEqual(attrs.slider, ["8", "24", "1", "13"]);
  assert.deepEqual(attrs.audit, ["all", "auth", "rotation", "controller", "relay"]);
  assert.deepEqual(attrs.qr, [160, 160]);
  assert.deepEqual(attrs.heads, ["", "Name", "Platform", "Version", "Last Seen", "Trust", "Actions"]);
  assert.deepEqual(attrs.cheatsheetSections, ["Input Prefixes", "Editing", "Navigation & Display", "Launcher Shortcuts", "Control Center"]);
  assert.equal(attrs.kbdCount, 6 + 4 + 5 + 14 + 5);
  assert.deepEqual(attrs.sectionTitles, ["SESSIONS", "DEVICES", "AGENT CONFIG", "MCP CLIENTS", "PROJECT", "GITHUB"]);
  // The remote host swaps exactly this tag for its bridge script.
  assert.ok(html.includes('<script type="module" src="main.js"></script>'));
  assert.deepEqual(attrs.entry, ['<script type="module" src="main.js"></script>']);
  assert.ok(attrs.xtermCss, "lib/xterm.css is linked");
  assert.deepEqual(attrs.placeholders, [
    "New Claude session...", "Filter sessions...", "New global session...", "Filter projects...", "Filter files...",
    "Type a command...", "Filter workstations...",
  ]);
});

test("the dark palette and the stacking order", async () => {
  const { page } = await browser.openPage();
  const style = await page.evaluate(() => {
    const root = getComputedStyle(document.documentElement);
    const vars = ["--bg", "--surface", "--surface2", "--border", "--text", "--text2", "--text3", "--accent", "--blue", "--red", "--green", "--peach", "--teal"]
      .map((v) => root.getPropertyValue(v).trim().toLowerCase());
    const z = (id) => getComputedStyle(document.getElementById(id)).zIndex;
    const bar = getComputedStyle(document.querySelector(".statusbar"));
    return {
      vars,
      body: getComputedStyle(document.body).backgroundColor,
      z: ["detailOverlay", "cheatsheet", "aboutOverlay", "providerModal", "commandPalette", "fileDropdown", "authFlowPanel", "remoteOverlay", "welcomeOverlay"].map(z),
      statusbar: [bar.backgroundColor, bar.color, bar.height],
      titlebar: getComputedStyle(document.querySelector(".titlebar")).height,
      winButton: [getComputedStyle(document.getElementById("btnClose")).width, getComputedStyle(document.getElementById("btnClose")).height],
      rail: getComputedStyle(document.getElementById("navRail")).width,
      sidebar: getComputedStyle(document.getElementById("sidebar")).width,
    };
  });
  assert.deepEqual(style.vars, ["#1e1e2e", "#181825", "#313244", "#45475a", "#cdd6f4", "#6c7086", "#585b70", "#d97757", "#89b4fa", "#f38ba8", "#a6e3a1", "#fab387", "#94e2d5"]);
  assert.equal(style.body, "rgb(30, 30, 46)");
  assert.deepEqual(style.z, ["100", "300", "300", "300", "400", "1000", "1200", "9998", "9999"]);
  assert.deepEqual(style.statusbar, ["rgb(217, 119, 87)", "rgb(24, 24, 37)", "22px"]);
  assert.equal(style.titlebar, "30px");
  assert.deepEqual(style.winButton, ["46px", "30px"]);
  assert.equal(style.rail, "44px");
  assert.equal(style.sidebar, "310px");
});

test("the page's other files load", async () => {
  const { page } = await browser.openPage({}, { waitForReady: false });
  const statuses = await page.evaluate(async () => {
    const paths = [
      "/icons/icon-32.png", "/lib/xterm.mjs", "/lib/xterm.css", "/lib/addon-fit.mjs", "/lib/addon-search.mjs",
      "/lib/addon-web-links.mjs", "/remote-desktop.html", "/remote-desktop-main.js", "/remote-desktop.css",
      "/remote.html", "/remote.js", "/remote-proxy.js",
    ];
    return Promise.all(paths.map(async (p) => `${p} ${(await fetch(p)).status}`));
  });
  for (const s of statuses) assert.match(s, / 200$/);
});
