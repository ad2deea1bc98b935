// The desktop MCP server, run as an MCP client runs it (a child process on
// stdio), against a fake automation bridge on loopback.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, beforeEach, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const SERVER = path.resolve(here, '../../mcp-dist/korvanel-desktop-mcp-server.mjs');
const TOKEN = 'ab'.repeat(32);

// A bridge double: checks the bearer token like the real one and answers
// each method with what the test put in `answers`.
function startFakeBridge() {
  const state = { requests: [], answers: {} };
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
      state.requests.push({ url: req.url, method: req.method, headers: req.headers, body });
      const send = (status, payload) => {
        res.writeHead(status, { 'content-type': 'application/json' });
        res.end(JSON.stringify(payload));
      };
      if (req.headers.authorization !== `Bearer ${TOKEN}`) {
        send(401, { error: 'invalid_token', message: 'Automation bridge token is invalid', ok: false });
        return;
      }
      const answer = state.answers[body.method];
      if (!answer) send(400, { error: 'automation_failed', message: `Unknown automation method: ${body.method}`, ok: false });
      else send(answer.status ?? 200, answer.body);
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({ server, state, port: server.address().port }));
  });
}

function writeStatus(dir, pid, fields) {
  const status = { pid, port: 1, token: TOKEN, ready: true, startedAtMs: Date.now(), version: '0.4.298', executablePath: '', ...fields };
  fs.writeFileSync(path.join(dir, `automation-bridge-${pid}.json`), JSON.stringify(status, null, 2));
}

// The server as a child process with a request/answer helper.
function startServer(configDir) {
  const child = spawn(process.execPath, [SERVER, '--config-dir', configDir], { stdio: ['pipe', 'pipe', 'inherit'] });
  const pending = new Map();
  let buffer = '';
  let nextId = 1;
  child.stdout.on('data', (chunk) => {
    buffer += chunk.toString('utf8');
    let newline;
    while ((newline = buffer.indexOf('\n')) >= 0) {
      const message = JSON.parse(buffer.slice(0, newline));
      buffer = buffer.slice(newline + 1);
      pending.get(message.id)?.(message);
      pending.delete(message.id);
    }
  });
  const request = (method, params) =>
    new Promise((resolve) => {
      const id = nextId++;
      pending.set(id, resolve);
      child.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', id, method, params })}\n`);
    });
  const notify = (method, params) => child.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', method, params })}\n`);
  const raw = (line) =>
    new Promise((resolve) => {
      pending.set(null, resolve);
      child.stdin.write(`${line}\n`);
    });
  const stop = () =>
    new Promise((resolve) => {
      child.on('exit', resolve);
      child.stdin.end();
    });
  return { request, notify, raw, stop };
}

describe('desktop MCP server', () => {
  let bridge;
  let configDir;
  let client;

  before(async () => {
    bridge = await startFakeBridge();
  });
  after(() => bridge.server.close());

  beforeEach(async (t) => {
    configDir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvanel-mcp-server-'));
    writeStatus(configDir, process.pid, { port: bridge.port });
    bridge.state.requests.length = 0;
    bridge.state.answers = {};
    client = startServer(configDir);
    const init = await client.request('initialize', {
      protocolVersion: '2025-06-18',
      capabilities: {},
      clientInfo: { name: 'test', version: '1' },
    });
    assert.equal(init.result.protocolVersion, '2025-06-18');
    assert.ok(init.result.capabilities.tools);
    client.notify('notifications/initialized');
    t.after(async () => {
      await client.stop();
      fs.rmSync(configDir, { recursive: true, force: true });
    });
  });

  test('lists the page automation methods as tools with object schemas', async () => {
    const answer = await client.request('tools/list', {});
    const tools = answer.result.tools;
    const names = tools.map((t) => t.name);
    for (const name of ['snapshot', 'switchSection', 'openProviderModal', 'readTerminal', 'sendTerminalInput',
      'waitForTerminalText', 'promptSession', 'listSessions', 'click', 'type', 'getText']) {
      assert.ok(names.includes(name), `missing tool ${name}`);
    }
    // The fixture methods exist only in end-to-end mode and are not offered.
    assert.ok(!names.includes('applyFixture') && !names.includes('clearFixture'));
    assert.equal(new Set(names).size, names.length);
    for (const tool of tools) {
      assert.equal(tool.inputSchema.type, 'object', tool.name);
      for (const required of tool.inputSchema.required) assert.ok(required in tool.inputSchema.properties, tool.name);
    }
    assert.deepEqual(tools.find((t) => t.name === 'getText').inputSchema.required, ['selector']);
  });

  test('a tool call is one /rpc request with the bearer token and positional arguments', async () => {
    bridge.state.answers.readTerminal = { body: { ok: true, result: { terminal: { termId: 't1' }, text: 'hello' } } };
    const answer = await client.request('tools/call', {
      name: 'readTerminal',
      arguments: { match: 'claude', options: { limit: 100 } },
    });
    assert.equal(answer.result.isError, undefined);
    assert.deepEqual(JSON.parse(answer.result.content[0].text), { terminal: { termId: 't1' }, text: 'hello' });
    assert.equal(bridge.state.requests.length, 1);
    const [req] = bridge.state.requests;
    assert.equal(req.method, 'POST');
    assert.equal(req.url, '/rpc');
    assert.equal(req.headers.authorization, `Bearer ${TOKEN}`);
    assert.match(req.headers['content-type'], /^application\/json/);
    assert.deepEqual(req.body, { method: 'readTerminal', params: { args: ['claude', { limit: 100 }] } });
  });

  test('arguments left out between given ones take the method defaults; trailing ones are not sent', async () => {
    bridge.state.answers.waitForTerminalText = { body: { ok: true, result: { ok: true } } };
    bridge.state.answers.snapshot = { body: { ok: true } };
    await client.request('tools/call', { name: 'waitForTerminalText', arguments: { text: 'done', options: { pollMs: 50 } } });
    const snapshot = await client.request('tools/call', { name: 'snapshot', arguments: {} });
    assert.deepEqual(bridge.state.requests.map((r) => r.body.params.args), [[{}, 'done', 20000, { pollMs: 50 }], []]);
    assert.equal(snapshot.result.content[0].text, 'null');
  });

  test("the bridge's errors come back as tool errors, not protocol errors", async () => {
    bridge.state.answers.click = {
      status: 504,
      body: { error: 'automation_timeout', message: 'Automation request timed out after 120 seconds', ok: false },
    };
    bridge.state.answers.getText = {
      status: 400,
      body: { error: 'automation_failed', message: 'Selector not found: #nope', ok: false },
    };
    const timeout = await client.request('tools/call', { name: 'click', arguments: { selector: '#slow' } });
    const failed = await client.request('tools/call', { name: 'getText', arguments: { selector: '#nope' } });

    writeStatus(configDir, process.pid, { port: bridge.port, token: 'cd'.repeat(32) });
    const unauthorised = await client.request('tools/call', { name: 'snapshot', arguments: {} });

    for (const [answer, status, code, message] of [
      [timeout, 504, 'automation_timeout', 'Automation request timed out after 120 seconds'],
      [failed, 400, 'automation_failed', 'Selector not found: #nope'],
      [unauthorised, 401, 'invalid_token', 'Automation bridge token is invalid'],
    ]) {
      assert.equal(answer.error, undefined);
      assert.equal(answer.result.isError, true);
      assert.equal(answer.result.content[0].text, `Korvanel automation failed (HTTP ${status} ${code}): ${message}`);
    }
    // The token is sent to the bridge, never shown to the client.
    assert.ok(!unauthorised.result.content[0].text.includes('cd'.repeat(32)));
  });

  test('without a live desktop the call is a tool error that says so', async () => {
    fs.rmSync(path.join(configDir, `automation-bridge-${process.pid}.json`));
    // A file left behind by a desktop that crashed names a process that is gone.
    const dead = spawn(process.execPath, ['-e', '0']);
    const deadPid = dead.pid;
    await new Promise((resolve) => dead.on('exit', resolve));
    writeStatus(configDir, deadPid, { port: bridge.port });

    const answer = await client.request('tools/call', { name: 'snapshot', arguments: {} });
    assert.equal(answer.result.isError, true);
    assert.match(answer.result.content[0].text, /not running/);
    assert.equal(bridge.state.requests.length, 0);
  });

  test('bad calls: unknown tool is a protocol error, bad arguments a tool error', async () => {
    const unknown = await client.request('tools/call', { name: 'format_disk', arguments: {} });
    assert.equal(unknown.error.code, -32602);
    const missing = await client.request('tools/call', { name: 'getText', arguments: {} });
    assert.equal(missing.result.isError, true);
    assert.match(missing.result.content[0].text, /selector/);
    const extra = await client.request('tools/call', { name: 'snapshot', arguments: { what: 1 } });
    assert.equal(extra.result.isError, true);
    const method = await client.request('resources/list', {});
    assert.equal(method.error.code, -32601);
    const garbage = await client.raw('{not json');
    assert.equal(garbage.error.code, -32700);
    assert.equal(bridge.state.requests.length, 0);
  });
});
