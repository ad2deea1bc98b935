import { test } from "node:test";
import assert from "node:assert/strict";
import { rawToken, argToken, optionTokens, joinTokensFor, quoteShellArg } from "../../../ui/app/agent-shell.js";

test("arguments are quoted for the terminal's shell", () => {
  const cases = [
    ["abc", "linux", "'abc'"],
    ["it's", "linux", `'it'"'"'s'`],
    ["it's", "windows", "'it''s'"],
    ["$(rm -rf ~); `x`", "linux", "'$(rm -rf ~); `x`'"],
  ];
  for (const [text, os, expected] of cases) assert.equal(quoteShellArg(text, os), expected, `${os}: ${text}`);
});

test("token lists are flattened, empty entries dropped, arguments quoted", () => {
  const tokens = [rawToken("claude"), [rawToken("--model"), argToken("opus 4")], [], rawToken(""), argToken(""), rawToken("--resume"), argToken("a'b")];
  assert.equal(joinTokensFor(tokens, "linux"), `claude --model 'opus 4' --resume 'a'"'"'b'`);
  assert.deepEqual(optionTokens("--effort", ""), []);
  assert.deepEqual(optionTokens("--effort", null), []);
  assert.equal(joinTokensFor(optionTokens("--effort", "high"), "windows"), "--effort 'high'");
});
