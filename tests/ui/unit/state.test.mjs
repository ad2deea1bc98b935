import { test } from "node:test";
import assert from "node:assert/strict";
import * as state from "../../../ui/app/state.js";

test("esc escapes markup and both quote characters", () => {
  const cases = [
    ["plain", "plain"],
    ["<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;"],
    ['a" onmouseover="pty_write()', "a&quot; onmouseover=&quot;pty_write()"],
    ["it's", "it&#39;s"],
    ["Tom & Jerry", "Tom &amp; Jerry"],
    ["&amp;", "&amp;amp;"],
    [42, "42"],
    [null, ""],
    [undefined, ""],
  ];
  for (const [input, expected] of cases) assert.equal(state.esc(input), expected, `esc(${JSON.stringify(input)})`);
});

test("escErr escapes the error text and names a missing error", () => {
  assert.equal(state.escErr(new Error('bad "path" <x>')), "bad &quot;path&quot; &lt;x&gt;");
  assert.equal(state.escErr("it's gone"), "it&#39;s gone");
  assert.equal(state.escErr(null), "Unknown error");
  assert.equal(state.escErr(undefined), "Unknown error");
});

test("detectDesktopOs reads the user agent", () => {
  const cases = [
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "windows"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", "macos"],
    ["Mozilla/5.0 (X11; Linux x86_64)", "linux"],
    ["", "linux"],
  ];
  for (const [ua, expected] of cases) assert.equal(state.detectDesktopOs(ua), expected, ua);
});

test("setters change what importers see, and the grid size bounds the terminals", () => {
  assert.equal(state.getMaxTerminals(), 6);
  state.setGridCols(4);
  state.setGridRows(3);
  assert.equal(state.gridCols, 4);
  assert.equal(state.getMaxTerminals(), 12);
  state.setGridCols(3);
  state.setGridRows(2);
  state.setActiveSection("governance");
  assert.equal(state.activeSection, "governance");
  state.setActiveSection("local");
});

test("initial page state", () => {
  assert.deepEqual(state.installedAgents, { claude: false, codex: false, gemini: false });
  assert.equal(state.selectedAgent, "claude");
  assert.equal(state.termFontSize, 13);
  assert.equal(state.activeSection, "local");
  assert.equal(state.cloudControllerInfo, null);
  assert.deepEqual(state.agentNames, { claude: "Claude", codex: "Codex", gemini: "Gemini", terminal: "Terminal" });
});
