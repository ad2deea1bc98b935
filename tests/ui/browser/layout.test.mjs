// The wide and the narrow layout; screenshots of both are kept as test
// artefacts for a person to look at.
import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { startBrowser, screenshot } from "../support/browser.mjs";

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });
afterEach(async () => { await browser?.closePages(); });

function measure(page) {
  return page.evaluate(() => {
    const cs = (sel) => getComputedStyle(document.querySelector(sel));
    const rect = (sel) => document.querySelector(sel).getBoundingClientRect();
    return {
      rail: cs("#navRail").width,
      label: cs(".nav-rail-label").display,
      sidebarPosition: cs("#sidebar").position,
      sidebarZ: cs("#sidebar").zIndex,
      sidebarWidth: Math.round(rect("#sidebar").width),
      gridDisplay: cs("#termGrid").display,
      gridDirection: cs("#termGrid").flexDirection,
      versionColumn: cs("#wsTable .ws-col-version").display,
      trustColumn: cs("#wsTable .ws-col-trust").display,
      nameColumn: cs("#wsTable .ws-col-name").display,
      cheatsheetColumns: cs(".cheatsheet-columns").gridTemplateColumns.split(" ").length,
      contextBar: cs("#contextBar").height,
      statusbar: Math.round(rect(".statusbar").bottom),
      height: window.innerHeight,
    };
  });
}

test("1280 px: rail with labels, sidebar in the row, screenshot kept", async () => {
  const { page, problems } = await browser.openPage({}, { width: 1280, height: 800 });
  const m = await measure(page);
  assert.equal(m.rail, "44px");
  assert.equal(m.label, "block");
  assert.equal(m.sidebarPosition, "static");
  assert.equal(m.sidebarWidth, 310);
  assert.equal(m.gridDisplay, "grid");
  assert.equal(m.versionColumn, "table-cell");
  assert.equal(m.cheatsheetColumns, 2);
  assert.equal(m.statusbar, m.height, "the status bar closes the window");
  await screenshot(page, "ui-1280.png");
  await page.keyboard.press("F1");
  await screenshot(page, "ui-1280-cheatsheet.png");
  assert.deepEqual(problems, []);
});

test("700 px: drawer sidebar, one column of terminals, narrow rail, no Version and Trust columns", async () => {
  const { page, problems } = await browser.openPage({}, { width: 700, height: 900 });
  const m = await measure(page);
  assert.equal(m.rail, "36px");
  assert.equal(m.label, "none");
  assert.equal(m.sidebarPosition, "fixed");
  assert.equal(m.sidebarZ, "9000");
  assert.ok(m.sidebarWidth <= 320 && m.sidebarWidth >= Math.floor(700 * 0.85) - 300, `drawer ${m.sidebarWidth}`);
  assert.equal(m.gridDisplay, "flex");
  assert.equal(m.gridDirection, "column");
  assert.equal(m.versionColumn, "none");
  assert.equal(m.trustColumn, "none");
  assert.equal(m.nameColumn, "table-cell");
  assert.equal(m.cheatsheetColumns, 1);
  assert.equal(m.contextBar, "22px");
  await screenshot(page, "ui-700.png");
  assert.deepEqual(problems, []);
});

test("a phone in a remote browser: no title bar, the drawer starts closed and the sidebar toggle reopens it", async () => {
  const { page } = await browser.openPage({ remoteMode: true, version: null }, { width: 700, height: 900 });
  const state = await page.evaluate(() => ({
    titlebar: getComputedStyle(document.querySelector(".titlebar")).display,
    hidden: document.getElementById("sidebar").classList.contains("hidden"),
    showTab: document.getElementById("sidebarShowTab").classList.contains("visible"),
  }));
  assert.deepEqual(state, { titlebar: "none", hidden: true, showTab: true });
  await page.click("#sidebarShowTab");
  assert.equal(await page.isVisible("#taskInput"), true);
  await page.mouse.click(600, 450);
  assert.equal(await page.evaluate(() => document.getElementById("sidebar").classList.contains("hidden")), true);
  await screenshot(page, "ui-700-remote.png");
});
