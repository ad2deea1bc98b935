// Runs the remote host's browser tests with node's test runner. A missing
// browser or host program skips (exit 77) except under CI=true, where it
// fails: CI must prove it ran.
import fs from "node:fs";
import path from "node:path";
import { spawnSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import { browserEnvironmentProblem, runningInCi } from "../../ui/support/env.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const host = process.env.KORVANEL_REMOTE_PAGE_HOST;
const problem = browserEnvironmentProblem() || (host && fs.existsSync(host) ? null : "the remote_page_host program is not built");
if (problem) {
  console.log(`${runningInCi ? "FAIL" : "SKIP"}: remote page tests cannot run: ${problem}`);
  process.exit(runningInCi ? 1 : 77);
}
const files = fs.readdirSync(here).filter((f) => f.endsWith(".test.mjs")).sort().map((f) => path.join(here, f));
const result = spawnSync(process.execPath, ["--test", "--test-reporter=spec", ...files], { stdio: "inherit" });
process.exit(result.status ?? 1);
