#pragma once
// One connection to the X server, with the server's errors caught instead of
// ending the process, and the property readers the window list, the input
// code and the clipboard share. Capture and input keep theirs between
// requests; the clipboard keeps one while it serves a selection.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

// Last: Xlib defines macros (None, Status, Bool) that other headers trip on.
#include <X11/Xlib.h>

namespace korvanel::os::x11 {

class Connection {
 public:
  // The display named by DISPLAY, or the one named; fails with "Cannot
  // connect to the X display ..." naming it.
  static Result<Connection> open(const char* name = nullptr);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;
  ~Connection();

  Display* get() const { return display_; }
  Window root() const { return DefaultRootWindow(display_); }
  int root_width() const { return DisplayWidth(display_, DefaultScreen(display_)); }
  int root_height() const { return DisplayHeight(display_, DefaultScreen(display_)); }
  // The atom of `name`, interned when the server does not know it yet.
  Atom atom(const char* name) const { return XInternAtom(display_, name, False); }

  // A one-pixel window that is never shown, to own or receive a selection.
  Window make_hidden_window() const {
    return XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
  }

  // Waits for the server to process every request sent so far and answers
  // the first error it reported for them since the last call, if any.
  std::optional<int> sync_error();
  // The server has gone away: nothing more can be sent or received.
  bool lost() const;
  // The server closed its end (it was stopped) and nothing of it is left to
  // read: caught before a request is written into a dead socket.
  bool hung_up() const;
  // Reads what the server sent unasked: keyboard map changes are applied,
  // so key lookups see the map as it is now, and every other event is
  // dropped. A connection kept between requests calls this before each.
  void take_events();

 private:
  explicit Connection(Display* display);
  Display* display_;
};

// Readers of one window property; none when the property is missing, of
// another type or format, or the window is gone.
std::optional<std::vector<unsigned long>> cardinals(Connection& x, Window window, const char* name);
std::optional<std::vector<Window>> windows_property(Connection& x, Window window, const char* name);
std::optional<std::uint64_t> one_cardinal(Connection& x, Window window, const char* name);
std::optional<Window> one_window(Connection& x, Window window, const char* name);

// The window's title: _NET_WM_NAME (UTF-8), else WM_NAME; trimmed, none when
// blank.
std::optional<std::string> window_title(Connection& x, Window window);
// The class part of WM_CLASS, trimmed; none when blank.
std::optional<std::string> window_class_name(Connection& x, Window window);

struct Geometry {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool viewable = false;
};
// Position on the root window and size; none when the window is gone.
std::optional<Geometry> window_geometry(Connection& x, Window window);

}  // namespace korvanel::os::x11
