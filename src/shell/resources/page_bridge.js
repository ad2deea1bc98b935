// The shell's object in every page of ours, installed before any page module
// runs. Calls go to the shell as script messages whose answers come back as
// JSON text; events arrive in batches through __deliver, one call per frame.
(() => {
  'use strict';
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.korvanel;
  if (!channel || window.__KORVANEL_SHELL__) return;

  const call = async (message) => {
    const text = await channel.postMessage(JSON.stringify(message));
    const answer = JSON.parse(text);
    if (!answer.ok) throw new Error(answer.error);
    return answer.value;
  };

  // Event name → set of handlers. The shell is told when a name gains its
  // first handler and loses its last, and sends only events someone listens to.
  const handlers = new Map();

  const listen = async (event, handler) => {
    if (typeof event !== 'string' || typeof handler !== 'function') {
      throw new Error('listen needs an event name and a handler');
    }
    let set = handlers.get(event);
    const first = !set;
    if (first) {
      set = new Set();
      handlers.set(event, set);
    }
    // A wrapper per call, so the same function listening twice is two listeners.
    const entry = (e) => handler(e);
    set.add(entry);
    if (first) {
      try {
        await call({ op: 'event.listen', event });
      } catch (error) {
        set.delete(entry);
        if (set.size === 0 && handlers.get(event) === set) handlers.delete(event);
        throw error;
      }
    }
    let active = true;
    return () => {
      if (!active) return;
      active = false;
      const current = handlers.get(event);
      if (!current) return;
      current.delete(entry);
      if (current.size === 0) {
        handlers.delete(event);
        call({ op: 'event.unlisten', event }).catch(() => {});
      }
    };
  };

  const deliver = (batchText) => {
    let batch;
    try {
      batch = JSON.parse(batchText);
    } catch (error) {
      console.error('korvanel: unreadable event batch', error);
      return;
    }
    for (const item of batch) {
      const set = handlers.get(item.event);
      if (!set) continue;
      for (const handler of Array.from(set)) {
        try {
          handler({ event: item.event, payload: item.payload });
        } catch (error) {
          console.error('korvanel: event handler failed', item.event, error);
        }
      }
    }
  };

  class WindowHandle {
    constructor(label) {
      this.label = label;
    }
    #op(name, extra) {
      return call({ op: 'window.' + name, label: this.label, ...extra });
    }
    minimize() { return this.#op('minimize'); }
    maximize() { return this.#op('maximize'); }
    unmaximize() { return this.#op('unmaximize'); }
    toggleMaximize() { return this.#op('internal_toggle_maximize'); }
    isMaximized() { return this.#op('is_maximized'); }
    hide() { return this.#op('hide'); }
    show() { return this.#op('show'); }
    setFocus() { return this.#op('set_focus'); }
    close() { return this.#op('close'); }
    setTitle(title) { return this.#op('set_title', { title: String(title) }); }
    startDragging() { return this.#op('start_dragging'); }
    unminimize() { return this.#op('unminimize'); }
    setPosition(x, y) { return this.#op('set_position', { x: Number(x), y: Number(y) }); }
    setSize(width, height) { return this.#op('set_size', { width: Number(width), height: Number(height) }); }
    setMinSize(width, height) { return this.#op('set_min_size', { width: Number(width), height: Number(height) }); }
    innerSize() { return this.#op('inner_size'); }
    outerPosition() { return this.#op('outer_position'); }
    center() { return this.#op('center'); }
    setFullscreen(on) { return this.#op('set_fullscreen', { fullscreen: Boolean(on) }); }
    isFullscreen() { return this.#op('is_fullscreen'); }
    isMinimized() { return this.#op('is_minimized'); }
    isVisible() { return this.#op('is_visible'); }
    currentMonitor() { return this.#op('current_monitor'); }
  }

  // The labels of the windows that exist now.
  const allLabels = () => call({ op: 'window.get_all_windows' });

  const ownLabel = window.__KORVANEL_WINDOW_LABEL__;
  const currentWindow = new WindowHandle(ownLabel);

  class WebviewWindow extends WindowHandle {
    constructor(label, options = {}) {
      super(String(label));
      // Settles once the window exists, or with the reason it could not be made.
      const number = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);
      const flag = (v) => (typeof v === 'boolean' ? v : null);
      this.created = call({
        op: 'webview.create_webview_window',
        label: this.label,
        options: {
          url: options.url === undefined ? null : String(options.url),
          title: options.title === undefined ? null : String(options.title),
          width: number(options.width),
          height: number(options.height),
          minWidth: number(options.minWidth),
          minHeight: number(options.minHeight),
          decorations: flag(options.decorations),
          center: flag(options.center),
          focus: flag(options.focus),
          resizable: flag(options.resizable),
        },
      });
      this.created.catch(() => {});
    }
    // The window with that label, or null when there is none.
    static async getByLabel(label) {
      const labels = await allLabels();
      return labels.includes(String(label)) ? new WindowHandle(String(label)) : null;
    }
    static async getAll() {
      return (await allLabels()).map((label) => new WindowHandle(label));
    }
  }

  const shell = {
    core: {
      invoke: (cmd, args) => call({ op: 'invoke', cmd: String(cmd), args: args === undefined ? {} : args }),
    },
    event: { listen },
    window: { getCurrentWindow: () => currentWindow },
    webviewWindow: { WebviewWindow },
    dialog: { open: (options = {}) => call({ op: 'dialog.open', options }) },
    opener: { openUrl: (url) => call({ op: 'opener.open_url', url: String(url) }) },
    app: { getVersion: () => call({ op: 'app.version' }) },
    cloud: { webBase: String(window.__KORVANEL_CLOUD_WEB_BASE__ || '') },
  };
  Object.defineProperty(shell, '__deliver', { value: deliver });
  Object.freeze(shell.core);
  Object.freeze(shell.event);
  Object.freeze(shell.window);
  Object.freeze(shell.dialog);
  Object.freeze(shell.opener);
  Object.freeze(shell.app);
  Object.freeze(shell.cloud);
  Object.defineProperty(window, '__KORVANEL_SHELL__', { value: Object.freeze(shell), configurable: false });
})();
