// The centred title with a long workspace path: at every width down to the
// window's minimum it stays clear of the menus and the window buttons, the
// path giving way first; screenshots are kept as test artefacts.
import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { startBrowser, screenshot } from "../support/browser.mjs";

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });
afterEach(async () => { await browser?.closePages(); });

// 200 characters, ending in the folder's own name.
const kLongPath = `/tmp/${"deeply-nested-folder/".repeat(8)}`.padEnd(187, "x") + "/src/korvanel";

function boxes(page) {
  return page.evaluate(() => {
    const box = (e) => {
      const r = e.getBoundingClientRect();
      return { left: r.left, right: r.right, top: r.top, bottom: r.bottom };
    };
    const shown = (sel) => [...document.querySelectorAll(sel)]
      .filter((e) => e.getClientRects().length > 0)
      .map((e) => ({ name: e.id || e.textContent.trim() || e.className, ...box(e) }));
    const folder = document.getElementById("folderPath");
    // The text's own width, however much of it is painted.
    const textWidth = (e) => {
      const range = document.createRange();
      range.selectNodeContents(e);
      return range.getBoundingClientRect().width;
    };
    const title = document.querySelector(".titlebar-title");
    return {
      titleCut: textWidth(title) > title.getBoundingClientRect().width + 0.5,
      title: shown(".titlebar-center, .titlebar-center > *"),
      obstacles: shown(".titlebar-menu-btn, .titlebar-right > *"),
      folderCut: folder.scrollWidth > folder.clientWidth,
      folderShown: Math.round(folder.getBoundingClientRect().width),
      tooltip: folder.title,
      text: folder.textContent,
      width: window.innerWidth,
    };
  });
}

const intersects = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

test("a 200-character workspace path never runs into the menus or the window buttons", async () => {
  assert.equal(kLongPath.length, 200);
  const answers = { get_config: { workspaceRoot: kLongPath, skipPermissions: false, gridCols: 3, gridRows: 2 } };
  for (const width of [600, 820, 1280]) {
    const { page, problems } = await browser.openPage({ answers }, { width, height: 700 });
    await page.waitForFunction((p) => document.getElementById("folderPath").textContent === p, kLongPath);
    const m = await boxes(page);
    await screenshot(page, `titlebar-${width}.png`);
    assert.equal(m.width, width);
    assert.ok(m.obstacles.length >= 8, `the menus and the window buttons are on the bar (${m.obstacles.length})`);
    for (const t of m.title) {
      for (const o of m.obstacles) {
        assert.ok(!intersects(t, o), `${width} px: the title's ${t.name} (${t.left}..${t.right}) overlaps ${o.name} (${o.left}..${o.right})`);
      }
    }
    // The path gives way first: the name stays whole. Where there is room
    // some of the path shows; all of it is in the tooltip and the text.
    assert.equal(m.titleCut, false, `${width} px: the name is whole`);
    assert.ok(m.folderCut, `${width} px: a path this long is cut`);
    if (width >= 820) assert.ok(m.folderShown > 100, `${width} px: some of the path shows (${m.folderShown} px)`);
    assert.equal(m.tooltip, kLongPath);
    assert.equal(m.text, kLongPath);
    assert.deepEqual(problems, []);
    await page.context().close();
  }
});

test("a short path sits in the middle of the window, whole", async () => {
  const { page } = await browser.openPage({}, { width: 1280, height: 700 });
  const m = await boxes(page);
  assert.equal(m.folderCut, false);
  const centre = m.title[0];
  assert.ok(Math.abs((centre.left + centre.right) / 2 - m.width / 2) <= 1, `centred: ${centre.left}..${centre.right}`);
  assert.equal(m.tooltip, "/home/dev/projects");
});
