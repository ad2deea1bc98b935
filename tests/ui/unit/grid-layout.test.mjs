import { test } from "node:test";
import assert from "node:assert/strict";
import { computeGridLayout, moveItem } from "../../../ui/features/grid-layout.js";

test("panels fill one row first, then as many rows as the grid allows", () => {
  const cases = [
    // count, grid cols, grid rows → rows, cols, first panel spans two columns
    [0, 3, 2, 1, 1, false],
    [1, 3, 2, 1, 1, false],
    [3, 3, 2, 1, 3, false],
    [4, 3, 2, 2, 2, false],
    [5, 3, 2, 2, 3, false],
    [6, 3, 2, 2, 3, false],
    [3, 2, 2, 2, 2, true],
    [4, 2, 2, 2, 2, false],
    [2, 1, 2, 2, 1, false],
    [9, 3, 3, 3, 3, false],
    [7, 4, 3, 2, 4, false],
    // more panels than places: the columns stay within the grid
    [7, 3, 2, 2, 3, false],
  ];
  for (const [count, cols, rows, eRows, eCols, span] of cases) {
    assert.deepEqual(computeGridLayout(count, cols, rows), { rows: eRows, cols: eCols, spanFirst: span }, `${count} in ${rows}x${cols}`);
  }
});

test("a dragged panel takes the target's place, the others keep their order", () => {
  const cases = [
    [0, 2, ["b", "c", "a", "d"]],
    [3, 0, ["d", "a", "b", "c"]],
    [1, 2, ["a", "c", "b", "d"]],
    [2, 2, ["a", "b", "c", "d"]],
    [5, 0, ["a", "b", "c", "d"]],
  ];
  const list = ["a", "b", "c", "d"];
  for (const [from, to, expected] of cases) assert.deepEqual(moveItem(list, from, to), expected, `${from} → ${to}`);
  assert.deepEqual(list, ["a", "b", "c", "d"], "the list itself is left alone");
});
