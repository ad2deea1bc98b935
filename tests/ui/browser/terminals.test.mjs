// Terminal panels in the page against the fake shell: the output path
// (sequence order, catch-up, snapshots, acknowledgements, batching), the input
// path (bounded writes, the repeat filter, working state) and the panel's
// controls.
import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import {
  startBrowser, invokes, waitForInvoke, statusText, shellIdle, terminalScreen as screen, waitForTerminalScreen as waitForScreen,
  waitForPageValue,
} from "../support/browser.mjs";

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });
afterEach(async () => { await browser?.closePages(); });

const b64 = (text) => Buffer.from(text, "utf8").toString("base64");
const unb64 = (text) => Buffer.from(text, "base64").toString("utf8");

// Every pty_spawn gets the next id: term-1, term-2, ...
async function numberedSpawns(page) {
  await page.evaluate(() => {
    let n = 0;
    window.__fakeShell.setAnswer("pty_spawn", () => `term-${++n}`);
  });
}

function openTerminal(page, { sessionId = null, name = "shell", cwd = "/home/dev/api", command = "", existing = null } = {}) {
  return page.evaluate(async (a) => {
    const m = await import("/features/terminals.js");
    return m.spawnTerminal(a.sessionId, a.name, a.cwd, a.command, a.existing);
  }, { sessionId, name, cwd, command, existing });
}

// Events as the shell delivers them: many in one script call.
function emitBatch(page, items) {
  return page.evaluate((list) => { for (const [e, p] of list) window.__fakeShell.emit(e, p); }, items);
}

const out = (seq, text, snapshot = false) => ["pty-data-term-1", { data: b64(text), seq, snapshot }];

// The empty middle of a panel's header, away from its name and buttons.
async function middleOfHeader(page, index) {
  const box = await page.locator(".term-panel .term-header").nth(index).boundingBox();
  return { x: box.width / 2, y: box.height / 2 };
}

function headerMiddle(page, index) {
  const header = page.locator(".term-panel .term-header").nth(index);
  return { dblclick: async () => header.dblclick({ position: await middleOfHeader(page, index) }) };
}

async function calls(page, cmd) {
  return (await invokes(page)).filter((c) => c.cmd === cmd);
}

test("a new panel: spawned, drawn from its snapshot, events 1, 2, 4 bring one catch-up", async () => {
  const { page, problems } = await browser.openPage();
  await page.evaluate(() => {
    window.__fakeShell.setAnswer("get_pty_output_snapshot", { data: btoa("$ "), seq: 0 });
    window.__fakeShell.setAnswer("get_pty_output_since", () => new Promise((resolve) => { window.__releaseCatchUp = resolve; }));
  });
  assert.equal(await openTerminal(page, { name: "api shell", command: "bash" }), "term-1");
  assert.equal(await statusText(page), "Terminal opened: api shell");
  const spawn = await calls(page, "pty_spawn");
  assert.deepEqual(spawn.map((c) => c.args), [{ cwd: "/home/dev/api", command: "bash" }]);
  await waitForScreen(page, ["$ "]);

  await emitBatch(page, [out(1, "one\r\n"), out(2, "two\r\n"), out(4, "four\r\n"), out(2, "two again\r\n"), out(5, "five\r\n")]);
  await waitForScreen(page, ["$ one", "two"]);
  await page.evaluate((chunks) => window.__releaseCatchUp({ mode: "delta", baseSeq: 2, lastSeq: 5, chunks }),
    [[3, "three\r\n"], [4, "four\r\n"], [5, "five\r\n"]].map(([seq, t]) => ({ seq, data: b64(t) })));
  await waitForScreen(page, ["$ one", "two", "three", "four", "five"]);
  assert.deepEqual((await calls(page, "get_pty_output_since")).map((c) => c.args), [{ termId: "term-1", afterSeq: 2 }]);

  await page.waitForFunction(() => window.__fakeShell.calls.some((c) => c.cmd === "ack_pty_output" && c.args.seq === 5));
  const acks = (await calls(page, "ack_pty_output")).map((c) => c.args.seq);
  assert.ok(acks.length <= 2 && acks.every((s, i) => i === 0 || s > acks[i - 1]), acks.join());

  // A snapshot event replaces everything, scrollback included.
  await emitBatch(page, [out(40, "fresh screen\r\n", true), out(40, "stale\r\n"), out(41, "next\r\n")]);
  await waitForScreen(page, ["fresh screen", "next"]);
  assert.deepEqual(problems, []);
});

test("attaching: events that arrive before the snapshot are not drawn twice", async () => {
  const { page, problems } = await browser.openPage();
  await page.evaluate(() => {
    window.__fakeShell.setAnswer("get_pty_output_snapshot", () => new Promise((resolve) => { window.__releaseSnapshot = resolve; }));
  });
  const attached = openTerminal(page, { name: "build", existing: "term-1" });
  await page.waitForFunction(() => typeof window.__releaseSnapshot === "function");
  await emitBatch(page, [out(5, "five\r\n"), out(6, "six\r\n"), out(7, "seven\r\n")]);
  await page.evaluate((data) => window.__releaseSnapshot({ data, seq: 6 }), b64("history\r\nfive\r\nsix\r\n"));
  assert.equal(await attached, "term-1");
  await waitForScreen(page, ["history", "five", "six", "seven"]);
  assert.equal(await statusText(page), "Attached to terminal: build");
  assert.deepEqual(await calls(page, "pty_spawn"), []);
  assert.equal(await openTerminal(page, { name: "build", existing: "term-1" }), "term-1");
  assert.equal(await page.locator(".term-panel").count(), 1, "a terminal already shown gets no second panel");
  assert.deepEqual(problems, []);
});

test("a flood is drawn in a few widget writes and acknowledged up to its last seq", async () => {
  const { page, problems } = await browser.openPage();
  await openTerminal(page);
  await page.evaluate(async () => {
    const { panels } = await import("/app/state.js");
    const t = panels[0].terminal;
    const write = t.write.bind(t);
    window.__widgetWrites = 0;
    t.write = (...args) => { window.__widgetWrites += 1; return write(...args); };
  });
  const items = [];
  for (let seq = 1; seq <= 2000; seq += 1) items.push(out(seq, `line ${seq}\r\n`));
  const started = Date.now();
  for (let i = 0; i < items.length; i += 500) await emitBatch(page, items.slice(i, i + 500));
  await page.waitForFunction(() => window.__fakeShell.calls.some((c) => c.cmd === "ack_pty_output" && c.args.seq === 2000), null, { timeout: 10000 });
  const elapsed = Date.now() - started;
  const rows = await screen(page);
  assert.equal(rows.at(-1), "line 2000");
  assert.equal(rows.filter((r) => r.startsWith("line ")).length, 2000);
  const writes = await page.evaluate(() => window.__widgetWrites);
  assert.ok(writes <= 8, `${writes} widget writes for 2000 events`);
  const acks = (await calls(page, "ack_pty_output")).length;
  assert.ok(acks <= 2 + Math.ceil(elapsed / 250), `${acks} acknowledgements in ${elapsed} ms`);
  assert.deepEqual(problems, []);
});

test("a 40,000-byte paste is written as 16,384 + 16,384 + 7,232 bytes, one request at a time", async () => {
  const { page, context, problems } = await browser.openPage();
  await openTerminal(page);
  await page.evaluate(() => {
    window.__inFlight = 0;
    window.__mostInFlight = 0;
    window.__fakeShell.setAnswer("pty_write", () => {
      window.__inFlight += 1;
      window.__mostInFlight = Math.max(window.__mostInFlight, window.__inFlight);
      return new Promise((resolve) => setTimeout(() => { window.__inFlight -= 1; resolve(null); }, 5));
    });
  });
  const text = "0123456789".repeat(4000);
  await page.evaluate(async (t) => {
    const { panels } = await import("/app/state.js");
    panels[0].terminal.paste(t);
  }, text);
  await page.waitForFunction(() => window.__fakeShell.calls.filter((c) => c.cmd === "pty_write").length >= 3);
  await page.waitForFunction(() => window.__inFlight === 0);
  const writes = (await calls(page, "pty_write")).map((c) => c.args);
  assert.ok(writes.every((w) => w.termId === "term-1"));
  assert.deepEqual(writes.map((w) => Buffer.from(w.data, "base64").length), [16384, 16384, 7232]);
  assert.equal(writes.map((w) => unb64(w.data)).join(""), text);
  assert.equal(await page.evaluate(() => window.__mostInFlight), 1);

  // The toolbar's Paste takes the clipboard text through the same writer.
  await context.grantPermissions(["clipboard-read", "clipboard-write"]);
  await page.evaluate(() => navigator.clipboard.writeText("from the clipboard"));
  await page.click(".term-panel .term-tool-btn:text('Paste')");
  await page.waitForFunction(() => window.__fakeShell.calls.filter((c) => c.cmd === "pty_write").length >= 4);
  assert.equal(unb64((await calls(page, "pty_write"))[3].args.data), "from the clipboard");
  assert.deepEqual(problems, []);
});

test("typing: repeats of a word within 100 ms are dropped; Enter starts the spinner until the prompt returns", async () => {
  const { page, problems } = await browser.openPage();
  await openTerminal(page, { name: "agent" });
  const typed = () => page.evaluate(async () => window.__fakeShell.calls.filter((c) => c.cmd === "pty_write").map((c) => atob(c.args.data)));
  await page.evaluate(async () => {
    const { panels } = await import("/app/state.js");
    const t = panels[0].terminal;
    for (const data of ["ab", "ab", "a", "a", "\x1b[A", "\x1b[A"]) t.input(data, true);
  });
  await page.waitForFunction(() => window.__fakeShell.calls.filter((c) => c.cmd === "pty_write").length >= 5);
  assert.deepEqual(await typed(), ["ab", "a", "a", "\x1b[A", "\x1b[A"]);

  await page.evaluate(() => { document.hasFocus = () => false; });
  await page.click(".term-panel .xterm");
  await page.keyboard.press("Enter");
  await page.waitForSelector(".term-spinner.active");
  await page.waitForFunction(() => document.getElementById("statusRunning").textContent === "1 running");
  const acks = (await calls(page, "ack_pty_output")).length;
  await emitBatch(page, [out(1, "\r\nworking on it\r\n")]);
  // Its acknowledgement is sent once the output is drawn and read.
  await waitForInvoke(page, "ack_pty_output", acks + 1);
  assert.equal(await page.locator(".term-spinner.active").count(), 1);
  await emitBatch(page, [out(2, "done\r\n\x1b[36m\u276F\x1b[0m ")]);
  await page.waitForFunction(() => !document.querySelector(".term-spinner.active"));
  await waitForInvoke(page, "send_notification");
  assert.deepEqual((await calls(page, "send_notification")).map((c) => c.args), [{ title: "Korvanel", body: "agent has finished" }]);
  assert.deepEqual(problems, []);
});

test("open two, zoom, search, rename, close: the grid follows and closing kills the terminal", async () => {
  const { page, problems } = await browser.openPage({ answers: { get_config: { workspaceRoot: "/w", gridCols: 2, gridRows: 2 } } });
  await numberedSpawns(page);
  await openTerminal(page, { name: "first", sessionId: "s-1", cwd: "C:\\work\\api" });
  await openTerminal(page, { name: "second" });
  const grid = () => page.evaluate(() => {
    const g = document.getElementById("termGrid");
    return {
      cols: g.style.gridTemplateColumns, rows: g.style.gridTemplateRows, zoomed: g.classList.contains("zoomed"),
      panels: [...g.querySelectorAll(".term-panel")].map((p) => ({
        id: p.dataset.termId, name: p.querySelector(".term-header-name")?.textContent, focused: p.classList.contains("focused"),
        zoomed: p.classList.contains("zoomed"), glyph: p.querySelector(".term-zoom-btn").textContent, visible: p.offsetParent !== null,
      })),
      empty: document.getElementById("termEmpty").style.display,
      count: document.getElementById("statusTerminals").textContent,
    };
  });
  let g = await grid();
  assert.equal(g.cols, "repeat(2, 1fr)");
  assert.equal(g.rows, "repeat(1, 1fr)");
  assert.equal(g.empty, "none");
  assert.deepEqual(g.panels.map((p) => [p.id, p.name, p.focused]), [["term-1", "first", false], ["term-2", "second", true]]);
  assert.equal(await page.textContent(".term-panel >> nth=0 >> .term-header-project"), "api");
  await page.waitForFunction(() => document.getElementById("statusTerminals").textContent === "2 terminals");

  await page.click(".term-panel >> nth=0 >> .term-zoom-btn");
  g = await grid();
  assert.equal(g.zoomed, true);
  assert.deepEqual(g.panels.map((p) => [p.zoomed, p.glyph, p.visible]), [[true, "\u2750", true], [false, "\u25A1", false]]);
  await page.keyboard.press("Escape");
  g = await grid();
  assert.equal(g.zoomed, false);
  assert.deepEqual(g.panels.map((p) => [p.zoomed, p.glyph, p.visible]), [[false, "\u25A1", true], [false, "\u25A1", true]]);
  await headerMiddle(page, 1).dblclick();
  assert.equal((await grid()).panels[1].zoomed, true, "a double-click on the header zooms");
  await headerMiddle(page, 1).dblclick();
  assert.equal((await grid()).zoomed, false);

  // Search: Ctrl+F in the widget, typing finds, Escape closes and clears.
  await emitBatch(page, [["pty-data-term-1", { data: b64("alpha beta gamma beta\r\n"), seq: 1, snapshot: false }]]);
  await waitForScreen(page, ["alpha beta gamma beta"]);
  await page.click(".term-panel >> nth=0 >> .xterm");
  await page.keyboard.press("Control+f");
  assert.equal(await page.locator(".term-panel >> nth=0 >> .term-search-bar.open").count(), 1);
  await page.keyboard.type("BETA");
  const selection = () => page.evaluate(async () => {
    const { panels } = await import("/app/state.js");
    const t = panels[0].terminal;
    return { text: t.getSelection(), at: t.getSelectionPosition()?.start.x };
  });
  await waitForPageValue(page, async () => (await import("/app/state.js")).panels[0].terminal.getSelection() !== "");
  assert.deepEqual(await selection(), { text: "beta", at: 6 });
  await page.keyboard.press("Enter");
  assert.deepEqual(await selection(), { text: "beta", at: 17 });
  await page.keyboard.press("Shift+Enter");
  assert.deepEqual(await selection(), { text: "beta", at: 6 });
  await page.keyboard.press("Escape");
  assert.equal(await page.locator(".term-search-bar.open").count(), 0);
  assert.equal((await selection()).text, "");

  // Rename: Escape keeps the old name, Enter takes the new one and saves.
  await page.dblclick(".term-panel >> nth=0 >> .term-header-name");
  await page.keyboard.type("nope");
  await page.keyboard.press("Escape");
  assert.equal((await grid()).panels[0].name, "first");
  await page.dblclick(".term-panel >> nth=0 >> .term-header-name");
  assert.equal(await page.getAttribute(".term-header-name-input", "maxlength"), "60");
  await page.keyboard.type("  payments  ");
  await page.keyboard.press("Enter");
  assert.equal((await grid()).panels[0].name, "payments");
  const saved = (await calls(page, "save_config_cmd")).at(-1).args;
  assert.deepEqual(saved, { data: { openSessions: [{ sessionId: "s-1", name: "payments", cwd: "C:\\work\\api" }] } });

  // Close the focused one: its terminal is killed, its events are no longer heard.
  await page.click(".term-panel >> nth=0 >> .term-close-btn");
  assert.deepEqual((await calls(page, "pty_kill")).map((c) => c.args), [{ termId: "term-1" }]);
  g = await grid();
  assert.deepEqual(g.panels.map((p) => [p.id, p.focused]), [["term-2", true]]);
  const listeners = await page.evaluate(() => ["pty-data-term-1", "pty-exit-term-1", "pty-data-term-2", "file-drop"]
    .map((e) => window.__fakeShell.listenerCount(e)));
  assert.deepEqual(listeners, [0, 0, 1, 1]);
  assert.deepEqual((await calls(page, "save_config_cmd")).at(-1).args, { data: { openSessions: [] } });
  await page.click(".term-panel >> nth=0 >> .term-close-btn");
  g = await grid();
  assert.deepEqual(g.panels, []);
  assert.equal(g.empty, "");
  assert.ok((await calls(page, "update_tray_tooltip")).length >= 4);
  assert.deepEqual(problems, []);
});

test("grid limits: three panels in 2 x 2 give the first the top row; a full grid refuses more", async () => {
  const { page } = await browser.openPage({ answers: { get_config: { workspaceRoot: "/w", gridCols: 2, gridRows: 2 } } });
  await numberedSpawns(page);
  for (const name of ["a", "b", "c"]) await openTerminal(page, { name });
  const spans = await page.$$eval(".term-panel", (els) => els.map((e) => e.style.gridColumn));
  assert.deepEqual(spans, ["span 2", "", ""]);
  assert.equal(await page.evaluate(() => document.getElementById("termGrid").style.gridTemplateRows), "repeat(2, 1fr)");
  await openTerminal(page, { name: "d" });
  // The flash lasts 1.5 s: read it in the same turn as the refusal, so a
  // slow machine cannot miss it between two round trips.
  const [full, flash] = await page.evaluate(async () => {
    const refused = (await import("/features/terminals.js")).checkGridSpace();
    return [refused, document.querySelector(".statusbar").style.background];
  });
  assert.equal(full, false);
  assert.notEqual(flash, "");
  assert.equal(await statusText(page), "Grid full (4 max). Change grid layout in Agent menu or close a terminal.");
});

test("an ended terminal says so and closes on the next key", async () => {
  const { page, problems } = await browser.openPage();
  await openTerminal(page);
  await emitBatch(page, [out(1, "bye\r\n"), ["pty-exit-term-1", null]]);
  await waitForScreen(page, ["bye", "", "[Session ended \u2014 press any key to close]"]);
  assert.equal(await page.locator(".term-header.terminated").count(), 1);
  await page.click(".term-panel .xterm");
  await page.keyboard.press("x");
  await page.waitForFunction(() => document.querySelectorAll(".term-panel").length === 0);
  assert.deepEqual((await calls(page, "pty_kill")).map((c) => c.args), [{ termId: "term-1" }]);
  assert.deepEqual((await calls(page, "pty_write")), [], "the key closes the panel instead of reaching the terminal");
  assert.deepEqual(problems, []);
});

test("toolbar: slash commands, attach and file drops write to the terminal under them", async () => {
  const { page, problems } = await browser.openPage({ dialogAnswer: "C:\\Users\\dev\\notes.md" });
  await numberedSpawns(page);
  await openTerminal(page, { name: "left" });
  await openTerminal(page, { name: "right" });
  const writesTo = async () => (await calls(page, "pty_write")).map((c) => [c.args.termId, unb64(c.args.data)]);

  await page.click(".term-panel >> nth=0 >> .term-tool-btn:text('/ Cmd')");
  assert.equal(await page.locator(".term-panel >> nth=0 >> .term-cmd-dropdown.open").count(), 1);
  await page.click(".term-panel >> nth=0 >> [data-cmd='/compact']");
  assert.equal(await page.locator(".term-cmd-dropdown.open").count(), 0);
  await page.click(".term-panel >> nth=0 >> .term-tool-btn:text('/ Cmd')");
  await page.click("#termGrid", { position: { x: 5, y: 400 } });
  assert.equal(await page.locator(".term-cmd-dropdown.open").count(), 0, "a click elsewhere closes the menu");

  await page.click(".term-panel >> nth=1 >> .term-tool-btn:text('Attach')");
  await page.waitForFunction(() => window.__fakeShell.calls.filter((c) => c.cmd === "pty_write").length >= 2);
  assert.deepEqual(await page.evaluate(() => window.__fakeShell.dialogs), [{ multiple: false, title: "Select file to attach" }]);

  const box = await page.locator(".term-panel >> nth=1").boundingBox();
  const inside = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  await emitBatch(page, [["file-drag-over", { position: inside }]]);
  const targets = () => page.$$eval(".term-panel", (els) => els.map((e) => e.classList.contains("file-drop-target")));
  assert.deepEqual(await targets(), [false, true]);
  await emitBatch(page, [["file-drag-leave", null]]);
  assert.deepEqual(await targets(), [false, false]);
  await emitBatch(page, [["file-drop", { position: inside, paths: ["C:\\a b\\x.txt", "/tmp/y.png"] }]]);
  await page.waitForFunction(() => window.__fakeShell.calls.filter((c) => c.cmd === "pty_write").length >= 3);
  assert.deepEqual(await writesTo(), [
    ["term-1", "/compact\r"],
    ["term-2", "@C:/Users/dev/notes.md "],
    ["term-2", "@C:/a b/x.txt @/tmp/y.png "],
  ]);

  // The toolbar hides everywhere and comes back from its tab.
  await page.click(".term-panel >> nth=0 >> .term-toolbar-hide");
  assert.deepEqual(await page.$$eval(".term-toolbar", (els) => els.map((e) => e.classList.contains("hidden"))), [true, true]);
  assert.equal(await page.locator(".term-toolbar-show.visible").count(), 2);
  await page.click(".term-panel >> nth=1 >> .term-toolbar-show");
  assert.equal(await page.locator(".term-toolbar.hidden").count(), 0);
  assert.deepEqual(problems, []);
});

test("dragging a header onto another panel moves it there", async () => {
  const { page, problems } = await browser.openPage();
  await numberedSpawns(page);
  for (const name of ["a", "b", "c"]) await openTerminal(page, { name });
  await page.locator(".term-panel .term-header").nth(0).dragTo(page.locator(".term-panel .term-body").nth(2), {
    sourcePosition: await middleOfHeader(page, 0),
  });
  const order = async () => ({
    dom: await page.$$eval("#termGrid .term-panel .term-header-name", (els) => els.map((e) => e.textContent)),
    state: await page.evaluate(async () => (await import("/app/state.js")).panels.map((p) => p.name)),
  });
  assert.deepEqual(await order(), { dom: ["b", "c", "a"], state: ["b", "c", "a"] });
  assert.equal(await page.locator(".term-panel.dragging, .term-panel.drag-over").count(), 0);
  assert.deepEqual(problems, []);
});

test("TODO list: items are kept under the panel's name and sent as a numbered list", async () => {
  const { page, problems } = await browser.openPage();
  await openTerminal(page, { name: "api" });
  await page.click(".term-panel .term-tool-btn:text('TODO')");
  assert.equal(await page.locator("#todo-term-1.open").count(), 1);
  for (const item of ["write tests", "  ", "fix the <b>bug</b>"]) {
    await page.fill("#todo-term-1 .todo-input", item);
    await page.press("#todo-term-1 .todo-input", "Enter");
  }
  assert.deepEqual(await page.$$eval("#todo-term-1 .todo-text", (els) => els.map((e) => e.textContent)), ["write tests", "fix the <b>bug</b>"]);
  assert.equal(await page.evaluate(() => localStorage.getItem("korvanel-todos-api")), JSON.stringify(["write tests", "fix the <b>bug</b>"]));
  await page.click("#todo-term-1 .term-todo-send");
  await page.waitForFunction(() => window.__fakeShell.calls.filter((c) => c.cmd === "pty_write").length >= 2);
  assert.deepEqual((await calls(page, "pty_write")).map((c) => unb64(c.args.data)), ["1. write tests\n2. fix the <b>bug</b>", "\r"]);
  assert.equal(await page.locator("#todo-term-1.open").count(), 0);
  assert.equal(await page.evaluate(() => localStorage.getItem("korvanel-todos-api")), "[]");

  // The list belongs to the name: a later panel called "api" finds it again.
  await page.click(".term-panel .term-tool-btn:text('TODO')");
  await page.fill("#todo-term-1 .todo-input", "review");
  await page.press("#todo-term-1 .todo-input", "Enter");
  await page.click(".term-panel .term-close-btn");
  await page.evaluate(() => window.__fakeShell.setAnswer("pty_spawn", "term-2"));
  await openTerminal(page, { name: "api" });
  assert.deepEqual(await page.$$eval("#todo-term-2 .todo-text", (els) => els.map((e) => e.textContent)), ["review"]);
  await page.click(".term-panel .term-tool-btn:text('TODO')");
  await page.click("#todo-term-2 .todo-remove");
  assert.equal(await page.evaluate(() => localStorage.getItem("korvanel-todos-api")), "[]");
  assert.deepEqual(problems, []);
});

test("links in the output open through the shell's opener", async () => {
  const { page, problems } = await browser.openPage();
  await openTerminal(page);
  await emitBatch(page, [out(1, "docs: https://example.test/guide?x=1 end\r\n")]);
  await waitForScreen(page, ["docs: https://example.test/guide?x=1 end"]);
  const cell = await page.evaluate(async () => {
    const { panels } = await import("/app/state.js");
    const t = panels[0].terminal;
    const box = t.element.querySelector(".xterm-screen").getBoundingClientRect();
    return { x: box.left, y: box.top, w: box.width / t.cols, h: box.height / t.rows };
  });
  const at = { x: cell.x + cell.w * 12.5, y: cell.y + cell.h * 0.5 };
  await page.mouse.move(at.x, at.y + cell.h * 3);
  await page.mouse.move(at.x, at.y, { steps: 3 });
  await page.mouse.click(at.x, at.y);
  await page.waitForFunction(() => window.__fakeShell.opened.length > 0);
  assert.deepEqual(await page.evaluate(() => window.__fakeShell.opened), ["https://example.test/guide?x=1"]);
  assert.deepEqual(problems, []);
});

test("a terminal killed elsewhere takes its panel along, and nothing keeps asking about it", async () => {
  const { page, problems } = await browser.openPage({}, { clock: true });
  await openTerminal(page, { name: "remote-killed" });
  await page.click(".term-panel .term-zoom-btn");
  await page.evaluate(() => window.__fakeShell.setAnswer("ack_pty_output", { error: "Terminal not found" }));
  await emitBatch(page, [out(1, "last words\r\n")]);
  await waitForInvoke(page, "ack_pty_output");
  await emitBatch(page, [["pty-destroyed", { id: "term-1" }]]);
  assert.equal(await page.locator(".term-panel").count(), 0);
  assert.equal(await page.evaluate(() => document.getElementById("termGrid").classList.contains("zoomed")), false);
  const settled = (await calls(page, "ack_pty_output")).length;
  // Every timer the page has set for the next two seconds fires now.
  await page.clock.runFor(2000);
  await shellIdle(page);
  assert.ok((await calls(page, "ack_pty_output")).length <= settled + 1, "no acknowledgement retried for a terminal that is gone");
  assert.deepEqual(problems, []);
});

test("the cursor stops blinking 10 s after the last output or key, and blinks again with the next", async () => {
  const { page, problems } = await browser.openPage({}, { clock: true });
  await openTerminal(page, { name: "quiet" });
  const blinking = () => page.evaluate(async () => (await import("/app/state.js")).panels[0].terminal.options.cursorBlink);
  // The widget's hidden input field is read-only while the cursor is
  // steady (the engine blinks the caret of a writable one).
  const input = page.locator(".term-panel .xterm-helper-textarea").first();
  const readOnly = () => input.evaluate((field) => field.readOnly);
  // The widget may show parsed text a task before it reports the parse,
  // which is what wakes the blink: wait for that report, briefly.
  const blinksAgain = (why) => waitForPageValue(
    page, async () => (await import("/app/state.js")).panels[0].terminal.options.cursorBlink === true, null, { timeout: 2000 },
  ).catch(() => assert.fail(why));
  assert.equal(await blinking(), true);
  assert.equal(await readOnly(), false);
  await page.clock.runFor(11000);
  assert.equal(await blinking(), false, "a quiet terminal's cursor is steady");
  assert.equal(await readOnly(), true, "a steady cursor's input field has no caret to blink");
  await emitBatch(page, [out(1, "hello\r\n")]);
  await waitForScreen(page, ["hello"]);
  await blinksAgain("output blinks again");
  assert.equal(await readOnly(), false);
  await page.clock.runFor(11000);
  assert.equal(await blinking(), false);
  assert.equal(await readOnly(), true);
  // The first key after the quiet spell reaches the terminal whole.
  await input.press("a");
  await waitForInvoke(page, "pty_write");
  assert.equal(await blinking(), true, "a key blinks again");
  assert.equal(await readOnly(), false, "a key makes the input field writable");
  assert.deepEqual((await calls(page, "pty_write")).map((c) => unb64(c.args.data)), ["a"]);
  await page.clock.runFor(11000);
  await input.type("bc");
  await page.waitForFunction(() => window.__fakeShell.calls.filter((c) => c.cmd === "pty_write").length >= 3);
  assert.deepEqual((await calls(page, "pty_write")).map((c) => unb64(c.args.data)), ["a", "b", "c"]);
  assert.deepEqual(problems, []);
});
