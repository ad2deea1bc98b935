#include "capture/input.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <clocale>
#include <cwctype>

// Before Xlib, which takes the name Status for a macro.
#include "os/clipboard.hpp"

#include "base/utf8.hpp"
#include "capture/internal.hpp"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace korvanel::capture {
namespace {

constexpr auto kDoubleClickGap = std::chrono::milliseconds(60);
constexpr auto kDragStepPause = std::chrono::milliseconds(8);
// How long typing must be quiet before spare keys are given back.
constexpr auto kSpareKeyHold = std::chrono::milliseconds(3000);
// A paste: the clipboard is staged this long before ctrl+v, and the old
// text comes back once the target fetched ours, or after this long.
constexpr auto kPasteSettle = std::chrono::milliseconds(30);
constexpr auto kPasteFetchWait = std::chrono::milliseconds(2000);

constexpr unsigned kLeftButton = 1, kMiddleButton = 2, kRightButton = 3;
constexpr unsigned kWheelUp = 4, kWheelDown = 5;

struct KeyName {
  const char* name;
  KeySym sym;
};

constexpr KeyName kModifiers[] = {
    {"ctrl", XK_Control_L}, {"control", XK_Control_L}, {"shift", XK_Shift_L}, {"alt", XK_Alt_L},
    {"meta", XK_Super_L},   {"win", XK_Super_L},       {"cmd", XK_Super_L},
};

constexpr KeyName kNamedKeys[] = {
    {"enter", XK_Return},      {"tab", XK_Tab},         {"escape", XK_Escape},    {"esc", XK_Escape},
    {"backspace", XK_BackSpace}, {"delete", XK_Delete}, {"del", XK_Delete},       {"arrowup", XK_Up},
    {"up", XK_Up},             {"arrowdown", XK_Down},  {"down", XK_Down},        {"arrowleft", XK_Left},
    {"left", XK_Left},         {"arrowright", XK_Right}, {"right", XK_Right},     {"home", XK_Home},
    {"end", XK_End},           {"pageup", XK_Page_Up},  {"pagedown", XK_Page_Down}, {"f4", XK_F4},
    {"f5", XK_F5},             {"space", XK_space},
};

template <std::size_t N>
std::optional<KeySym> look_up(const KeyName (&table)[N], std::string_view name) {
  for (const auto& k : table) {
    if (name == k.name) return k.sym;
  }
  return std::nullopt;
}

// A key a chord can end with: a named key, a letter or a digit.
std::optional<KeySym> base_key(std::string_view name) {
  if (auto sym = look_up(kNamedKeys, name)) return sym;
  if (name.size() == 1 && ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= '0' && name[0] <= '9'))) {
    return static_cast<KeySym>(static_cast<unsigned char>(name[0]));  // Latin keysyms are the ASCII codes
  }
  return std::nullopt;
}

std::optional<KeySym> key_of_table(std::string_view name) {
  if (auto sym = look_up(kModifiers, name)) return sym;
  return base_key(name);
}

Result<KeySym> keysym_of(char32_t cp) {
  if (cp == '\n' || cp == '\r') return static_cast<KeySym>(XK_Return);
  if (cp == '\t') return static_cast<KeySym>(XK_Tab);
  if (cp == '\b') return static_cast<KeySym>(XK_BackSpace);
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
    return fail(fmt::format("Cannot type the control character U+{:04X}", static_cast<std::uint32_t>(cp)));
  }
  // Latin-1 keysyms are the code points; every other character has the
  // Unicode keysym range.
  if (cp < 0x100) return static_cast<KeySym>(cp);
  return static_cast<KeySym>(0x01000000 | cp);
}

std::int32_t hold_x_coordinate(std::int32_t v) {
  // The protocol carries pointer positions as 16-bit numbers.
  return std::clamp<std::int32_t>(v, std::numeric_limits<std::int16_t>::min(), std::numeric_limits<std::int16_t>::max());
}

// The one connection input goes through, kept between operations and used
// by one operation at a time (Xlib must not be driven from two threads on
// one connection). Never destroyed: a thread may still be injecting while
// the process ends, and the system closes the socket then.
struct InjectionLine {
  static InjectionLine& instance() {
    static auto* line = new InjectionLine();
    return *line;
  }
  std::mutex mutex;
  detail::KeptConnection x;
};

// The injection connection for one operation; every event is sent at once
// and checked when the operation ends.
class Injector {
 public:
  static Result<Injector> open() {
    InjectionLine& line = InjectionLine::instance();
    std::unique_lock lock(line.mutex);
    if (line.x.stale()) line.x.close();
    auto opened = line.x.open();
    if (!opened) return fail(opened.error());
    if (*opened) {
      int event_base = 0, error_base = 0, major = 0, minor = 0;
      if (!XTestQueryExtension(line.x.get()->get(), &event_base, &error_base, &major, &minor)) {
        line.x.close();
        return fail("The X server offers no XTEST extension for input injection");
      }
    }
    return Injector(std::move(lock), *line.x.get());
  }

  Injector(Injector&&) = default;
  // An operation that failed half-way gives back what it pressed, last
  // first, so no key or button stays down behind its error.
  ~Injector() {
    if (!lock_.owns_lock() || held_.empty() || x_->lost()) return;
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
      if (it->button) XTestFakeButtonEvent(x_->get(), it->code, False, CurrentTime);
      else XTestFakeKeyEvent(x_->get(), it->code, False, CurrentTime);
    }
    x_->sync_error();
  }

  x11::Connection& x() { return *x_; }

  void move(std::int32_t px, std::int32_t py) {
    XTestFakeMotionEvent(x_->get(), -1, hold_x_coordinate(px), hold_x_coordinate(py), CurrentTime);
  }
  void button(unsigned number, bool press) {
    XTestFakeButtonEvent(x_->get(), number, press, CurrentTime);
    track({number, true}, press);
  }
  void key(KeyCode code, bool press) {
    XTestFakeKeyEvent(x_->get(), code, press, CurrentTime);
    track({code, false}, press);
  }
  // key_down and mouse_button_down mean to leave theirs pressed.
  void keep_pressed() { held_.clear(); }
  // Sends what is queued and answers whether the server refused any of it.
  Result<void> flush() {
    if (const auto error = x_->sync_error()) {
      return fail("The X server refused the synthesised input (X error " + std::to_string(*error) + ")");
    }
    return {};
  }
  Result<KeyCode> code_of(KeySym sym, std::string_view name) {
    const KeyCode code = XKeysymToKeycode(x_->get(), sym);
    if (code == 0) return fail("The keyboard map has no key for " + std::string(name));
    return code;
  }

 private:
  struct Held {
    unsigned code;
    bool button;
    bool operator==(const Held&) const = default;
  };
  void track(Held h, bool press) {
    if (press) {
      held_.push_back(h);
    } else if (const auto it = std::find(held_.rbegin(), held_.rend(), h); it != held_.rend()) {
      held_.erase(std::next(it).base());
    }
  }

  Injector(std::unique_lock<std::mutex> lock, x11::Connection& x) : lock_(std::move(lock)), x_(&x) {}
  // First: released last, after the held keys were given back.
  std::unique_lock<std::mutex> lock_;
  x11::Connection* x_;
  std::vector<Held> held_;
};

// Characters missing from the keyboard map are typed through spare keys
// (keys the map leaves empty) bound to them for the moment. A client reads
// a key's meaning only when it gets to the event, which a busy one does
// late, so the bindings stay until typing has been quiet for a while; then
// one clean-up thread gives the keys back. Process-wide: two typists must
// not bind the same spare key.
class SpareKeys {
 public:
  static SpareKeys& instance() {
    // Never destroyed; at exit the bindings are given back at once and exit
    // waits for that, so no thread of ours uses X while the process ends.
    static auto* keys = [] {
      auto* made = new SpareKeys();
      std::atexit([] { instance().finish_at_exit(); });
      return made;
    }();
    return *keys;
  }

  // Runs `type` with the key bound to `sym` on `in`'s display.
  template <class F>
  Result<void> with_key(Injector& in, KeySym sym, F type) {
    std::lock_guard lock(mutex_);
    const std::string display = DisplayString(in.x().get());
    if (display != display_) {
      // Bindings on another server are that server's business now.
      bound_.clear();
      display_ = display;
    }
    auto code = bound_key(in, sym);
    if (!code) return fail(code.error());
    auto status = type(*code);
    last_use_ = std::chrono::steady_clock::now();
    arm_clean_up();
    return status;
  }

  // While held, typing counts as going on; letting go starts the quiet
  // period anew.
  void hold() {
    std::lock_guard lock(mutex_);
    ++holds_;
  }
  void let_go() {
    {
      std::lock_guard lock(mutex_);
      --holds_;
      last_use_ = std::chrono::steady_clock::now();
    }
    changed_.notify_all();
  }

  // Presses or releases the key of one character and leaves it so (the
  // key states of a remote viewer). The release goes to the key that was
  // pressed, and a spare key stays bound while it is down.
  Result<void> hold_key(Injector& in, KeySym sym, bool press) {
    std::lock_guard lock(mutex_);
    const std::string display = DisplayString(in.x().get());
    if (display != display_) {
      bound_.clear();
      held_.clear();
      display_ = display;
    }
    std::optional<KeyCode> code;
    if (const auto it = held_.find(sym); it != held_.end()) code = it->second;
    if (!code) {
      const KeyCode mapped = XKeysymToKeycode(in.x().get(), sym);
      if (mapped != 0 && XkbKeycodeToKeysym(in.x().get(), mapped, 0, 0) == sym) code = mapped;
    }
    if (!code) {
      auto spare = bound_key(in, sym);
      if (!spare) return fail(spare.error());
      code = *spare;
    }
    in.key(*code, press);
    auto status = in.flush();
    if (!status) return status;
    in.keep_pressed();
    if (press) held_[sym] = *code;
    else held_.erase(sym);
    last_use_ = std::chrono::steady_clock::now();
    arm_clean_up();
    return {};
  }

 private:
  Result<KeyCode> bound_key(Injector& in, KeySym sym) {
    if (const auto it = bound_.find(sym); it != bound_.end()) return it->second;
    auto spare = free_key(in);
    if (!spare) {
      // All taken: let clients catch up with what was typed, then start over.
      std::this_thread::sleep_for(kSpareKeyHold);
      release(in.x());
      spare = free_key(in);
    }
    if (!spare) return fail("The keyboard map has no free key to type this character with");
    KeySym syms[2] = {sym, sym};
    XChangeKeyboardMapping(in.x().get(), *spare, 2, syms, 1);
    if (auto status = in.flush(); !status) return fail(status.error());
    bound_.emplace(sym, *spare);
    return *spare;
  }

  std::optional<KeyCode> free_key(Injector& in) {
    Display* d = in.x().get();
    int low = 0, high = 0;
    XDisplayKeycodes(d, &low, &high);
    int per = 0;
    KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(low), high - low + 1, &per);
    if (map == nullptr) return std::nullopt;
    std::optional<KeyCode> found;
    // From the top: the high codes are the ones keyboards leave unused.
    for (int code = high; code >= low && !found; --code) {
      const KeySym* syms = map + static_cast<std::ptrdiff_t>(code - low) * per;
      if (std::all_of(syms, syms + per, [](KeySym s) { return s == NoSymbol; })) found = static_cast<KeyCode>(code);
    }
    XFree(map);
    return found;
  }

  // Gives back every spare key but those held down.
  void release(x11::Connection& x) {
    for (auto it = bound_.begin(); it != bound_.end();) {
      if (held_.contains(it->first)) {
        ++it;
        continue;
      }
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(x.get(), it->second, 2, none, 1);
      it = bound_.erase(it);
    }
    x.sync_error();
  }

  void arm_clean_up() {
    if (cleaning_ || bound_.empty()) return;
    cleaning_ = true;
    std::thread([this] {
      std::unique_lock lock(mutex_);
      while (!exiting_ && (holds_ > 0 || std::chrono::steady_clock::now() - last_use_ < kSpareKeyHold)) {
        if (holds_ > 0) changed_.wait(lock);
        else changed_.wait_until(lock, last_use_ + kSpareKeyHold);
      }
      if (auto x = x11::Connection::open(display_.c_str())) {
        release(*x);
      } else {
        bound_.clear();
        held_.clear();
      }
      cleaning_ = false;
      cleaned_.notify_all();
    }).detach();
  }

  void finish_at_exit() {
    std::unique_lock lock(mutex_);
    exiting_ = true;
    changed_.notify_all();
    cleaned_.wait(lock, [&] { return !cleaning_; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::string display_;
  std::map<KeySym, KeyCode> bound_;
  std::map<KeySym, KeyCode> held_;  // characters pressed by key_down, not yet released
  std::chrono::steady_clock::time_point last_use_;
  int holds_ = 0;
  bool cleaning_ = false;
  bool exiting_ = false;
  std::condition_variable cleaned_;
};

// Types characters through the key that carries the character (with Shift
// for the second level), else through a spare key.
Result<void> type_keysym(Injector& in, KeySym sym) {
  Display* d = in.x().get();
  const auto tap = [&](KeyCode code, bool shifted) {
    const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
    if (shifted && shift) in.key(shift, true);
    in.key(code, true);
    in.key(code, false);
    if (shifted && shift) in.key(shift, false);
    return in.flush();
  };
  const KeyCode code = XKeysymToKeycode(d, sym);
  if (code != 0) {
    for (int level = 0; level < 2; ++level) {
      if (XkbKeycodeToKeysym(d, code, 0, level) == sym) return tap(code, level == 1);
    }
  }
  return SpareKeys::instance().with_key(in, sym, [&](KeyCode spare) { return tap(spare, false); });
}

unsigned button_number(std::string_view button) {
  const std::string_view name = mouse_button_name(button);
  if (name == "right") return kRightButton;
  if (name == "middle") return kMiddleButton;
  return kLeftButton;
}

json::Json ok(json::Json fields) {
  fields["ok"] = true;
  fields["native"] = true;
  return fields;
}

Result<json::Json> press_chord(Injector& in, const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t plus = text.find('+', start);
    std::string part(trim_utf8(std::string_view(text).substr(start, plus == std::string::npos ? plus : plus - start)));
    if (!part.empty()) parts.push_back(std::move(part));
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  if (parts.size() < 2) return fail("Unsupported key chord: " + text);
  std::vector<KeySym> modifiers;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const auto sym = look_up(kModifiers, parts[i]);
    if (!sym) return fail("Unsupported key modifier: " + parts[i]);
    modifiers.push_back(*sym);
  }
  const auto sym = base_key(parts.back());
  if (!sym) return fail("Unsupported chord base key: " + parts.back());
  // Each key is looked up as it is pressed, as the keyboard map stands
  // then; one the map has lost ends the chord, and what was pressed is
  // released (the injector sees to that).
  std::vector<KeyCode> pressed;
  for (std::size_t i = 0; i < modifiers.size(); ++i) {
    auto code = in.code_of(modifiers[i], parts[i]);
    if (!code) return fail(code.error());
    in.key(*code, true);
    pressed.push_back(*code);
  }
  auto base = in.code_of(*sym, parts.back());
  if (!base) return fail(base.error());
  in.key(*base, true);
  in.key(*base, false);
  for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) in.key(*it, false);
  if (auto status = in.flush(); !status) return fail(status.error());
  return json::Json{};
}

// Types the characters in turn; on the first that cannot be typed, the
// error and how many went before it.
struct Typed {
  std::size_t count = 0;
  std::optional<std::string> error;
};

Typed type_into(Injector& in, const std::vector<char32_t>& text) {
  Typed out;
  for (const char32_t cp : text) {
    auto sym = keysym_of(cp);
    if (!sym) return {out.count, sym.error()};
    if (auto status = type_keysym(in, *sym); !status) return {out.count, status.error()};
    ++out.count;
  }
  return out;
}

std::string utf8_of(const std::vector<char32_t>& text, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < text.size(); ++i) append_utf8(text[i], out);
  return out;
}

// What typing could not do goes through the clipboard: only the part not
// typed yet, so nothing arrives twice. The user's clipboard comes back once
// the target has fetched the pasted text (or it gave up waiting), not at a
// guess: X clients fetch the selection when they get to the key, often
// later than the key was sent.
Result<void> paste(Injector& in, const std::string& rest) {
  std::optional<std::string> previous;
  if (auto old = os::read_clipboard_text(); old) {
    if (!old->empty()) previous = std::move(*old);
  } else if (old.error() != "The clipboard holds no text") {
    return fail("Failed to snapshot clipboard text before remote paste: " + old.error());
  }
  if (auto staged = os::write_clipboard_text(rest); !staged) {
    return fail("Failed to stage clipboard text for remote paste: " + staged.error());
  }
  std::this_thread::sleep_for(kPasteSettle);
  auto chord = press_chord(in, "ctrl+v");
  if (chord) os::wait_for_clipboard_fetch(kPasteFetchWait);
  if (previous) (void)os::write_clipboard_text(*previous);
  if (!chord) return fail(chord.error());
  return {};
}

// Letter case as Unicode has it (a capital É is é), which key names and
// single characters are compared in.
std::vector<char32_t> lower_unicode(const std::vector<char32_t>& text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (const char32_t cp : text) out.push_back(lower_code_point(cp));
  return out;
}

}  // namespace

std::string_view mouse_button_name(std::string_view button) {
  const std::string name = lower_ascii(button);
  if (name == "right") return "right";
  if (name == "middle") return "middle";
  return "left";
}

std::uint32_t drag_step_count(std::optional<std::uint32_t> steps) {
  if (!steps) return kDefaultDragSteps;
  return std::clamp<std::uint32_t>(*steps, 1, kMaxDragSteps);
}

std::int32_t drag_coordinate(std::int32_t start, std::int32_t end, std::uint32_t step, std::uint32_t steps) {
  const double at = static_cast<double>(step) / steps * (static_cast<double>(end) - start) + start;
  if (std::isnan(at)) return 0;
  const double rounded = std::round(at);
  return static_cast<std::int32_t>(std::clamp<double>(rounded, std::numeric_limits<std::int32_t>::min(),
                                                      std::numeric_limits<std::int32_t>::max()));
}

Result<json::Json> ui_move(std::int32_t x, std::int32_t y) {
  auto in = Injector::open();
  if (!in) return fail(in.error());
  in->move(x, y);
  if (auto status = in->flush(); !status) return fail(status.error());
  return ok({{"x", x}, {"y", y}});
}

Result<json::Json> ui_click(std::int32_t x, std::int32_t y, std::string_view button, bool double_click) {
  auto in = Injector::open();
  if (!in) return fail(in.error());
  const unsigned number = button_number(button);
  in->move(x, y);
  in->button(number, true);
  in->button(number, false);
  if (auto status = in->flush(); !status) return fail(status.error());
  if (double_click) {
    std::this_thread::sleep_for(kDoubleClickGap);
    in->button(number, true);
    in->button(number, false);
    if (auto status = in->flush(); !status) return fail(status.error());
  }
  return ok({{"x", x}, {"y", y}, {"button", mouse_button_name(button)}, {"doubleClick", double_click}});
}

Result<json::Json> ui_drag(std::int32_t start_x, std::int32_t start_y, std::int32_t end_x, std::int32_t end_y,
                           std::string_view button, std::optional<std::uint32_t> steps) {
  auto in = Injector::open();
  if (!in) return fail(in.error());
  const unsigned number = button_number(button);
  const std::uint32_t count = drag_step_count(steps);
  in->move(start_x, start_y);
  in->button(number, true);
  if (auto status = in->flush(); !status) return fail(status.error());
  for (std::uint32_t i = 1; i <= count; ++i) {
    in->move(drag_coordinate(start_x, end_x, i, count), drag_coordinate(start_y, end_y, i, count));
    if (auto status = in->flush(); !status) return fail(status.error());
    std::this_thread::sleep_for(kDragStepPause);
  }
  in->button(number, false);
  if (auto status = in->flush(); !status) return fail(status.error());
  return ok({{"startX", start_x},
             {"startY", start_y},
             {"endX", end_x},
             {"endY", end_y},
             {"button", mouse_button_name(button)},
             {"steps", count}});
}

Result<json::Json> ui_scroll(std::optional<std::int32_t> x, std::optional<std::int32_t> y, std::int32_t delta_y) {
  auto in = Injector::open();
  if (!in) return fail(in.error());
  if (x && y) in->move(*x, *y);
  const int notches = std::clamp(delta_y, -kMaxScrollNotches, kMaxScrollNotches);
  // X has no wheel axis: each notch is a click of button 4 (away from the
  // user, up) or 5 (towards the user, down).
  const unsigned wheel = notches > 0 ? kWheelUp : kWheelDown;
  for (int i = 0; i < std::abs(notches); ++i) {
    in->button(wheel, true);
    in->button(wheel, false);
  }
  if (auto status = in->flush(); !status) return fail(status.error());
  return ok({{"x", x ? json::Json(*x) : json::Json(nullptr)},
             {"y", y ? json::Json(*y) : json::Json(nullptr)},
             {"deltaY", delta_y}});
}

Result<json::Json> ui_type_text(std::string_view text) {
  auto in = Injector::open();
  if (!in) return fail(in.error());
  const auto characters = utf8_code_points(text);
  const Typed typed = type_into(*in, characters);
  if (!typed.error) return ok({{"length", characters.size()}, {"method", "unicode_input"}});
  if (auto pasted = paste(*in, utf8_of(characters, typed.count)); !pasted) return fail(pasted.error());
  return ok({{"length", characters.size()}, {"method", "clipboard_paste"}});
}

Result<json::Json> ui_press_key(std::string_view key) {
  const std::string normalised = lower_ascii(trim_utf8(key));
  auto in = Injector::open();
  if (!in) return fail(in.error());
  if (normalised.find('+') != std::string::npos) {
    auto chord = press_chord(*in, normalised);
    if (!chord) return fail(chord.error());
    return ok({{"key", key}, {"chord", true}});
  }
  if (const auto sym = key_of_table(normalised)) {
    auto code = in->code_of(*sym, normalised);
    if (!code) return fail(code.error());
    in->key(*code, true);
    in->key(*code, false);
    if (auto status = in->flush(); !status) return fail(status.error());
    return ok({{"key", key}});
  }
  if (const auto one = lower_unicode(utf8_code_points(normalised)); one.size() == 1) {
    if (const auto typed = type_into(*in, one); typed.error) return fail(*typed.error);
    return ok({{"key", key}});
  }
  return fail("Unsupported key: " + std::string(key));
}

TypingHold::TypingHold() { SpareKeys::instance().hold(); }
TypingHold::~TypingHold() { SpareKeys::instance().let_go(); }

Result<json::Json> send_key_state(std::string_view key, bool key_up) {
  const std::string normalised = lower_ascii(trim_utf8(key));
  if (normalised.find('+') != std::string::npos) {
    return fail("Stateful key events do not support chords: " + std::string(key));
  }
  auto in = Injector::open();
  if (!in) return fail(in.error());
  const auto answer = [&] { return ok({{"key", key}, {"keyUp", key_up}}); };
  if (const auto sym = key_of_table(normalised)) {
    auto code = in->code_of(*sym, normalised);
    if (!code) return fail(code.error());
    in->key(*code, !key_up);
    if (auto status = in->flush(); !status) return fail(status.error());
    in->keep_pressed();
    return answer();
  }
  const auto one = lower_unicode(utf8_code_points(normalised));
  if (one.size() != 1) return fail("Unsupported key: " + std::string(key));
  // The whole code point, also outside the basic plane: X keys carry
  // characters, not UTF-16 halves.
  auto sym = keysym_of(one.front());
  if (!sym) return fail(sym.error());
  auto status = SpareKeys::instance().hold_key(*in, *sym, !key_up);
  if (!status) return fail(status.error());
  return answer();
}

Result<json::Json> key_down(std::string_view key) { return send_key_state(key, false); }
Result<json::Json> key_up(std::string_view key) { return send_key_state(key, true); }

Result<json::Json> mouse_button_down(std::string_view button) {
  auto in = Injector::open();
  if (!in) return fail(in.error());
  in->button(button_number(button), true);
  if (auto status = in->flush(); !status) return fail(status.error());
  in->keep_pressed();
  return ok({{"button", mouse_button_name(button)}});
}

Result<json::Json> mouse_button_state(std::string_view button) {
  auto in = Injector::open();
  if (!in) return fail(in.error());
  in->button(button_number(button), false);
  if (auto status = in->flush(); !status) return fail(status.error());
  return ok({{"button", mouse_button_name(button)}});
}

}  // namespace korvanel::capture
