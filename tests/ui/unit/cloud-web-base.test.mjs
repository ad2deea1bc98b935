import { test } from "node:test";
import assert from "node:assert/strict";
import { cloudWebBase } from "../../../ui/bridge/shell.js";

// The page takes the dashboard's origin from the shell object, and only a
// bare http(s) origin: anything else leaves the release origin in place.
test("the web base comes from the shell's cloud object", () => {
  const cases = [
    [undefined, "https://app.korvanel.dev"],
    [{}, "https://app.korvanel.dev"],
    [{ webBase: "" }, "https://app.korvanel.dev"],
    [{ webBase: "http://127.0.0.1:4101" }, "http://127.0.0.1:4101"],
    [{ webBase: "https://app.korvanel.dev" }, "https://app.korvanel.dev"],
    [{ webBase: "javascript:alert(1)" }, "https://app.korvanel.dev"],
    [{ webBase: "https://evil.example/path" }, "https://app.korvanel.dev"],
    [{ webBase: 42 }, "https://app.korvanel.dev"],
  ];
  try {
    for (const [cloud, expected] of cases) {
      globalThis.__KORVANEL_SHELL__ = cloud === undefined ? {} : { cloud };
      assert.equal(cloudWebBase(), expected, JSON.stringify(cloud));
    }
  } finally {
    delete globalThis.__KORVANEL_SHELL__;
  }
});

test("controller links use the shell's web base", async () => {
  globalThis.__KORVANEL_SHELL__ = { cloud: { webBase: "http://127.0.0.1:4101" } };
  try {
    const mod = await import(`../../../ui/features/controller.js?web=${Math.random()}`);
    assert.equal(mod.WEB_BASE_URL, "http://127.0.0.1:4101");
  } finally {
    delete globalThis.__KORVANEL_SHELL__;
  }
});
