// Terminal panels on another workstation's terminals, reached through a
// relay client session: every terminal command goes as a relayed invoke, and
// the output arrives as the session's forwarded events. The output path is
// the local panels' own (sequence order, catch-up, batched
// acknowledgements); on top of it the panel follows the session through its
// drops, catching up by sequence number when it is back, and reports its
// terminal usage to the cloud for that workstation. The pure rules live in
// relay-terminal-rules.js.
import { invoke, listen } from "../bridge/shell.js";
import { panels, focusedTermId, setStatus, errorText } from "../app/state.js";
import {
  addPanelRecord, checkGridSpace, closePanel, createWidget, drawFrame, focusTerminal, loadTerminalWidget, mountPanel, updateGrid,
  wireHeader, wireKeys, wireSearch,
} from "./terminals.js";
import { createDrawQueue, createInputWriter, createOutputAckScheduler, createOutputSequencer } from "./terminal-output.js";
import { buildRelayPanelElements } from "./terminal-panel.js";
import {
  applyOutputHealth, classifyRelayError, createUsageReporter, createUsageState,
  noteRelayDisconnect, pickListedTerminal, relayEventPrefix, relayPanelId, remoteTerminalIds, spawnedTerminalId,
} from "./relay-terminal-rules.js";

const relayInvoke = (sessionId, cmd, args) => invoke("relay_client_invoke", { sessionId, cmd, args });

function stopAll(list) {
  for (const stop of list) {
    try { if (typeof stop === "function") stop(); } catch { /* already gone */ }
  }
}

function relayPanelsOf(sessionId) {
  return panels.filter((p) => p.isRelay && p.relaySessionId === sessionId);
}

function focusExisting(panel, name) {
  focusTerminal(panel.termId);
  setStatus(`Relay terminal already open: ${name}`);
  return panel;
}

// The remote terminal a new panel shows: the one asked for, a new one, or a
// listed one that no panel of this session shows yet.
async function chooseRemoteTerminal(sessionId, options) {
  if (options.remoteTermId) return String(options.remoteTermId);
  let listed = [];
  if (!options.forceNew) {
    listed = remoteTerminalIds(await relayInvoke(sessionId, "list_running_terminals", {}).catch(() => []));
  }
  if (options.forceNew || listed.length === 0) {
    const answer = await relayInvoke(sessionId, "pty_spawn", { cwd: options.cwd || "", command: options.command || "" });
    return spawnedTerminalId(answer);
  }
  return pickListedTerminal(listed, relayPanelsOf(sessionId).map((p) => p.remoteTermId));
}

// Opens (or focuses) a panel on a terminal of the workstation `instanceId`
// reached through the relay client session `relaySessionId`; `name` is the
// workstation's display name. Answers the panel record, or null when the
// grid is full or no remote terminal could be had.
export async function spawnRelayTerminal(relaySessionId, name, instanceId, options = {}) {
  const opts = options && typeof options === "object" ? options : {};
  const sessionId = String(relaySessionId);
  const requested = opts.remoteTermId ? String(opts.remoteTermId) : null;
  const mine = relayPanelsOf(sessionId);
  const existing = requested
    ? mine.find((p) => p.remoteTermId === requested)
    : !opts.forceNew && instanceId ? mine.find((p) => p.relayInstanceId === instanceId) : null;
  if (existing) return focusExisting(existing, name);
  if (!checkGridSpace()) return null;

  setStatus(`Starting relay terminal to ${name}...`);
  // The widget loads while the workstation answers.
  const widgetLoading = loadTerminalWidget();
  const remoteTermId = await chooseRemoteTerminal(sessionId, opts);
  if (!remoteTermId) {
    setStatus("Failed to get remote terminal ID");
    return null;
  }
  const termId = relayPanelId(sessionId, remoteTermId);
  const widget = await widgetLoading;
  const shown = panels.find((p) => p.termId === termId);
  if (shown) return focusExisting(shown, name);
  // The grid may have filled while the workstation answered.
  if (!checkGridSpace()) return null;

  const displayName = opts.label || (opts.forceNew ? `${name} \u00B7 ${remoteTermId}` : name);
  const { terminal, fitAddon, searchAddon } = createWidget(widget);
  const els = buildRelayPanelElements({ termId, name: displayName, relayName: name, instanceId });
  const record = {
    termId, remoteTermId, sessionId: opts.sessionId || null, name: displayName, cwd: opts.cwd || "",
    terminal, fitAddon, searchAddon, openSearch: () => {},
    panel: els.panel, header: els.header, headerName: els.headerName,
    unlisten: null, unlistenExit: null, unlistenDrop: null, unlistenDragOver: null, unlistenDragLeave: null,
    unlistenRelayConnected: null, unlistenRelayDisconnected: null, unlistenRelayHostStatus: null,
    disposeOutputAck: null, isRunning: false, isRelay: true, terminated: false, lastOutputAt: 0,
    relaySessionId: sessionId, relayInstanceId: instanceId || null, relayName: name,
    pendingAgent: opts.pendingAgent ?? null, pendingPrompt: opts.pendingPrompt ?? null,
    pendingSessionIds: opts.pendingSessionIds ?? null, createdAtMs: opts.createdAtMs ?? Date.now(),
    reportTerminalUsage: null, disposeTerminalUsage: null, resizeRemote: null, relayCleanup: null,
  };

  const usage = createUsageState({ instanceId: instanceId || null, terminalId: remoteTermId, terminalName: displayName });
  const reporter = createUsageReporter(usage, (id, payload) => invoke("report_instance_terminal_usage_cmd", {
    instanceId: id, payload,
  }));
  record.usage = usage;
  record.reportTerminalUsage = (o) => reporter.report(o);
  record.disposeTerminalUsage = () => reporter.dispose();

  // Closed because the other side ended: the remote terminal is not killed.
  const closeByRemote = () => closePanel(termId, { suppressRemoteKill: true });

  const onRelayError = (error, action) => {
    if (record.terminated) return;
    const kind = classifyRelayError(error);
    if (kind === "remote-gone") {
      record.terminated = true;
      setStatus(`Remote terminal ended: ${record.name}`);
      closeByRemote();
    } else if (kind === "transport") {
      usage.reconnectInFlight = true;
      setStatus(`Relay disconnected while ${action}; waiting to reconnect...`);
      reporter.report({ force: true });
    } else {
      console.warn(`Relay terminal ${record.name}: ${action} failed: ${errorText(error)}`);
    }
  };

  const write = createInputWriter(
    (data) => relayInvoke(sessionId, "pty_write", { termId: remoteTermId, data }),
    undefined,
    (error) => onRelayError(error, "writing input"),
  );

  let sentSize = "";
  record.resizeRemote = (rows, cols) => {
    const size = `${rows}x${cols}`;
    if (size === sentSize) return;
    sentSize = size;
    relayInvoke(sessionId, "pty_resize", { termId: remoteTermId, rows, cols }).catch((error) => {
      sentSize = "";
      onRelayError(error, "resizing terminal");
    });
  };

  const ack = createOutputAckScheduler((seq) => relayInvoke(sessionId, "ack_pty_output", { termId: remoteTermId, seq })
    .then((health) => { applyOutputHealth(usage, health); }));
  record.disposeOutputAck = () => ack.dispose();

  let sequencer = null;
  const drawQueue = createDrawQueue({
    write: (bytes, done) => terminal.write(bytes, done),
    requestFrame: drawFrame,
    onDrawn: (bytes, seq) => {
      if (seq) ack.schedule(seq);
      usage.latestSeq = Math.max(usage.latestSeq, sequencer.lastSeq);
      if (bytes.length) {
        record.lastOutputAt = Date.now();
        if (focusedTermId !== termId) els.header.classList.add("has-activity");
      }
      reporter.report();
    },
  });
  sequencer = createOutputSequencer({
    draw: (bytes, seq) => drawQueue.push(bytes, seq),
    reset: () => drawQueue.reset(),
    fetchSince: (afterSeq) => relayInvoke(sessionId, "get_pty_output_since", { termId: remoteTermId, afterSeq })
      .then((answer) => {
        if (answer?.mode === "snapshot" && typeof answer.data === "string") usage.snapshotFallbackCount += 1;
        return answer;
      }),
    waitForLoad: false,
  });

  // The listens are kept by the session and sent again after each reconnect;
  // the data one carries the last seq drawn, so the workstation forwards
  // only what came after it.
  // A panel closed meanwhile (a reconnect's listens were still going out)
  // must not leave a listen behind its unlisten.
  let closed = false;
  const subscribe = async () => {
    if (closed) return;
    await invoke("relay_client_listen", {
      sessionId, event: `pty-data-${remoteTermId}`, options: { afterSeq: sequencer.lastSeq },
    });
    if (closed) return;
    await invoke("relay_client_listen", { sessionId, event: `pty-exit-${remoteTermId}` });
  };

  record.relayCleanup = (closeOptions = {}) => {
    closed = true;
    reporter.dispose();
    // One after the other: the session must still be there for each.
    (async () => {
      for (const event of [`pty-data-${remoteTermId}`, `pty-exit-${remoteTermId}`]) {
        await invoke("relay_client_unlisten", { sessionId, event }).catch(() => {});
      }
      if (!closeOptions.suppressRemoteKill) {
        await relayInvoke(sessionId, "pty_kill", { termId: remoteTermId }).catch(() => {});
      }
      if (!relayPanelsOf(sessionId).some((p) => p !== record)) {
        await invoke("relay_client_disconnect", { sessionId }).catch(() => {});
      }
    })();
  };

  wireHeader(record, els, { rename: false });
  wireSearch(record, els);
  els.panel.addEventListener("mousedown", () => { if (focusedTermId !== termId) focusTerminal(termId); });
  mountPanel(els, terminal);
  wireKeys(record, els);

  terminal.onData((data) => {
    if (record.terminated) { closeByRemote(); return; }
    if (focusedTermId !== termId) focusTerminal(termId);
    else els.header.classList.remove("has-activity");
    write(data);
  });
  terminal.onResize(({ rows, cols }) => record.resizeRemote(rows, cols));

  const stopOutput = () => {
    sequencer.stop();
    drawQueue.stop();
  };
  const prefix = relayEventPrefix(sessionId);
  try {
    const unlistenData = await listen(`${prefix}pty-data-${remoteTermId}`, (e) => sequencer.handle(e?.payload));
    record.unlisten = () => { unlistenData(); stopOutput(); };
    record.unlistenExit = await listen(`${prefix}pty-exit-${remoteTermId}`, () => {
      if (record.terminated) return;
      record.terminated = true;
      closeByRemote();
    });
    record.unlistenRelayConnected = await listen(`${prefix}connected`, async () => {
      if (record.terminated) return;
      usage.reconnectInFlight = false;
      try {
        await subscribe();
      } catch (error) {
        onRelayError(error, "subscribing to output");
      }
      sequencer.catchUp();
      reporter.report();
    });
    record.unlistenRelayDisconnected = await listen(`${prefix}disconnected`, (e) => {
      if (record.terminated) return;
      noteRelayDisconnect(usage, e?.payload);
      reporter.report({ force: true });
    });
    // The workstation's own relay socket dropped and came back while this
    // session stayed connected: its new connection knows none of the
    // listens, so they go again from the last seq drawn, and what came
    // meanwhile is fetched.
    record.unlistenRelayHostStatus = await listen(`${prefix}host-status`, async (e) => {
      if (record.terminated || e?.payload?.online !== true) return;
      try {
        await subscribe();
      } catch (error) {
        onRelayError(error, "subscribing to output");
      }
      sequencer.catchUp();
    });
  } catch (error) {
    stopAll([record.unlisten || stopOutput, record.unlistenExit, record.unlistenRelayConnected,
      record.unlistenRelayDisconnected, record.unlistenRelayHostStatus, record.disposeOutputAck,
      record.disposeTerminalUsage]);
    try { terminal.dispose(); } catch { /* already gone */ }
    els.panel.remove();
    updateGrid();
    throw error;
  }

  addPanelRecord(record);
  focusTerminal(termId);
  setStatus(`Relay terminal opened: ${name}`);
  try {
    await subscribe();
  } catch (error) {
    onRelayError(error, "subscribing to output");
  }
  return record;
}
