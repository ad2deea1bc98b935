// Pure parts of the shell: stored window state, the tray text, sign-in
// callback links, the permission table, the content security policy, the
// opener's rule and the event batches.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "shell/app_config.hpp"
#include "shell/deep_link.hpp"
#include "shell/event_queue.hpp"
#include "shell/opener.hpp"
#include "shell/shell.hpp"
#include "shell/shell_handle.hpp"
#include "support/test_env.hpp"
#include "shell/window_state.hpp"

namespace korvanel::shell {
namespace {

// The table pins window_state_valid's rules as the cases show. An empty state is valid. A size
// counts only when both width and height are set, and then it must be at least 600 by 400. A place
// counts only when both x and y are set, and then each must be above -30000. A good size does not
// rescue a bad place.
TEST(WindowStateValid, Table) {
  struct Case {
    const char* name;
    WindowState state;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"empty", {}, true},
      {"smallest size", {.width = 600, .height = 400}, true},
      {"width 599", {.width = 599, .height = 800}, false},
      {"height 399", {.width = 800, .height = 399}, false},
      {"lone width counts as absent", {.width = 10}, true},
      {"lone height counts as absent", {.height = 10}, true},
      {"x -29999", {.x = -29999, .y = 0}, true},
      {"x -30000", {.x = -30000, .y = 0}, false},
      {"y -30000", {.x = 0, .y = -30000}, false},
      {"lone x counts as absent", {.x = -32000}, true},
      {"good size, bad place", {.width = 800, .height = 600, .x = -32000, .y = -32000}, false},
      {"everything", {.width = 1920, .height = 1080, .x = -100, .y = 20, .maximized = true}, true},
  };
  // The case name is streamed with each failure so the failing row can be told apart in the loop.
  for (const auto& c : cases) EXPECT_EQ(window_state_valid(c.state), c.valid) << c.name;
}

// tray_tooltip_text has three forms: "no agents" for zero, the singular for exactly one, and the
// plural with the count for two or more, double-digit counts included.
TEST(TrayTooltip, Table) {
  EXPECT_EQ(tray_tooltip_text(0), "Korvanel -- no agents running");
  EXPECT_EQ(tray_tooltip_text(1), "Korvanel -- 1 agent running");
  EXPECT_EQ(tray_tooltip_text(2), "Korvanel -- 2 agents running");
  EXPECT_EQ(tray_tooltip_text(3), "Korvanel -- 3 agents running");
  EXPECT_EQ(tray_tooltip_text(11), "Korvanel -- 11 agents running");
}

// Quit exits at once only when the count is zero, and otherwise asks the page. Show ignores the
// count. Action names match exactly and case-sensitively, so "Quit" and the empty name are
// ignored.
TEST(TrayMenu, QuitAsksThePageWhileTerminalsRun) {
  EXPECT_EQ(tray_menu_action("quit", 0), TrayAction::Exit);
  EXPECT_EQ(tray_menu_action("quit", 2), TrayAction::AskPage);
  EXPECT_EQ(tray_menu_action("show", 0), TrayAction::Show);
  EXPECT_EQ(tray_menu_action("show", 3), TrayAction::Show);
  EXPECT_EQ(tray_menu_action("Quit", 0), TrayAction::Ignore);
  EXPECT_EQ(tray_menu_action("", 0), TrayAction::Ignore);
}

// With only a plain EventSink in app_handle, shell_of returns null. The three commands below must
// then return without effect; the test passes by their returning.
TEST(ShellCommands, DoNothingWithoutARunningShell) {
  auto state = app::new_app_state();
  // A sink that is not the shell (as in tests) is not mistaken for it.
  struct Sink : app::EventSink {
    void emit(std::string_view, std::string) override {}
  };
  state->app_handle.set(std::make_shared<Sink>());
  EXPECT_EQ(shell_of(*state), nullptr);
  update_tray_tooltip(*state);
  persist_window_state(*state);
  quit_app(*state);
}

// The rows show how parse_auth_callback works. The code is percent- and plus-decoded and then
// trimmed, and an empty or blank code fails the parse. The nonce is decoded but not trimmed.
// controller and step_up are true only for the literal 1. A repeated code keeps the last value,
// and a fragment is dropped. The scheme matches in any case, but host and path must match exactly.
// A trailing slash, another path, a missing "//" or another scheme all fail.
TEST(AuthCallbackParse, Table) {
  struct Case {
    const char* url;
    bool parses;
    std::string code;
    std::optional<std::string> nonce;
    bool controller;
    bool step_up;
  };
  const std::vector<Case> cases = {
      {"korvanel://auth/callback?code=abc&nonce=N", true, "abc", "N", false, false},
      {"korvanel://auth/callback?code=%20abc%20&nonce=N", true, "abc", "N", false, false},
      {"korvanel://auth/callback?code=+abc+&nonce=N", true, "abc", "N", false, false},
      {"korvanel://auth/callback?code=abc&nonce=%20N%20", true, "abc", " N ", false, false},
      {"korvanel://auth/callback?code=abc", true, "abc", std::nullopt, false, false},
      {"korvanel://auth/callback?code=abc&nonce=N&controller=1", true, "abc", "N", true, false},
      {"korvanel://auth/callback?code=abc&nonce=N&controller=1&step_up=1", true, "abc", "N", true, true},
      {"korvanel://auth/callback?code=abc&nonce=N&controller=true", true, "abc", "N", false, false},
      {"korvanel://auth/callback?code=first&code=second&nonce=N", true, "second", "N", false, false},
      {"korvanel://auth/callback?code=abc&nonce=N#frag", true, "abc", "N", false, false},
      {"KORVANEL://auth/callback?code=abc", true, "abc", std::nullopt, false, false},
      {"korvanel://auth/callback?nonce=N", false, "", std::nullopt, false, false},
      {"korvanel://auth/callback?code=%20%20&nonce=N", false, "", std::nullopt, false, false},
      {"korvanel://auth/callback?code=&nonce=N", false, "", std::nullopt, false, false},
      {"korvanel://Auth/callback?code=abc", false, "", std::nullopt, false, false},
      {"korvanel://auth/callback/?code=abc", false, "", std::nullopt, false, false},
      {"korvanel://auth/other?code=abc", false, "", std::nullopt, false, false},
      {"korvanel:auth/callback?code=abc", false, "", std::nullopt, false, false},
      {"https://auth/callback?code=abc", false, "", std::nullopt, false, false},
      {"not a url", false, "", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_auth_callback(c.url);
    // ASSERT stops the test on a wrong parse result, so the field checks never read an empty
    // optional.
    ASSERT_EQ(parsed.has_value(), c.parses) << c.url;
    // Rows that are meant to fail have no fields to compare.
    if (!parsed) continue;
    EXPECT_EQ(parsed->code, c.code) << c.url;
    EXPECT_EQ(parsed->nonce, c.nonce) << c.url;
    EXPECT_EQ(parsed->controller, c.controller) << c.url;
    EXPECT_EQ(parsed->step_up, c.step_up) << c.url;
  }
}

// Each exchange callback is logged as "kind:arguments" in call order, and each window show is
// counted in shown. exchanges() captures this, so the log must outlive the SignInExchanges it
// returns.
struct ExchangeLog {
  std::vector<std::string> calls;
  int shown = 0;
  SignInExchanges exchanges() {
    return SignInExchanges{
        .device = [this](std::string code) { calls.push_back("device:" + code); },
        .controller_step_up = [this](std::string code) { calls.push_back("step-up:" + code); },
        .controller = [this](std::string code, std::string platform,
                             std::string display_name) { calls.push_back("controller:" + code + ":" + platform + ":" + display_name); },
    };
  }
};

// The handle is built over a new shared State. The test keeps this copy after storing another in
// state, and reads aborted() on it to see what the handler did to the stored task.
TaskHandle waiting_task() { return TaskHandle(std::make_shared<TaskHandle::State>()); }

// With device nonce N pending and a wait task stored, a matching callback trims " abc " to "abc".
// It runs the device exchange once and shows the window once. It aborts the waiting task and
// clears cloud_sign_in_task.
TEST(AuthCallbackHandling, MatchingDeviceFlowAbortsTheWaitAndStartsTheExchange) {
  auto state = app::new_app_state();
  state->cloud_sign_in_nonce.set("N");
  const TaskHandle waiting = waiting_task();
  state->cloud_sign_in_task.set(waiting);
  ExchangeLog log;
  handle_auth_callback_url(*state, {"korvanel://auth/callback?code=%20abc%20&nonce=N"}, [&] { ++log.shown; },
                           log.exchanges());
  EXPECT_EQ(log.calls, std::vector<std::string>{"device:abc"});
  EXPECT_EQ(log.shown, 1);
  EXPECT_TRUE(waiting.aborted());
  EXPECT_FALSE(state->cloud_sign_in_task.get().has_value());
}

// Each row starts from fresh state with three pending flows: device nonce N, step-up nonce SN, and
// a controller flow with nonce CN, platform linux and name Desk. The controller exchange gets that
// flow's platform and name. A wrong, missing or space-padded nonce still shows the window, but
// runs no exchange. A callback without a code, or a link that is not a callback, does neither.
TEST(AuthCallbackHandling, FlowsAndNoncesTable) {
  struct Case {
    const char* name;
    std::vector<std::string> urls;
    std::vector<std::string> calls;
    int shown;
  };
  const std::vector<Case> cases = {
      {"controller=true is a device link", {"korvanel://auth/callback?code=c&nonce=N&controller=true"}, {"device:c"}, 1},
      {"controller sign-in passes the pending texts",
       {"korvanel://auth/callback?code=c&nonce=CN&controller=1"},
       {"controller:c:linux:Desk"},
       1},
      {"step-up", {"korvanel://auth/callback?code=c&nonce=SN&controller=1&step_up=1"}, {"step-up:c"}, 1},
      {"nonce mismatch", {"korvanel://auth/callback?code=c&nonce=X"}, {}, 1},
      {"nonce missing", {"korvanel://auth/callback?code=c"}, {}, 1},
      {"nonce is not trimmed", {"korvanel://auth/callback?code=c&nonce=%20N"}, {}, 1},
      {"no code: ignored without showing", {"korvanel://auth/callback?nonce=N"}, {}, 0},
      {"other links ignored", {"korvanel://other", "https://example.com/"}, {}, 0},
      {"each link in order",
       {"korvanel://auth/callback?code=one&nonce=SN&controller=1&step_up=1", "korvanel://auth/callback?code=two&nonce=N"},
       {"step-up:one", "device:two"},
       2},
  };
  for (const auto& c : cases) {
    auto state = app::new_app_state();
    state->cloud_sign_in_nonce.set("N");
    state->step_up_nonce.set("SN");
    state->controller_sign_in_pending.set(app::ControllerSignInFlow{"CN", "linux", "Desk"});
    ExchangeLog log;
    handle_auth_callback_url(*state, c.urls, [&] { ++log.shown; }, log.exchanges());
    EXPECT_EQ(log.calls, c.calls) << c.name;
    EXPECT_EQ(log.shown, c.shown) << c.name;
  }
}

// With nothing pending, every well-formed callback only shows the window, once per URL, whatever
// its flags, and no exchange starts.
TEST(AuthCallbackHandling, NothingPendingOnlyShowsTheWindow) {
  auto state = app::new_app_state();
  ExchangeLog log;
  handle_auth_callback_url(*state,
                           {"korvanel://auth/callback?code=c&nonce=N",
                            "korvanel://auth/callback?code=c&nonce=N&controller=1",
                            "korvanel://auth/callback?code=c&nonce=N&controller=1&step_up=1"},
                           [&] { ++log.shown; }, log.exchanges());
  EXPECT_TRUE(log.calls.empty());
  EXPECT_EQ(log.shown, 3);
}

// The scheme matches in any case, but it must be exactly this one followed by "://". A longer
// scheme sharing the prefix, a flag or a file path is not a deep link.
TEST(DeepLink, RecognisesOnlyOurScheme) {
  EXPECT_TRUE(is_deep_link("korvanel://auth/callback?code=a"));
  EXPECT_TRUE(is_deep_link("Korvanel://anything"));
  EXPECT_FALSE(is_deep_link("korvanel-app://localhost/index.html"));
  EXPECT_FALSE(is_deep_link("--background-host"));
  EXPECT_FALSE(is_deep_link("/usr/bin/korvanel"));
}

// The grant table has exactly 112 entries. Labels match case-sensitively: "main", or any label
// that starts with "remote-desktop-", including that bare prefix itself. "remote-desktop" without
// the dash is refused, and so are the listed operations outside the table, even for main.
TEST(Permissions, TableAndLabels) {
  EXPECT_EQ(granted_operations().size(), 112u);
  struct Case {
    const char* label;
    const char* component;
    const char* operation;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"main", "window", "minimize", true},
      {"main", "window", "start_dragging", true},
      {"main", "dialog", "open", true},
      {"main", "opener", "open_url", true},
      {"main", "event", "listen", true},
      {"main", "webview", "create_webview_window", true},
      {"remote-desktop-", "window", "maximize", true},
      {"remote-desktop-abc", "window", "is_maximized", true},
      {"remote-desktop-abc", "app", "version", true},
      {"Main", "window", "minimize", false},
      {"other", "window", "minimize", false},
      {"remote-desktop", "window", "minimize", false},
      {"main", "window", "set_size", true},
      {"remote-desktop-x", "window", "center", true},
      {"main", "window", "set_always_on_top", false},
      {"main", "dialog", "save", false},
      {"main", "fs", "read_file", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(window_may_call(c.label, c.component, c.operation), c.allowed)
        << c.label << " " << c.component << "." << c.operation;
  }
}

// The policy is split on "; " and each directive's first word is kept, so the names below must
// appear in exactly this order. The loop ends at the last directive, which has no separator after
// it.
TEST(ContentSecurityPolicy, DirectivesInOrder) {
  const std::string& policy = content_security_policy();
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < policy.size()) {
    auto end = policy.find("; ", start);
    const std::string directive = policy.substr(start, end == std::string::npos ? std::string::npos : end - start);
    names.push_back(directive.substr(0, directive.find(' ')));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"default-src", "script-src", "style-src", "img-src", "media-src",
                                             "font-src", "connect-src", "object-src", "base-uri", "form-action",
                                             "frame-ancestors"}));
  // The trailing semicolon in these two checks ties each value to its whole directive, so an added
  // source would break the match. frame-ancestors is last and has no semicolon to check.
  EXPECT_NE(policy.find("script-src 'self';"), std::string::npos);
  EXPECT_NE(policy.find("style-src 'self' 'unsafe-inline';"), std::string::npos);
  EXPECT_NE(policy.find("object-src 'none'"), std::string::npos);
  EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos);
  // Each of these must appear somewhere in the policy: local servers on any port over HTTP and
  // WebSocket, secure WebSockets to any host, and the HTTPS wildcard host.
  for (const char* source : {"http://localhost:*", "http://127.0.0.1:*", "ws://localhost:*", "ws://127.0.0.1:*",
                             "wss:", "https://*.korvanel.dev"}) {
    EXPECT_NE(policy.find(source), std::string::npos) << source;
  }
  EXPECT_EQ(policy.find('\n'), std::string::npos);
}

// The main window's minimum size equals the smallest size window_state_valid accepts, 600 by 400.
// asset_url puts an asset path under the app scheme with host localhost.
TEST(MainWindow, Definition) {
  const auto& main = main_window_definition();
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.title, "Korvanel");
  EXPECT_EQ(main.page, "index.html");
  EXPECT_EQ(main.width, 820);
  EXPECT_EQ(main.height, 600);
  EXPECT_EQ(main.min_width, 600);
  EXPECT_EQ(main.min_height, 400);
  EXPECT_FALSE(main.decorated);
  EXPECT_EQ(asset_url("/index.html"), "korvanel-app://localhost/index.html");
}

// Only http, https (in any case), mailto and tel pass. Other schemes, an empty string, leading
// whitespace and a URL without a scheme are refused. open_url returns no value for a refused URL.
TEST(Opener, OnlyWebMailAndPhoneLinks) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"https://example.com/", true},  {"HTTP://example.com", true}, {"mailto:a@example.com", true},
      {"tel:+4912345", true},          {"file:///etc/passwd", false}, {"javascript:alert(1)", false},
      {"korvanel://auth/callback", false}, {"smb://host/share", false}, {"", false},
      {" https://example.com", false}, {"example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_may_be_opened(c.url), c.allowed) << c.url;
  EXPECT_FALSE(open_url("file:///etc/passwd").has_value());
}

// The page links to the agents' configuration folders and files in the home
// folder; nothing outside it, nothing executable, nothing it cannot resolve.
TEST(Opener, LocalFilesOnlyInsideTheHomeFolder) {
  // IsolatedHome gives the test a home folder of its own. Inside it the test makes a folder and a
  // config file that may be opened, an executable script that may not, and a symlink that resolves
  // to /etc, outside home.
  korvanel::testing::IsolatedHome isolated;
  const auto home = isolated.home();
  std::filesystem::create_directories(home / ".codex");
  std::ofstream(home / ".codex" / "config.toml") << "x";
  std::ofstream(home / "run.sh") << "#!/bin/sh\n";
  std::filesystem::permissions(home / "run.sh", std::filesystem::perms::owner_all);
  std::filesystem::create_directory_symlink("/etc", home / "etc-link");
  const std::string root = "file://" + home.string();
  // Existing, non-executable paths inside home pass. Executables, missing paths, symlinks that
  // resolve outside home, ".." escapes, percent-encoded slashes, a non-empty host and paths
  // outside home are refused.
  const std::vector<std::pair<std::string, bool>> cases = {
      {root + "/.codex", true},
      {root + "/.codex/config.toml", true},
      {root + "/run.sh", false},
      {root + "/missing.json", false},
      {root + "/etc-link", false},
      {root + "/.codex/../../outside", false},
      {root + "/.codex%2Fconfig.toml", false},
      {"file://host" + home.string() + "/.codex", false},
      {"file:///etc", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(url_may_be_opened(url), allowed) << url;
}

// The path holds a space, a double quote and a dollar sign. In the written entry, Exec wraps the
// path in double quotes and puts two backslashes before each quote and dollar sign. The C++
// literal spells each backslash twice. %u then passes the link.
TEST(UrlHandlerEntry, ExecQuotesThePath) {
  const std::string entry = url_handler_desktop_entry("/opt/my apps/kor\"van$el");
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/korvanel;\n"), std::string::npos);
  EXPECT_NE(entry.find("Exec=\"/opt/my apps/kor\\\\\"van\\\\$el\" %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("NoDisplay=true"), std::string::npos);
}

// Returns the event names of a batch in order. An empty batch means nothing was taken, and it is
// returned empty without parsing, since an empty string is not valid JSON.
std::vector<std::string> events_of(const std::string& batch) {
  std::vector<std::string> out;
  if (batch.empty()) return out;
  for (const auto& e : nlohmann::json::parse(batch)) out.push_back(e["event"].get<std::string>());
  return out;
}

// push returns true only when the queue was empty, which asks for a delivery; later pushes return
// false until the queue is emptied. Each payload is embedded as parsed JSON, so objects and
// numbers keep their type, an empty payload becomes null and quotes in names are escaped.
TEST(EventQueue, BatchCarriesEachEventWithItsOwnPayload) {
  EventQueue queue;
  EXPECT_TRUE(queue.push("pty-data-term-1", R"({"seq":1,"data":"a"})"));
  EXPECT_FALSE(queue.push("pty-created", R"({"id":"term-2"})"));
  EXPECT_FALSE(queue.push("tray-quit-requested", "2"));
  EXPECT_FALSE(queue.push("name \"quoted\"", ""));
  const auto batch = nlohmann::json::parse(queue.take_batch());
  ASSERT_EQ(batch.size(), 4u);
  EXPECT_EQ(batch[0]["event"], "pty-data-term-1");
  EXPECT_EQ(batch[0]["payload"]["seq"], 1);
  EXPECT_EQ(batch[1]["payload"]["id"], "term-2");
  EXPECT_EQ(batch[2]["payload"], 2);
  EXPECT_EQ(batch[3]["event"], "name \"quoted\"");
  EXPECT_TRUE(batch[3]["payload"].is_null());
  EXPECT_TRUE(queue.empty());
  // Once a take has emptied the queue, the next take returns an empty string, not an empty array.
  EXPECT_EQ(queue.take_batch(), "");
  EXPECT_TRUE(queue.push("again", "1")) << "an emptied queue asks for a new delivery";
}

// The queue is bounded at 1000 bytes, and terminal output fills it. Nine output events and five
// automation events are pushed. The checks show that non-output events are never dropped, each
// output event is either delivered or counted in dropped(), and order is kept, so the last
// automation event comes last.
TEST(EventQueue, OverflowDropsOnlyTerminalOutput) {
  const std::string chunk(100, 'x');
  const std::string payload = "\"" + chunk + "\"";
  EventQueue queue(1000);
  for (int i = 0; i < 8; ++i) queue.push("pty-data-term-1", payload);
  queue.push("pty-exit-term-1", "{}");
  // Full: more output is dropped, other events push old output out.
  queue.push("pty-data-term-1", payload);
  for (int i = 0; i < 5; ++i) queue.push("automation-request", payload);
  // Non-droppable events may push the queue past its bound. 200 bytes each is allowed for the five
  // automation events, whose payloads are about 100 bytes plus a name.
  EXPECT_LE(queue.queued_bytes(), 1000u + 5 * 200u);
  const auto events = events_of(queue.take_batch(1u << 20));
  EXPECT_GT(queue.dropped(), 0u);
  int automation = 0;
  int exits = 0;
  int output = 0;
  for (const auto& e : events) {
    automation += e == "automation-request";
    exits += e == "pty-exit-term-1";
    output += e == "pty-data-term-1";
  }
  EXPECT_EQ(automation, 5) << "non-output events are never dropped";
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(static_cast<std::uint64_t>(output) + queue.dropped(), 9u);
  EXPECT_EQ(events.back(), "automation-request");
}

// Output stays droppable when the name carries a relay client prefix with a session part ahead of
// "pty-data-". Other relay events, the prefix without a session part, and other prefixes are not
// droppable.
TEST(EventQueue, TerminalOutputThroughARelaySessionIsDroppableToo) {
  const std::string relay = "relay-client-0b5a7c3e-1f2d-4c5b-9a8e-7d6c5b4a3f21-";
  const std::vector<std::pair<std::string, bool>> cases = {
      {"pty-data-term-1", true},
      {relay + "pty-data-term-1", true},
      {relay + "pty-exit-term-1", false},
      {relay + "connected", false},
      {relay + "channel-message", false},
      {"relay-client-pty-data-", false},
      {"remote-pty-data-term-1", false},
  };
  for (const auto& [event, droppable] : cases) EXPECT_EQ(EventQueue::droppable(event), droppable) << event;

  EventQueue queue(1000);
  const std::string payload = "\"" + std::string(100, 'x') + "\"";
  // Thirty forwarded output events of about 100 bytes each overflow the 1000-byte bound, so some
  // must be dropped while the queue stays near the bound.
  for (int i = 0; i < 30; ++i) queue.push(relay + "pty-data-term-1", payload);
  EXPECT_GT(queue.dropped(), 0u) << "forwarded output no longer grows the queue without bound";
  EXPECT_LE(queue.queued_bytes(), 1200u);
}

// Fifty small non-droppable events go far past a 100-byte bound. All are delivered and none are
// counted as dropped.
TEST(EventQueue, NonDroppableEventsGoBeyondTheBound) {
  EventQueue queue(100);
  for (int i = 0; i < 50; ++i) queue.push("remote-client-update", R"({"n":12345})");
  EXPECT_EQ(events_of(queue.take_batch(1u << 20)).size(), 50u);
  EXPECT_EQ(queue.dropped(), 0u);
}

// Each batch stays within the byte limit, so 100 events of about 1 KB need more than five batches
// of 10 000 bytes.
TEST(EventQueue, LargeQueuesLeaveInSeveralBatches) {
  EventQueue queue;
  const std::string payload = "\"" + std::string(1000, 'y') + "\"";
  for (int i = 0; i < 100; ++i) queue.push("pty-data-term-1", payload);
  std::size_t total = 0;
  int batches = 0;
  while (!queue.empty()) {
    const std::string batch = queue.take_batch(10'000);
    EXPECT_LE(batch.size(), 10'000u);
    total += events_of(batch).size();
    ++batches;
  }
  EXPECT_EQ(total, 100u);
  EXPECT_GT(batches, 5);
  // One event larger than a batch still leaves, alone.
  queue.push("big", "\"" + std::string(20'000, 'z') + "\"");
  // An event larger than the limit is still delivered, alone, so it cannot block the queue.
  EXPECT_EQ(events_of(queue.take_batch(10'000)).size(), 1u);
}

}  // namespace
}  // namespace korvanel::shell
