// The shapes of configuration files the helper meets: each is installed
// into and removed from, and must come back byte for byte, with our entry
// readable in between.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { describe, test } from 'node:test';

import { install, list, remove } from '../../mcp-dist/korvanel-desktop-mcp-clients.mjs';
import { parseToml, tableValue } from '../../mcp-dist/lib/toml-edit.mjs';

function withHome(run) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'korvanel-config-edit-'));
  try {
    const env = { HOME: path.join(root, 'home'), XDG_CONFIG_HOME: path.join(root, 'xdg'), PATH: '' };
    return run(env, root);
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
}

const FILES = {
  cursor: (env) => path.join(env.HOME, '.cursor', 'mcp.json'),
  vscode: (env) => path.join(env.XDG_CONFIG_HOME, 'Code', 'User', 'mcp.json'),
  codex: (env) => path.join(env.HOME, '.codex', 'config.toml'),
};

// Writes a client's file and answers its path.
function place(env, id, text) {
  const file = FILES[id](env);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
  return file;
}

// After a remove the file is as it was, except for a server list we had to
// create, which stays (empty) since it is not ours to take.
function roundTrip(id, original, readEntry, afterRemove = original) {
  withHome((env) => {
    const file = place(env, id, original);
    const status = install(id, env);
    assert.equal(status.entryPresent, true);
    const installed = fs.readFileSync(file, 'utf8');
    assert.deepEqual(readEntry(installed).args, status.args, installed);
    assert.equal(remove(id, env).entryPresent, false);
    assert.equal(fs.readFileSync(file, 'utf8'), afterRemove);
  });
}

// Our own reader is trusted here only for the editors' comments; the
// round trip is what proves the rest.
const jsonEntry = (container) => (text) => {
  const stripped = text.replace(/(^|\s)\/\/[^\n]*/g, '$1').replace(/\/\*[\s\S]*?\*\//g, '').replace(/,(\s*[}\]])/g, '$1');
  return JSON.parse(stripped)[container].korvanel;
};
const tomlEntry = (text) => tableValue(parseToml(text), ['mcp_servers', 'korvanel']);

describe('JSON shapes', () => {
  const CASES = [
    ['empty object', 'cursor', '{}', '{\n  "mcpServers": {}\n}'],
    ['empty object with a line break', 'cursor', '{\n}\n', '{\n  "mcpServers": {}\n}\n'],
    ['no container yet', 'cursor', '{\n  "theme": "dark"\n}\n', '{\n  "theme": "dark",\n  "mcpServers": {}\n}\n'],
    ['empty container on one line', 'cursor', '{\n  "mcpServers": {}\n}\n'],
    ['compact single line', 'cursor', '{"a":1,"mcpServers":{"x":{"command":"y"}}}'],
    ['tabs and CRLF', 'cursor', '{\r\n\t"mcpServers": {\r\n\t\t"x": {\r\n\t\t\t"command": "y"\r\n\t\t}\r\n\t}\r\n}\r\n'],
    ['four spaces, container first', 'cursor', '{\n    "mcpServers": {\n        "x": {"command": "y"}\n    },\n    "z": [1, 2.5e3, -0, true, null]\n}\n'],
    ['comment after the last member', 'vscode', '{\n  "servers": {\n    "x": {"command": "y"} // keep me\n  }\n}\n'],
    ['block comment inside an empty container', 'vscode', '{\n  "servers": { /* none yet */ }\n}\n'],
    ['trailing commas', 'vscode', '{\n  "servers": {\n    "x": {"command": "y",},\n  },\n}\n'],
    ['escapes and unicode in other members', 'cursor', '{"mcpServers": {"\\u00e9t\\u00e9": {"command": "a\\"b\\\\c"}}, "note": "日本"}\n'],
  ];
  for (const [name, id, text, afterRemove] of CASES) {
    test(name, () => roundTrip(id, text, jsonEntry(id === 'vscode' ? 'servers' : 'mcpServers'), afterRemove));
  }

  test('our entry in the middle is taken out with its line, the others keep theirs', () => {
    withHome((env) => {
      const file = place(env, 'cursor', '{\n  "mcpServers": {\n    "a": {"command": "x"},\n    "korvanel": {"command": "old"},\n    "b": {"command": "y"}\n  }\n}\n');
      remove('cursor', env);
      assert.equal(fs.readFileSync(file, 'utf8'), '{\n  "mcpServers": {\n    "a": {"command": "x"},\n    "b": {"command": "y"}\n  }\n}\n');
    });
  });
});

describe('TOML shapes', () => {
  const CASES = [
    ['empty file', ''],
    // The line break our table needed before it stays.
    ['only a comment, no final line break', '# nothing yet', '# nothing yet\n'],
    ['other servers and sub-tables', '[mcp_servers.a]\ncommand = "x"\n\n[mcp_servers.a.env]\nK = "v"\n'],
    ['CRLF', 'model = "m"\r\n\r\n[mcp_servers.a]\r\ncommand = "x"\r\n'],
    ['values of every kind', [
      'title = \'literal \\ string\'',
      'multi = """',
      'a "quoted" line \\',
      '   continued',
      '[mcp_servers.korvanel] is only text here"""',
      "raw = '''",
      "[not.a.table]'''",
      'ints = [1, +2, -3, 0xff, 0o17, 0b101, 1_000]',
      'floats = [1.5, -2e-3, inf, -nan, 6.626e-34]',
      'when = 1979-05-27 07:32:00Z',
      'day = 1979-05-27',
      'at = 07:32:00.5',
      'nested = [ [1, 2], ["a", \'b\'], # a comment',
      '  { x = 1, y.z = "w" },',
      ']',
      '"quoted key" = true',
      'dotted . key = false',
      '',
      '[[profiles]]',
      'name = "one"',
      '[[profiles]]',
      'name = "two"',
      '',
    ].join('\n')],
  ];
  for (const [name, text, afterRemove] of CASES) {
    test(name, () => roundTrip('codex', text, tomlEntry, afterRemove));
  }

  test('our table written another way is found and replaced by one table', () => {
    withHome((env) => {
      for (const before of [
        '[mcp_servers]\nkorvanel.command = "old"\nkorvanel.args = []\nother = { command = "x" }\n',
        '[mcp_servers.korvanel]\ncommand = "old"\n\n[mcp_servers.korvanel.env]\nA = "1"\n\n[mcp_servers.keep]\ncommand = "k"\n',
      ]) {
        const file = place(env, 'codex', before);
        assert.equal(list(env).find((s) => s.id === 'codex').entryPresent, true);
        install('codex', env);
        const text = fs.readFileSync(file, 'utf8');
        const statements = parseToml(text);
        assert.equal(statements.filter((s) => s.path.includes('korvanel')).length, 3, text);
        assert.deepEqual(tomlEntry(text).command, process.execPath);
        remove('codex', env);
        const removed = fs.readFileSync(file, 'utf8');
        assert.ok(!removed.includes('korvanel'), removed);
        assert.ok(removed.includes('command = "x"') || removed.includes('command = "k"'), removed);
      }
    });
  });

  test('a server list written inline is reported but not rewritten', () => {
    withHome((env) => {
      const before = 'mcp_servers = { korvanel = { command = "old", args = [] } }\n';
      const file = place(env, 'codex', before);
      assert.equal(list(env).find((s) => s.id === 'codex').entryPresent, true);
      assert.throws(() => install('codex', env), /inline table.*left untouched/);
      assert.throws(() => remove('codex', env), /inline table.*left untouched/);
      assert.equal(fs.readFileSync(file, 'utf8'), before);
    });
  });

  test('syntax errors are reported with their line', () => {
    for (const [text, reason] of [
      ['a = "open', /unterminated string at line 1/],
      ['a = 1\nb = 2 c\n', /unexpected text after a statement at line 2/],
      ['a = nope\n', /invalid value/],
      ['[table\n', /unterminated table header/],
      ['a\n', /expected '=' after a key/],
      ['a = [1 2]\n', /expected ',' or '\]'/],
      ['a = "bad \\q escape"\n', /invalid escape/],
    ]) {
      assert.throws(() => parseToml(text), reason, text);
    }
  });
});
