/*
 * Starts programs under test with a changed environment and their output captured in a file, and
 * looks at and drives their top-level windows through Xlib as a window manager would. Each window
 * helper opens its own connection to the named display through DisplayHandle, which installs an
 * error handler that ignores X errors and closes the connection on return. Child owns one spawned
 * process: once wait has reaped it, the exit status is kept in status_, so running, signal and the
 * destructor no longer act on the pid, and a child still unreaped at destruction is killed and
 * reaped.
 */
#include "shell/x11_fixture.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace korvanel::testing {

namespace {

// The environment is the current one copied into a map, with entries lacking '=' dropped, then
// overwritten or extended by `changes`; the map yields the NAME=value strings sorted by name. envp
// and argp point into env_text and args, which stay alive until posix_spawn has returned. Standard
// input comes from /dev/null, and standard output and error are both appended to stderr_path.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& changes,
            const std::filesystem::path& stderr_path) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : changes) env[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must name the program's file; a failed spawn
  // gives -1, which the Child methods treat as no process.
  const int rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// The program's windows come and go while the tests look at them: a window
// that went away between listing and reading it is an X error, which Xlib's
// default handler answers by ending the whole test process. The failed call
// returns zero instead, and the caller skips that window.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

struct DisplayHandle {
  // The error handler is process-wide and is set each time, even when XOpenDisplay failed.
  explicit DisplayHandle(const std::string& name) : display(XOpenDisplay(name.c_str())) {
    XSetErrorHandler(&ignore_x_error);
  }
  ~DisplayHandle() {
    if (display) XCloseDisplay(display);
  }
  Display* display;
};

}  // namespace

// Only the root window's direct children are looked at, and a window matches when its WM_NAME
// equals `title` exactly; unnamed windows are skipped.
std::vector<WindowInfo> find_windows(const std::string& display, const std::string& title) {
  DisplayHandle d(display);
  if (!d.display) return {};
  Window root = DefaultRootWindow(d.display);
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d.display, root, &root, &parent, &children, &count)) return {};
  std::vector<WindowInfo> found;
  for (unsigned i = 0; i < count; ++i) {
    char* name = nullptr;
    if (XFetchName(d.display, children[i], &name) && name) {
      if (title == name) {
        XWindowAttributes attributes{};
        // A failed attribute read means the window went away after the listing; its name is freed
        // here because the XFree below is skipped by the continue.
        if (!XGetWindowAttributes(d.display, children[i], &attributes)) {
          XFree(name);
          continue;
        }
        WindowInfo info;
        info.id = children[i];
        info.viewable = attributes.map_state == IsViewable;
        info.x = attributes.x;
        info.y = attributes.y;
        info.width = attributes.width;
        info.height = attributes.height;
        found.push_back(info);
      }
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

std::optional<WindowInfo> find_window(const std::string& display, const std::string& title) {
  // The tray icon's window carries the title too: the largest one is ours.
  std::optional<WindowInfo> found;
  for (const auto& info : find_windows(display, title)) {
    // The strict comparison keeps the first of equal areas: with a 1280x1000 window and a 22x22
    // one, the first has 1280000 pixels against 484 and is kept.
    if (!found || info.width * info.height > found->width * found->height) found = info;
  }
  return found;
}

// Returns whether XSendEvent accepted the message, not whether the program closed the window;
// XSync pushes the event out before the connection is closed.
bool send_close_request(const std::string& display, unsigned long window) {
  DisplayHandle d(display);
  if (!d.display) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d.display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d.display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const Status sent = XSendEvent(d.display, window, False, NoEventMask, &event);
  XSync(d.display, False);
  return sent != 0;
}

// Returns true whenever the display opened, since X errors from the request are ignored.
bool move_resize(const std::string& display, unsigned long window, int x, int y, int width, int height) {
  DisplayHandle d(display);
  if (!d.display) return false;
  XMoveResizeWindow(d.display, window, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XSync(d.display, False);
  return true;
}

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::filesystem::path& stderr_path)
    : pid_(spawn(argv, env, stderr_path)) {}

Child::~Child() {
  // Only a process not yet reaped is killed, so the destructor never signals a pid that may
  // already belong to another process.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// wait(0) polls once: the deadline is already reached after the first waitpid, so it returns at
// once without sleeping.
bool Child::running() { return pid_ > 0 && !status_ && !wait(0); }

// Polls waitpid with WNOHANG every 20 ms until the deadline; a normal exit gives its code, a death
// by signal gives -1, and either is kept so later calls return it without waiting.
std::optional<int> Child::wait(int timeout_ms) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Child::signal(int number) {
  // Sent only while the child is unreaped, for the same reason as in the destructor.
  if (pid_ > 0 && !status_) ::kill(pid_, number);
}

}  // namespace korvanel::testing
