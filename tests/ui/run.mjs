// Runs one kind of UI test with node's test runner: `node run.mjs unit` for
// the modules without a page, `node run.mjs browser` for the page in
// Chromium. A missing browser skips (exit 77, which CTest reports as
// skipped) except under CI=true, where it fails: CI must prove it ran.
import fs from "node:fs";
import path from "node:path";
import { spawnSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import { browserEnvironmentProblem, runningInCi } from "./support/env.mjs";

const kSkip = 77;
const here = path.dirname(fileURLToPath(import.meta.url));
const kind = process.argv[2];
if (kind !== "unit" && kind !== "browser") {
  console.error("usage: node run.mjs unit|browser");
  process.exit(2);
}

if (kind === "browser") {
  const major = Number(process.versions.node.split(".")[0]);
  const problem = major < 20 ? `Node.js ${process.versions.node} is too old for playwright-core (20 or newer)` : browserEnvironmentProblem();
  if (problem) {
    console.log(`${runningInCi ? "FAIL" : "SKIP"}: browser tests cannot run: ${problem}`);
    process.exit(runningInCi ? 1 : kSkip);
  }
}

const folder = path.join(here, kind);
const files = fs.readdirSync(folder).filter((f) => f.endsWith(".test.mjs")).sort().map((f) => path.join(folder, f));
const result = spawnSync(process.execPath, ["--test", "--test-reporter=spec", ...files], { stdio: "inherit" });
process.exit(result.status ?? 1);
