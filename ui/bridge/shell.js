// The only module that touches the application shell's global object. The
// shell (or, in a remote browser, the bridge script) installs it before any
// module runs; it is looked up on every call so that a missing shell gives a
// clear error instead of breaking the page at load time.

const kShellGlobal = "__KORVANEL_SHELL__";

function shell() {
  const object = globalThis[kShellGlobal];
  if (!object) throw new Error("The application shell is not available");
  return object;
}

export function invoke(cmd, args = {}) {
  try {
    return Promise.resolve(shell().core.invoke(cmd, args));
  } catch (error) {
    return Promise.reject(error);
  }
}

export function listen(event, handler, options) {
  try {
    return Promise.resolve(shell().event.listen(event, handler, options));
  } catch (error) {
    return Promise.reject(error);
  }
}

export function getCurrentWindow() {
  return shell().window.getCurrentWindow();
}

export function open(options = {}) {
  try {
    return Promise.resolve(shell().dialog.open(options));
  } catch (error) {
    return Promise.reject(error);
  }
}

export function openUrl(url) {
  try {
    return Promise.resolve(shell().opener.openUrl(url));
  } catch (error) {
    return Promise.reject(error);
  }
}

// A remote browser's bridge offers no version; callers then keep their
// placeholder.
export function getVersion() {
  try {
    const app = shell().app;
    if (!app || typeof app.getVersion !== "function") {
      return Promise.reject(new Error("The application version is not available"));
    }
    return Promise.resolve(app.getVersion());
  } catch (error) {
    return Promise.reject(error);
  }
}

// The web dashboard's origin as the core was built to use it (a test build
// may point it at a local double); a remote browser's bridge names none, so
// the release origin stands.
const kReleaseWebBase = "https://app.korvanel.dev";

export function cloudWebBase() {
  const base = globalThis[kShellGlobal]?.cloud?.webBase;
  return typeof base === "string" && /^https?:\/\/[^/]+$/.test(base) ? base : kReleaseWebBase;
}

export function getWebviewWindowClass() {
  const ctor = shell().webviewWindow?.WebviewWindow;
  if (typeof ctor !== "function") throw new Error("New windows are not available here");
  return ctor;
}
