// Bridge script of the desktop interface in a browser: provides the shell
// object the interface's bridge module reads, carrying every command and
// event subscription over the host's bridge socket. Inside the desktop
// application the shell object is already there and this script does nothing.
(function () {
  "use strict";
  if (window.__KORVANEL_SHELL__) return;

  var kInvokeTimeoutMs = 30000;
  var kReconnectDelayMs = 2000;
  var kNotInBrowser = "Not available in remote mode";
  var kKickedError = "Disconnected by the host";

  var socket = null;
  var nextId = 0;
  var open = false;
  var pending = new Map(); // id -> { resolve, reject, timer }
  var listeners = new Map(); // event name -> Set of handlers
  var queue = [];
  // Set when the host has disconnected this browser for good: its login is
  // over, so reconnecting would only knock on a closed door.
  var kicked = false;

  function socketUrl() {
    return (location.protocol === "https:" ? "wss" : "ws") + "://" + location.host + "/ws/proxy";
  }

  function connect() {
    var ws = new WebSocket(socketUrl());
    socket = ws;
    ws.onopen = function () {
      open = true;
      var waiting = queue;
      queue = [];
      waiting.forEach(function (text) { ws.send(text); });
      listeners.forEach(function (handlers, name) {
        ws.send(JSON.stringify({ type: "listen", event: name }));
      });
    };
    ws.onmessage = function (message) {
      var frame;
      try {
        frame = JSON.parse(message.data);
      } catch (e) {
        return;
      }
      if (!frame || typeof frame !== "object") return;
      if ((frame.type === "result" || frame.type === "error") && pending.has(frame.id)) {
        var entry = pending.get(frame.id);
        pending.delete(frame.id);
        clearTimeout(entry.timer);
        if (frame.type === "result") entry.resolve(frame.data);
        else entry.reject(new Error(String(frame.data)));
      } else if (frame.type === "event") {
        if (frame.event === "kicked") kicked = true;
        var handlers = listeners.get(frame.event);
        if (!handlers) return;
        Array.from(handlers).forEach(function (handler) {
          try {
            handler({ event: frame.event, payload: frame.payload });
          } catch (e) {
            console.error(e);
          }
        });
      }
    };
    ws.onclose = function () {
      if (socket !== ws) return;
      open = false;
      if (kicked) {
        stop();
        return;
      }
      setTimeout(connect, kReconnectDelayMs);
    };
    ws.onerror = function () {};
  }

  // After a kick nothing more is sent and no invoke waits for an answer.
  function stop() {
    queue = [];
    pending.forEach(function (entry) {
      clearTimeout(entry.timer);
      entry.reject(new Error(kKickedError));
    });
    pending.clear();
  }

  function send(message) {
    if (kicked) return;
    var text = JSON.stringify(message);
    if (open && socket && socket.readyState === WebSocket.OPEN) socket.send(text);
    else queue.push(text);
  }

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      if (kicked) {
        reject(new Error(kKickedError));
        return;
      }
      var id = ++nextId;
      var timer = setTimeout(function () {
        pending.delete(id);
        reject(new Error("Timeout: " + cmd));
      }, kInvokeTimeoutMs);
      pending.set(id, { resolve: resolve, reject: reject, timer: timer });
      send({ id: id, type: "invoke", cmd: cmd, args: args || {} });
    });
  }

  function listen(event, handler, options) {
    var handlers = listeners.get(event);
    if (!handlers) {
      handlers = new Set();
      listeners.set(event, handlers);
      send({ type: "listen", event: event, options: options === undefined ? null : options });
    }
    handlers.add(handler);
    return Promise.resolve(function unlisten() {
      var current = listeners.get(event);
      if (!current || !current.delete(handler)) return;
      if (current.size === 0) {
        listeners.delete(event);
        send({ type: "unlisten", event: event });
      }
    });
  }

  function resolved(value) {
    return function () { return Promise.resolve(value); };
  }

  var browserWindow = {
    label: "main",
    minimize: resolved(undefined),
    maximize: resolved(undefined),
    unmaximize: resolved(undefined),
    toggleMaximize: resolved(undefined),
    isMaximized: resolved(false),
    hide: resolved(undefined),
    show: resolved(undefined),
    setFocus: function () { window.focus(); return Promise.resolve(); },
    close: function () { window.close(); return Promise.resolve(); },
    setTitle: resolved(undefined),
    startDragging: resolved(undefined),
  };

  // A new window of ours is a new browser tab of the same host.
  function WebviewWindow(label, options) {
    this.label = label;
    var url = options && options.url;
    if (url) window.open(url, "_blank", "noopener");
  }

  window.__KORVANEL_SHELL__ = {
    core: { invoke: invoke },
    event: { listen: listen },
    window: { getCurrentWindow: function () { return browserWindow; } },
    dialog: { open: resolved(null) },
    opener: {
      openUrl: function (url) {
        window.open(url, "_blank", "noopener");
        return Promise.resolve();
      },
    },
    app: { getVersion: function () { return Promise.reject(new Error(kNotInBrowser)); } },
    webviewWindow: { WebviewWindow: WebviewWindow },
  };

  function markRemote() { document.body.classList.add("remote-mode"); }
  if (document.body) markRemote();
  else document.addEventListener("DOMContentLoaded", markRemote);

  connect();
})();
