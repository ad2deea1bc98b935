// The desktop MCP clients helper, run as the program runs it, on fixture
// configuration folders: a home, an XDG config folder and a PATH of fakes.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { beforeEach, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const DIST = path.resolve(here, '../../mcp-dist');
const HELPER = path.join(DIST, 'korvanel-desktop-mcp-clients.mjs');
const SERVER = path.join(DIST, 'korvanel-desktop-mcp-server.mjs');
const fixture = (name) => fs.readFileSync(path.join(here, 'fixtures', name), 'utf8');

const KEYS = ['id', 'label', 'configPath', 'configExists', 'entryPresent', 'detected', 'providerInstalled', 'command',
  'args', 'launcherPath', 'recommendedAction', 'notes'];

let root;
let env;
beforeEach((t) => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'korvanel-mcp-clients-'));
  for (const dir of ['home', 'config', 'bin', 'korvanel']) fs.mkdirSync(path.join(root, dir));
  env = {
    HOME: path.join(root, 'home'),
    XDG_CONFIG_HOME: path.join(root, 'config'),
    PATH: path.join(root, 'bin'),
    KORVANEL_CONFIG_DIR: path.join(root, 'korvanel'),
  };
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
});

function run(...args) {
  const r = spawnSync(process.execPath, [HELPER, ...args], { env, encoding: 'utf8' });
  return { status: r.status, stdout: r.stdout, stderr: r.stderr, json: r.status === 0 ? JSON.parse(r.stdout) : null };
}

function fakeProgram(name) {
  const p = path.join(root, 'bin', name);
  fs.writeFileSync(p, '#!/bin/sh\nexit 0\n', { mode: 0o755 });
}

const home = (...parts) => path.join(root, 'home', ...parts);
const xdg = (...parts) => path.join(root, 'config', ...parts);

function place(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
  // An old time, so that a write we should not make shows in the mtime.
  fs.utimesSync(file, new Date(2020, 0, 1), new Date(2020, 0, 1));
}

const snapshot = (file) => ({ text: fs.readFileSync(file, 'utf8'), mtimeMs: fs.statSync(file).mtimeMs });
const launch = () => ({ command: process.execPath, args: [SERVER, '--config-dir', env.KORVANEL_CONFIG_DIR] });

// The editors' files allow comments and trailing commas; in these fixtures
// a comment always follows white space, which no "//" inside a string does.
const readJsonc = (text) => JSON.parse(text.replace(/(^|\s)\/\/[^\n]*/g, '$1').replace(/,(\s*[}\]])/g, '$1'));

// A parsed file without our entry.
function without(data, container) {
  const copy = structuredClone(data);
  delete copy[container]?.korvanel;
  return copy;
}

describe('list', () => {
  test('reports the five clients with the twelve keys in order and where each file is', () => {
    const r = run('list');
    assert.equal(r.status, 0, r.stderr);
    assert.deepEqual(r.json.map((s) => s.id), ['claude', 'codex', 'gemini', 'cursor', 'vscode']);
    for (const s of r.json) {
      assert.deepEqual(Object.keys(s), KEYS);
      assert.equal(s.configExists, false);
      assert.equal(s.entryPresent, false);
      assert.equal(s.detected, false);
      assert.equal(s.providerInstalled, false);
      assert.equal(s.recommendedAction, 'install_client');
      assert.equal(s.command, process.execPath);
      assert.deepEqual(s.args, launch().args);
      assert.equal(s.launcherPath, SERVER);
    }
    assert.deepEqual(r.json.map((s) => s.configPath), [
      home('.claude.json'), home('.codex', 'config.toml'), home('.gemini', 'settings.json'), home('.cursor', 'mcp.json'),
      xdg('Code', 'User', 'mcp.json'),
    ]);
  });

  test('a CLI counts as installed by its program on PATH, an editor also by its folder', () => {
    fakeProgram('claude');
    fs.mkdirSync(home('.gemini'));
    fs.mkdirSync(xdg('Cursor'), { recursive: true });
    const byId = Object.fromEntries(run('list').json.map((s) => [s.id, s]));
    assert.deepEqual([byId.claude.detected, byId.claude.providerInstalled, byId.claude.recommendedAction], [true, true, 'install_mcp']);
    // The gemini folder without its program: seen, but the CLI is missing.
    assert.deepEqual([byId.gemini.detected, byId.gemini.providerInstalled, byId.gemini.recommendedAction], [true, false, 'install_client']);
    assert.deepEqual([byId.cursor.detected, byId.cursor.providerInstalled, byId.cursor.recommendedAction], [true, true, 'install_mcp']);
    assert.equal(byId.vscode.providerInstalled, false);
  });
});

// Each client's file, its fixture, our entry in it and the rest of its data.
const CLIENTS = [
  {
    id: 'claude',
    file: () => home('.claude.json'),
    original: () => fixture('claude.json'),
    entry: (text) => JSON.parse(text).mcpServers.korvanel,
    rest: (text) => without(JSON.parse(text), 'mcpServers'),
    expected: () => ({ type: 'stdio', ...launch() }),
  },
  {
    id: 'gemini',
    file: () => home('.gemini', 'settings.json'),
    original: () => '{\n  "theme": "Default",\n  "mcpServers": {}\n}\n',
    entry: (text) => readJsonc(text).mcpServers.korvanel,
    rest: (text) => without(readJsonc(text), 'mcpServers'),
    expected: launch,
  },
  {
    id: 'cursor',
    file: () => home('.cursor', 'mcp.json'),
    original: () => fixture('cursor-mcp.json'),
    entry: (text) => JSON.parse(text).mcpServers.korvanel,
    rest: (text) => without(JSON.parse(text), 'mcpServers'),
    expected: launch,
  },
  {
    id: 'vscode',
    file: () => xdg('Code', 'User', 'mcp.json'),
    original: () => fixture('vscode-mcp.json'),
    entry: (text) => readJsonc(text).servers.korvanel,
    rest: (text) => without(readJsonc(text), 'servers'),
    expected: () => ({ type: 'stdio', ...launch() }),
  },
  {
    id: 'codex',
    file: () => home('.codex', 'config.toml'),
    original: () => fixture('codex-config.toml'),
    entry: (text) => {
      const block = /\[mcp_servers\.korvanel\]\ncommand = (.*)\nargs = (.*)\n/.exec(text);
      return block && { command: JSON.parse(block[1]), args: JSON.parse(block[2]) };
    },
    rest: (text) => text.replace(/\n\[mcp_servers\.korvanel\]\ncommand = .*\nargs = .*\n/, ''),
    expected: launch,
  },
];

describe('install and remove', () => {
  for (const client of CLIENTS) {
    test(`${client.id}: install adds one entry, a second install changes nothing, remove restores the file`, () => {
      const file = client.file();
      const original = client.original();
      place(file, original);

      const installed = run('install', client.id);
      assert.equal(installed.status, 0, installed.stderr);
      assert.deepEqual(Object.keys(installed.json), KEYS);
      assert.equal(installed.json.id, client.id);
      assert.equal(installed.json.entryPresent, true);
      assert.equal(installed.json.configExists, true);
      const once = snapshot(file);
      assert.deepEqual(client.entry(once.text), client.expected());
      assert.equal(once.text.split('korvanel-desktop-mcp-server.mjs').length - 1, 1, 'exactly one entry');
      assert.deepEqual(client.rest(once.text), client.rest(original));

      const again = run('install', client.id);
      assert.equal(again.status, 0, again.stderr);
      assert.deepEqual(snapshot(file), once);
      assert.equal(again.json.recommendedAction, 'ready');

      const removed = run('remove', client.id);
      assert.equal(removed.status, 0, removed.stderr);
      assert.equal(removed.json.entryPresent, false);
      assert.equal(fs.readFileSync(file, 'utf8'), original);

      const removedAgain = run('remove', client.id);
      assert.equal(removedAgain.status, 0, removedAgain.stderr);
      assert.equal(fs.readFileSync(file, 'utf8'), original);
    });
  }

  test('the CLI files keep what a re-serialisation would lose', () => {
    place(home('.claude.json'), fixture('claude.json'));
    assert.equal(run('install', 'claude').status, 0);
    const text = fs.readFileSync(home('.claude.json'), 'utf8');
    // Numbers beyond double precision and integer-like keys in their order.
    assert.match(text, /"bigCounter": 12345678901234567890,/);
    assert.match(text, /"10": 3,\n {4}"2": 7/);
    // A project's own server of the same name is not ours.
    assert.match(text, /"korvanel": \{ "command": "\/opt\/old\/node", "args": \["project-scoped"\] \}/);
    assert.ok(text.includes('"filesystem": {'));

    place(home('.codex', 'config.toml'), fixture('codex-config.toml'));
    assert.equal(run('install', 'codex').status, 0);
    const toml = fs.readFileSync(home('.codex', 'config.toml'), 'utf8');
    assert.ok(toml.startsWith(fixture('codex-config.toml')), 'the TOML file is only appended to');
    assert.ok(toml.includes('API_KEY = "secret-value"'));
  });

  test('an entry pointing elsewhere is replaced in place, keeping one', () => {
    const file = home('.cursor', 'mcp.json');
    const stale = {
      mcpServers: { korvanel: { command: '/old/node', args: ['/old/server.mjs'] }, other: { command: 'x', args: [] } },
    };
    place(file, `${JSON.stringify(stale, null, 2)}\n`);
    const before = Object.fromEntries(run('list').json.map((s) => [s.id, s])).cursor;
    assert.equal(before.entryPresent, true);
    assert.equal(before.recommendedAction, 'install_mcp');
    assert.match(before.notes, /reinstall/);

    assert.equal(run('install', 'cursor').status, 0);
    const after = JSON.parse(fs.readFileSync(file, 'utf8'));
    assert.deepEqual(Object.keys(after.mcpServers), ['korvanel', 'other']);
    assert.deepEqual(after.mcpServers.korvanel, launch());
    assert.deepEqual(after.mcpServers.other, stale.mcpServers.other);
  });

  test('a file that does not exist yet is created with its folders, for the owner only', () => {
    assert.equal(run('install', 'vscode').status, 0);
    const file = xdg('Code', 'User', 'mcp.json');
    assert.deepEqual(JSON.parse(fs.readFileSync(file, 'utf8')), { servers: { korvanel: { type: 'stdio', ...launch() } } });
    assert.equal(fs.statSync(file).mode & 0o777, 0o600);
    // Nothing else is left in the folder (no temporary file).
    assert.deepEqual(fs.readdirSync(path.dirname(file)), ['mcp.json']);
  });

  test('a linked file is changed where it lives, the link and the mode stay', () => {
    const real = path.join(root, 'dotfiles', 'claude.json');
    place(real, fixture('claude.json'));
    fs.chmodSync(real, 0o640);
    fs.symlinkSync(real, home('.claude.json'));
    assert.equal(run('install', 'claude').status, 0);
    assert.ok(fs.lstatSync(home('.claude.json')).isSymbolicLink());
    assert.deepEqual(JSON.parse(fs.readFileSync(real, 'utf8')).mcpServers.korvanel, { type: 'stdio', ...launch() });
    assert.equal(fs.statSync(real).mode & 0o777, 0o640);
  });
});

describe('refusals', () => {
  const MALFORMED = [
    ['claude', () => home('.claude.json'), '{"mcpServers": {"a": 1,'],
    ['claude', () => home('.claude.json'), '{\n  // comments are not JSON\n  "mcpServers": {}\n}\n'],
    ['codex', () => home('.codex', 'config.toml'), 'model = "unterminated\n[mcp_servers.docs]\ncommand = "x"\n'],
    ['gemini', () => home('.gemini', 'settings.json'), '{"mcpServers": {"korvanel": {}, "korvanel": {}}}'],
    ['cursor', () => home('.cursor', 'mcp.json'), '{"mcpServers": ["not", "an", "object"]}'],
    ['vscode', () => xdg('Code', 'User', 'mcp.json'), '[1, 2, 3]'],
  ];
  for (const [id, where, text] of MALFORMED) {
    test(`${id}: a malformed file is refused and left untouched (${JSON.stringify(text.slice(0, 24))}...)`, () => {
      const file = where();
      place(file, text);
      const before = snapshot(file);
      for (const action of ['install', 'remove']) {
        const r = run(action, id);
        assert.equal(r.status, 1, `${action} should fail`);
        assert.ok(r.stderr.includes(file), r.stderr);
        assert.match(r.stderr, /left untouched/);
        assert.deepEqual(snapshot(file), before);
      }
      const listed = run('list');
      assert.equal(listed.status, 0);
      const status = listed.json.find((s) => s.id === id);
      assert.equal(status.configExists, true);
      assert.equal(status.entryPresent, false);
      assert.match(status.notes, /cannot be read/);
      assert.deepEqual(fs.readdirSync(path.dirname(file)).filter((n) => n.endsWith('.tmp')), []);
    });
  }

  test('an unknown client and a wrong command line are errors on standard error', () => {
    const unknown = run('install', 'emacs');
    assert.equal(unknown.status, 1);
    assert.equal(unknown.stdout, '');
    assert.equal(unknown.stderr.trim(), 'Unknown Desktop MCP client "emacs"; known clients: claude, codex, gemini, cursor, vscode');
    for (const args of [[], ['install'], ['list', 'extra'], ['uninstall', 'claude']]) {
      const r = run(...args);
      assert.equal(r.status, 2, JSON.stringify(args));
      assert.match(r.stderr, /^Usage: /);
    }
  });
});
