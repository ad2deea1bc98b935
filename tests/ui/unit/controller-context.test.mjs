import { test } from "node:test";
import assert from "node:assert/strict";
import { isControllerInvalidation } from "../../../ui/features/controller.js";
import { contextBarTexts, controllerInfoFrom } from "../../../ui/features/context-bar.js";

test("which failures end the controller session", () => {
  const cases = [
    ["Controller request failed (401): Sign in again to continue", true],
    ["HTTP 401 returned", true],
    ["UNAUTHORIZED", true],
    ["Please sign in again to continue.", true],
    ["error code4010", false],
    ["HTTP401", false],
    ["Controller is not signed in", false],
    ["", false],
  ];
  for (const [text, expected] of cases) assert.equal(isControllerInvalidation(new Error(text)), expected, text);
  assert.equal(isControllerInvalidation("(401)"), true);
  assert.equal(isControllerInvalidation(null), false);
});

test("context bar texts", () => {
  const cases = [
    [{ orgRole: "admin", effectivePlan: "team" }, null, "Connected", "Controller: This device · admin · team"],
    [{ orgName: "Acme", organizationType: "shared", controllerDisplayName: "Build box" }, null, "Acme · Shared org", "Controller: Build box"],
    [{ orgName: "Acme", organizationType: "personal", email: "a@b.c" }, { organizationName: "Mine", role: "owner" }, "Mine · Personal org", "Controller: This device · owner"],
    [{ email: "a@b.c" }, null, "a@b.c", "Controller: This device"],
  ];
  for (const [status, org, orgText, controller] of cases) {
    assert.deepEqual(contextBarTexts(status, org), { org: orgText, controller }, JSON.stringify(status));
  }
});

test("controller information kept for the access rules", () => {
  const info = controllerInfoFrom(
    { email: "a@b.c", controllerDeviceId: "cd1", hasToken: true, orgName: "Acme" },
    { organizationName: "Acme Inc", organizationType: "shared", role: "member", effectivePlan: "team" },
  );
  assert.deepEqual(info, {
    email: "a@b.c", controllerDeviceId: "cd1", org: "Acme Inc", trustStatus: "trusted",
    organizationType: "shared", orgRole: "member", effectivePlan: "team",
  });
});
