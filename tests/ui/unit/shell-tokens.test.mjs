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

// A fresh copy of the module per case: the host system is asked once per page.
async function joinWithHost(answer) {
  const asked = [];
  globalThis.__KORVANEL_SHELL__ = {
    core: {
      invoke: (cmd) => {
        asked.push(cmd);
        return answer instanceof Error ? Promise.reject(answer) : Promise.resolve(answer);
      },
    },
  };
  try {
    const mod = await import(`../../../ui/app/agent-shell.js?host=${asked.length}${Math.random()}`);
    const tokens = [mod.rawToken("claude"), mod.rawToken("--resume"), mod.argToken("it's")];
    const first = await mod.joinShellTokens(tokens);
    const second = await mod.joinShellTokens(tokens);
    assert.equal(first, second);
    return { line: first, asked };
  } finally {
    delete globalThis.__KORVANEL_SHELL__;
  }
}

test("joinShellTokens quotes for the host the core reports, asking it once", async () => {
  const cases = [
    ["linux", `claude --resume 'it'"'"'s'`],
    ["Linux", `claude --resume 'it'"'"'s'`],
    ["windows", "claude --resume 'it''s'"],
    [new Error("Unknown command: get_host_os_cmd"), "claude --resume 'it''s'"],
  ];
  for (const [host, expected] of cases) {
    const { line, asked } = await joinWithHost(host);
    assert.equal(line, expected, String(host));
    assert.deepEqual(asked, ["get_host_os_cmd"], String(host));
  }
});
