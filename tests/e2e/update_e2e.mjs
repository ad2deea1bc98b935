// End to end: the real program under a private X server updates itself from
// the cloud double's update host, driven through its automation bridge. A
// release signed with a key made for this run is found; a download with one
// byte changed fails its verification and the program runs on; the intact
// download is verified, handed over, the program exits, its folder is
// swapped for the release's (the user's configuration carried over) and
// the program starts again from there. The endpoint runtime status is read
// through the same bridge, with the time it took.
//
// Exit codes: 0 passed, 1 failed, 77 skipped (a missing environment; under
// CI=true that is a failure instead).
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { spawnSync } from "node:child_process";
import { BridgeClient, readStatusFile, waitFor } from "./support/bridge-client.mjs";
import { doubleProblem, startDouble } from "./support/cloud-double.mjs";
import { environmentProblem, findOnPath, launchProgram, prepareInstall, programPath, startXvfb } from "./support/program.mjs";
import { Skip, bridgeOf, kStartMs, printProgramOutput, runSuite, step } from "./support/suite.mjs";

const kRelease = "99.0.0";
const kAsset = `Korvanel_${kRelease}_linux.zip`;

function run(file, args, options = {}) {
  const done = spawnSync(file, args, { encoding: "utf8", ...options });
  if (done.status !== 0) throw new Error(`${file} ${args.join(" ")} failed: ${done.stderr || done.error}`);
  return done.stdout;
}

// A key of this run, and files signed with it under their own names.
function makeSigner(folder) {
  fs.mkdirSync(folder, { recursive: true });
  run("minisign", ["-G", "-W", "-p", path.join(folder, "key.pub"), "-s", path.join(folder, "key.sec")]);
  const publicKey = fs.readFileSync(path.join(folder, "key.pub"), "utf8").split("\n")
    .filter((l) => l && !l.startsWith("untrusted comment:"))[0];
  const sign = (file) => {
    const out = `${file}.minisig`;
    run("minisign", ["-S", "-s", path.join(folder, "key.sec"), "-m", file, "-x", out]);
    return fs.readFileSync(out, "utf8");
  };
  return { publicKey, sign };
}

// The release: this very program plus a file that only the release has.
function makeReleaseZip(root) {
  const stage = path.join(root, "release-files");
  fs.mkdirSync(stage, { recursive: true });
  fs.copyFileSync(programPath, path.join(stage, "korvanel"));
  fs.chmodSync(path.join(stage, "korvanel"), 0o755);
  fs.writeFileSync(path.join(stage, "RELEASE"), `${kRelease}\n`);
  const zip = path.join(root, kAsset);
  run("zip", ["-q", "-r", zip, "."], { cwd: stage });
  fs.rmSync(stage, { recursive: true, force: true });
  return zip;
}

async function control(base, method, route, body) {
  const answer = await fetch(base + route, {
    method,
    headers: { "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!answer.ok) throw new Error(`${method} ${route}: ${answer.status} ${await answer.text()}`);
  return answer.json();
}

const pidLives = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

// The bridge of a program this suite did not start: the relaunched one,
// found by its status file beside the configuration.
async function relaunchedBridge(folder, oldPid) {
  return waitFor(() => {
    for (const name of fs.readdirSync(folder)) {
      const m = /^automation-bridge-(\d+)\.json$/.exec(name);
      if (!m || Number(m[1]) === oldPid || !pidLives(Number(m[1]))) continue;
      const status = readStatusFile(path.join(folder, name));
      if (status?.port && status?.token) return { pid: Number(m[1]), client: new BridgeClient(status) };
    }
    return undefined;
  }, { timeoutMs: kStartMs, what: "the relaunched program's automation bridge" });
}

async function main() {
  const problem = environmentProblem() || doubleProblem()
    || ["minisign", "zip", "unzip"].filter((p) => !findOnPath(p)).map((p) => `${p} is not installed`)[0];
  if (problem) throw new Skip(problem);

  const cloud = await startDouble();
  const xvfb = await startXvfb();
  const install = prepareInstall();
  const updateUrl = cloud.settings.CLOUD_DOUBLE_UPDATE_URL;
  let program = null;
  let relaunchedPid = null;
  try {
    const signer = makeSigner(path.join(install.root, "keys"));
    const zip = makeReleaseZip(install.root);
    const record = JSON.stringify({ version: kRelease, notes: "From the end-to-end suite", pub_date: "2026-12-01T10:00:00Z",
      url: "https://example.invalid/none.nsis.zip" });
    const recordFile = path.join(install.root, "release.json");
    fs.writeFileSync(recordFile, record);
    await control(cloud.control, "PUT", "/control/updates/release", { body: record, signature: signer.sign(recordFile) });
    await control(cloud.control, "PUT", "/control/updates/manifest", { body: JSON.stringify({
      version: kRelease,
      assets: [{ os: "linux", format: "portable-zip", file_name: kAsset, url: `${updateUrl}/assets/${kAsset}` }],
    }) });
    await control(cloud.control, "PUT", `/control/updates/assets/${kAsset}`, { file: zip, signature: signer.sign(zip) });

    program = launchProgram({
      display: xvfb.display,
      install,
      extraEnv: { KORVANEL_TEST_UPDATE_URL: updateUrl, KORVANEL_TEST_UPDATE_PUBLIC_KEY: signer.publicKey },
    });
    const bridge = await step("the program starts and its page is ready", async () => {
      const client = await bridgeOf(program);
      await client.waitUntilReady({ timeoutMs: kStartMs });
      return client;
    });
    const oldPid = program.child.pid;

    await step("the endpoint runtime status reads through the page", async () => {
      const started = Date.now();
      const answer = await bridge.call("getEndpointRuntimeStatus", null);
      const took = Date.now() - started;
      const status = answer?.installHealth ? answer : answer?.result;
      assert.ok(status?.installHealth?.status, JSON.stringify(answer).slice(0, 400));
      assert.equal(status.installHealth.installDir, install.programFolder);
      console.log(`# runtime status through the bridge: ${took} ms, install health ${status.installHealth.status}`);
    });

    await step("the signed release is found", async () => {
      const answer = await bridge.call("checkForUpdates");
      assert.equal(answer.supported, true);
      assert.equal(answer.update?.version, kRelease, JSON.stringify(answer));
      assert.equal(answer.update.currentVersion, (await bridge.health()).version);
    });

    await step("a download that fails its verification changes nothing and the program runs on", async () => {
      await control(cloud.control, "POST", "/control/updates/flip", { name: kAsset, at: 4096 });
      await assert.rejects(bridge.call("installLocalUpdate"), (e) => /could not be verified/.test(e.message));
      assert.equal((await bridge.health()).pid, oldPid);
      assert.equal(fs.existsSync(path.join(install.programFolder, "RELEASE")), false);
      const downloads = path.join(install.home, ".cache", "korvanel", "updates");
      assert.deepEqual(fs.existsSync(downloads) ? fs.readdirSync(downloads) : [], []);
    });

    await step("the release installs, the program exits and starts again from the new folder", async () => {
      const answer = await bridge.call("installLocalUpdate");
      assert.equal(answer.installed, true, JSON.stringify(answer));
      assert.equal(answer.version, kRelease);
      assert.equal(answer.fallbackKind, "portable-zip");
      const ended = await Promise.race([program.exited, new Promise((r) => { setTimeout(() => r(null), 30000); })]);
      assert.deepEqual(ended, { code: 0, signal: null });
      const relaunched = await relaunchedBridge(install.programFolder, oldPid);
      relaunchedPid = relaunched.pid;
      await relaunched.client.waitUntilReady({ timeoutMs: kStartMs });
      assert.equal(fs.readFileSync(path.join(install.programFolder, "RELEASE"), "utf8"), `${kRelease}\n`);
      // The configuration beside the program came along, with the update
      // still awaited (the release reports the same build version).
      const config = JSON.parse(fs.readFileSync(path.join(install.programFolder, "korvanel.json"), "utf8"));
      assert.equal(config.workspaceRoot, install.home);
      assert.equal(config.pendingUpdateObservation?.targetVersion, kRelease);
      // Nothing of the swap is left beside the install folder.
      await waitFor(() => (fs.readdirSync(install.root).some((n) => n.startsWith(".program.")) ? undefined : true),
        { timeoutMs: 20000, what: "the old program folder to be removed" });
    });
  } catch (error) {
    printProgramOutput(program, error);
    throw error;
  } finally {
    await program?.stop();
    if (relaunchedPid !== null && pidLives(relaunchedPid)) {
      process.kill(relaunchedPid, "SIGTERM");
      await waitFor(() => (pidLives(relaunchedPid) ? undefined : true), { timeoutMs: 10000, what: "the relaunched program to end" })
        .catch(() => process.kill(relaunchedPid, "SIGKILL"));
    }
    install.remove();
    await xvfb.stop();
    await cloud.stop();
  }
}

runSuite(main);
