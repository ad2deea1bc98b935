#!/usr/bin/env node
// Registers Korvanel's desktop MCP server with the MCP clients of this
// machine (agent CLIs and code editors), or takes the registration out again.
//
//   node korvanel-desktop-mcp-clients.mjs list
//   node korvanel-desktop-mcp-clients.mjs install <client>
//   node korvanel-desktop-mcp-clients.mjs remove <client>
//
// Prints one JSON document (a list of statuses, or the status of the one
// client) and exits 0; on failure prints the reason on standard error and
// exits non-zero. Only the "korvanel" entry is ever touched: every other byte
// of a client's file stays as it was, a file we cannot read with certainty is
// refused and left alone, and each change is written whole and renamed into
// place.
import fs from 'node:fs';
import { isDeepStrictEqual } from 'node:util';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { exists, findOnPath, readIfExists, resolveLinks, writeFileAtomic } from './lib/files.mjs';
import {
  canonical,
  detectStyle,
  findMembers,
  insertMember,
  parseJsonDocument,
  plain,
  removeMember,
  replaceMemberValue,
} from './lib/json-edit.mjs';
import { appendTable, inlineHolder, parseToml, removeTable, tableStatements, tableValue } from './lib/toml-edit.mjs';

export const ENTRY_NAME = 'korvanel';
const here = path.dirname(fileURLToPath(import.meta.url));
export const SERVER_SCRIPT = path.join(here, 'korvanel-desktop-mcp-server.mjs');

class Refusal extends Error {}

function absoluteEnv(env, name) {
  const value = env[name];
  return value && path.isAbsolute(value) ? value : null;
}

// The clients we know, at the places they read their MCP servers from on
// Linux. `format` decides how the file is read: the CLIs' JSON is strict,
// the editors accept comments and trailing commas.
export function knownClients(env = process.env) {
  const home = env.HOME || os.homedir();
  const xdgConfig = absoluteEnv(env, 'XDG_CONFIG_HOME') ?? path.join(home, '.config');
  const claudeDir = absoluteEnv(env, 'CLAUDE_CONFIG_DIR');
  const codexDir = absoluteEnv(env, 'CODEX_HOME') ?? path.join(home, '.codex');
  const stdio = (command, args) => ({ type: 'stdio', command, args });
  const plainEntry = (command, args) => ({ command, args });
  return [
    {
      id: 'claude',
      label: 'Claude Code',
      configPath: path.join(claudeDir ?? home, '.claude.json'),
      format: 'json',
      container: 'mcpServers',
      programs: ['claude'],
      appFolders: [claudeDir ?? path.join(home, '.claude')],
      requiresProgram: true,
      entry: stdio,
    },
    {
      id: 'codex',
      label: 'Codex',
      configPath: path.join(codexDir, 'config.toml'),
      format: 'toml',
      container: 'mcp_servers',
      programs: ['codex'],
      appFolders: [codexDir],
      requiresProgram: true,
      entry: plainEntry,
    },
    {
      id: 'gemini',
      label: 'Gemini CLI',
      configPath: path.join(home, '.gemini', 'settings.json'),
      format: 'jsonc',
      container: 'mcpServers',
      programs: ['gemini'],
      appFolders: [path.join(home, '.gemini')],
      requiresProgram: true,
      entry: plainEntry,
    },
    {
      id: 'cursor',
      label: 'Cursor',
      configPath: path.join(home, '.cursor', 'mcp.json'),
      format: 'jsonc',
      container: 'mcpServers',
      programs: ['cursor'],
      appFolders: [path.join(home, '.cursor'), path.join(xdgConfig, 'Cursor')],
      requiresProgram: false,
      entry: plainEntry,
    },
    {
      id: 'vscode',
      label: 'VS Code / Copilot',
      configPath: path.join(xdgConfig, 'Code', 'User', 'mcp.json'),
      format: 'jsonc',
      container: 'servers',
      programs: ['code'],
      appFolders: [path.join(xdgConfig, 'Code')],
      requiresProgram: false,
      entry: stdio,
    },
  ];
}

// What the entry runs: this Node.js with the server script beside us, told
// where the desktop's bridge status files are when the program said so.
export function launchSpec(env = process.env) {
  const args = [SERVER_SCRIPT];
  const configDir = absoluteEnv(env, 'KORVANEL_CONFIG_DIR');
  if (configDir) args.push('--config-dir', configDir);
  return { command: process.execPath, args, launcherPath: exists(SERVER_SCRIPT) ? SERVER_SCRIPT : '' };
}

// Reads a client's file. Answers { text, exists, problem, entry, ... } where
// `problem` says why the file must not be changed.
function inspect(client) {
  const file = resolveLinks(client.configPath);
  const text = readIfExists(file);
  const state = { file, text, exists: text !== null, problem: null, entry: undefined };
  if (text === null || text.trim() === '') return state;
  try {
    if (client.format === 'toml') {
      state.statements = parseToml(text);
      state.entry = tableValue(state.statements, [client.container, ENTRY_NAME]);
      return state;
    }
    const root = parseJsonDocument(text, { jsonc: client.format === 'jsonc' });
    state.root = root;
    if (root.type !== 'object') throw new Error('the top level is not a JSON object');
    const containers = findMembers(root, client.container);
    if (containers.length > 1) throw new Error(`"${client.container}" appears more than once`);
    state.container = containers[0];
    if (!state.container) return state;
    if (state.container.value.type !== 'object') throw new Error(`"${client.container}" is not an object`);
    const ours = findMembers(state.container.value, ENTRY_NAME);
    if (ours.length > 1) throw new Error(`"${ENTRY_NAME}" appears more than once in "${client.container}"`);
    state.member = ours[0];
    if (state.member) state.entry = plain(state.member.value);
  } catch (e) {
    state.problem = e.message;
  }
  return state;
}

function refuseIfProblem(client, state) {
  if (state.problem) {
    throw new Refusal(`Cannot change ${client.configPath}: ${state.problem}. The file was left untouched.`);
  }
}

// Checks an edit before it is written: the new text reads back, holds the
// entry we meant, and holds everything else exactly as before.
function verifyJson(client, before, after, wanted) {
  const mode = { jsonc: client.format === 'jsonc' };
  const oldRoot = before.trim() === '' ? parseJsonDocument('{}') : parseJsonDocument(before, mode);
  const newRoot = parseJsonDocument(after, mode);
  const hadContainer = findMembers(oldRoot, client.container).length > 0;
  const ours = (p) => (p.length === 2 && p[0] === client.container && p[1] === ENTRY_NAME) ||
    (!hadContainer && p.length === 1 && p[0] === client.container);
  const container = findMembers(newRoot, client.container)[0];
  const member = container && container.value.type === 'object' ? findMembers(container.value, ENTRY_NAME)[0] : undefined;
  const entry = member ? plain(member.value) : undefined;
  const othersKept = canonical(oldRoot, ours) === canonical(newRoot, ours);
  if (!othersKept || !isDeepStrictEqual(entry, wanted)) {
    throw new Refusal(`Cannot change ${client.configPath}: the edit could not be made safely. The file was left untouched.`);
  }
}

function verifyToml(client, before, after, wanted) {
  const prefix = [client.container, ENTRY_NAME];
  const others = (text) => {
    const statements = parseToml(text);
    const ours = new Set(tableStatements(statements, prefix));
    return {
      kept: statements.filter((s) => !ours.has(s)).map((s) => text.slice(s.start, s.end).trimEnd()),
      entry: tableValue(statements, prefix),
    };
  };
  const a = others(before);
  const b = others(after);
  if (!isDeepStrictEqual(a.kept, b.kept) || !isDeepStrictEqual(b.entry, wanted)) {
    throw new Refusal(`Cannot change ${client.configPath}: the edit could not be made safely. The file was left untouched.`);
  }
}

function installedText(client, state, wanted) {
  if (client.format === 'toml') {
    const prefix = [client.container, ENTRY_NAME];
    const text = state.text ?? '';
    const statements = state.statements ?? [];
    if (inlineHolder(statements, prefix)) {
      throw new Refusal(`Cannot change ${client.configPath}: "${client.container}" is written as an inline table. The file was left untouched.`);
    }
    const after = appendTable(removeTable(text, statements, prefix), prefix, wanted);
    verifyToml(client, text, after, wanted);
    return after;
  }
  const text = state.text ?? '';
  let after;
  if (text.trim() === '') {
    after = `${JSON.stringify({ [client.container]: { [ENTRY_NAME]: wanted } }, null, 2)}\n`;
  } else {
    const style = detectStyle(text, state.root);
    if (!state.container) after = insertMember(text, state.root, client.container, { [ENTRY_NAME]: wanted }, style);
    else if (state.member) after = replaceMemberValue(text, state.member, wanted, style);
    else after = insertMember(text, state.container.value, ENTRY_NAME, wanted, style);
  }
  verifyJson(client, text, after, wanted);
  return after;
}

function removedText(client, state) {
  if (client.format === 'toml') {
    const prefix = [client.container, ENTRY_NAME];
    if (inlineHolder(state.statements, prefix)) {
      throw new Refusal(`Cannot change ${client.configPath}: "${client.container}" is written as an inline table. The file was left untouched.`);
    }
    const after = removeTable(state.text, state.statements, prefix);
    verifyToml(client, state.text, after, undefined);
    return after;
  }
  const object = state.container.value;
  const after = removeMember(state.text, object, object.members.indexOf(state.member));
  verifyJson(client, state.text, after, undefined);
  return after;
}

function status(client, launch, env) {
  const state = inspect(client);
  const pathValue = env.PATH ?? '';
  const programFound = client.programs.some((p) => findOnPath(p, pathValue));
  const appFound = client.appFolders.some(exists);
  const providerInstalled = client.requiresProgram ? programFound : programFound || appFound;
  const entryPresent = state.entry !== undefined;
  const current = isDeepStrictEqual(state.entry, client.entry(launch.command, launch.args));
  let recommendedAction = 'install_client';
  if (entryPresent && current && !state.problem) recommendedAction = 'ready';
  else if (providerInstalled || entryPresent) recommendedAction = 'install_mcp';

  let notes;
  if (state.problem) notes = `The configuration file cannot be read (${state.problem}); Korvanel leaves it untouched until it is repaired.`;
  else if (!launch.launcherPath) notes = 'The desktop MCP server script is missing from this installation.';
  else if (entryPresent && !current) notes = `The "${ENTRY_NAME}" entry points at another launcher; reinstall to update it.`;
  else if (entryPresent) notes = `Registered as "${ENTRY_NAME}".`;
  else if (providerInstalled) notes = `Installing adds the "${ENTRY_NAME}" entry; the other entries stay as they are.`;
  else notes = `${client.label} was not found on this machine.`;

  return {
    id: client.id,
    label: client.label,
    configPath: client.configPath,
    configExists: state.exists,
    entryPresent,
    detected: programFound || appFound || state.exists,
    providerInstalled,
    command: launch.command,
    args: launch.args,
    launcherPath: launch.launcherPath,
    recommendedAction,
    notes,
  };
}

function clientById(clients, id) {
  const client = clients.find((c) => c.id === id);
  if (!client) {
    throw new Refusal(`Unknown Desktop MCP client "${id}"; known clients: ${clients.map((c) => c.id).join(', ')}`);
  }
  return client;
}

export function list(env = process.env) {
  const launch = launchSpec(env);
  return knownClients(env).map((c) => status(c, launch, env));
}

export function install(id, env = process.env) {
  const client = clientById(knownClients(env), id);
  const launch = launchSpec(env);
  if (!launch.launcherPath) throw new Refusal(`The desktop MCP server script is missing: ${SERVER_SCRIPT}`);
  const state = inspect(client);
  refuseIfProblem(client, state);
  const wanted = client.entry(launch.command, launch.args);
  if (!isDeepStrictEqual(state.entry, wanted)) {
    const after = installedText(client, state, wanted);
    if (after !== state.text) write(client, state.file, after);
  }
  return status(client, launch, env);
}

export function remove(id, env = process.env) {
  const client = clientById(knownClients(env), id);
  const launch = launchSpec(env);
  const state = inspect(client);
  refuseIfProblem(client, state);
  if (state.entry !== undefined) {
    const after = removedText(client, state);
    if (after !== state.text) write(client, state.file, after);
  }
  return status(client, launch, env);
}

function write(client, file, text) {
  try {
    writeFileAtomic(file, text);
  } catch (e) {
    throw new Refusal(`Failed to write ${client.configPath}: ${e.message}`);
  }
}

const USAGE = 'Usage: korvanel-desktop-mcp-clients.mjs list | install <client> | remove <client>';

export function main(argv) {
  const [action, provider, ...extra] = argv;
  const run = { list: () => list(), install: () => install(provider), remove: () => remove(provider) }[action];
  const arity = action === 'list' ? provider === undefined : provider !== undefined && extra.length === 0;
  if (!run || !arity) {
    process.stderr.write(`${USAGE}\n`);
    return 2;
  }
  try {
    process.stdout.write(`${JSON.stringify(run(), null, 2)}\n`);
    return 0;
  } catch (e) {
    process.stderr.write(`${e instanceof Refusal ? e.message : `Desktop MCP clients helper failed: ${e.message}`}\n`);
    return 1;
  }
}

if (process.argv[1] && import.meta.url === pathToFileURL(fs.realpathSync(process.argv[1])).href) {
  process.exitCode = main(process.argv.slice(2));
}
