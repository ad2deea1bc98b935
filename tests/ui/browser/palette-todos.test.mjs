// The command palette and the terminals' TODO lists against the fake shell.
import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { startBrowser, invokes, waitForInvoke, statusText } from "../support/browser.mjs";

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });
afterEach(async () => { await browser?.closePages(); });

const b64 = (text) => Buffer.from(text, "utf8").toString("base64");

async function openTerminals(page, names) {
  await page.evaluate(async (list) => {
    let n = 0;
    window.__fakeShell.setAnswer("pty_spawn", () => `term-${++n}`);
    const m = await import("/features/terminals.js");
    for (const name of list) await m.spawnTerminal(null, name, "/home/dev/api", "", null);
  }, names);
}

const rows = (page) => page.$$eval("#cpResults .cp-item", (els) => els.map((e) => e.querySelector(".cp-label").textContent));
const selected = (page) => page.$eval("#cpResults .cp-item.selected .cp-label", (e) => e.textContent);
const paletteOpen = (page) => page.$eval("#commandPalette", (e) => e.classList.contains("open"));

test("the palette filters as the user types, moves its highlight without wrapping and runs the row", async () => {
  const { page, problems } = await browser.openPage();
  await page.keyboard.press("Control+Shift+P");
  await page.keyboard.type("grid");
  assert.deepEqual(await rows(page), ["Grid 1x1", "Grid 1x2", "Grid 2x2", "Grid 2x3", "Grid 3x3"]);
  assert.equal(await selected(page), "Grid 1x1");
  for (let i = 0; i < 6; i++) await page.keyboard.press("ArrowDown");
  assert.equal(await selected(page), "Grid 3x3");
  await page.keyboard.press("ArrowUp");
  assert.equal(await selected(page), "Grid 2x3");
  await page.keyboard.press("Enter");
  assert.equal(await paletteOpen(page), false);
  await waitForInvoke(page, "save_config_cmd");
  assert.deepEqual((await invokes(page)).filter((c) => c.cmd === "save_config_cmd").map((c) => c.args),
    [{ data: { gridRows: 2, gridCols: 3 } }]);
  assert.equal(await statusText(page), "Grid: 2 × 3 (max 6 terminals)");

  // Reopening starts empty at the first row; typing moves the highlight back
  // to the first match.
  await page.keyboard.press("Control+Shift+P");
  assert.equal(await page.inputValue("#cpInput"), "");
  assert.equal((await rows(page)).length, 19);
  await page.keyboard.press("ArrowDown");
  assert.equal(await selected(page), "Refresh Sessions");
  await page.keyboard.type("zzz");
  assert.equal(await page.textContent("#cpResults .cp-empty"), "No commands found");
  await page.keyboard.press("Enter");
  assert.equal(await paletteOpen(page), true);
  await page.fill("#cpInput", "keyboard");
  await page.click("#cpResults .cp-item");
  assert.equal(await paletteOpen(page), false);
  assert.equal(await page.$eval("#cheatsheet", (e) => e.classList.contains("open")), true);
  await page.keyboard.press("Escape");

  // A click beside the box closes the palette.
  await page.keyboard.press("Control+Shift+P");
  await page.mouse.click(5, 400);
  assert.equal(await paletteOpen(page), false);
  assert.deepEqual(problems, []);
});

test("panels opened meanwhile show up in the palette; ctrl+2 focuses the second", async () => {
  const { page } = await browser.openPage();
  await openTerminals(page, ["api", "docs", "shell"]);
  await page.keyboard.press("Control+Shift+P");
  await page.keyboard.type("ctrl+2");
  assert.deepEqual(await rows(page), ["Focus: docs"]);
  await page.keyboard.press("Enter");
  assert.equal(await page.evaluate(async () => (await import("/app/state.js")).focusedTermId), "term-2");
});

test("TODOs: sending with none checked sends all as a numbered list, then Enter, and empties the list", async () => {
  const { page } = await browser.openPage();
  await openTerminals(page, ["api"]);
  const panel = ".term-panel[data-term-id='term-1']";
  await page.click(`${panel} .term-tool-btn:text-is('TODO')`);
  assert.equal(await page.$eval("#todo-term-1", (e) => e.classList.contains("open")), true);
  assert.equal(await page.evaluate(() => document.activeElement.className), "todo-input");
  for (const text of ["write the tests", "fix the <b> bug"]) {
    await page.keyboard.type(text);
    await page.keyboard.press("Enter");
  }
  await page.fill(`${panel} .todo-input`, "drop me");
  await page.click(`${panel} .todo-add`);
  await page.click(`${panel} .todo-item:nth-child(3) .todo-remove`);
  const stored = () => page.evaluate(() => localStorage.getItem("korvanel-todos-api"));
  assert.equal(await stored(), JSON.stringify(["write the tests", "fix the <b> bug"]));

  const writesBefore = (await invokes(page)).filter((c) => c.cmd === "pty_write").length;
  await page.click(`${panel} .term-todo-send`);
  await waitForInvoke(page, "pty_write", writesBefore + 2);
  const writes = (await invokes(page)).filter((c) => c.cmd === "pty_write").slice(writesBefore).map((c) => c.args);
  assert.deepEqual(writes, [
    { termId: "term-1", data: b64("1. write the tests\n2. fix the <b> bug") },
    { termId: "term-1", data: b64("\r") },
  ]);
  assert.equal(await page.$$eval(`${panel} .todo-item`, (els) => els.length), 0);
  assert.equal(await page.$eval("#todo-term-1", (e) => e.classList.contains("open")), false);
  assert.equal(await stored(), "[]");
});

test("TODOs: a checked item goes alone, a failed send keeps it, and the list follows the panel's name", async () => {
  const { page } = await browser.openPage();
  await openTerminals(page, ["api"]);
  const panel = ".term-panel[data-term-id='term-1']";
  await page.click(`${panel} .term-tool-btn:text-is('TODO')`);
  for (const text of ["first", "second"]) {
    await page.fill(`${panel} .todo-input`, text);
    await page.press(`${panel} .todo-input`, "Enter");
  }
  await page.check(`${panel} .todo-item:nth-child(2) .todo-check`);

  await page.evaluate(() => window.__fakeShell.setAnswer("pty_write", { error: "Terminal not found" }));
  await page.click(`${panel} .term-todo-send`);
  await page.waitForFunction(() => document.getElementById("status").textContent === "Failed to send TODOs: Terminal not found");
  assert.equal(await page.$$eval(`${panel} .todo-item`, (els) => els.length), 2);

  await page.evaluate(() => window.__fakeShell.setAnswer("pty_write", null));
  const writesBefore = (await invokes(page)).filter((c) => c.cmd === "pty_write").length;
  await page.click(`${panel} .term-todo-send`);
  await waitForInvoke(page, "pty_write", writesBefore + 2);
  const sent = (await invokes(page)).filter((c) => c.cmd === "pty_write").slice(writesBefore).map((c) => c.args.data);
  assert.deepEqual(sent, [b64("second"), b64("\r")]);
  assert.deepEqual(await page.$$eval(`${panel} .todo-text`, (els) => els.map((e) => e.textContent)), ["first"]);
  assert.equal(await page.$eval("#todo-term-1", (e) => e.classList.contains("open")), true);

  // Another panel of the same name shows the same list.
  await page.evaluate(async () => {
    window.__fakeShell.setAnswer("pty_spawn", "term-7");
    const m = await import("/features/terminals.js");
    await m.spawnTerminal(null, "api", "/home/dev/other", "", null);
  });
  assert.deepEqual(await page.$$eval("#todo-term-7 .todo-text", (els) => els.map((e) => e.textContent)), ["first"]);
});
