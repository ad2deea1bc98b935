/*
 * Wraps one Xlib display connection so that server errors and a lost server are recorded per
 * connection instead of ending the process, and reads window properties over it. One process-wide
 * ErrorTraps table, guarded by a single mutex, holds for each open display the first error code
 * since the last sync and whether the connection was lost. The handlers installed once by
 * Connection::open look a display up in that table and pass displays not found there to the
 * handlers that were installed before. The constructor registers a display, the destructor closes
 * it and then unregisters it, and sync_error drains the recorded error after a round trip.
 */
#include "os/x11.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/utf8.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace korvanel::os::x11 {
namespace {

// Xlib reports server errors through one process-wide handler whose default
// ends the process. Errors on our own connections (a window that vanished
// between the list and the capture) are remembered per connection instead;
// errors on anybody else's go to the handler that was there before.
struct ErrorTraps {
  // Guards both maps and both saved handlers; the error handlers run on whichever thread's Xlib
  // call met the error.
  std::mutex mutex;
  // Presence of a display here is what marks it as ours; nullopt means no error since the last
  // sync_error.
  std::map<Display*, std::optional<int>> first_error;
  // Set true by on_connection_lost and read by Connection::lost.
  std::map<Display*, bool> lost;
  XErrorHandler previous = nullptr;
  XIOErrorHandler previous_io = nullptr;
};

// Never destroyed: connections kept per thread close during exit too.
ErrorTraps& traps() {
  static auto* instance = new ErrorTraps;
  return *instance;
}

// The lock is released before the previous handler is called, because std::mutex is not recursive
// and that handler may call back into Xlib.
int on_x_error(Display* display, XErrorEvent* event) {
  auto& t = traps();
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(t.mutex);
    const auto it = t.first_error.find(display);
    if (it != t.first_error.end()) {
      // Only the first code is kept until sync_error clears it, so the cause of a burst of errors
      // is what gets reported.
      if (!it->second) it->second = event->error_code;
      return 0;
    }
    previous = t.previous;
  }
  // With no earlier handler, an error on a foreign display is ignored.
  return previous ? previous(display, event) : 0;
}

// The X server went away (logout, a stopped test server). Xlib's default
// ends the process from inside whichever call noticed; on our connections
// the connection is marked lost instead and its owner drops it.
int on_io_error(Display* display) {
  XIOErrorHandler previous = nullptr;
  {
    std::lock_guard lock(traps().mutex);
    // Returning lets Xlib go on to the exit handler set in the constructor, on_connection_lost,
    // instead of ending the process.
    if (traps().first_error.contains(display)) return 0;
    previous = traps().previous_io;
  }
  return previous ? previous(display) : 0;
}

void on_connection_lost(Display* display, void*) {
  std::lock_guard lock(traps().mutex);
  traps().lost[display] = true;
}

// Runs at the start of every open, before XOpenDisplay, so XInitThreads comes before the first
// connection; the handlers are swapped only once.
void install_handler_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Connections live on several threads.
    XInitThreads();
    XErrorHandler previous = XSetErrorHandler(&on_x_error);
    XIOErrorHandler previous_io = XSetIOErrorHandler(&on_io_error);
    std::lock_guard lock(traps().mutex);
    traps().previous = previous;
    traps().previous_io = previous_io;
  });
}

template <class T>
struct XFreeDeleter {
  void operator()(T* p) const {
    if (p) XFree(p);
  }
};

// The raw items of a 32-bit property of type `type`.
template <class Item>
std::optional<std::vector<Item>> property32(Connection& x, Window window, const char* name, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(x.get(), window, x.atom(name), 0, 4096, False, type, &actual, &format, &count,
                                        &after, &data);
  // Takes ownership before the checks, so Xlib's buffer is freed on every return path.
  std::unique_ptr<unsigned char, XFreeDeleter<unsigned char>> owned(data);
  if (status != Success || actual != type || format != 32 || data == nullptr) return std::nullopt;
  // Xlib hands 32-bit items over as longs.
  const long* items = reinterpret_cast<const long*>(data);
  std::vector<Item> out;
  out.reserve(count);
  // Each long goes through unsigned long before becoming Item, so the conversion starts from an
  // unsigned value.
  for (unsigned long i = 0; i < count; ++i) out.push_back(static_cast<Item>(static_cast<unsigned long>(items[i])));
  return out;
}

// A title made only of spaces trims to nothing and counts as missing.
std::optional<std::string> clean_text(std::string_view raw) {
  std::string text(trim_utf8(utf8_lossy(raw)));
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

// A null name lets XOpenDisplay use DISPLAY; for example, with DISPLAY set to ":1" the failure
// reads "Cannot connect to the X display :1".
Result<Connection> Connection::open(const char* wanted) {
  install_handler_once();
  Display* display = XOpenDisplay(wanted);
  if (display == nullptr) {
    const char* name = wanted ? wanted : std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return fail("Cannot connect to the X display: DISPLAY is not set");
    return fail(std::string("Cannot connect to the X display ") + name);
  }
  return Connection(display);
}

// Registers the display in both maps, and the handlers from then on treat it as ours.
Connection::Connection(Display* display) : display_(display) {
  XSetIOErrorExitHandler(display_, &on_connection_lost, nullptr);
  std::lock_guard lock(traps().mutex);
  traps().first_error[display_] = std::nullopt;
  traps().lost[display_] = false;
}

// The maps are keyed by the Display pointer, so the entries follow it unchanged; the moved-from
// object holds null and its destructor does nothing.
Connection::Connection(Connection&& other) noexcept : display_(std::exchange(other.display_, nullptr)) {}

Connection::~Connection() {
  if (display_ == nullptr) return;
  // Closed before the entries are erased, so errors raised while closing are still caught as ours.
  XCloseDisplay(display_);
  std::lock_guard lock(traps().mutex);
  traps().first_error.erase(display_);
  traps().lost.erase(display_);
}

bool Connection::lost() const {
  std::lock_guard lock(traps().mutex);
  const auto it = traps().lost.find(display_);
  return it != traps().lost.end() && it->second;
}

// A zero timeout makes this a check that never waits; peeking leaves any real data for Xlib, and a
// zero-byte read means the peer closed its end.
bool Connection::hung_up() const {
  const int fd = ConnectionNumber(display_);
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

void Connection::take_events() {
  // Stops as soon as the connection is marked lost, so no further read is tried on it.
  while (!lost() && XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
  }
}

// XSync waits for a reply, so errors of all earlier requests have reached on_x_error before the
// entry is read and reset to none.
std::optional<int> Connection::sync_error() {
  XSync(display_, False);
  std::lock_guard lock(traps().mutex);
  return std::exchange(traps().first_error[display_], std::nullopt);
}

std::optional<std::vector<unsigned long>> cardinals(Connection& x, Window window, const char* name) {
  return property32<unsigned long>(x, window, name, XA_CARDINAL);
}

std::optional<std::vector<Window>> windows_property(Connection& x, Window window, const char* name) {
  return property32<Window>(x, window, name, XA_WINDOW);
}

std::optional<std::uint64_t> one_cardinal(Connection& x, Window window, const char* name) {
  auto values = cardinals(x, window, name);
  if (!values || values->empty()) return std::nullopt;
  return values->front();
}

std::optional<Window> one_window(Connection& x, Window window, const char* name) {
  auto values = windows_property(x, window, name);
  // A window property holding None counts as absent.
  if (!values || values->empty() || values->front() == None) return std::nullopt;
  return values->front();
}

// count is a byte count for this format-8 UTF-8 property; a missing or blank _NET_WM_NAME falls
// through to WM_NAME.
std::optional<std::string> window_title(Connection& x, Window window) {
  {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom utf8 = x.atom("UTF8_STRING");
    const int status = XGetWindowProperty(x.get(), window, x.atom("_NET_WM_NAME"), 0, 4096, False, utf8, &actual,
                                          &format, &count, &after, &data);
    std::unique_ptr<unsigned char, XFreeDeleter<unsigned char>> owned(data);
    if (status == Success && actual == utf8 && format == 8 && data != nullptr) {
      if (auto text = clean_text(std::string_view(reinterpret_cast<const char*>(data), count))) return text;
    }
  }
  XTextProperty property{};
  if (XGetWMName(x.get(), window, &property) == 0 || property.value == nullptr) return std::nullopt;
  // Frees property.value on every path, including after the raw fallback below has read it.
  std::unique_ptr<unsigned char, XFreeDeleter<unsigned char>> value(property.value);
  char** list = nullptr;
  int count = 0;
  // A positive result counts characters that could not be converted and is still accepted; only
  // negative results fall back to the raw bytes.
  if (Xutf8TextPropertyToTextList(x.get(), &property, &list, &count) < Success || list == nullptr) {
    return clean_text(std::string_view(reinterpret_cast<const char*>(property.value), property.nitems));
  }
  std::string joined;
  // Several list elements are joined with no separator.
  for (int i = 0; i < count; ++i) joined += list[i];
  XFreeStringList(list);
  return clean_text(joined);
}

std::optional<std::string> window_class_name(Connection& x, Window window) {
  XClassHint hint{};
  if (XGetClassHint(x.get(), window, &hint) == 0) return std::nullopt;
  // Both strings are owned so both are freed, although only the class is returned.
  std::unique_ptr<char, XFreeDeleter<char>> name(hint.res_name);
  std::unique_ptr<char, XFreeDeleter<char>> klass(hint.res_class);
  if (!klass) return std::nullopt;
  return clean_text(klass.get());
}

std::optional<Geometry> window_geometry(Connection& x, Window window) {
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(x.get(), window, &attributes) == 0) return std::nullopt;
  int left = 0, top = 0;
  Window child = None;
  // Gives the window's origin in root coordinates; the child window it reports is not used.
  if (XTranslateCoordinates(x.get(), window, x.root(), 0, 0, &left, &top, &child) == 0) return std::nullopt;
  // IsViewable needs the window and all its ancestors to be mapped.
  return Geometry{left, top, attributes.width, attributes.height, attributes.map_state == IsViewable};
}

}  // namespace korvanel::os::x11
