// Bridge script for the desktop page in a remote browser: provides the shell
// object the page's bridge module reads. The bridge socket is not available
// yet, so every command and subscription is refused with that text rather
// than answered with empty data.
(function () {
  var kText = "The remote bridge is not available yet";
  function refuse() { return Promise.reject(new Error(kText)); }
  var windowHandle = {
    label: "main",
    minimize: refuse, maximize: refuse, unmaximize: refuse, toggleMaximize: refuse,
    isMaximized: function () { return Promise.resolve(false); },
    hide: refuse, show: refuse, setFocus: refuse, close: refuse, setTitle: refuse, startDragging: refuse,
  };
  window.__KORVANEL_SHELL__ = {
    core: { invoke: refuse },
    event: { listen: refuse },
    window: { getCurrentWindow: function () { return windowHandle; } },
    dialog: { open: function () { return Promise.resolve(null); } },
    opener: {
      openUrl: function (url) { window.open(url, "_blank", "noopener"); return Promise.resolve(); },
    },
  };
  function markRemote() { document.body.classList.add("remote-mode"); }
  if (document.body) markRemote();
  else document.addEventListener("DOMContentLoaded", markRemote);
})();
