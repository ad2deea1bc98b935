import { test } from "node:test";
import assert from "node:assert/strict";
import { setSessions, setPanels } from "../../../ui/app/state.js";
import {
  paletteItems, filterPaletteItems, todoStorageKey, parseStoredTodos, todoMessage,
} from "../../../ui/widgets/components.js";

const kGridLabels = ["Grid 1x1", "Grid 1x2", "Grid 2x2", "Grid 2x3", "Grid 3x3"];

function withPageState(fn) {
  setSessions([
    { id: "s1", name: "fix login", project: "api" },
    { id: "s2", name: "Grid refactor", project: "web" },
  ]);
  setPanels([
    { termId: "t1", name: "api" },
    { termId: "t2", name: "shell" },
    { termId: "t3", name: "docs" },
  ]);
  try { fn(); } finally { setSessions([]); setPanels([]); }
}

test("the palette filter matches label or hint, ignoring case", () => {
  withPageState(() => {
    const labels = (q) => filterPaletteItems(paletteItems(), q).map((it) => it.label);
    const cases = [
      // The session named "Grid refactor" matches too: labels are searched whatever their kind.
      ["grid", [...kGridLabels, "Open: Grid refactor"]],
      ["GRID 2", ["Grid 2x2", "Grid 2x3"]],
      ["ctrl+2", ["Focus: shell"]],
      ["Ctrl+T", ["New Session"]],
      ["f5", ["Refresh Sessions"]],
      ["web", ["Open: Grid refactor"]],
      ["focus:", ["Focus: api", "Focus: shell", "Focus: docs"]],
      ["settings", ["Claude Code Settings", "Codex CLI Settings", "Gemini CLI Settings"]],
      ["no such command", []],
    ];
    for (const [query, expected] of cases) assert.deepEqual(labels(query), expected, query);
    assert.equal(labels("").length, paletteItems().length);
    assert.equal(labels(undefined).length, paletteItems().length);
  });
});

test("the palette lists the fixed items, then sessions, then panels, from the current state", () => {
  assert.equal(paletteItems().length, 19);
  withPageState(() => {
    const items = paletteItems();
    assert.equal(items.length, 24);
    assert.deepEqual(items.slice(0, 3).map((it) => [it.label, it.hint]),
      [["New Session", "Ctrl+T"], ["Refresh Sessions", "F5"], ["Toggle Sidebar", ""]]);
    assert.deepEqual(items.slice(19).map((it) => [it.label, it.hint]), [
      ["Open: fix login", "api"], ["Open: Grid refactor", "web"],
      ["Focus: api", "Ctrl+1"], ["Focus: shell", "Ctrl+2"], ["Focus: docs", "Ctrl+3"],
    ]);
  });
});

test("TODO lists are stored under the panel's name, or the terminal id without a panel", () => {
  const panels = [{ termId: "t1", name: "api" }, { termId: "t2", name: "api" }, { termId: "t3", name: "web" }];
  const cases = [["t1", "korvanel-todos-api"], ["t2", "korvanel-todos-api"], ["t3", "korvanel-todos-web"], ["t9", "korvanel-todos-t9"]];
  for (const [termId, key] of cases) assert.equal(todoStorageKey(termId, panels), key, termId);
});

test("a stored TODO list that is not a JSON array of texts reads as no list", () => {
  const cases = [
    [JSON.stringify(["one", "two"]), ["one", "two"]],
    [JSON.stringify([]), []],
    [JSON.stringify(["kept", 3, null, { text: "x" }, "also kept"]), ["kept", "also kept"]],
    ["not json", []],
    ["{\"a\":1}", []],
    ["\"text\"", []],
    [null, []],
  ];
  for (const [raw, expected] of cases) assert.deepEqual(parseStoredTodos(raw), expected, String(raw));
});

test("one TODO goes as it is, several as a numbered list", () => {
  assert.equal(todoMessage(["fix the build"]), "fix the build");
  assert.equal(todoMessage(["a", "b", "c"]), "1. a\n2. b\n3. c");
  assert.equal(todoMessage(["1. already numbered", "second"]), "1. 1. already numbered\n2. second");
});
