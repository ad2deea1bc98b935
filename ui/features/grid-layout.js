// Arithmetic of the terminal grid, apart from the page so it can be checked
// on its own.

// Rows and columns for `count` panels in a grid of at most maxRows x maxCols:
// one row as long as the panels fit side by side, then as many rows as
// needed. Three panels in a 2 x 2 grid leave a hole, so the first one takes
// the whole top row.
export function computeGridLayout(count, maxCols, maxRows) {
  if (count <= 0) return { rows: 1, cols: 1, spanFirst: false };
  let rows = 1;
  let cols = count;
  while (cols > maxCols && rows < maxRows) {
    rows += 1;
    cols = Math.ceil(count / rows);
  }
  cols = Math.min(cols, maxCols);
  return { rows, cols, spanFirst: count === 3 && rows === 2 && cols === 2 };
}

// Moves the item at `from` to position `to` (the target's index before the
// move), keeping the order of the rest.
export function moveItem(list, from, to) {
  if (from === to || from < 0 || to < 0 || from >= list.length || to >= list.length) return list.slice();
  const out = list.slice();
  const [item] = out.splice(from, 1);
  out.splice(to, 0, item);
  return out;
}
