// The terminal panels' output and input paths, kept free of the page and the
// widget so they can be exercised on their own: reading "pty-data-" events in
// sequence order, catching up after a gap, batching acknowledgements and
// drawing, cutting input into bounded writes, the repeat filter, the
// working-state detector and the cursor's blink time-out.

export const kWriteChunkBytes = 16384;
export const kAckDelayMs = 250;
export const kRepeatWindowMs = 100;
export const kIdleCheckMs = 4000;
export const kQuietForIdleMs = 3000;
export const kCursorBlinkMs = 10000;

const kEsc = "\x1b";
// RIS: a full reset travels with the bytes, so it takes effect exactly
// between what the widget has already been given and what follows.
const kResetBytes = new Uint8Array([0x1b, 0x63]);

const kNoBytes = new Uint8Array(0);
const utf8Encoder = new TextEncoder();

export function utf8Bytes(text) {
  return utf8Encoder.encode(String(text));
}

export function base64ToBytes(text) {
  if (typeof Uint8Array.fromBase64 === "function") return Uint8Array.fromBase64(text);
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export function bytesToBase64(bytes) {
  if (typeof bytes.toBase64 === "function") return bytes.toBase64();
  let binary = "";
  const step = 0x8000;
  for (let i = 0; i < bytes.length; i += step) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + step));
  }
  return btoa(binary);
}

export function textToBase64(text) {
  return bytesToBase64(utf8Bytes(text));
}

// UTF-8 of `text` cut into pieces of at most `size` bytes, in order.
export function chunkUtf8(text, size = kWriteChunkBytes) {
  const bytes = utf8Bytes(text);
  const pieces = [];
  for (let at = 0; at < bytes.length; at += size) pieces.push(bytes.subarray(at, at + size));
  return pieces;
}

// Input toward a terminal: each text is sent as base64 pieces of at most
// 16,384 bytes, every piece waiting for the one before it, and texts wait for
// the texts before them, so a large paste never becomes one oversized
// request and keys typed meanwhile arrive after it. A failed piece ends its
// text (the terminal is gone or ended) and is told to `onError`; later texts
// are tried again.
export function createInputWriter(send, size = kWriteChunkBytes, onError = () => {}) {
  let chain = Promise.resolve();
  return (text) => {
    const pieces = chunkUtf8(text, size);
    if (!pieces.length) return chain;
    chain = chain.then(async () => {
      for (const piece of pieces) await send(bytesToBase64(piece));
    }).catch((error) => {
      try { onError(error); } catch { /* the writer goes on */ }
    });
    return chain;
  };
}

// One "pty-data-" payload: a bare text is data without a sequence number; an
// object needs a text `data`. Anything else answers null and is ignored.
export function readOutputPayload(payload) {
  if (typeof payload === "string") return { data: payload, seq: undefined, snapshot: false };
  if (!payload || typeof payload !== "object" || typeof payload.data !== "string") return null;
  const seq = typeof payload.seq === "number" && Number.isFinite(payload.seq) ? payload.seq : undefined;
  return { data: payload.data, seq, snapshot: payload.snapshot === true };
}

// Acknowledges drawn output to the core: the highest pending seq, at most
// one request per `delayMs` and one in flight; a failed send keeps its seq
// for the next batch.
export function createOutputAckScheduler(send, delayMs = kAckDelayMs, timers = globalThis) {
  let pending = 0;
  let timer = null;
  let inFlight = false;
  let disposed = false;

  const startTimer = () => {
    if (disposed || timer !== null || inFlight || pending <= 0) return;
    timer = timers.setTimeout(fire, delayMs);
  };

  const fire = () => {
    timer = null;
    const seq = pending;
    pending = 0;
    if (seq <= 0) return;
    inFlight = true;
    Promise.resolve()
      .then(() => send(seq))
      .catch(() => { pending = Math.max(pending, seq); })
      .finally(() => {
        inFlight = false;
        startTimer();
      });
  };

  return {
    schedule(seq) {
      if (typeof seq !== "number" || !Number.isFinite(seq) || seq <= 0) return;
      pending = Math.max(pending, seq);
      startTimer();
    },
    dispose() {
      disposed = true;
      if (timer !== null) timers.clearTimeout(timer);
      timer = null;
      if (pending > 0 && !inFlight) {
        const seq = pending;
        pending = 0;
        Promise.resolve().then(() => send(seq)).catch(() => {});
      }
    },
  };
}

// What the page hands the widget, gathered per animation frame: one write
// per frame however many events arrived, and none while the widget is still
// parsing the previous one, so a flooding terminal costs one write per frame
// instead of one per event. `onDrawn` hears of the bytes once the widget has
// taken them, with the highest seq among them.
export function createDrawQueue({ write, requestFrame, onDrawn }) {
  let parts = [];
  let size = 0;
  let seq = 0;
  let framePending = false;
  let writing = false;
  let stopped = false;

  const flush = () => {
    framePending = false;
    if (stopped || writing || (parts.length === 0 && seq === 0)) return;
    const batch = parts.length === 1 ? parts[0] : concat(parts, size);
    const batchSeq = seq;
    parts = [];
    size = 0;
    seq = 0;
    writing = true;
    const done = () => {
      writing = false;
      if (stopped) return;
      onDrawn?.(batch, batchSeq);
      if (parts.length || seq) schedule();
    };
    if (batch.length === 0) done();
    else write(batch, done);
  };

  const schedule = () => {
    if (framePending || stopped) return;
    framePending = true;
    requestFrame(flush);
  };

  return {
    push(bytes, bytesSeq) {
      if (stopped) return;
      if (bytes && bytes.length) {
        parts.push(bytes);
        size += bytes.length;
      }
      if (typeof bytesSeq === "number" && bytesSeq > seq) seq = bytesSeq;
      schedule();
    },
    // Bytes not yet handed over would be wiped anyway: drop them.
    reset() {
      if (stopped) return;
      parts = [kResetBytes];
      size = kResetBytes.length;
      seq = 0;
      schedule();
    },
    stop() {
      stopped = true;
      parts = [];
      size = 0;
    },
  };
}

function concat(parts, size) {
  const out = new Uint8Array(size);
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

// The per-panel reading of "pty-data-" events. `lastSeq` is the highest seq
// drawn. Events are drawn in sequence order, duplicates dropped, and a gap is
// filled by one catch-up at a time. While `load` (the terminal's snapshot
// when the panel attaches) is pending, live events wait and are then judged
// against the snapshot's seq, so nothing is drawn twice. Every seq reaches
// `draw`, with its bytes or with none (a catch-up that brought nothing new),
// so that it is acknowledged once drawn. A panel that gets no snapshot
// (`waitForLoad` false) reads live events from the start.
export function createOutputSequencer({ draw, reset, fetchSince, waitForLoad = true }) {
  let lastSeq = 0;
  let drewUnnumbered = false;
  let catchingUp = false;
  let highestMissed = 0;
  // Live events wait from the start until `load` has drawn the snapshot.
  let held = waitForLoad ? [] : null;
  let stopped = false;

  const drawData = (data, seq) => {
    if (seq === undefined) drewUnnumbered = true;
    let bytes = kNoBytes;
    try { bytes = base64ToBytes(data); } catch { /* a corrupt chunk draws nothing */ }
    draw(bytes, seq);
  };

  const applyEvent = (event) => {
    if (event.snapshot) {
      lastSeq = event.seq ?? 0;
      reset();
      drawData(event.data, lastSeq);
      return;
    }
    if (event.seq !== undefined) {
      if (event.seq <= lastSeq) return;
      // A panel that has drawn nothing numbered yet has missed what came
      // before its first event as surely as one that skipped a number; only
      // a stream without numbers gives no way to tell.
      if (event.seq > lastSeq + 1 && (lastSeq > 0 || !drewUnnumbered)) {
        highestMissed = Math.max(highestMissed, event.seq);
        catchUp();
        return;
      }
      lastSeq = event.seq;
    }
    drawData(event.data, event.seq);
  };

  const applyRecovery = (answer) => {
    if (!answer || typeof answer !== "object") return false;
    if (answer.mode === "snapshot" && typeof answer.data === "string") {
      lastSeq = finiteOr(answer.seq, 0);
      reset();
      drawData(answer.data, lastSeq);
      return true;
    }
    if (answer.mode === "delta" && Array.isArray(answer.chunks)) {
      // Events drawn while the answer was on its way may overlap its chunks.
      for (const chunk of answer.chunks) {
        const seq = finiteOr(chunk?.seq, NaN);
        if (!(seq > lastSeq) || typeof chunk.data !== "string") continue;
        lastSeq = seq;
        drawData(chunk.data, seq);
      }
      lastSeq = Math.max(lastSeq, finiteOr(answer.lastSeq, 0));
      draw(kNoBytes, lastSeq);
      return true;
    }
    return false;
  };

  const catchUp = () => {
    if (catchingUp || stopped) return;
    catchingUp = true;
    const before = lastSeq;
    let repaired = false;
    let request;
    try { request = Promise.resolve(fetchSince(lastSeq)); } catch (error) { request = Promise.reject(error); }
    request
      .then((answer) => { if (!stopped) repaired = applyRecovery(answer); })
      .catch(() => {})
      .finally(() => {
        catchingUp = false;
        // Events dropped while the answer was on its way may lie beyond it.
        if (repaired && lastSeq > before && highestMissed > lastSeq) catchUp();
      });
  };

  return {
    handle(payload) {
      if (stopped) return;
      const event = readOutputPayload(payload);
      if (!event) return;
      if (held) held.push(event);
      else applyEvent(event);
    },
    // Replaces the screen with the terminal's snapshot before any live event
    // is drawn; a failed snapshot leaves the live events to the usual rules.
    async load(fetchSnapshot) {
      try {
        const snap = await fetchSnapshot();
        if (!stopped && snap && typeof snap === "object" && typeof snap.data === "string") {
          lastSeq = finiteOr(snap.seq, 0);
          reset();
          drawData(snap.data, lastSeq);
        }
      } catch {
        // The live events and a catch-up repair the screen.
      }
      const waiting = held || [];
      held = null;
      if (!stopped) for (const event of waiting) applyEvent(event);
    },
    // Asks for whatever came after lastSeq: for a stream that may have
    // lost events without a later one to show the gap (a dropped
    // connection).
    catchUp() {
      if (!stopped) catchUp();
    },
    stop() { stopped = true; },
    get lastSeq() { return lastSeq; },
  };
}

function finiteOr(value, fallback) {
  return typeof value === "number" && Number.isFinite(value) ? value : fallback;
}

// Drops a piece of input that repeats the previous one within 100 ms: some
// on-screen keyboards send every word twice. Single characters (a doubled
// letter is real typing) and escape sequences (held arrow keys) always pass.
export function createRepeatFilter(now = () => Date.now(), windowMs = kRepeatWindowMs) {
  let last = null;
  let lastAt = -Infinity;
  return (data) => {
    const at = now();
    const length = [...data].length;
    const repeat = data === last && length >= 2 && length <= 63 && !data.startsWith(kEsc) && at - lastAt <= windowMs;
    last = data;
    lastAt = at;
    return !repeat;
  };
}

const kCsi = /\x1b\[[0-9;]*[A-Za-z]/g;
const kOsc = /\x1b\][^\x07]*\x07/g;

// The visible text of the last line of some output: after the last line
// feed, without colour and cursor sequences or window-title strings.
export function lastLineText(text) {
  const line = text.slice(text.lastIndexOf("\n") + 1);
  return line.replace(kOsc, "").replace(kCsi, "").trim();
}

// The agents' input prompts: a line ending in ❯, or the top border of an
// input box (╮ followed by ─).
export function showsPrompt(line) {
  return line.endsWith("\u276F") || line.includes("\u256E\u2500");
}

// Whether the agent in a panel is working: busy from the moment the user
// sends a line, idle again when its prompt comes back, when it has been
// quiet for a while, or when the terminal ends. `onChange(busy)` hears of
// every change.
export function createWorkingState({ onChange, now = () => Date.now(), timers = globalThis }) {
  let busy = false;
  let userSentInput = false;
  let lastOutputAt = -Infinity;
  let timer = null;
  const decoder = new TextDecoder();

  const clearTimer = () => {
    if (timer !== null) timers.clearTimeout(timer);
    timer = null;
  };
  const setBusy = (value) => {
    if (value === busy) return;
    busy = value;
    if (!busy) clearTimer();
    onChange(busy);
  };
  const restartTimer = () => {
    clearTimer();
    timer = timers.setTimeout(() => {
      timer = null;
      if (now() - lastOutputAt >= kQuietForIdleMs) setBusy(false);
      else restartTimer();
    }, kIdleCheckMs);
  };

  return {
    userSentLine() {
      userSentInput = true;
      setBusy(true);
      restartTimer();
    },
    output(bytes) {
      lastOutputAt = now();
      if (!userSentInput) return;
      const line = lastLineText(decoder.decode(bytes));
      if (line && showsPrompt(line)) setBusy(false);
      else if (busy) restartTimer();
    },
    stop() {
      clearTimer();
      setBusy(false);
    },
    // The panel is going away: no timer, no last word.
    dispose() {
      clearTimer();
      busy = false;
    },
    get busy() { return busy; },
  };
}

// The focused widget's cursor blinks by an endless CSS animation, and while
// one runs the web engine draws every display frame (about 60 a second, for
// a cursor that changes twice). As GTK's own text fields do, the cursor
// blinks for a while after the last key, output or focus, then stays lit
// until the next one. One timer per quiet spell, none while blinking is off.
export function createCursorBlinkTimeout({ setBlinking, now = () => Date.now(), timers = globalThis, blinkForMs = kCursorBlinkMs }) {
  let lastActivityAt = now();
  let blinking = true;
  let timer = null;
  let disposed = false;
  const check = () => {
    timer = null;
    if (disposed) return;
    const left = lastActivityAt + blinkForMs - now();
    if (left > 0) {
      timer = timers.setTimeout(check, left);
      return;
    }
    blinking = false;
    setBlinking(false);
  };
  timer = timers.setTimeout(check, blinkForMs);
  return {
    activity() {
      if (disposed) return;
      lastActivityAt = now();
      if (!blinking) {
        blinking = true;
        setBlinking(true);
      }
      if (timer === null) timer = timers.setTimeout(check, blinkForMs);
    },
    dispose() {
      disposed = true;
      if (timer !== null) timers.clearTimeout(timer);
      timer = null;
    },
    get blinking() { return blinking; },
  };
}
