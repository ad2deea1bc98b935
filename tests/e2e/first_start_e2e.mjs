// End to end: an installed copy whose folder is read-only (a package in
// /usr/bin, a read-only mount) on a desktop without xdg-mime. It starts,
// warns that korvanel:// links will not reach it, keeps the settings an
// administrator left beside it as its starting point, saves the user's
// changes in $XDG_CONFIG_HOME/korvanel and finds them again after a restart.
//
// Exit codes: 0 passed, 1 failed, 77 skipped (a missing environment; under
// CI=true that is a failure instead, since CI must prove the suite ran).
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { waitFor } from "./support/bridge-client.mjs";
import { environmentProblem, findOnPath, launchProgram, pathWithout, prepareInstall, startXvfb } from "./support/program.mjs";
import { Skip, bridgeOf, kStartMs, printProgramOutput, runSuite, step } from "./support/suite.mjs";

// A read-only bind mount needs a mount namespace of our own.
function mountProblem() {
  if (!findOnPath("unshare")) return "unshare is not installed (util-linux)";
  try {
    execFileSync("unshare", ["-m", "--propagation", "private", "/bin/sh", "-c", "mount --bind -o ro /tmp /tmp"],
      { stdio: "ignore" });
    return null;
  } catch {
    return "this environment may not make a read-only mount (unshare -m needs CAP_SYS_ADMIN)";
  }
}

async function main() {
  const problem = environmentProblem() || mountProblem();
  if (problem) throw new Skip(problem);
  const xvfb = await startXvfb();
  const install = prepareInstall({ config: null });
  const work = path.join(install.home, "work");
  fs.mkdirSync(work);
  // What an administrator installs beside the program: root's, readable by all.
  const seeded = path.join(install.programFolder, "korvanel.json");
  fs.writeFileSync(seeded, JSON.stringify({ workspaceRoot: work, skipPermissions: true, gridRows: 2, gridCols: 3 }, null, 2),
    { mode: 0o644 });
  const seededText = fs.readFileSync(seeded, "utf8");
  const userFolder = path.join(install.home, ".config", "korvanel");
  const binWithoutXdgMime = pathWithout(path.join(install.root, "bin"), ["xdg-mime"]);
  const start = () => launchProgram({
    display: xvfb.display, install, readOnly: true, configFolder: userFolder,
    extraEnv: { PATH: binWithoutXdgMime },
  });
  let program = null;
  try {
    program = start();
    const first = program;
    const bridge = await step("the read-only install starts without xdg-mime and says deep links are off", async () => {
      const client = await bridgeOf(first);
      await client.waitUntilReady({ timeoutMs: kStartMs });
      await waitFor(() => (/warn shell: failed to register the korvanel URL scheme/.test(first.output.err) ? true : undefined),
        { timeoutMs: 20000, what: "the deep-link warning on standard error" });
      assert.match(first.output.err, /korvanel:\/\/ links will not reach this program/);
      return client;
    });

    await step("the administrator's settings are the starting point", async () => {
      assert.equal((await bridge.call("snapshot")).folderPath, work);
      assert.equal((await bridge.call("getText", "[data-grid].active")).text.trim(), "2 × 3");
    });

    await step("a changed setting is saved in the user's folder, not beside the program", async () => {
      assert.equal((await bridge.call("setGridLayout", "1x2")).layout, "1x2");
      const saved = await waitFor(() => {
        try {
          const config = JSON.parse(fs.readFileSync(path.join(userFolder, "korvanel.json"), "utf8"));
          return config.gridCols === 2 ? config : undefined;
        } catch {
          return undefined;
        }
      }, { timeoutMs: 10000, what: "the saved configuration in " + userFolder });
      assert.equal(saved.gridRows, 1);
      assert.equal(saved.workspaceRoot, work);
      assert.equal(fs.statSync(userFolder).mode & 0o777, 0o700);
      assert.equal(fs.statSync(path.join(userFolder, "korvanel.json")).mode & 0o777, 0o600);
      assert.equal(fs.readFileSync(seeded, "utf8"), seededText);
    });

    await step("after a restart the setting is still there", async () => {
      await first.stop();
      program = start();
      const again = await bridgeOf(program);
      await again.waitUntilReady({ timeoutMs: kStartMs });
      assert.equal((await again.call("getText", "[data-grid].active")).text.trim(), "1 × 2");
      assert.equal((await again.call("snapshot")).folderPath, work);
    });
  } catch (error) {
    printProgramOutput(program, error);
    throw error;
  } finally {
    await program?.stop();
    install.remove();
    await xvfb.stop();
  }
}

runSuite(main);
