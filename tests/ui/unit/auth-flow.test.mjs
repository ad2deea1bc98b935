import { test } from "node:test";
import assert from "node:assert/strict";
import {
  beginAuthFlow, markAuthAwaitingCallback, completeAuthFlow, failAuthFlow, timeoutAuthFlow, clearAuthFlow,
  getAuthFlowState, openAuthFlowUrl,
} from "../../../ui/features/auth-flow.js";

test("a flow begins with its defaults", () => {
  const flow = beginAuthFlow({ type: "controller" });
  assert.equal(flow.phase, "waiting_for_callback");
  assert.equal(flow.message, "Controller sign-in started. Complete the flow in your browser.");
  assert.equal(flow.completedAtMs, null);
  assert.equal(flow.error, null);
  assert.ok(flow.startedAtMs > 0);
  clearAuthFlow();
  assert.equal(getAuthFlowState(), null);
});

test("a final event of another type keeps the current flow's type", () => {
  beginAuthFlow({ type: "controller", phase: "waiting_for_browser", url: "https://example.test/a" });
  const timedOut = timeoutAuthFlow("cloud");
  assert.equal(timedOut.type, "controller");
  assert.equal(timedOut.phase, "timeout");
  assert.equal(timedOut.error, "Timed out");
  assert.equal(timedOut.message, "Controller sign-in timed out.");
  clearAuthFlow();
});

test("marking another type as awaiting its callback changes nothing", () => {
  beginAuthFlow({ type: "cloud", phase: "waiting_for_browser" });
  assert.equal(markAuthAwaitingCallback("controller").phase, "waiting_for_browser");
  const marked = markAuthAwaitingCallback("cloud");
  assert.equal(marked.phase, "waiting_for_callback");
  assert.equal(marked.message, "Cloud sign-in is waiting for the desktop callback.");
  clearAuthFlow();
});

test("completion and failure texts", () => {
  beginAuthFlow({ type: "controller-step-up" });
  const done = completeAuthFlow("controller-step-up", { token: "x" });
  assert.equal(done.message, "Controller reauthentication completed successfully.");
  assert.deepEqual(done.payload, { token: "x" });
  const failed = failAuthFlow("controller-step-up", "denied");
  assert.equal(failed.message, "Controller reauthentication failed: denied");
  assert.equal(failAuthFlow("cloud", "").error, "Unknown error");
  clearAuthFlow();
  assert.equal(failAuthFlow("other", "x").message, "Authentication failed: x");
  clearAuthFlow();
});

test("the state is handed out as a copy", () => {
  beginAuthFlow({ type: "cloud", url: "https://example.test" });
  const copy = getAuthFlowState();
  copy.phase = "success";
  assert.equal(getAuthFlowState().phase, "waiting_for_callback");
  clearAuthFlow();
});

test("opening the flow URL needs a URL and an opener", async () => {
  await assert.rejects(openAuthFlowUrl(), /No pending authentication URL is available/);
  beginAuthFlow({ type: "cloud", url: "https://example.test" });
  await assert.rejects(openAuthFlowUrl(), /Desktop URL opener is not configured/);
  clearAuthFlow();
});
