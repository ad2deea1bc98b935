// Key and button states, the release of what a refused chord pressed, and
// the paste fallback, seen by a window of the test's own: it records the
// events it gets and fetches the clipboard on ctrl+v as a program does.
#include <future>

#include "base/process.hpp"
#include "capture/input.hpp"
#include "capture/x11_desktop.hpp"

#include <X11/keysym.h>

namespace korvanel::capture::testing {
namespace {

struct Event {
  int type = 0;
  unsigned code = 0;   // keycode or button
  KeySym sym = 0;      // the key's first keysym in the server's map now
  bool operator==(const Event&) const = default;
};

class RecorderOnX11 : public X11Desktop {
 protected:
  bool start_recorder() {
    if (!start()) return false;
    window_ = make_window({.x = 0, .y = 0, .width = 300, .height = 200, .colour = {90, 90, 90}, .title = "Recorder"},
                          KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PropertyChangeMask);
    focus(window_);
    XWarpPointer(display_, None, window_, 0, 0, 0, 0, 50, 50);
    XSync(display_, False);
    return true;
  }

  KeySym first_sym(unsigned code) {
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(display_, static_cast<KeyCode>(code), 1, &per);
    const KeySym sym = syms && per > 0 ? syms[0] : NoSymbol;
    if (syms) XFree(syms);
    return sym;
  }

  // Runs `action` elsewhere and records key and button events until it
  // answered and `enough` arrived (or five seconds passed). With
  // `paste_delay`, a ctrl+v is answered that much later by fetching the
  // clipboard, as a busy program does; the text lands in `pasted`.
  template <class F>
  std::vector<Event> record(F action, std::size_t enough, Result<json::Json>& answer,
                            std::optional<std::chrono::milliseconds> paste_delay = std::nullopt) {
    auto running = std::async(std::launch::async, action);
    std::vector<Event> seen;
    bool done = false;
    std::optional<std::chrono::steady_clock::time_point> fetch_at;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!done && running.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
        answer = running.get();
        done = true;
      }
      if (done && seen.size() >= enough && !fetch_at) break;
      if (fetch_at && std::chrono::steady_clock::now() >= *fetch_at) {
        XConvertSelection(display_, atom("CLIPBOARD"), atom("UTF8_STRING"), atom("RECORDED"), window_, CurrentTime);
        XFlush(display_);
        fetch_at.reset();
      }
      if (XPending(display_) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      XEvent e;
      XNextEvent(display_, &e);
      if (e.type == MappingNotify) {
        XRefreshKeyboardMapping(&e.xmapping);
      } else if (e.type == KeyPress || e.type == KeyRelease) {
        seen.push_back({e.type, e.xkey.keycode, first_sym(e.xkey.keycode)});
        if (paste_delay && e.type == KeyPress && (e.xkey.state & ControlMask) && seen.back().sym == XK_v) {
          fetch_at = std::chrono::steady_clock::now() + *paste_delay;
        }
      } else if (e.type == ButtonPress || e.type == ButtonRelease) {
        seen.push_back({e.type, e.xbutton.button, 0});
      } else if (e.type == SelectionNotify && e.xselection.property != None) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(display_, window_, atom("RECORDED"), 0, 1 << 20, True, AnyPropertyType, &type, &format,
                           &count, &after, &data);
        if (data) {
          pasted.push_back(std::string(reinterpret_cast<char*>(data), count));
          XFree(data);
        }
      }
    }
    if (!done) answer = running.get();
    return seen;
  }

  bool any_key_down() {
    char keys[32] = {};
    XQueryKeymap(display_, keys);
    for (const char k : keys) {
      if (k != 0) return true;
    }
    return false;
  }

  Window window_ = None;
  std::vector<std::string> pasted;
};

#define START_RECORDER_OR_SKIP()                                                                     \
  do {                                                                                               \
    if (!start_recorder()) {                                                                         \
      KORVANEL_SKIP_OR_FAIL(xvfb_ && !xvfb_->problem().empty() ? xvfb_->problem() : "no X server"); \
    }                                                                                                \
  } while (0)

TEST_F(RecorderOnX11, KeyAndButtonStatesStayUntilTheirRelease) {
  START_RECORDER_OR_SKIP();
  Result<json::Json> answer = fail("not run");
  struct Case {
    const char* key;
    KeySym sym;
  };
  // A table key, a letter of the table (capital: the same key), a character
  // outside the basic plane and a non-ASCII capital (its small letter).
  for (const auto& c : {Case{" Shift ", XK_Shift_L}, Case{"A", XK_a}, Case{"😀", 0x0101F600}, Case{"É", XK_eacute}}) {
    auto down = record([&] { return key_down(c.key); }, 1, answer);
    ASSERT_TRUE(answer) << c.key << ": " << answer.error();
    EXPECT_EQ(*answer, (json::Json{{"ok", true}, {"key", c.key}, {"native", true}, {"keyUp", false}}));
    ASSERT_EQ(down.size(), 1u) << c.key;
    EXPECT_EQ(down[0].type, KeyPress);
    EXPECT_EQ(down[0].sym, c.sym) << c.key;
    EXPECT_TRUE(any_key_down());
    auto up = record([&] { return key_up(c.key); }, 1, answer);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["keyUp"], true);
    ASSERT_EQ(up.size(), 1u) << c.key;
    EXPECT_EQ(up[0], (Event{KeyRelease, down[0].code, c.sym})) << c.key;
    EXPECT_FALSE(any_key_down()) << c.key;
  }

  auto press = record([] { return mouse_button_down("RIGHT"); }, 1, answer);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (json::Json{{"ok", true}, {"button", "right"}, {"native", true}}));
  EXPECT_EQ(press, (std::vector<Event>{{ButtonPress, 3, 0}}));
  auto release = record([] { return mouse_button_state("right"); }, 1, answer);
  EXPECT_EQ(release, (std::vector<Event>{{ButtonRelease, 3, 0}}));
  auto other = record([] { return mouse_button_down("back"); }, 1, answer);
  EXPECT_EQ((*answer)["button"], "left");
  EXPECT_EQ(other, (std::vector<Event>{{ButtonPress, 1, 0}}));
  record([] { return mouse_button_state("back"); }, 1, answer);

  EXPECT_EQ(key_down("shift+a").error(), "Stateful key events do not support chords: shift+a");
  EXPECT_EQ(key_up("F1").error(), "Unsupported key: F1");
  EXPECT_EQ(key_down("ab").error(), "Unsupported key: ab");
}

TEST_F(RecorderOnX11, ARefusedChordReleasesWhatItPressedLastFirst) {
  START_RECORDER_OR_SKIP();
  // The keyboard map loses "t": the chord gets as far as its modifiers.
  const KeyCode t = XKeysymToKeycode(display_, XK_t);
  ASSERT_NE(t, 0);
  KeySym none[2] = {NoSymbol, NoSymbol};
  XChangeKeyboardMapping(display_, t, 2, none, 1);
  XSync(display_, False);
  Result<json::Json> answer = fail("not run");
  const auto seen = record([] { return ui_press_key("ctrl+shift+t"); }, 4, answer);
  EXPECT_EQ(answer.error(), "The keyboard map has no key for t");
  std::vector<std::pair<int, KeySym>> order;
  for (const auto& e : seen) order.emplace_back(e.type, e.sym);
  EXPECT_EQ(order, (std::vector<std::pair<int, KeySym>>{{KeyPress, XK_Control_L},
                                                        {KeyPress, XK_Shift_L},
                                                        {KeyRelease, XK_Shift_L},
                                                        {KeyRelease, XK_Control_L}}));
  EXPECT_FALSE(any_key_down());
}

TEST_F(RecorderOnX11, WhatCannotBeTypedIsPastedOnceAndTheOldClipboardComesBack) {
  START_RECORDER_OR_SKIP();
  const auto xclip = find_program("xclip");
  if (!xclip) KORVANEL_SKIP_OR_FAIL("xclip is not installed");
  ProcessOptions own;
  own.argv = {xclip->string(), "-selection", "clipboard", "-i"};
  own.stdin_data = "the user's text";
  own.stdout_mode = own.stderr_mode = OutputMode::Discard;
  auto owned = run_process(own);
  ASSERT_TRUE(owned && owned->success());

  // "ab" is typed; the control character cannot be, so it and the rest are
  // pasted. The recorder fetches the paste 300 ms after ctrl+v, as a busy
  // program would.
  Result<json::Json> answer = fail("not run");
  const auto seen = record([] { return ui_type_text("ab\x01" "cd"); }, 8, answer, std::chrono::milliseconds(300));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (json::Json{{"ok", true}, {"length", 5}, {"method", "clipboard_paste"}, {"native", true}}));
  std::vector<KeySym> typed;
  for (const auto& e : seen) {
    if (e.type == KeyPress) typed.push_back(e.sym);
  }
  EXPECT_EQ(typed, (std::vector<KeySym>{XK_a, XK_b, XK_Control_L, XK_v}));
  EXPECT_EQ(pasted, (std::vector<std::string>{"\x01" "cd"}));

  ProcessOptions read;
  read.argv = {xclip->string(), "-selection", "clipboard", "-o"};
  read.timeout = std::chrono::seconds(5);
  auto back = run_process(read);
  ASSERT_TRUE(back && back->success()) << (back ? back->stderr_text : back.error());
  EXPECT_EQ(back->stdout_text, "the user's text");
}

}  // namespace
}  // namespace korvanel::capture::testing
