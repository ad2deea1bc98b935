#!/usr/bin/env node
// Korvanel's desktop MCP server: an MCP client (an agent CLI, an editor)
// starts it on stdio, and each tool call becomes one request to the running
// desktop's automation bridge, which hands it to the page.
//
//   node korvanel-desktop-mcp-server.mjs [--config-dir <folder>]
//
// The folder is where the desktop writes automation-bridge-<pid>.json (the
// folder of its korvanel.json). The status file is read anew for every call,
// so a desktop restarted with a new port and token is found again.
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { toolDefinitions, findTool, positionalArgs } from './lib/automation-tools.mjs';
import { BridgeError, callBridge, defaultConfigDir, findBridge } from './lib/bridge.mjs';

// The build writes the program's version beside the copy it ships; a run
// from the source folder is a development one.
function programVersion() {
  try {
    return String(JSON.parse(fs.readFileSync(new URL('./version.json', import.meta.url), 'utf8')).version);
  } catch {
    return 'development';
  }
}

export const SERVER_INFO = { name: 'korvanel-desktop', version: programVersion() };
const PROTOCOL_VERSIONS = ['2025-06-18', '2025-03-26', '2024-11-05'];

const PARSE_ERROR = -32700;
const INVALID_REQUEST = -32600;
const METHOD_NOT_FOUND = -32601;
const INVALID_PARAMS = -32602;

const textResult = (text, isError = false) => ({ content: [{ type: 'text', text }], ...(isError ? { isError: true } : {}) });

export function createServer({ configDir, bridgeOptions = {} }) {
  const handlers = {
    initialize: (params) => ({
      protocolVersion: PROTOCOL_VERSIONS.includes(params?.protocolVersion) ? params.protocolVersion : PROTOCOL_VERSIONS[0],
      capabilities: { tools: { listChanged: false } },
      serverInfo: SERVER_INFO,
      instructions:
        'Drives the Korvanel desktop window: sections, sessions and terminals. The desktop app must be running.',
    }),
    ping: () => ({}),
    'tools/list': () => ({ tools: toolDefinitions() }),
    'tools/call': async (params) => {
      const tool = findTool(params?.name);
      if (!tool) throw Object.assign(new Error(`Unknown tool: ${params?.name}`), { rpcCode: INVALID_PARAMS });
      const input = params.arguments ?? {};
      if (typeof input !== 'object' || Array.isArray(input)) {
        return textResult(`Arguments of ${tool.name} must be an object`, true);
      }
      let args;
      try {
        args = positionalArgs(tool, input);
      } catch (e) {
        return textResult(e.message, true);
      }
      try {
        const result = await callBridge(findBridge(configDir), tool.name, args, bridgeOptions);
        return textResult(typeof result === 'string' ? result : JSON.stringify(result, null, 2));
      } catch (e) {
        if (e instanceof BridgeError) return textResult(e.message, true);
        throw e;
      }
    },
  };

  // Answers one JSON-RPC message: a response object, or null for a
  // notification (which gets none).
  async function handle(message) {
    if (!message || typeof message !== 'object' || message.jsonrpc !== '2.0' || typeof message.method !== 'string') {
      if (message && typeof message === 'object' && message.method === undefined && ('result' in message || 'error' in message)) {
        return null; // a response to a request we never send
      }
      return { jsonrpc: '2.0', id: message?.id ?? null, error: { code: INVALID_REQUEST, message: 'Invalid request' } };
    }
    const isNotification = !('id' in message);
    const handler = Object.hasOwn(handlers, message.method) ? handlers[message.method] : undefined;
    if (isNotification) return null;
    if (!handler) {
      return { jsonrpc: '2.0', id: message.id, error: { code: METHOD_NOT_FOUND, message: `Method not found: ${message.method}` } };
    }
    try {
      return { jsonrpc: '2.0', id: message.id, result: await handler(message.params) };
    } catch (e) {
      return { jsonrpc: '2.0', id: message.id, error: { code: e.rpcCode ?? -32603, message: e.message } };
    }
  }

  // One line of input: a message or a batch of them.
  async function handleLine(line) {
    let parsed;
    try {
      parsed = JSON.parse(line);
    } catch {
      return { jsonrpc: '2.0', id: null, error: { code: PARSE_ERROR, message: 'Parse error' } };
    }
    if (Array.isArray(parsed)) {
      const answers = (await Promise.all(parsed.map(handle))).filter(Boolean);
      return answers.length > 0 ? answers : null;
    }
    return handle(parsed);
  }

  return { handle, handleLine };
}

function parseArgs(argv, scriptDir) {
  let configDir = process.env.KORVANEL_CONFIG_DIR || null;
  for (let n = 0; n < argv.length; n++) {
    if (argv[n] === '--config-dir' && argv[n + 1] !== undefined) configDir = argv[++n];
    else throw new Error(`Unknown argument: ${argv[n]}`);
  }
  return { configDir: path.resolve(configDir ?? defaultConfigDir(scriptDir)) };
}

function main() {
  const scriptDir = path.dirname(fileURLToPath(import.meta.url));
  let options;
  try {
    options = parseArgs(process.argv.slice(2), scriptDir);
  } catch (e) {
    process.stderr.write(`${e.message}\nUsage: korvanel-desktop-mcp-server.mjs [--config-dir <folder>]\n`);
    process.exitCode = 2;
    return;
  }
  const server = createServer(options);
  const input = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
  // Calls run side by side; each answer is written whole on its own line.
  input.on('line', (line) => {
    if (line.trim() === '') return;
    server.handleLine(line).then(
      (answer) => {
        if (answer) process.stdout.write(`${JSON.stringify(answer)}\n`);
      },
      (e) => process.stderr.write(`korvanel-desktop-mcp: ${e.stack ?? e}\n`),
    );
  });
}

if (process.argv[1] && import.meta.url === pathToFileURL(fs.realpathSync(process.argv[1])).href) {
  main();
}
