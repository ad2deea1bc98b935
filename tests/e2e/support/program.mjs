// The real program for an end-to-end run: a private X server, a temporary
// home and XDG tree, and a copy of the built program in a folder of its own
// (the configuration file lives beside the program, so the copy keeps the
// test away from the build folder's and the user's configuration).
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { spawn } from "node:child_process";

export const buildDir = process.env.KORVANEL_BUILD_DIR
  || path.resolve(path.dirname(new URL(import.meta.url).pathname), "..", "..", "..", "build", "debug");
export const programPath = path.join(buildDir, "src", "main", "korvanel");
export const runningInCi = process.env.CI === "true";

export function findOnPath(name) {
  for (const dir of (process.env.PATH || "").split(":")) {
    const candidate = path.join(dir || ".", name);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {
      // Not here.
    }
  }
  return null;
}

// Why the suite cannot run here, or null.
export function environmentProblem() {
  if (!fs.existsSync(programPath)) return `the program is not built: ${programPath}`;
  if (!findOnPath("Xvfb")) return "Xvfb is not installed (scripts/install-deps installs xvfb)";
  return null;
}

// Xvfb picks a free display itself and writes its number to the pipe.
export function startXvfb(geometry = "1280x800x24") {
  return new Promise((resolve, reject) => {
    const child = spawn(findOnPath("Xvfb"), ["-displayfd", "3", "-screen", "0", geometry, "-nolisten", "tcp", "-noreset"], {
      stdio: ["ignore", "ignore", "pipe", "pipe"],
    });
    let number = "";
    let errors = "";
    const timer = setTimeout(() => { child.kill("SIGKILL"); reject(new Error(`Xvfb did not report a display: ${errors}`)); }, 15000);
    child.stderr.on("data", (d) => { errors += d; });
    child.stdio[3].on("data", (d) => {
      number += d;
      if (!number.includes("\n")) return;
      clearTimeout(timer);
      resolve({
        display: `:${number.trim()}`,
        stop: () => new Promise((done) => {
          if (child.exitCode !== null) { done(); return; }
          child.once("exit", () => done());
          child.kill("SIGTERM");
        }),
      });
    });
    child.on("error", (e) => { clearTimeout(timer); reject(e); });
  });
}

// Copies the program (a hard link when the file system allows it) and the
// folders it carries beside itself.
function installProgram(folder, source) {
  fs.mkdirSync(folder, { recursive: true });
  const target = path.join(folder, "korvanel");
  try {
    fs.linkSync(source, target);
  } catch {
    fs.copyFileSync(source, target);
    fs.chmodSync(target, 0o755);
  }
  const beside = path.join(path.dirname(source), "mcp-dist");
  if (fs.existsSync(beside)) fs.cpSync(beside, path.join(folder, "mcp-dist"), { recursive: true });
  return target;
}

// A home, a runtime folder and a copy of the program, which several starts
// of one suite may share. `config`: the korvanel.json put beside the copy
// (mode 0600, as a user who chose a workspace has it); null for a fresh
// install. By default the workspace is the home, so that the welcome screen
// of a first start does not hold the page up. `program`: another build of the
// program to install (a benchmark's reference), this build's by default.
export function prepareInstall({ config, program: source = programPath } = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "korvanel-e2e-"));
  const home = path.join(root, "home");
  const runtime = path.join(root, "runtime");
  for (const dir of [home, runtime]) fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  const programFolder = path.join(root, "program");
  const program = installProgram(programFolder, source);
  const written = config === undefined ? { workspaceRoot: home, skipPermissions: true } : config;
  if (written) fs.writeFileSync(path.join(programFolder, "korvanel.json"), JSON.stringify(written, null, 2), { mode: 0o600 });
  return {
    root, home, runtime, programFolder, program,
    remove() {
      // The web engine's helper processes may still be finishing for a
      // moment after the program itself has gone; a folder they keep
      // writing to is left behind with a warning rather than failing a run
      // that passed.
      try {
        fs.rmSync(root, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
      } catch (error) {
        console.log(`# could not remove ${root}: ${error.message}`);
      }
    },
  };
}

// A PATH folder holding every program of the current PATH except `left`.
export function pathWithout(folder, left) {
  fs.mkdirSync(folder, { recursive: true });
  for (const dir of (process.env.PATH || "").split(":")) {
    let names = [];
    try { names = fs.readdirSync(dir); } catch { continue; }
    for (const name of names) {
      if (left.includes(name)) continue;
      try { fs.symlinkSync(path.join(dir, name), path.join(folder, name)); } catch { /* an earlier folder had it */ }
    }
  }
  return folder;
}

// Starts the program on `display` with a home of its own. Answers the child,
// the folder the configuration (and the bridge status file) lives in, and
// what the program wrote. With `install` (prepareInstall) the program starts
// from there and the caller removes it; `readOnly` starts it with its own
// folder mounted read-only (in a mount namespace of its own, which needs
// unshare and the right to mount); `configFolder` says where the status file
// is expected when it is not beside the program.
export function launchProgram({ display, extraEnv = {}, install = null, readOnly = false, configFolder = null }) {
  const owned = install === null;
  const { home, runtime, programFolder, program } = install ?? prepareInstall();
  const env = {
    PATH: process.env.PATH,
    LANG: process.env.LANG || "C.UTF-8",
    HOME: home,
    USER: process.env.USER || "tester",
    SHELL: "/bin/bash",
    XDG_CONFIG_HOME: path.join(home, ".config"),
    XDG_DATA_HOME: path.join(home, ".local", "share"),
    XDG_CACHE_HOME: path.join(home, ".cache"),
    XDG_STATE_HOME: path.join(home, ".local", "state"),
    XDG_RUNTIME_DIR: runtime,
    DISPLAY: display,
    // No GPU restart dance in a test: one process, the one we started.
    KORVANEL_DISABLE_GPU_PREFERENCE_RESTART: "1",
    // The software renderer's shader cache is written by the web engine's
    // helper processes, which may outlive the program by a moment.
    MESA_SHADER_CACHE_DISABLE: "true",
    // The sanitizers' settings (their suppressions) reach the program as they reach the tests.
    ...Object.fromEntries(["LSAN_OPTIONS", "TSAN_OPTIONS"].filter((name) => process.env[name])
      .map((name) => [name, process.env[name]])),
    ...extraEnv,
  };
  // unshare and sh both end in exec: the child's pid is the program's.
  const [file, args] = readOnly
    ? [findOnPath("unshare"), ["-m", "--propagation", "private", "/bin/sh", "-c",
      'mount --bind -o ro "$0" "$0" && exec "$1"', programFolder, program]]
    : [program, []];
  const child = spawn(file, args, { cwd: home, env, stdio: ["ignore", "pipe", "pipe"] });
  const output = { out: "", err: "" };
  child.stdout.on("data", (d) => { output.out += d; });
  child.stderr.on("data", (d) => { output.err += d; });
  const exited = new Promise((resolve) => { child.on("exit", (code, signal) => resolve({ code, signal })); });
  return {
    child,
    configFolder: configFolder ?? programFolder,
    home,
    output,
    exited,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill("SIGTERM");
        const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
        await exited;
        clearTimeout(timer);
      }
      if (owned) install?.remove();
    },
  };
}
