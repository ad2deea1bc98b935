// The shell as a running program under an Xvfb of the test's own: the
// window, our pages with the shell's object in them, the automation bridge
// reached through them, the window state, single instance and deep links.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "shell/x11_fixture.hpp"
#include "support/http_client.hpp"
#include "support/test_env.hpp"

namespace korvanel::testing {
namespace {

using namespace std::chrono_literals;

template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

class ShellProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { xvfb_ = new Xvfb(); }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }

  void SetUp() override {
    if (!xvfb_->ok()) KORVANEL_SKIP_OR_FAIL("Xvfb is needed: " + xvfb_->error());
    host_ = build_dir() / "tests/shell/korvanel_shell_host";
    ASSERT_TRUE(std::filesystem::exists(host_)) << host_;
    config_dir_ = home_.root().path() / "app";
    std::filesystem::create_directories(config_dir_);
    // A fake xdg-open records what it was asked to open.
    write_script(home_.root().path() / "bin", "xdg-open",
                 "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"" +
                     (home_.root().path() / "opened.txt").string() + "\"; done\n");
  }

  std::map<std::string, std::string> environment() const {
    const char* path = std::getenv("PATH");
    return {
        {"DISPLAY", xvfb_->display()},
        {"PATH", (home_.root().path() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
        {"KORVANEL_TEST_CONFIG_EXE", (config_dir_ / "korvanel").string()},
        {"KORVANEL_TEST_RECORD", record_path().string()},
        {"NO_AT_BRIDGE", "1"},
    };
  }

  std::unique_ptr<Child> launch(std::vector<std::string> extra = {}, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv = {host_.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto all = environment();
    for (auto& [k, v] : env) all[k] = v;
    return std::make_unique<Child>(argv, all, home_.root().path() / "host.log");
  }

  std::filesystem::path status_path(pid_t pid) const {
    return config_dir_ / ("automation-bridge-" + std::to_string(pid) + ".json");
  }
  std::filesystem::path record_path() const { return home_.root().path() / "record.txt"; }
  std::string log() const { return read_text(home_.root().path() / "host.log"); }

  // Waits for the bridge's status file and for the page to say it is ready.
  bool wait_ready(Child& child) {
    const auto path = status_path(child.pid());
    if (!eventually([&] { return std::filesystem::exists(path) || !child.running(); })) return false;
    auto status = json::parse_json(read_text(path));
    if (!status) return false;
    port_ = (*status)["port"].get<std::uint16_t>();
    token_ = (*status)["token"].get<std::string>();
    return eventually([&] {
      auto health = http_request(port_, {.target = "/health", .authorization = "Bearer " + token_});
      return health.status == 200 && health.json()["ready"] == true;
    });
  }

  HttpAnswer rpc(const std::string& method, const json::Json& params = json::Json::object()) {
    json::Json body = {{"method", method}, {"params", params}};
    return http_request(port_, {.method = "POST", .target = "/rpc", .authorization = "Bearer " + token_,
                                .body = body.dump()});
  }
  json::Json result(const std::string& method, const json::Json& params = json::Json::object()) {
    auto answer = rpc(method, params);
    EXPECT_EQ(answer.status, 200) << method << ": " << answer.body;
    return answer.status == 200 ? answer.json()["result"] : json::Json();
  }

  std::optional<WindowInfo> main_window() const { return find_window(xvfb_->display(), "Korvanel"); }

  void write_config(const json::Json& window_state) {
    json::Json config = {{"workspaceRoot", config_dir_.string()}, {"skipPermissions", true}, {"windowState", window_state}};
    ASSERT_TRUE(write_file_atomic(config_dir_ / "korvanel.json", config.dump(2)).has_value());
  }
  json::Json stored_window_state() {
    auto parsed = json::parse_json(read_text(config_dir_ / "korvanel.json"));
    return parsed ? (*parsed)["windowState"] : json::Json("unreadable");
  }

  static Xvfb* xvfb_;
  IsolatedHome home_;
  std::filesystem::path host_;
  std::filesystem::path config_dir_;
  std::uint16_t port_ = 0;
  std::string token_;
};

Xvfb* ShellProgram::xvfb_ = nullptr;

TEST_F(ShellProgram, PagesReachTheCoreThroughTheShellObject) {
  auto program = launch();
  ASSERT_TRUE(wait_ready(*program)) << log();

  struct stat st {};
  ASSERT_EQ(::stat(status_path(program->pid()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The flag is set before the file is rewritten.
  EXPECT_TRUE(eventually([&] {
    auto status = json::parse_json(read_text(status_path(program->pid())));
    return status && (*status)["ready"] == true;
  }, 5s));
  EXPECT_EQ(http_request(port_, {.target = "/health"}).status, 401);

  const json::Json params = {{"args", {1, "two", {{"three", nullptr}}}}};
  EXPECT_EQ(result("echo", params), params);
  EXPECT_EQ(result("label"), "main");
  EXPECT_EQ(result("version"), "0.4.298");
  EXPECT_EQ(result("origin"), "korvanel-app://localhost");
  EXPECT_EQ(result("moduleImported"), "helper module") << "ES modules import each other";
  EXPECT_EQ(result("inlineBlocked"), true) << "the content security policy is in force";
  EXPECT_EQ(result("invokeUnknown"), "Command no_such_command not found");
  EXPECT_EQ(result("isMaximized"), true) << "with no stored state the window opens maximised";
  // The tray is made once the window is up, and it comes all the same: its
  // icon's window carries the title beside the main window.
  EXPECT_TRUE(eventually([&] { return find_windows(xvfb_->display(), "Korvanel").size() >= 2; }, 10s)) << log();

  auto thrown = rpc("throws");
  EXPECT_EQ(thrown.status, 400);
  EXPECT_EQ(thrown.json()["message"], "page failure");
  EXPECT_EQ(rpc("nope").json()["message"], "Unknown automation method: nope");

  // Many events leave in few script calls, all of them, in order.
  const auto burst = result("burst", {{"count", 20000}});
  EXPECT_EQ(burst["received"], 20000);
  EXPECT_EQ(burst["announced"], 20000);
  EXPECT_EQ(burst["ordered"], true);
  EXPECT_LT(burst["batches"].get<int>(), 2000) << burst.dump();

  // The opener: only some schemes, the URL as one argument.
  EXPECT_EQ(result("openUrl", {{"url", "file:///etc/passwd"}}).get<std::string>().rfind("error: ", 0), 0u);
  EXPECT_EQ(result("openUrl", {{"url", "mailto:someone@example.com?subject=a b"}}), "opened");
  // Another site never loads in our view; it goes to the system's browser.
  const auto opened = home_.root().path() / "opened.txt";
  EXPECT_EQ(result("navigateAway", {{"url", "https://example.com/page?x=1"}}), true);
  EXPECT_TRUE(eventually([&] { return read_text(opened).find("/page") != std::string::npos; }, 10s)) << log();
  EXPECT_EQ(result("followLink", {{"url", "http://example.com/link"}}), true);
  EXPECT_TRUE(eventually([&] { return read_text(opened).find("/link") != std::string::npos; }, 10s)) << log();
  EXPECT_EQ(read_text(opened),
            "mailto:someone@example.com?subject=a b\nhttps://example.com/page?x=1\nhttp://example.com/link\n");
  EXPECT_EQ(result("origin"), "korvanel-app://localhost");

  // A window whose label holds no grant may not use the shell's operations:
  // its copy of the page cannot even listen, so only the main page answers.
  EXPECT_EQ(result("otherWindow"), "created");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(result("label"), "main");

  program->signal(SIGTERM);
  auto code = program->wait(15000);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << log();
  EXPECT_FALSE(std::filesystem::exists(status_path(program->pid()))) << "the status file goes at exit";
}

TEST_F(ShellProgram, ViewerWindowsAreMadeFoundPlacedAndClosed) {
  auto program = launch();
  ASSERT_TRUE(wait_ready(*program)) << log();
  const std::string label = "remote-desktop-interactive_remote-w1";
  auto made = result("viewerWindow", {{"label", label}});
  EXPECT_EQ(made["labels"], json::Json::array({"main", label})) << made.dump();
  EXPECT_EQ(made["inner"], (json::Json{{"width", 800}, {"height", 500}})) << made.dump();
  EXPECT_EQ(made["at"], (json::Json{{"x", 40}, {"y", 52}})) << made.dump();
  // Full screen in and out answered (without a window manager X never
  // reports the state back, so only the answers are checked).
  EXPECT_EQ(made["badSize"], "A size needs numbers width and height");
  EXPECT_EQ(made["again"], "A window with the label " + label + " already exists");
  // Seen from X: one undecorated window with the viewer's title, where the page put it.
  auto window = find_window(xvfb_->display(), "Viewer - test");
  ASSERT_TRUE(window.has_value()) << log();
  EXPECT_TRUE(window->viewable);
  EXPECT_EQ(result("closeWindow", {{"label", label}}), true);
  EXPECT_TRUE(eventually([&] { return !find_window(xvfb_->display(), "Viewer - test").has_value(); }, 10s));
  EXPECT_EQ(result("label"), "main") << "the main window lives on";
}

TEST_F(ShellProgram, CloseHidesAndSavesTheStateWhichTheNextStartRestores) {
  write_config({{"width", 900}, {"height", 700}, {"x", 40}, {"y", 30}, {"maximized", false}});
  auto program = launch();
  ASSERT_TRUE(wait_ready(*program)) << log();
  std::optional<WindowInfo> window;
  ASSERT_TRUE(eventually([&] {
    window = main_window();
    return window && window->viewable && window->width == 900 && window->x == 40;
  })) << (window ? std::to_string(window->width) + "x" + std::to_string(window->height) + "+" +
                       std::to_string(window->x) + "+" + std::to_string(window->y)
                 : "no window");
  EXPECT_EQ(window->height, 700);
  EXPECT_EQ(window->y, 30);

  ASSERT_TRUE(move_resize(xvfb_->display(), window->id, 100, 80, 1000, 720));
  ASSERT_TRUE(eventually([&] {
    auto w = main_window();
    return w && w->width == 1000 && w->x == 100;
  }));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(send_close_request(xvfb_->display(), window->id));
  ASSERT_TRUE(eventually([&] {
    auto w = main_window();
    return w && !w->viewable;
  }, 10s)) << "closing hides the window";
  EXPECT_TRUE(program->running()) << "and the program keeps running";
  EXPECT_EQ(http_request(port_, {.target = "/health", .authorization = "Bearer " + token_}).status, 200);
  EXPECT_EQ(stored_window_state(),
            json::Json({{"width", 1000}, {"height", 720}, {"x", 100}, {"y", 80}, {"maximized", false}}));

  program->signal(SIGTERM);
  ASSERT_EQ(program->wait(15000), std::optional<int>(0)) << log();

  auto again = launch();
  ASSERT_TRUE(wait_ready(*again)) << log();
  ASSERT_TRUE(eventually([&] {
    window = main_window();
    return window && window->viewable && window->width == 1000 && window->height == 720 && window->x == 100 &&
           window->y == 80;
  })) << "restored at the saved place";
  again->signal(SIGTERM);
  EXPECT_EQ(again->wait(15000), std::optional<int>(0));
}

TEST_F(ShellProgram, InvalidStoredStateIsRemoved) {
  write_config({{"width", 599}, {"height", 800}, {"x", 10}, {"y", 10}, {"maximized", false}});
  auto program = launch();
  ASSERT_TRUE(wait_ready(*program)) << log();
  EXPECT_TRUE(stored_window_state().is_null());
  // No window manager here to maximise it: the default size stays.
  auto window = main_window();
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->width, 820);
  EXPECT_EQ(window->height, 600);
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(15000), std::optional<int>(0));
}

TEST_F(ShellProgram, SecondLaunchHandsItsLinksToTheFirst) {
  auto first = launch({}, {{"KORVANEL_TEST_PENDING_NONCE", "N"}});
  ASSERT_TRUE(wait_ready(*first)) << log();
  std::optional<WindowInfo> window;
  ASSERT_TRUE(eventually([&] { return (window = main_window()) && window->viewable; }));
  ASSERT_TRUE(send_close_request(xvfb_->display(), window->id));
  ASSERT_TRUE(eventually([&] { return (window = main_window()) && !window->viewable; }, 10s));

  // A background launch with a link that is no sign-in: forwarded, window stays hidden.
  auto background = launch({"--background-host", "korvanel://something/else"});
  ASSERT_EQ(background->wait(15000), std::optional<int>(0)) << log();
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(main_window()->viewable);

  // A sign-in callback for the pending flow starts its exchange and shows the window.
  auto second = launch({"korvanel://auth/callback?code=%20abc%20&nonce=N"});
  ASSERT_EQ(second->wait(15000), std::optional<int>(0)) << log();
  EXPECT_TRUE(eventually([&] { return read_text(record_path()) == "device:abc\n"; }, 10s)) << read_text(record_path());
  EXPECT_TRUE(eventually([&] { return main_window()->viewable; }, 10s));
  EXPECT_TRUE(first->running());
  EXPECT_FALSE(std::filesystem::exists(status_path(second->pid()))) << "a forwarded launch runs no bridge";

  // The scheme is registered for this user.
  const auto entry = home_.home() / ".local/share/applications/korvanel-url-handler.desktop";
  EXPECT_NE(read_text(entry).find("MimeType=x-scheme-handler/korvanel;"), std::string::npos);
  // Registered in the background: the start does not wait on xdg-mime.
  ProcessOptions query;
  query.argv = {"xdg-mime", "query", "default", "x-scheme-handler/korvanel"};
  std::string handler;
  EXPECT_TRUE(eventually([&] {
    auto answer = run_process(query);
    handler = answer ? answer->stdout_text : answer.error();
    return handler == "korvanel-url-handler.desktop\n";
  }, 10s)) << handler;

  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(15000), std::optional<int>(0));
}

// Without xdg-mime (a bare window manager, a container) the program still
// starts; korvanel:// links cannot reach it, and it says so.
TEST_F(ShellProgram, StartsWithoutXdgMimeAndSaysLinksAreOff) {
  const auto bare = home_.root().path() / "bare-bin";
  std::filesystem::create_directories(bare);
  auto program = launch({}, {{"PATH", bare.string()}});
  ASSERT_TRUE(wait_ready(*program)) << log();
  EXPECT_TRUE(eventually([&] {
    return log().find("warn shell: failed to register the korvanel URL scheme") != std::string::npos;
  }, 10s)) << log();
  EXPECT_NE(log().find("korvanel:// links will not reach this program"), std::string::npos) << log();
  EXPECT_TRUE(program->running());
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(15000), std::optional<int>(0));
}

}  // namespace
}  // namespace korvanel::testing
