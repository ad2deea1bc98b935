// What every end-to-end suite shares: named steps, the skip rule (a missing
// environment skips with exit 77, except under CI=true where it fails), and
// waiting for the real program's automation bridge.
import { BridgeClient } from "./bridge-client.mjs";
import { launchProgram, runningInCi, startXvfb } from "./program.mjs";

export const kSkip = 77;
export const kStartMs = 60000;

export class Skip extends Error {}
// Leaves one step out; the suite goes on and ends skipped.
export class SkipStep extends Error {}

// After a failure (not a skip), what the program printed, for the log.
export function printProgramOutput(program, error) {
  if (!program || error instanceof Skip) return;
  console.log("--- program output ---");
  console.log(program.output.out);
  console.log(program.output.err);
}

function finishSkipped(reason) {
  console.log(`${runningInCi ? "FAIL" : "SKIP"}: the end-to-end suite cannot run: ${reason}`);
  process.exit(runningInCi ? 1 : kSkip);
}

export async function step(name, fn) {
  const started = Date.now();
  try {
    const value = await fn();
    console.log(`ok - ${name} (${Date.now() - started} ms)`);
    return value;
  } catch (error) {
    if (error instanceof SkipStep) {
      console.log(`skip - ${name}: ${error.message}`);
      return null;
    }
    if (!(error instanceof Skip)) console.log(`not ok - ${name}`);
    throw error;
  }
}

// The program ends early (it failed to start) or the bridge comes up.
export async function bridgeOf(program, { timeoutMs = kStartMs } = {}) {
  const early = program.exited.then((status) => ({ status }));
  const found = BridgeClient.find(program.configFolder, program.child.pid, { timeoutMs })
    .then((client) => ({ client }));
  const first = await Promise.race([early, found]);
  if (first.status) {
    const why = `${program.output.err}${program.output.out}`.trim();
    if (/not available yet/.test(why)) throw new Skip(`the program has no desktop shell yet ("${why.split("\n")[0]}")`);
    throw new Error(`the program ended before its automation bridge started (${JSON.stringify(first.status)}): ${why}`);
  }
  return first.client;
}

// Starts a private X server and the program on it, runs `body` with the
// program and always stops both. The program's output is shown when the
// body failed (a skip is not a failure).
export async function withProgram(body) {
  const xvfb = await startXvfb();
  const program = launchProgram({ display: xvfb.display });
  try {
    return await body(program);
  } catch (error) {
    printProgramOutput(program, error);
    throw error;
  } finally {
    await program.stop();
    await xvfb.stop();
  }
}

// Runs a suite's main function and ends the process with its outcome.
export function runSuite(main) {
  main().then(() => process.exit(0), (error) => {
    if (error instanceof Skip) finishSkipped(error.message);
    console.error(error?.stack || String(error));
    process.exit(1);
  });
}
