#include "os/clipboard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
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

// The largest property one request can carry.
std::size_t max_property_bytes(Display* display) {
  long units = XExtendedMaxRequestSize(display);
  if (units == 0) units = XMaxRequestSize(display);
  const long bytes = units * 4 - 64;
  return bytes > 0 ? static_cast<std::size_t>(bytes) : 0;
}

// A text above this goes to a paste in pieces of this size (the incremental
// protocol), so no single request holds the server up with megabytes.
constexpr std::size_t kIncrementalPiece = 256 * 1024;
std::size_t piece_bytes(Display* display) {
  return std::max<std::size_t>(1024, std::min(kIncrementalPiece, max_property_bytes(display)));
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

// Reads and deletes the property the owner filled in; `type` tells INCR.
Result<std::string> take_property(const Connection& x, Window window, Atom property, Atom* type_out = nullptr,
                                  int* format_out = nullptr) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(x.get(), window, property, 0, LONG_MAX / 4, True, AnyPropertyType, &type,
                                        &format, &count, &after, &data);
  std::unique_ptr<unsigned char, XFreeDeleter<unsigned char>> owned(data);
  if (status != Success) return fail("The clipboard's text could not be read");
  if (type_out) *type_out = type;
  if (format_out) *format_out = format;
  if (format != 8) return std::string();
  return std::string(reinterpret_cast<const char*>(data), count);
}

// The incremental protocol from the reading side: deleting the INCR
// property asks for the first piece; each piece is read (and so deleted),
// which asks for the next, until an empty one ends the text.
Result<std::string> take_incremental(const Connection& x, Window window, Atom property, Clock::time_point deadline) {
  std::string text;
  for (;;) {
    std::optional<bool> got;
    while (!got) {
      while (!x.lost() && XPending(x.get()) > 0) {
        XEvent event;
        XNextEvent(x.get(), &event);
        if (event.type == PropertyNotify && event.xproperty.window == window && event.xproperty.atom == property &&
            event.xproperty.state == PropertyNewValue)
          got = true;
      }
      // Each piece resets the wait: a large text takes as long as it takes
      // while the owner keeps sending.
      if (!got && !wait_readable(x, deadline)) return fail("The clipboard's owner did not answer");
    }
    Atom type = None;
    auto piece = take_property(x, window, property, &type);
    if (!piece) return piece;
    if (piece->empty()) return text;
    text += *piece;
    deadline = Clock::now() + kClipboardReadWait;
  }
}

// The one selection owner of the process. Setting the clipboard starts a
// thread with a fresh connection and window of its own; it answers every
// paste until another program takes the clipboard, the X server goes away or
// the text changes.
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
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail("Could not start the clipboard owner");
    wake_read_ = fds[0];
    wake_write_ = fds[1];
    fetches_ = std::make_shared<Fetches>();
    // The serving thread opens, uses and closes the connection itself: an X
    // connection belongs to one thread from its start to its end. It says
    // whether it got the clipboard before it serves anybody.
    std::promise<Result<void>> taken;
    auto outcome = taken.get_future();
    worker_ = std::thread([text = std::move(text), wake = wake_read_, fetches = fetches_,
                           taken = std::move(taken)]() mutable { own(text, wake, *fetches, taken); });
    auto result = outcome.get();
    if (!result) stop();
    return result;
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

  // The serving thread: takes the clipboard on a connection of its own and
  // answers pastes until it is done.
  static void own(const std::string& text, int wake, Fetches& fetches, std::promise<Result<void>>& taken) {
    auto x = Connection::open();
    if (!x) {
      fetches.note(false, true);
      taken.set_value(fail(x.error()));
      return;
    }
    const TextAtoms atoms(*x);
    const Window window = x->make_hidden_window();
    XSetSelectionOwner(x->get(), atoms.clipboard, window, CurrentTime);
    if (XGetSelectionOwner(x->get(), atoms.clipboard) != window) {
      fetches.note(false, true);
      taken.set_value(fail("Could not take over the clipboard"));
      return;
    }
    taken.set_value({});
    serve_until_done(*x, window, text, wake, fetches);
    fetches.note(false, true);
  }

  // One paste in pieces: the requestor's window and property, the type
  // of the text and how much of it went already.
  struct Incremental {
    Window requestor;
    Atom property;
    Atom type;
    std::size_t sent = 0;
    bool done = false;  // the closing empty piece is out
  };
  using Pieces = std::map<std::pair<Window, Atom>, Incremental>;

  static void serve_until_done(Connection& x, Window window, const std::string& text, int wake, Fetches& fetches) {
    Display* display = x.get();
    const TextAtoms atoms(x);
    const Atom incr = x.atom("INCR");
    const std::size_t piece = piece_bytes(display);
    Pieces pieces;
    bool taken_over = false;
    while (!taken_over && !x.lost()) {
      while (!taken_over && !x.lost() && XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == SelectionClear && event.xselectionclear.selection == atoms.clipboard) taken_over = true;
        if (event.type == SelectionRequest) {
          if (answer(display, atoms, event.xselectionrequest, text, incr, piece, pieces)) fetches.note(true, false);
        }
        if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete) {
          if (next_piece(display, event.xproperty, text, piece, pieces)) fetches.note(true, false);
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

  // The requestor took the last piece away: the next one, or the empty
  // piece that ends the paste. True when the whole text has gone.
  static bool next_piece(Display* display, const XPropertyEvent& event, const std::string& text, std::size_t piece,
                         Pieces& pieces) {
    auto it = pieces.find({event.window, event.atom});
    if (it == pieces.end()) return false;
    Incremental& p = it->second;
    if (p.done) {
      // The requestor deleted the empty piece: the paste is over.
      XSelectInput(display, p.requestor, NoEventMask);
      pieces.erase(it);
      return false;
    }
    const std::size_t n = std::min(piece, text.size() - p.sent);
    XChangeProperty(display, p.requestor, p.property, p.type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data() + p.sent), static_cast<int>(n));
    p.sent += n;
    bool finished = n == 0;
    if (finished) p.done = true;
    XFlush(display);
    return finished;
  }

  // True when the requestor got the text itself.
  static bool answer(Display* display, const TextAtoms& atoms, const XSelectionRequestEvent& request,
                     const std::string& text, Atom incr, std::size_t piece, Pieces& pieces) {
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
    } else if (request.target == atoms.utf8 || request.target == atoms.text || request.target == atoms.plain_utf8 ||
               (request.target == XA_STRING && is_ascii(text))) {
      const Atom type = request.target == atoms.text ? atoms.utf8 : request.target;
      if (text.size() > piece) {
        // The pieces follow as the requestor deletes each one; its window's
        // property changes tell us when.
        XSelectInput(display, request.requestor, PropertyChangeMask);
        const long size = static_cast<long>(text.size());
        put(incr, 32, &size, 1);
        pieces[{request.requestor, property}] = Incremental{request.requestor, property, type};
        XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(display);
        return false;
      }
      put(type, 8, text.data(), text.size());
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
  // The pieces of an incremental transfer are announced as property changes.
  XSelectInput(x->get(), window, PropertyChangeMask);
  // UTF-8 first; owners from before it know only Latin-1 STRING.
  for (const Atom target : {atoms.utf8, static_cast<Atom>(XA_STRING)}) {
    XConvertSelection(x->get(), atoms.clipboard, target, property, window, CurrentTime);
    XFlush(x->get());
    const auto notified = wait_for_conversion(*x, window, deadline);
    if (!notified) return fail("The clipboard's owner did not answer");
    if (notified->property == None) continue;
    Atom type = None;
    int format = 0;
    auto bytes = take_property(*x, window, property, &type, &format);
    if (!bytes) return bytes;
    if (type == incr) {
      XFlush(x->get());
      bytes = take_incremental(*x, window, property, Clock::now() + wait);
      if (!bytes) return bytes;
    } else if (format != 8 || (type != atoms.utf8 && type != XA_STRING && type != atoms.text &&
                               type != atoms.plain_utf8)) {
      // Some owners answer any request with what they hold, an image too.
      return fail(std::string(kClipboardNoText));
    }
    if (target == XA_STRING) return latin1_to_utf8(*bytes);
    return utf8_lossy(*bytes);
  }
  return fail(std::string(kClipboardNoText));
}

Result<void> write_clipboard_text(std::string_view text) { return selection_owner().take(std::string(text)); }

bool wait_for_clipboard_fetch(std::chrono::milliseconds wait) { return selection_owner().wait_fetched(wait); }

}  // namespace korvanel::os
