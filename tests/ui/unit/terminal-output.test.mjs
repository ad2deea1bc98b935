import { test, mock, beforeEach, afterEach } from "node:test";
import assert from "node:assert/strict";
import {
  createOutputAckScheduler, createOutputSequencer, createDrawQueue, createInputWriter, createRepeatFilter,
  createWorkingState, createCursorBlinkTimeout, lastLineText, showsPrompt, readOutputPayload, textToBase64, base64ToBytes,
} from "../../../ui/features/terminal-output.js";

const flush = () => new Promise((resolve) => setImmediate(resolve));
const b64 = (text) => Buffer.from(text, "utf8").toString("base64");
const text = (bytes) => Buffer.from(bytes).toString("utf8");

beforeEach(() => mock.timers.enable({ apis: ["setTimeout"] }));
afterEach(() => mock.timers.reset());

test("acknowledgements within one batch go out once, with the highest seq", async () => {
  const sent = [];
  const acks = createOutputAckScheduler((seq) => { sent.push(seq); return Promise.resolve(); });
  for (const seq of [3, 7, 5, 0, -2, NaN, Infinity, "9"]) acks.schedule(seq);
  mock.timers.tick(249);
  await flush();
  assert.deepEqual(sent, []);
  mock.timers.tick(1);
  await flush();
  assert.deepEqual(sent, [7]);
  mock.timers.tick(1000);
  await flush();
  assert.deepEqual(sent, [7], "nothing pending, nothing sent");
});

test("one acknowledgement in flight; a failed one is kept for the next batch", async () => {
  const sent = [];
  const replies = [];
  const acks = createOutputAckScheduler((seq) => {
    sent.push(seq);
    return new Promise((resolve, reject) => replies.push({ resolve, reject }));
  });
  acks.schedule(4);
  mock.timers.tick(250);
  await flush();
  assert.deepEqual(sent, [4]);
  acks.schedule(6);
  mock.timers.tick(1000);
  await flush();
  assert.deepEqual(sent, [4], "no second request while the first is out");
  replies[0].reject(new Error("Terminal not found"));
  await flush();
  acks.schedule(5);
  mock.timers.tick(250);
  await flush();
  assert.deepEqual(sent, [4, 6], "the failed 4 is kept, and 6 is higher");
  replies[1].resolve();
  await flush();
  mock.timers.tick(1000);
  await flush();
  assert.deepEqual(sent, [4, 6]);
});

test("disposing sends what is pending at once and stops the timer", async () => {
  const sent = [];
  const acks = createOutputAckScheduler((seq) => { sent.push(seq); return Promise.resolve(); });
  acks.schedule(12);
  acks.dispose();
  await flush();
  assert.deepEqual(sent, [12]);
  acks.schedule(13);
  mock.timers.tick(1000);
  await flush();
  assert.deepEqual(sent, [12]);
});

// A sequencer wired to plain arrays: what it drew (text and seq), how often
// it reset, and the catch-ups it asked for, answered by the test.
function harness({ loaded = { data: "", seq: 0 } } = {}) {
  const drawn = [];
  const resets = [];
  const asked = [];
  let answer;
  const seq = createOutputSequencer({
    draw: (bytes, s) => { if (bytes.length) drawn.push([text(bytes), s]); },
    reset: () => resets.push(drawn.length),
    fetchSince: (afterSeq) => {
      asked.push(afterSeq);
      return new Promise((resolve, reject) => { answer = { resolve, reject }; });
    },
  });
  const ready = loaded === null ? Promise.resolve() : seq.load(() => Promise.resolve(loaded));
  const ev = (s, data = `c${s}`, extra = {}) => seq.handle({ data: b64(data), seq: s, snapshot: false, ...extra });
  return { seq, drawn, resets, asked, ev, ready, answer: () => answer };
}

test("1, 2, 4: two drawn, one catch-up from 2, duplicates ignored, the gap filled in order", async () => {
  const h = harness();
  await h.ready;
  h.ev(1); h.ev(2); h.ev(4); h.ev(2); h.ev(5);
  await flush();
  assert.deepEqual(h.drawn.map(([, s]) => s), [1, 2]);
  assert.deepEqual(h.asked, [2], "one catch-up, however many events show the gap");
  // Seq 3 arrives live while the answer is on its way: drawn, and not again.
  h.ev(3);
  h.answer().resolve({ mode: "delta", baseSeq: 2, lastSeq: 5, chunks: [3, 4, 5].map((s) => ({ seq: s, data: b64(`c${s}`) })) });
  await flush();
  assert.deepEqual(h.drawn.map(([t]) => t), ["c1", "c2", "c3", "c4", "c5"]);
  assert.equal(h.seq.lastSeq, 5);
  h.ev(6);
  assert.equal(h.seq.lastSeq, 6);
  assert.deepEqual(h.asked, [2]);
});

test("a first event beyond seq 1 on a panel that has drawn nothing is a gap", async () => {
  for (const loaded of [null, { data: "", seq: 0 }]) {
    const h = harness({ loaded });
    if (loaded === null) await h.seq.load(() => Promise.reject(new Error("Terminal not found")));
    else await h.ready;
    h.ev(3);
    assert.deepEqual(h.asked, [0], JSON.stringify(loaded));
    assert.deepEqual(h.drawn, []);
    h.answer().resolve({ mode: "delta", baseSeq: 0, lastSeq: 3, chunks: [1, 2, 3].map((s) => ({ seq: s, data: b64(`c${s}`) })) });
    await flush();
    assert.deepEqual(h.drawn.map(([t]) => t), ["c1", "c2", "c3"]);
  }
});

test("a stream without a snapshot draws from the start and catches up on request", async () => {
  const drawn = [];
  const asked = [];
  const answers = [];
  const seq = createOutputSequencer({
    draw: (bytes, s) => drawn.push([text(bytes), s]),
    reset: () => drawn.push(["reset"]),
    fetchSince: (afterSeq) => { asked.push(afterSeq); return new Promise((resolve) => answers.push(resolve)); },
    waitForLoad: false,
  });
  seq.handle({ data: b64("c1"), seq: 1 });
  seq.handle({ data: b64("c2"), seq: 2 });
  assert.deepEqual(drawn, [["c1", 1], ["c2", 2]]);
  // A drop lost 3 and 4 with nothing after them to show it: asked for.
  seq.catchUp();
  seq.catchUp();
  assert.deepEqual(asked, [2], "one catch-up at a time");
  seq.handle({ data: b64("c3"), seq: 3 });
  answers[0]({ mode: "delta", baseSeq: 2, lastSeq: 4, chunks: [3, 4].map((s) => ({ seq: s, data: b64(`c${s}`) })) });
  await flush();
  assert.deepEqual(drawn.filter(([t]) => t).map(([t]) => t), ["c1", "c2", "c3", "c4"]);
  assert.equal(seq.lastSeq, 4);
  seq.stop();
  seq.catchUp();
  assert.deepEqual(asked, [2], "a stopped stream asks nothing");
});

test("events during the snapshot wait for it; only those above its seq are drawn, after a reset", async () => {
  let release;
  const h = harness({ loaded: null });
  const loading = h.seq.load(() => new Promise((resolve) => { release = resolve; }));
  h.ev(5, "five"); h.ev(6, "six"); h.ev(7, "seven");
  assert.deepEqual(h.drawn, []);
  release({ data: b64("history"), seq: 6 });
  await loading;
  assert.deepEqual(h.drawn, [["history", 6], ["seven", 7]]);
  assert.deepEqual(h.resets, [0], "the screen is reset before the snapshot is drawn");
  assert.deepEqual(h.asked, []);
});

test("snapshots replace the screen; malformed or failed catch-ups change nothing", async () => {
  const h = harness();
  await h.ready;
  h.ev(1); h.ev(2);
  h.seq.handle({ data: b64("fresh"), seq: 40, snapshot: true });
  assert.equal(h.seq.lastSeq, 40);
  assert.deepEqual(h.resets, [0, 2]);
  h.ev(40); h.ev(41);
  assert.deepEqual(h.drawn.map(([t]) => t), ["c1", "c2", "fresh", "c41"]);

  for (const bad of [null, { mode: "delta" }, { mode: "snapshot", data: 7 }, "nonsense", new Error("Terminal not found")]) {
    h.ev(h.seq.lastSeq + 2);
    const before = [h.seq.lastSeq, h.drawn.length, h.resets.length];
    if (bad instanceof Error) h.answer().reject(bad); else h.answer().resolve(bad);
    await flush();
    assert.deepEqual([h.seq.lastSeq, h.drawn.length, h.resets.length], before, JSON.stringify(bad));
  }
  h.ev(h.seq.lastSeq + 2);
  h.answer().resolve({ mode: "snapshot", data: b64("all"), seq: 90 });
  await flush();
  assert.equal(h.seq.lastSeq, 90);
  assert.equal(h.drawn.at(-1)[0], "all");
  assert.equal(h.resets.at(-1), h.drawn.length - 1);
});

test("events dropped during a catch-up beyond its answer bring one more catch-up", async () => {
  const h = harness();
  await h.ready;
  h.ev(1); h.ev(3);
  h.ev(9);
  h.answer().resolve({ mode: "delta", baseSeq: 1, lastSeq: 3, chunks: [2, 3].map((s) => ({ seq: s, data: b64(`c${s}`) })) });
  await flush();
  assert.deepEqual(h.asked, [1, 3]);
});

test("payloads: bare text, objects with text data, anything else ignored", () => {
  const cases = [
    ["aGk=", { data: "aGk=", seq: undefined, snapshot: false }],
    [{ data: "aGk=", seq: 3, snapshot: false }, { data: "aGk=", seq: 3, snapshot: false }],
    [{ data: "aGk=", seq: "3", snapshot: "true" }, { data: "aGk=", seq: undefined, snapshot: false }],
    [{ data: "aGk=", seq: NaN, snapshot: true }, { data: "aGk=", seq: undefined, snapshot: true }],
    [{ data: 5, seq: 1 }, null],
    [null, null],
    [42, null],
  ];
  for (const [payload, expected] of cases) assert.deepEqual(readOutputPayload(payload), expected, JSON.stringify(payload));
});

test("the draw queue writes once per frame, waits for the widget, and a reset drops what is queued", () => {
  const frames = [];
  const writes = [];
  const drawn = [];
  const q = createDrawQueue({
    write: (bytes, done) => writes.push({ bytes: text(bytes), done }),
    requestFrame: (fn) => frames.push(fn),
    onDrawn: (bytes, seq) => drawn.push([text(bytes), seq]),
  });
  const enc = (s) => new TextEncoder().encode(s);
  for (let i = 1; i <= 100; i += 1) q.push(enc(`${i};`), i);
  assert.equal(frames.length, 1, "one frame asked for a hundred events");
  frames.shift()();
  assert.equal(writes.length, 1);
  assert.equal(writes[0].bytes.split(";").length, 101);
  q.push(enc("later"), 101);
  frames.shift()();
  assert.equal(writes.length, 1, "nothing new while the widget parses");
  writes[0].done();
  assert.deepEqual(drawn, [[writes[0].bytes, 100]]);
  q.push(enc("dropped"), 102);
  q.reset();
  q.push(enc("snap"), 7);
  frames.shift()();
  assert.equal(writes[1].bytes, "\x1bcsnap", "the reset travels in order with the bytes");
  writes[1].done();
  assert.deepEqual(drawn.at(-1), ["\x1bcsnap", 7]);
});

test("input is written in 16,384-byte pieces, one request at a time, texts in order", async () => {
  const writes = [];
  let inFlight = 0;
  let most = 0;
  const write = createInputWriter(async (data) => {
    inFlight += 1;
    most = Math.max(most, inFlight);
    await flush();
    writes.push(base64ToBytes(data));
    inFlight -= 1;
  });
  const paste = "x".repeat(39999) + "é";
  write(paste);
  await write("typed");
  assert.deepEqual(writes.map((w) => w.length), [16384, 16384, 7233, 5]);
  assert.equal(most, 1);
  assert.equal(Buffer.concat(writes.slice(0, 3)).toString("utf8"), paste);

  const failing = [];
  const write2 = createInputWriter(async (data) => {
    failing.push(text(base64ToBytes(data)).slice(0, 1));
    throw new Error("Terminal exited");
  });
  const told = [];
  const write3 = createInputWriter(async (data) => {
    failing.push(text(base64ToBytes(data)).slice(0, 1));
    throw new Error("Terminal exited");
  }, undefined, (e) => told.push(e.message));
  write2("a".repeat(20000));
  await write2("b");
  assert.deepEqual(failing, ["a", "b"], "a failed piece ends its text, the next text is still tried");
  await write3("c".repeat(20000));
  assert.deepEqual([failing.slice(2), told], [["c"], ["Terminal exited"]], "the first failure is told once, the rest dropped");
  assert.equal(textToBase64("é"), "w6k=");
});

test("the repeat filter drops doubled words from on-screen keyboards, never keys", () => {
  let now = 1000;
  const accept = createRepeatFilter(() => now);
  const cases = [
    ["ab", 0, true],
    ["ab", 50, false],
    ["ab", 150, true],
    ["a", 0, true],
    ["a", 10, true],
    ["\x1b[A", 0, true],
    ["\x1b[A", 10, true],
    ["y".repeat(64), 0, true],
    ["y".repeat(64), 10, true],
    ["y".repeat(63), 0, true],
    ["y".repeat(63), 10, false],
  ];
  for (const [data, after, expected] of cases) {
    now += after;
    assert.equal(accept(data), expected, `${JSON.stringify(data.slice(0, 8))} after ${after} ms`);
  }
});

test("prompt detection reads the visible last line", () => {
  const cases = [
    ["thinking...\r\n\x1b[32m\u276F\x1b[0m ", true],
    ["\x1b]0;title\x07\u256D\u2500\u2500\u256E\u2500\u2500", true],
    ["done\n\u256E \u2500", false],
    ["\u276F\nworking", false],
    ["\x1b[2K\x1b[1G", false],
  ];
  for (const [output, expected] of cases) {
    const line = lastLineText(output);
    assert.equal(Boolean(line) && showsPrompt(line), expected, JSON.stringify(output));
  }
});

test("working state: busy from a sent line until the prompt returns or output stops", () => {
  let now = 0;
  const changes = [];
  const enc = (s) => new TextEncoder().encode(s);
  const w = createWorkingState({ onChange: (busy) => changes.push(busy), now: () => now });
  w.output(enc("\u276F"));
  assert.deepEqual(changes, [], "nothing before the user sends input");
  w.userSentLine();
  w.output(enc("thinking"));
  w.output(enc("answer\r\n\u276F "));
  assert.deepEqual(changes, [true, false]);

  w.userSentLine();
  now = 4000;
  w.output(enc("still going"));
  now = 6000;
  mock.timers.tick(4000);
  assert.deepEqual(changes.slice(2), [true], "output 2 s before the check keeps it busy");
  now = 10000;
  mock.timers.tick(4000);
  assert.deepEqual(changes.slice(2), [true, false], "quiet for 3 s and more: idle");
  w.userSentLine();
  w.stop();
  assert.deepEqual(changes.slice(4), [true, false], "an ended terminal is idle");
});

test("cursor blink: on after each key, output or focus, off once all were 10 s ago", () => {
  let now = 0;
  const changes = [];
  const blink = createCursorBlinkTimeout({ setBlinking: (on) => changes.push(on), now: () => now });
  assert.equal(blink.blinking, true, "a new widget blinks");
  now = 6000;
  blink.activity();
  now = 10000;
  mock.timers.tick(10000);
  assert.deepEqual(changes, [], "activity 4 s before the first check keeps it blinking");
  now = 16000;
  mock.timers.tick(6000);
  assert.deepEqual(changes, [false], "quiet for 10 s: a steady cursor");
  now = 60000;
  mock.timers.tick(44000);
  assert.deepEqual(changes, [false], "no timer while it stays quiet");
  blink.activity();
  assert.deepEqual(changes, [false, true], "the next activity blinks at once");
  now = 70000;
  mock.timers.tick(10000);
  assert.deepEqual(changes, [false, true, false]);
  blink.activity();
  blink.dispose();
  now = 90000;
  mock.timers.tick(20000);
  assert.deepEqual(changes, [false, true, false, true], "a disposed widget is left alone");
});
