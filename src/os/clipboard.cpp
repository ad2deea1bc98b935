#include "os/clipboard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/utf8.hpp"
#include "os/x11.hpp"

// Last: Xlib defines macros (None, Status, Bool) that other headers trip on.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace korvanel::os {
namespace {

using x11::Connection;

struct TextAtoms {
  Atom clipboard, targets, utf8, text, plain_utf8;
  explicit TextAtoms(const Connection& x)
      : clipboard(x.atom("CLIPBOARD")),
        targets(x.atom("TARGETS")),
        utf8(x.atom("UTF8_STRING")),
        text(x.atom("TEXT")),
        plain_utf8(x.atom("text/plain;charset=utf-8")) {}
};

bool is_ascii(std::string_view text) {
  for (const unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// The largest property one request can carry: beyond it a paste would need
// the incremental protocol, which we do not speak.
std::size_t max_property_bytes(Display* display) {
  long units = XExtendedMaxRequestSize(display);
  if (units == 0) units = XMaxRequestSize(display);
  const long bytes = units * 4 - 64;
  return bytes > 0 ? static_cast<std::size_t>(bytes) : 0;
}

using Clock = std::chrono::steady_clock;

// Waits until the connection has something to read; false at the deadline or
// when the connection is gone.
bool wait_readable(const Connection& x, Clock::time_point deadline) {
  for (;;) {
    if (x.lost()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{ConnectionNumber(x.get()), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0;
  }
}

std::optional<XSelectionEvent> wait_for_conversion(const Connection& x, Window window, Clock::time_point deadline) {
  for (;;) {
    while (!x.lost() && XPending(x.get()) > 0) {
      XEvent event;
      XNextEvent(x.get(), &event);
      if (event.type == SelectionNotify && event.xselection.requestor == window) return event.xselection;
    }
    if (!wait_readable(x, deadline)) return std::nullopt;
  }
}

template <class T>
struct XFreeDeleter {
  void operator()(T* p) const {
    if (p) XFree(p);
  }
};

// Reads and deletes the property the owner filled in.
Result<std::string> take_property(const Connection& x, Window window, Atom property, Atom incr) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(x.get(), window, property, 0, LONG_MAX / 4, True, AnyPropertyType, &type,
                                        &format, &count, &after, &data);
  std::unique_ptr<unsigned char, XFreeDeleter<unsigned char>> owned(data);
  if (status != Success) return fail("The clipboard's text could not be read");
  if (type == incr) return fail("The clipboard's text is too large to read");
  if (format != 8) return fail("The clipboard holds no text");
  return std::string(reinterpret_cast<const char*>(data), count);
}

// The one selection owner of the process. Setting the clipboard hands it a
// fresh connection and window; its thread answers every paste until another
// program takes the clipboard, the X server goes away or the text changes.
class SelectionOwner {
 public:
  SelectionOwner() = default;
  ~SelectionOwner() {
    std::lock_guard lock(mutex_);
    stop();
  }

  // (Result<void>: Xlib has taken the name Status for a macro.)
  Result<void> take(std::string text) {
    std::lock_guard lock(mutex_);
    stop();
    auto x = Connection::open();
    if (!x) return fail(x.error());
    if (text.size() > max_property_bytes(x->get())) {
      return fail("The text is too large for the clipboard (" + std::to_string(text.size()) + " bytes)");
    }
    const TextAtoms atoms(*x);
    const Window window = x->make_hidden_window();
    XSetSelectionOwner(x->get(), atoms.clipboard, window, CurrentTime);
    if (XGetSelectionOwner(x->get(), atoms.clipboard) != window) return fail("Could not take over the clipboard");
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail("Could not start the clipboard owner");
    wake_read_ = fds[0];
    wake_write_ = fds[1];
    fetches_ = std::make_shared<Fetches>();
    worker_ = std::thread([x = std::move(*x), window, text = std::move(text), wake = wake_read_,
                           fetches = fetches_]() mutable { serve(x, window, text, wake, *fetches); });
    return {};
  }

  bool wait_fetched(std::chrono::milliseconds wait) {
    std::shared_ptr<Fetches> fetches;
    {
      std::lock_guard lock(mutex_);
      fetches = fetches_;
    }
    if (!fetches) return false;
    std::unique_lock lock(fetches->mutex);
    fetches->changed.wait_for(lock, wait, [&] { return fetches->fetched || fetches->ended; });
    return fetches->fetched;
  }

 private:
  void stop() {
    if (!worker_.joinable()) return;
    // An exit from inside the worker (another library's handler) runs our
    // destructor on it: it cannot wait for itself.
    if (worker_.get_id() == std::this_thread::get_id()) {
      worker_.detach();
      return;
    }
    const char byte = 1;
    (void)!::write(wake_write_, &byte, 1);
    worker_.join();
    ::close(wake_read_);
    ::close(wake_write_);
    wake_read_ = wake_write_ = -1;
  }

  // Whether the current text was fetched; the serving thread tells waiters.
  struct Fetches {
    std::mutex mutex;
    std::condition_variable changed;
    bool fetched = false;
    bool ended = false;
    void note(bool fetch, bool end) {
      {
        std::lock_guard lock(mutex);
        fetched = fetched || fetch;
        ended = ended || end;
      }
      changed.notify_all();
    }
  };

  static void serve(Connection& x, Window window, const std::string& text, int wake, Fetches& fetches) {
    serve_until_done(x, window, text, wake, fetches);
    fetches.note(false, true);
  }

  static void serve_until_done(Connection& x, Window window, const std::string& text, int wake, Fetches& fetches) {
    Display* display = x.get();
    const TextAtoms atoms(x);
    bool taken_over = false;
    while (!taken_over && !x.lost()) {
      while (!taken_over && !x.lost() && XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == SelectionClear && event.xselectionclear.selection == atoms.clipboard) taken_over = true;
        if (event.type == SelectionRequest) {
          if (answer(display, atoms, event.xselectionrequest, text)) fetches.note(true, false);
        }
      }
      if (taken_over || x.lost()) break;
      pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake, POLLIN, 0}};
      const int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || fds[1].revents != 0) break;
      // The X server is gone: whatever it still sent no longer matters.
      if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return;
    }
    if (!x.lost()) XDestroyWindow(display, window);
  }

  // True when the requestor got the text itself.
  static bool answer(Display* display, const TextAtoms& atoms, const XSelectionRequestEvent& request,
                     const std::string& text) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    // Clients from before ICCCM 2 name no property: the target stands for it.
    const Atom property = request.property == None ? request.target : request.property;
    const auto put = [&](Atom type, int format, const void* data, std::size_t items) {
      XChangeProperty(display, request.requestor, property, type, format, PropModeReplace,
                      static_cast<const unsigned char*>(data), static_cast<int>(items));
      reply.property = property;
    };
    if (request.selection != atoms.clipboard) {
      // Not ours to answer: refused below.
    } else if (request.target == atoms.targets) {
      const bool latin = is_ascii(text);
      const long offered[] = {static_cast<long>(atoms.targets), static_cast<long>(atoms.utf8),
                              static_cast<long>(atoms.text), static_cast<long>(atoms.plain_utf8),
                              static_cast<long>(XA_STRING)};
      put(XA_ATOM, 32, offered, latin ? 5 : 4);
    } else if (request.target == atoms.utf8 || request.target == atoms.text || request.target == atoms.plain_utf8) {
      put(request.target == atoms.text ? atoms.utf8 : request.target, 8, text.data(), text.size());
    } else if (request.target == XA_STRING && is_ascii(text)) {
      put(XA_STRING, 8, text.data(), text.size());
    }
    XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(display);
    return reply.property != None && request.target != atoms.targets;
  }

  std::mutex mutex_;
  std::thread worker_;
  std::shared_ptr<Fetches> fetches_;
  int wake_read_ = -1;
  int wake_write_ = -1;
};

SelectionOwner& selection_owner() {
  static SelectionOwner instance;
  return instance;
}

}  // namespace

Result<std::string> read_clipboard_text(std::chrono::milliseconds wait) {
  auto x = Connection::open();
  if (!x) return fail(x.error());
  const TextAtoms atoms(*x);
  if (XGetSelectionOwner(x->get(), atoms.clipboard) == None) return std::string();
  const Window window = x->make_hidden_window();
  const Atom property = x->atom("KORVANEL_CLIPBOARD");
  const Atom incr = x->atom("INCR");
  const auto deadline = Clock::now() + wait;
  // UTF-8 first; owners from before it know only Latin-1 STRING.
  for (const Atom target : {atoms.utf8, static_cast<Atom>(XA_STRING)}) {
    XConvertSelection(x->get(), atoms.clipboard, target, property, window, CurrentTime);
    XFlush(x->get());
    const auto notified = wait_for_conversion(*x, window, deadline);
    if (!notified) return fail("The clipboard's owner did not answer");
    if (notified->property == None) continue;
    auto bytes = take_property(*x, window, property, incr);
    if (!bytes) return bytes;
    if (target == XA_STRING) return latin1_to_utf8(*bytes);
    return utf8_lossy(*bytes);
  }
  return fail("The clipboard holds no text");
}

Result<void> write_clipboard_text(std::string_view text) { return selection_owner().take(std::string(text)); }

bool wait_for_clipboard_fetch(std::chrono::milliseconds wait) { return selection_owner().wait_fetched(wait); }

}  // namespace korvanel::os
