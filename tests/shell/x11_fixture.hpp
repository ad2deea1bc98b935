#pragma once
// An Xvfb of the test's own on a free display, and the X11 look at our
// windows that a window manager would have.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "os/xvfb_display.hpp"

namespace korvanel::testing {

// The shell tests' X server: the shared -displayfd fixture with a screen
// large enough for the main window.
class Xvfb {
 public:
  Xvfb() : server_("1280x1024x24") {}
  bool ok() const { return server_.started(); }
  const std::string& display() const { return server_.name(); }
  const std::string& error() const { return server_.problem(); }

 private:
  XvfbDisplay server_;
};

struct WindowInfo {
  unsigned long id = 0;
  bool viewable = false;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// Every top-level window titled `title` on `display`.
std::vector<WindowInfo> find_windows(const std::string& display, const std::string& title);
// The largest of them, if any.
std::optional<WindowInfo> find_window(const std::string& display, const std::string& title);
// What a window manager sends when the user closes a window.
bool send_close_request(const std::string& display, unsigned long window);
bool move_resize(const std::string& display, unsigned long window, int x, int y, int width, int height);

// A child process with its own environment changes, standard error to a file.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const std::filesystem::path& stderr_path);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  bool running();
  // The exit code, or none when it did not end in time (-1 for a signal).
  std::optional<int> wait(int timeout_ms);
  void signal(int number);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace korvanel::testing
