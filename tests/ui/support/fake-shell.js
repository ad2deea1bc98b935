// Installed in the page before any module runs: the shell's global object,
// recording every call and answering invokes from a table. A command that is
// not in the table is refused the way the core refuses an unknown command.
export function installFakeShell(setup) {
  const answers = setup.answers || {};
  const record = { calls: [], listens: [], windowCalls: [], opened: [], dialogs: [] };
  const handlers = {};
  window.__fakeShell = record;

  record.emit = (event, payload) => {
    for (const h of handlers[event] || []) h({ event, payload });
  };
  record.names = () => record.calls.map((c) => c.cmd);
  record.listenerCount = (event) => (handlers[event] || []).length;
  // Later answers of a command, for tests whose world changes mid-way.
  record.setAnswer = (cmd, entry) => { answers[cmd] = entry; };

  // Commands whose answers wait until the test lets them go
  // (`record.release(cmd)`): a slow core, one command at a time.
  const held = new Map((setup.held || []).map((cmd) => [cmd, []]));
  record.held = () => [...held].filter(([, waiting]) => waiting.length).map(([cmd]) => cmd);
  record.release = (cmd) => {
    const waiting = held.get(cmd) || [];
    held.delete(cmd);
    for (const go of waiting) go();
  };

  // Answers not settled yet. The shell is idle when none is out (held ones
  // aside) and a whole turn of the page's event loop went by without a new
  // call: by then what the page does with the answers (its continuations)
  // has run, so a call that was going to follow would have been made.
  let pending = 0;
  const heldOut = () => [...held.values()].reduce((n, waiting) => n + waiting.length, 0);
  record.whenIdle = () => new Promise((resolve) => {
    const check = (seen) => setTimeout(() => {
      if (pending === heldOut() && record.calls.length === seen) resolve();
      else check(record.calls.length);
    }, 0);
    check(record.calls.length);
  });

  const answer = (cmd, args) => {
    pending += 1;
    const settled = (p) => p.finally(() => { pending -= 1; });
    return settled(reply(cmd, args));
  };

  const reply = (cmd, args) => {
    record.calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})) });
    if (held.has(cmd)) {
      return new Promise((resolve) => { held.get(cmd).push(resolve); }).then(() => answerFromTable(cmd, args));
    }
    return answerFromTable(cmd, args);
  };

  const answerFromTable = (cmd, args) => {
    if (!Object.prototype.hasOwnProperty.call(answers, cmd)) {
      return Promise.reject(new Error(`Unknown command: ${cmd}`));
    }
    const entry = answers[cmd];
    // Set from inside the page (setAnswer): answers computed from the
    // arguments, or held back until the test lets them go.
    if (typeof entry === "function") return Promise.resolve().then(() => entry(args));
    if (entry && typeof entry === "object" && "error" in entry) return Promise.reject(new Error(entry.error));
    if (entry && typeof entry === "object" && "ok" in entry) return Promise.resolve(JSON.parse(JSON.stringify(entry.ok)));
    return Promise.resolve(JSON.parse(JSON.stringify(entry)));
  };

  let maximized = Boolean(setup.maximized);
  const win = { label: "main" };
  for (const name of ["minimize", "maximize", "unmaximize", "toggleMaximize", "hide", "show", "setFocus", "close", "setTitle", "startDragging"]) {
    win[name] = (...args) => {
      record.windowCalls.push(name);
      if (name === "maximize") maximized = true;
      if (name === "unmaximize") maximized = false;
      return Promise.resolve();
    };
  }
  win.isMaximized = () => Promise.resolve(maximized);

  const shell = {
    core: { invoke: answer },
    event: {
      listen: (event, handler) => {
        record.listens.push(event);
        (handlers[event] ||= []).push(handler);
        return Promise.resolve(() => {
          handlers[event] = (handlers[event] || []).filter((h) => h !== handler);
        });
      },
    },
    window: { getCurrentWindow: () => win },
    dialog: {
      open: (options) => {
        record.dialogs.push(options);
        return Promise.resolve(setup.dialogAnswer ?? null);
      },
    },
    opener: { openUrl: (url) => { record.opened.push(url); return Promise.resolve(); } },
    webviewWindow: { WebviewWindow: class {} },
  };
  if (setup.version !== null) shell.app = { getVersion: () => Promise.resolve(setup.version || "0.4.298") };
  window.__KORVANEL_SHELL__ = shell;

  if (setup.remoteMode) {
    document.addEventListener("DOMContentLoaded", () => document.body.classList.add("remote-mode"));
  }
}
