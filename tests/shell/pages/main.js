// Answers automation requests the way the desktop page does, with methods
// that exercise the shell's object.
import { describe } from './lib/helper.js';

const shell = window.__KORVANEL_SHELL__;

const burst = async ({ count }) => {
  let received = 0;
  let batches = 0;
  let inBatch = false;
  let lastSeq = -1;
  let ordered = true;
  let finish;
  const done = new Promise((resolve) => { finish = resolve; });
  const offData = await shell.event.listen('pty-data-burst', ({ event, payload }) => {
    if (event !== 'pty-data-burst') ordered = false;
    if (payload.seq !== lastSeq + 1) ordered = false;
    lastSeq = payload.seq;
    received += 1;
    // Handlers of one delivery run in one task; a microtask marks its end.
    if (!inBatch) {
      inBatch = true;
      batches += 1;
      queueMicrotask(() => { inBatch = false; });
    }
  });
  const offDone = await shell.event.listen('burst-done', ({ payload }) => finish(payload.count));
  await shell.core.invoke('emit_burst', { event: 'pty-data-burst', count });
  const announced = await done;
  offData();
  offDone();
  return { received, batches, ordered, announced };
};

// A viewer window made, found, placed, sized, put full screen and closed
// the way the remote-desktop launcher does it.
const viewerWindow = async ({ label }) => {
  const { WebviewWindow } = shell.webviewWindow;
  const made = new WebviewWindow(label, {
    url: 'index.html', title: 'Viewer - test', width: 900, height: 600, minWidth: 720, minHeight: 480,
    decorations: false, center: false, focus: true, resizable: true,
  });
  await made.created;
  const found = await WebviewWindow.getByLabel(label);
  const labels = (await WebviewWindow.getAll()).map((w) => w.label).sort();
  await found.setMinSize(720, 480);
  await found.setPosition(40, 52);
  await found.setSize(800, 500);
  await new Promise((r) => setTimeout(r, 500));
  const inner = await found.innerSize();
  const at = await found.outerPosition();
  const badSize = await found.setSize('x', 1).then(() => null, (e) => e.message);
  await found.setSize(800, 500);
  await found.unminimize();
  await found.setFullscreen(true);
  await new Promise((r) => setTimeout(r, 500));
  const fullscreen = await found.isFullscreen();
  await found.setFullscreen(false);
  return { labels, inner, at, fullscreen, badSize, again: await new WebviewWindow(label, { url: 'index.html' }).created.then(() => 'made', (e) => e.message) };
};
const closeWindow = async ({ label }) => {
  const { WebviewWindow } = shell.webviewWindow;
  await (await WebviewWindow.getByLabel(label)).close();
  for (let i = 0; i < 50 && (await WebviewWindow.getByLabel(label)); i++) await new Promise((r) => setTimeout(r, 100));
  return (await WebviewWindow.getByLabel(label)) === null;
};

const methods = {
  echo: (params) => params,
  label: () => shell.window.getCurrentWindow().label,
  version: () => shell.app.getVersion(),
  inlineBlocked: () => window.inlineRan === undefined,
  moduleImported: () => describe(),
  origin: () => location.origin,
  invokeUnknown: () => shell.core.invoke('no_such_command', {}).then(() => 'resolved', (e) => e.message),
  openUrl: ({ url }) => shell.opener.openUrl(url).then(() => 'opened', (e) => 'error: ' + e.message),
  navigateAway: ({ url }) => { window.location.href = url; return true; },
  isMaximized: () => shell.window.getCurrentWindow().isMaximized(),
  otherWindow: () => new shell.webviewWindow.WebviewWindow('other', { url: 'index.html' }).created
    .then(() => 'created', (e) => e.message),
  followLink: ({ url }) => { const a = document.createElement('a'); a.href = url; document.body.appendChild(a); a.click(); return true; },
  throws: () => { throw new Error('page failure'); },
  burst,
  viewerWindow,
  closeWindow,
};

// A viewer window loads this page too and may listen: it does not answer,
// or two pages raced to answer one request (the viewer, asked to close
// itself, could be gone before the main page's answer looked it up). Other
// windows still try, so a window without a grant shows it cannot listen.
const answers = !shell.window.getCurrentWindow().label.startsWith('remote-desktop-');
if (answers) await shell.event.listen('automation-request', async ({ payload }) => {
  const { requestId, method, params } = payload;
  if (!method) return;
  try {
    const handler = methods[method];
    if (!handler) throw new Error('Unknown automation method: ' + method);
    const result = await handler(params);
    await shell.core.invoke('automation_complete_cmd', { requestId, ok: true, result: result === undefined ? null : result });
  } catch (error) {
    await shell.core.invoke('automation_complete_cmd', { requestId, ok: false, error: String(error && error.message ? error.message : error) });
  }
});
if (answers) await shell.core.invoke('automation_ready_cmd', {});
document.getElementById('status').textContent = 'ready';
