import { test } from "node:test";
import assert from "node:assert/strict";
import { sessionsOutsideProjects } from "../../../ui/features/projects.js";
import { languageBars, splitCommit } from "../../../ui/features/project-info.js";
import { cutText } from "../../../ui/features/workspace-lists.js";
import { runMark, runMeta, issueMeta, prMeta } from "../../../ui/features/github.js";

test("global sessions: a plain prefix of the project paths, with Windows separators turned to slashes", () => {
  const s = (id, cwd) => ({ id, cwd });
  const all = [
    s("root", "C:\\ws"), s("in-app", "C:\\ws\\app\\src"), s("sibling", "C:/ws/app2"), s("other", "C:\\ws\\docs"),
    s("case", "c:\\ws\\APP"), s("none", undefined),
  ];
  const kept = sessionsOutsideProjects(all, ["C:\\ws\\app", ""]).map((x) => x.id);
  // The sibling "app2" starts with "app" and is left out, as the project
  // counts do; the comparison keeps case.
  assert.deepEqual(kept, ["root", "other", "case", "none"]);
  assert.deepEqual(sessionsOutsideProjects(all, []).length, all.length);
});

test("language bars: the first eight, each a rounded share of the largest", () => {
  const langs = [3, 2, 1, 1, 1, 1, 1, 1, 9].map((n, i) => ({ name: `L${i}`, fileCount: n }));
  const bars = languageBars(langs);
  assert.deepEqual(bars.map((b) => b.percent), [100, 67, 33, 33, 33, 33, 33, 33]);
  assert.deepEqual(languageBars([{ name: "Empty", fileCount: 0 }]).map((b) => b.percent), [0]);
});

test("commit lines and cut texts", () => {
  assert.deepEqual(splitCommit("0123456789 Fix  two blanks"), { hash: "0123456", message: "Fix  two blanks" });
  assert.deepEqual(splitCommit("abc"), { hash: "abc", message: "" });
  assert.equal(cutText("\u{1F980}".repeat(3) + "abc", 3), "\u{1F980}".repeat(3));
  assert.equal(cutText(null, 5), "");
});

test("GitHub row texts", () => {
  const cases = [
    [{ status: "completed", conclusion: "success" }, "\u2713", "green", "completed · success"],
    [{ status: "completed", conclusion: "failure" }, "\u2717", "red", "completed · failure"],
    [{ status: "in_progress", conclusion: "" }, "\u25CE", "blue", "in_progress"],
    [{ status: "completed", conclusion: "cancelled" }, "\u25CB", "", "completed · cancelled"],
  ];
  for (const [run, mark, colour, meta] of cases) {
    assert.deepEqual(runMark(run), { mark, colour });
    assert.equal(runMeta(run), meta);
  }
  assert.equal(prMeta({ state: "OPEN", author: { login: "ada" } }), "OPEN · ada");
  assert.equal(prMeta({ state: "OPEN", author: "ada" }), "OPEN · unknown");
  assert.equal(issueMeta({ state: "OPEN", labels: [{ name: "bug" }, "p1", { color: "red" }] }), "OPEN · bug, p1");
  assert.equal(issueMeta({ state: "CLOSED", labels: [] }), "CLOSED");
});
