// Where the tests find the sources, the build folder and the browser, and
// the rule that a missing environment skips locally but fails under CI=true.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const sourceDir = process.env.KORVANEL_SOURCE_DIR
  || path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..", "..");

export const buildDir = process.env.KORVANEL_BUILD_DIR || sourceDir;

export const artifactsDir = path.join(buildDir, "test-artifacts");

export const chromiumPath = process.env.KORVANEL_CHROMIUM || "/usr/bin/chromium";

export const runningInCi = process.env.CI === "true";

// The reason the browser tests cannot run here, or null when they can.
export function browserEnvironmentProblem() {
  if (!fs.existsSync(chromiumPath)) return `${chromiumPath} is missing (scripts/install-deps installs chromium)`;
  const pw = path.join(sourceDir, "node_modules", "playwright-core", "package.json");
  if (!fs.existsSync(pw)) return "node_modules/playwright-core is missing (scripts/install-deps runs npm ci)";
  const xterm = path.join(sourceDir, "node_modules", "@xterm", "xterm", "lib", "xterm.mjs");
  if (!fs.existsSync(xterm)) return "node_modules/@xterm/xterm is missing (scripts/install-deps runs npm ci)";
  return null;
}
