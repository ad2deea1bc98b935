// A small client of the automation bridge: it finds the bridge of one
// running program by its status file, checks it is healthy and ready, and
// calls methods of the page automation object through POST /rpc.
import fs from "node:fs";
import path from "node:path";

const kPollMs = 100;

export class BridgeError extends Error {
  constructor(status, code, message) {
    super(`${code}: ${message}`);
    this.status = status;
    this.code = code;
    this.detail = message;
  }
}

const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

// Waits for `probe` to answer something other than undefined.
export async function waitFor(probe, { timeoutMs, what }) {
  const deadline = Date.now() + timeoutMs;
  let lastError = null;
  for (;;) {
    try {
      const value = await probe();
      if (value !== undefined) return value;
    } catch (error) {
      lastError = error;
    }
    if (Date.now() >= deadline) {
      throw new Error(`Timed out waiting for ${what}${lastError ? ` (last error: ${lastError.message})` : ""}`);
    }
    await sleep(kPollMs);
  }
}

// "automation-bridge-<pid>.json" beside the configuration file.
export function statusFilePath(configFolder, pid) {
  return path.join(configFolder, `automation-bridge-${pid}.json`);
}

export function readStatusFile(file) {
  try {
    return JSON.parse(fs.readFileSync(file, "utf8"));
  } catch {
    return undefined;
  }
}

export class BridgeClient {
  constructor({ port, token }) {
    this.base = `http://127.0.0.1:${port}`;
    this.token = token;
  }

  // Once the program has written its status file; a program whose bridge
  // could not start says why in the file.
  static async find(configFolder, pid, { timeoutMs = 60000 } = {}) {
    const file = statusFilePath(configFolder, pid);
    const status = await waitFor(() => {
      const s = readStatusFile(file);
      return s && (s.error || (s.port && s.token)) ? s : undefined;
    }, { timeoutMs, what: `the automation bridge status file ${file}` });
    if (status.error) throw new Error(status.error);
    return new BridgeClient(status);
  }

  async request(method, route, body) {
    const response = await fetch(this.base + route, {
      method,
      headers: {
        Authorization: `Bearer ${this.token}`,
        ...(body === undefined ? {} : { "Content-Type": "application/json" }),
      },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    let json;
    try {
      json = JSON.parse(text);
    } catch {
      throw new BridgeError(response.status, "not_json", text);
    }
    if (!response.ok || json.ok !== true) {
      throw new BridgeError(response.status, json.error ?? "unknown", json.message ?? text);
    }
    return json;
  }

  health() {
    return this.request("GET", "/health");
  }

  // Until the page has announced it listens.
  waitUntilReady({ timeoutMs = 60000 } = {}) {
    return waitFor(async () => ((await this.health()).ready === true ? true : undefined),
      { timeoutMs, what: "the page to be ready for automation" });
  }

  // One method of the page automation object with its positional arguments.
  async call(method, ...args) {
    const answer = await this.request("POST", "/rpc", { method, params: { args } });
    return answer.result;
  }
}
