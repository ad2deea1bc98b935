// The desktop's automation bridge as seen from outside: the status file each
// running desktop writes beside its configuration file, and one POST /rpc
// per request with the bearer token read from it.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

const STATUS_FILE = /^automation-bridge-(\d+)\.json$/;
// The bridge gives up on the page after 120 s and answers 504 itself; we
// wait a little longer so that its answer, not ours, is what the user sees.
export const RPC_TIMEOUT_MS = 130_000;

export class BridgeError extends Error {
  constructor(message, { status = null, code = null } = {}) {
    super(message);
    this.status = status;
    this.code = code;
  }
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return e.code === 'EPERM';
  }
}

function readStatus(dir, name, pid) {
  try {
    const status = JSON.parse(fs.readFileSync(path.join(dir, name), 'utf8'));
    const valid =
      status && status.pid === pid && Number.isInteger(status.port) && status.port > 0 && status.port < 65536 &&
      typeof status.token === 'string' && /^[0-9a-f]{64}$/.test(status.token);
    return valid ? status : null;
  } catch {
    return null;
  }
}

// The bridge to talk to: among the status files of live processes, a ready
// one first, then the most recently written. A crashed desktop leaves its
// file behind, which the process check skips.
export function findBridge(configDir) {
  let names;
  try {
    names = fs.readdirSync(configDir);
  } catch {
    names = [];
  }
  const bridges = [];
  for (const name of names) {
    const m = STATUS_FILE.exec(name);
    if (!m) continue;
    const pid = Number(m[1]);
    if (!alive(pid)) continue;
    const status = readStatus(configDir, name, pid);
    if (status) bridges.push(status);
  }
  bridges.sort((a, b) => Number(b.ready === true) - Number(a.ready === true) || (b.startedAtMs ?? 0) - (a.startedAtMs ?? 0));
  if (bridges.length === 0) {
    throw new BridgeError(`The Korvanel desktop app is not running: no automation bridge status file in ${configDir}`);
  }
  return bridges[0];
}

// Where a desktop keeps its configuration when nobody told us: the nearest
// folder holding korvanel.json from the program's folder upwards, as the
// program itself looks it up, else the program's folder.
export function defaultConfigDir(scriptDir) {
  const programDir = path.dirname(scriptDir);
  let dir = programDir;
  for (let n = 0; n <= 5; n++) {
    if (fs.existsSync(path.join(dir, 'korvanel.json'))) return dir;
    const parent = path.dirname(dir);
    if (parent === dir) break;
    dir = parent;
  }
  return programDir;
}

function describeFailure(status, body) {
  try {
    const parsed = JSON.parse(body);
    if (parsed && typeof parsed.message === 'string') {
      return new BridgeError(`Korvanel automation failed (HTTP ${status} ${parsed.error ?? 'error'}): ${parsed.message}`, {
        status,
        code: parsed.error ?? null,
      });
    }
  } catch {
    // not one of the bridge's JSON bodies: the HTTP server's own rejection
  }
  return new BridgeError(`Korvanel automation bridge answered HTTP ${status}: ${body.trim() || '(no body)'}`, { status });
}

// One request: answers the page's result, or throws a BridgeError carrying
// the bridge's status, code and message.
export function callBridge(bridge, method, args, { timeoutMs = RPC_TIMEOUT_MS } = {}) {
  const body = JSON.stringify({ method, params: { args } });
  return new Promise((resolve, reject) => {
    const request = http.request(
      {
        host: '127.0.0.1',
        port: bridge.port,
        path: '/rpc',
        method: 'POST',
        agent: false,
        headers: {
          'content-type': 'application/json',
          'content-length': Buffer.byteLength(body),
          authorization: `Bearer ${bridge.token}`,
        },
      },
      (response) => {
        const chunks = [];
        response.on('data', (c) => chunks.push(c));
        response.on('error', (e) => reject(new BridgeError(`Korvanel automation bridge connection failed: ${e.message}`)));
        response.on('end', () => {
          const text = Buffer.concat(chunks).toString('utf8');
          if (response.statusCode !== 200) {
            reject(describeFailure(response.statusCode, text));
            return;
          }
          try {
            const parsed = JSON.parse(text);
            if (parsed && parsed.ok === true) resolve(parsed.result ?? null);
            else reject(describeFailure(response.statusCode, text));
          } catch {
            reject(new BridgeError(`Korvanel automation bridge answered something that is not JSON: ${text.slice(0, 200)}`));
          }
        });
      },
    );
    request.setTimeout(timeoutMs, () => {
      request.destroy(new BridgeError(`No answer from the Korvanel automation bridge within ${Math.round(timeoutMs / 1000)} seconds`));
    });
    request.on('error', (e) => {
      reject(e instanceof BridgeError ? e : new BridgeError(`Could not reach the Korvanel automation bridge on port ${bridge.port}: ${e.message}`));
    });
    request.end(body);
  });
}
