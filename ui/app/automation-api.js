// The automation object and the dispatch of one request to it, apart from
// the page so that both can be exercised with a stand-in page.
import { describeAutomationError } from "./automation-match.js";
import { createEndpointAutomationMethods } from "./automation-endpoint.js";
import { createPageMethods } from "./automation-page.js";
import { createTerminalMethods } from "./automation-terminals.js";
import { createWorkstationMethods } from "./automation-workstations.js";
import { createRemoteDesktopMethods } from "./automation-remote-desktop.js";
import { createAccountMethods } from "./automation-account.js";

export { describeAutomationError };

// The method table. It has no prototype: a request can only reach the
// methods below, never an inherited member such as constructor or
// toString. `__KORVANEL_E2E__` mode adds the fixture methods.
export function createAutomationApi(env, { e2e = false } = {}) {
  const api = Object.create(null);
  const page = createPageMethods(env, { e2e });
  Object.assign(api, page, createTerminalMethods(env), createWorkstationMethods(env), createRemoteDesktopMethods(env, page));
  Object.assign(api, createEndpointAutomationMethods(env), createAccountMethods(env));
  return api;
}

// One "automation-request": run the named method, report its answer.
export async function handleAutomationRequest(payload, { api, call }) {
  const { requestId, method, params } = payload || {};
  if (!requestId || !method || !api) return;
  let answer;
  try {
    const fn = Object.hasOwn(api, method) ? api[method] : undefined;
    // Thrown as the bare text so the client reads exactly this line.
    if (typeof fn !== "function") throw `Unknown automation method: ${method}`;
    const args = Array.isArray(params?.args) ? params.args : [];
    const result = await fn.apply(api, args);
    answer = { requestId, ok: true, result: result === undefined ? null : result, error: null };
  } catch (error) {
    answer = { requestId, ok: false, result: null, error: describeAutomationError(error) };
  }
  try {
    await call("automation_complete_cmd", answer);
  } catch (error) {
    // An answer the shell could not take (not JSON, say) still ends the
    // request instead of leaving the client waiting.
    if (answer.ok) {
      await call("automation_complete_cmd", { requestId, ok: false, result: null, error: describeAutomationError(error) })
        .catch(() => {});
    }
  }
}
