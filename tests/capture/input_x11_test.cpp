// Injected input against a private X server: a window of the test's own
// receives the events and tells what arrived.
#include <algorithm>
#include <filesystem>
#include <future>
#include <set>

#include "capture/commands.hpp"
#include "capture/input.hpp"
#include "capture/x11_desktop.hpp"

#include <X11/keysym.h>

namespace korvanel::capture::testing {
namespace {

struct Seen {
  int type = 0;
  int x = 0, y = 0;
  unsigned button = 0;
  KeySym sym = NoSymbol;
  std::string text;
};

class InputOnX11 : public X11Desktop {
 protected:
  bool start_with_target(bool private_display = false) {
    if (!(private_display ? start_on_private_display() : start())) return false;
    target_ = make_window({.x = 100, .y = 100, .width = 400, .height = 300, .colour = {90, 90, 200}, .title = "Target"},
                          ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask | KeyReleaseMask);
    XSetInputFocus(display_, target_, RevertToParent, CurrentTime);
    XSync(display_, False);
    return true;
  }

  // Runs `action` on another thread while this one reads the target's
  // events as a client would, keymap changes included: until the action
  // is done, at least `enough` events arrived and none came for a moment,
  // or three seconds passed.
  template <class F>
  std::vector<Seen> events_during(F action, std::size_t enough, Result<json::Json>* answer = nullptr) {
    constexpr auto kQuiet = std::chrono::milliseconds(200);
    auto running = std::async(std::launch::async, action);
    std::vector<Seen> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    auto last_event = std::chrono::steady_clock::now();
    bool done = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!done && running.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
        done = true;
        if (answer) *answer = running.get();
        else static_cast<void>(running.get());
      }
      if (XPending(display_) == 0) {
        if (done && seen.size() >= enough && std::chrono::steady_clock::now() - last_event >= kQuiet) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      last_event = std::chrono::steady_clock::now();
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == MappingNotify) {
        XRefreshKeyboardMapping(&event.xmapping);
        continue;
      }
      Seen s;
      s.type = event.type;
      if (event.type == ButtonPress || event.type == ButtonRelease) {
        s.x = event.xbutton.x;
        s.y = event.xbutton.y;
        s.button = event.xbutton.button;
      } else if (event.type == MotionNotify) {
        s.x = event.xmotion.x;
        s.y = event.xmotion.y;
      } else if (event.type == KeyPress || event.type == KeyRelease) {
        char buffer[16] = {};
        XLookupString(&event.xkey, buffer, sizeof buffer, &s.sym, nullptr);
        s.button = event.xkey.keycode;
        if (event.type == KeyPress) s.text = text_of(server_keysym(event.xkey));
      } else {
        continue;
      }
      seen.push_back(std::move(s));
    }
    if (!done) {
      if (answer) *answer = running.get();
      else static_cast<void>(running.get());
    }
    return seen;
  }

  // The key's meaning as the server has it now. Xlib's cached keyboard
  // description can lag behind several quick remappings of spare keys, so
  // the typed characters are read from the server's own map.
  KeySym server_keysym(const XKeyEvent& key) {
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(display_, static_cast<KeyCode>(key.keycode), 1, &per);
    if (syms == nullptr) return NoSymbol;
    KeySym sym = per > 0 ? syms[0] : NoSymbol;
    if ((key.state & ShiftMask) && per > 1 && syms[1] != NoSymbol) sym = syms[1];
    XFree(syms);
    return sym;
  }

  // Whether any key carries `sym` in the server's map now (Xlib's cache may
  // not have caught up with the spare keys' bindings).
  bool server_has(KeySym sym) {
    int low = 0, high = 0, per = 0;
    XDisplayKeycodes(display_, &low, &high);
    KeySym* syms = XGetKeyboardMapping(display_, static_cast<KeyCode>(low), high - low + 1, &per);
    if (syms == nullptr) return false;
    const bool found = std::find(syms, syms + static_cast<std::ptrdiff_t>(high - low + 1) * per, sym) !=
                       syms + static_cast<std::ptrdiff_t>(high - low + 1) * per;
    XFree(syms);
    return found;
  }

  // The character a keysym stands for, as UTF-8: Latin-1 keysyms are their
  // code points, Unicode keysyms carry theirs; keys like Return give none.
  static std::string text_of(KeySym sym) {
    std::uint32_t cp = 0;
    if ((sym >= 0x20 && sym <= 0x7E) || (sym >= 0xA0 && sym <= 0xFF)) cp = static_cast<std::uint32_t>(sym);
    else if ((sym & 0xFF000000UL) == 0x01000000UL) cp = static_cast<std::uint32_t>(sym & 0xFFFFFF);
    else return {};
    std::string out;
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
  }

  static std::vector<Seen> of_type(const std::vector<Seen>& all, int type) {
    std::vector<Seen> out;
    for (const auto& s : all) {
      if (s.type == type) out.push_back(s);
    }
    return out;
  }

  Window target_ = None;
};

#define START_TARGET_OR_SKIP()                                                                       \
  do {                                                                                               \
    if (!start_with_target()) {                                                                      \
      KORVANEL_SKIP_OR_FAIL(xvfb_ && !xvfb_->problem().empty() ? xvfb_->problem() : "no X server"); \
    }                                                                                                \
  } while (0)

TEST_F(InputOnX11, ClicksLandWhereAskedWithTheNamedButton) {
  START_TARGET_OR_SKIP();
  struct Case {
    std::optional<std::string> button;
    bool double_click;
    unsigned x_button;
    const char* echoed;
  };
  const Case cases[] = {{std::nullopt, false, 1, "left"}, {"RIGHT", false, 3, "right"},
                        {"middle", false, 2, "middle"},   {"back", true, 1, "left"}};
  for (const auto& c : cases) {
    model::UiClickArgs args;
    args.x = 150;
    args.y = 180;
    args.button = c.button;
    args.double_click = c.double_click;
    Result<json::Json> answer = fail("not run");
    const auto seen = events_during([&] { return ui_click_cmd(args); }, c.double_click ? 4 : 2, &answer);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, (json::Json{{"ok", true}, {"x", 150}, {"y", 180}, {"button", c.echoed},
                                   {"doubleClick", c.double_click}, {"native", true}}));
    const auto presses = of_type(seen, ButtonPress);
    ASSERT_EQ(presses.size(), c.double_click ? 2u : 1u) << c.echoed;
    EXPECT_EQ(of_type(seen, ButtonRelease).size(), presses.size());
    for (const auto& p : presses) {
      EXPECT_EQ(p.button, c.x_button);
      // Window coordinates: the window sits at (100, 100).
      EXPECT_EQ(p.x, 50);
      EXPECT_EQ(p.y, 80);
    }
  }
}

TEST_F(InputOnX11, DragMovesInStepsAndReleasesAtTheEnd) {
  START_TARGET_OR_SKIP();
  model::UiDragArgs args;
  args.start_x = 120;
  args.start_y = 120;
  args.end_x = 420;
  args.end_y = 320;
  args.steps = 3;
  Result<json::Json> answer = fail("not run");
  const auto seen = events_during([&] { return ui_drag_cmd(args); }, 5, &answer);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["steps"], 3);
  EXPECT_EQ((*answer)["button"], "left");
  const auto presses = of_type(seen, ButtonPress);
  const auto releases = of_type(seen, ButtonRelease);
  ASSERT_EQ(presses.size(), 1u);
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(presses[0].x, 20);
  EXPECT_EQ(releases[0].x, 320);
  EXPECT_EQ(releases[0].y, 220);
  const auto moves = of_type(seen, MotionNotify);
  ASSERT_GE(moves.size(), 3u);
  EXPECT_EQ(moves.back().x, 320);

  args.steps = 0;  // one move, straight to the end
  auto once = ui_drag_cmd(args);
  ASSERT_TRUE(once) << once.error();
  EXPECT_EQ((*once)["steps"], 1);
}

TEST_F(InputOnX11, ScrollTurnsTheWheelByHeldNotches) {
  START_TARGET_OR_SKIP();
  struct Case {
    std::optional<std::int32_t> x, y;
    std::int32_t delta;
    unsigned wheel_button;
    std::size_t notches;
  };
  const Case cases[] = {{200, 200, 25, 4, 10}, {200, 200, -3, 5, 3}, {200, std::nullopt, 2, 4, 2}};
  for (const auto& c : cases) {
    model::UiScrollArgs args;
    args.x = c.x;
    args.y = c.y;
    args.delta_y = c.delta;
    Result<json::Json> answer = fail("not run");
    const auto seen = events_during([&] { return ui_scroll_cmd(args); }, c.notches * 2, &answer);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["deltaY"], c.delta);
    EXPECT_EQ((*answer)["y"], c.y ? json::Json(*c.y) : json::Json(nullptr));
    const auto presses = of_type(seen, ButtonPress);
    EXPECT_EQ(presses.size(), c.notches) << c.delta;
    for (const auto& p : presses) EXPECT_EQ(p.button, c.wheel_button);
  }
}

TEST_F(InputOnX11, TypedTextArrivesCharacterByCharacter) {
  START_TARGET_OR_SKIP();
  // Capitals need Shift; ö and ✓ are not on the server's US keyboard.
  const std::string text = "Hi, wörld! ✓";
  {
    // Typing counts as going on while this test reads the events, however
    // slowly it gets to them: the keys that carried ö and ✓ stay bound.
    TypingHold typing;
    Result<json::Json> answer = fail("not run");
    const auto seen = events_during([&] { return ui_type_text_cmd(text); }, 28, &answer);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, (json::Json{{"ok", true}, {"length", 12}, {"method", "unicode_input"}, {"native", true}}));
    std::string typed, codes;
    for (const auto& s : of_type(seen, KeyPress)) {
      typed += s.text;
      codes += std::to_string(s.button) + ":" + std::to_string(s.sym) + " ";
    }
    EXPECT_EQ(typed, text) << codes;
    EXPECT_TRUE(server_has(XK_odiaeresis));
    EXPECT_TRUE(server_has(0x01002713));
  }

  // Once typing is quiet the spare keys are given back; the server's map is
  // read until both are gone.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((server_has(XK_odiaeresis) || server_has(0x01002713)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(server_has(XK_odiaeresis));
  EXPECT_FALSE(server_has(0x01002713));

  auto empty = ui_type_text_cmd("");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ((*empty)["length"], 0);
}

TEST_F(InputOnX11, KeysChordsAndTheirErrors) {
  START_TARGET_OR_SKIP();
  Result<json::Json> answer = fail("not run");
  auto seen = events_during([&] { return ui_press_key_cmd("  Enter "); }, 2, &answer);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (json::Json{{"ok", true}, {"key", "  Enter "}, {"native", true}}));
  ASSERT_EQ(of_type(seen, KeyPress).size(), 1u);
  EXPECT_EQ(of_type(seen, KeyPress)[0].sym, static_cast<KeySym>(XK_Return));

  seen = events_during([&] { return ui_press_key_cmd("Ctrl + Shift + T"); }, 6, &answer);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["chord"], true);
  std::vector<std::pair<int, KeySym>> order;
  for (const auto& s : seen) {
    if (s.type == KeyPress || s.type == KeyRelease) order.emplace_back(s.type, s.sym);
  }
  // The base key is read with Control and Shift held, so it reads as "T".
  const std::vector<std::pair<int, KeySym>> expected = {
      {KeyPress, XK_Control_L}, {KeyPress, XK_Shift_L},   {KeyPress, XK_T},
      {KeyRelease, XK_T},       {KeyRelease, XK_Shift_L}, {KeyRelease, XK_Control_L}};
  EXPECT_EQ(order, expected);

  // One character is typed, Shift and all.
  seen = events_during([&] { return ui_press_key_cmd("!"); }, 4, &answer);
  ASSERT_TRUE(answer) << answer.error();
  std::string typed;
  for (const auto& s : of_type(seen, KeyPress)) typed += s.text;
  EXPECT_EQ(typed, "!");

  const std::pair<const char*, const char*> errors[] = {
      {"F1", "Unsupported key: F1"},
      {"ctrl+", "Unsupported key chord: ctrl+"},
      {"super+a", "Unsupported key modifier: super"},
      {"ctrl+f1", "Unsupported chord base key: f1"},
      {"enterr", "Unsupported key: enterr"},
  };
  for (const auto& [key, error] : errors) EXPECT_EQ(ui_press_key_cmd(key).error(), error) << key;
}

TEST_F(InputOnX11, MovingThePointerReportsThePoint) {
  START_TARGET_OR_SKIP();
  Result<json::Json> answer = fail("not run");
  const auto seen = events_during([&] { return ui_move_cmd(model::UiMoveArgs{300, 250}); }, 1, &answer);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (json::Json{{"ok", true}, {"x", 300}, {"y", 250}, {"native", true}}));
  const auto moves = of_type(seen, MotionNotify);
  ASSERT_FALSE(moves.empty());
  EXPECT_EQ(moves.back().x, 200);
  EXPECT_EQ(moves.back().y, 150);
}

// The server's side of its client connections, one socket each (its
// listening sockets among them, which stay).
std::set<std::string> server_sockets(pid_t server) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(server) + "/fd", ec)) {
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string().starts_with("socket:")) out.insert(target.string());
  }
  return out;
}

TEST_F(InputOnX11, InputKeepsOneConnectionAndFindsARestartedServer) {
  // Restarted below on the same display, which must stay free meanwhile.
  if (!start_with_target(/*private_display=*/true)) {
    KORVANEL_SKIP_OR_FAIL(xvfb_ && !xvfb_->problem().empty() ? xvfb_->problem() : "no X server");
  }
  const auto before = server_sockets(xvfb_->pid());
  if (before.empty()) KORVANEL_SKIP_OR_FAIL("the X server's descriptors cannot be read");
  ASSERT_TRUE(ui_move(10, 10));
  const auto kept = server_sockets(xvfb_->pid());
  std::vector<std::string> added;
  std::set_difference(kept.begin(), kept.end(), before.begin(), before.end(), std::back_inserter(added));
  ASSERT_EQ(added.size(), 1u) << "one connection stays open after the first move";

  // A run of moves and every other kind of input go through that one.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(ui_move(110 + i, 120 + i));
  ASSERT_TRUE(ui_click(150, 150, "left", false));
  ASSERT_TRUE(ui_scroll(150, 150, 1));
  ASSERT_TRUE(ui_press_key("shift"));
  ASSERT_TRUE(key_down("a"));
  ASSERT_TRUE(key_up("a"));
  ASSERT_TRUE(mouse_button_down("left"));
  ASSERT_TRUE(mouse_button_state("left"));
  EXPECT_EQ(server_sockets(xvfb_->pid()), kept);

  // The server goes away and another comes up on the same display: the
  // next move reaches the new one.
  if (!restart_server()) KORVANEL_SKIP_OR_FAIL("the X server could not be started again on its display");
  target_ = make_window({.x = 100, .y = 100, .width = 400, .height = 300, .colour = {90, 90, 200}, .title = "Target"},
                        PointerMotionMask);
  Result<json::Json> answer = fail("not run");
  const auto seen = events_during([&] { return ui_move(300, 250); }, 1, &answer);
  ASSERT_TRUE(answer) << answer.error();
  const auto moves = of_type(seen, MotionNotify);
  ASSERT_FALSE(moves.empty());
  EXPECT_EQ(moves.back().x, 200);
  EXPECT_EQ(moves.back().y, 150);
}

}  // namespace
}  // namespace korvanel::capture::testing
