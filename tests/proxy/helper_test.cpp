// Capture and automation forwarded to a session helper on loopback, and done
// here when no helper is ready. Without an X display the local routines fail
// cleanly, which tells the two ways apart.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "capture/capture.hpp"
#include "capture/input.hpp"
#include "base/runtime_asio.hpp"
#include "proxy/helper_asio.hpp"
#include "proxy/helper_double.hpp"
#include "proxy/proxy_fixture.hpp"

namespace korvanel::proxy::testing {
namespace {

using json::Json;

// Adds a live helper to the dispatcher fixture. A test points the proxy at it only by installing a
// status that names its endpoint.
class ProxyHelper : public ProxyTest {
 protected:
  void use_status(Result<Json> status) {
    // The status is captured by value, so every status read during the test gets the same Result.
    options_.session_helper_status = [status] { return status; };
  }
  HelperDouble helper_;
};

// Every forwarded row: its route, its method and the body built from the
// top-level members, absent values as null.
TEST_F(ProxyHelper, ReadyHelperGetsEachCommandOnItsRoute) {
  use_status(helper_.ready_status());
  struct Case {
    const char* name;
    Json args;
    const char* method;
    const char* target;
    // A null body means the request must arrive with an empty body, as every GET row here does.
    Json body;  // null: no body
  };
  // The bodies show the proxy's own defaults and filtering. For example, ui_click without button
  // or doubleClick sends "left" and false, and capture_window drops a numeric titleQuery to null.
  // capture_monitor sends only monitorId, with no null extras.
  const Case cases[] = {
      {"list_ui_monitors_cmd", Json::object(), "GET", "/monitors", nullptr},
      {"list_ui_windows_cmd", Json::object(), "GET", "/windows", nullptr},
      {"get_ui_state_cmd", Json::object(), "GET", "/state", nullptr},
      {"read_focused_ui_cmd", Json::object(), "GET", "/focused-ui", nullptr},
      {"capture_screen_cmd", Json::object(), "GET", "/capture-screen", nullptr},
      {"read_window_ui_cmd", {{"titleQuery", "Editor"}}, "POST", "/window-ui",
       {{"windowId", nullptr}, {"titleQuery", "Editor"}}},
      {"read_ui_at_point_cmd", {{"x", -5}, {"y", 7}, {"windowId", "42"}}, "POST", "/ui-at-point",
       {{"x", -5}, {"y", 7}, {"windowId", "42"}, {"titleQuery", nullptr}}},
      {"capture_screen_preview_cmd", {{"maxWidth", 800}}, "POST", "/capture-screen-preview",
       {{"maxWidth", 800}, {"quality", nullptr}}},
      {"capture_window_cmd", {{"windowId", "42"}, {"titleQuery", 9}}, "POST", "/capture-window",
       {{"windowId", "42"}, {"titleQuery", nullptr}}},
      {"capture_monitor_cmd", {{"monitorId", "2"}}, "POST", "/capture-monitor", {{"monitorId", "2"}}},
      {"activate_window_cmd", Json::object(), "POST", "/activate-window",
       {{"windowId", nullptr}, {"titleQuery", nullptr}}},
      {"ui_click_cmd", {{"x", 10}, {"y", 20}}, "POST", "/click",
       {{"x", 10}, {"y", 20}, {"button", "left"}, {"doubleClick", false}}},
      {"ui_click_cmd", {{"x", 1}, {"y", 2}, {"button", "right"}, {"doubleClick", true}}, "POST", "/click",
       {{"x", 1}, {"y", 2}, {"button", "right"}, {"doubleClick", true}}},
      {"ui_move_cmd", {{"x", 3}, {"y", 4}}, "POST", "/move", {{"x", 3}, {"y", 4}}},
      {"ui_drag_cmd", {{"startX", 1}, {"startY", 2}, {"endX", 30}, {"endY", 40}}, "POST", "/drag",
       {{"startX", 1}, {"startY", 2}, {"endX", 30}, {"endY", 40}, {"button", "left"}, {"steps", nullptr}}},
      {"ui_drag_cmd", {{"startX", 1}, {"startY", 2}, {"endX", 3}, {"endY", 4}, {"steps", 5}, {"button", "middle"}},
       "POST", "/drag", {{"startX", 1}, {"startY", 2}, {"endX", 3}, {"endY", 4}, {"button", "middle"}, {"steps", 5}}},
      {"ui_scroll_cmd", Json::object(), "POST", "/scroll", {{"x", nullptr}, {"y", nullptr}, {"deltaY", 0}}},
      {"ui_scroll_cmd", {{"x", 5}, {"y", 6}, {"deltaY", -3}}, "POST", "/scroll", {{"x", 5}, {"y", 6}, {"deltaY", -3}}},
      {"ui_type_text_cmd", {{"text", "héllo"}}, "POST", "/type", {{"text", "héllo"}}},
      {"ui_press_key_cmd", {{"key", "ctrl+s"}}, "POST", "/press-key", {{"key", "ctrl+s"}}},
  };
  for (const auto& c : cases) {
    // Counting before each call checks that every command makes exactly one request.
    const auto before = helper_.requests().size();
    // The helper's default body names the route, so an exact match shows that the proxy passes the
    // helper's JSON through unchanged.
    EXPECT_EQ(show(call(c.name, c.args)), "ok " + json::dump_compact(Json{{"route", c.target}})) << c.name;
    const auto seen = helper_.requests();
    ASSERT_EQ(seen.size(), before + 1) << c.name;
    EXPECT_EQ(seen.back().method, c.method) << c.name;
    EXPECT_EQ(seen.back().target, c.target) << c.name;
    if (c.body.is_null()) {
      EXPECT_EQ(seen.back().body, "") << c.name;
    } else {
      EXPECT_EQ(seen.back().content_type, "application/json") << c.name;
      // Parsed values are compared rather than text, so the member order of the sent body does not
      // matter.
      EXPECT_EQ(json::parse_json(seen.back().body).value(), c.body) << c.name;
    }
  }
}

TEST_F(ProxyHelper, HelperErrorsArePassedOnExceptForThePreview) {
  use_status(helper_.ready_status());
  // A 500 on the preview route is registered too, so the fallback below is reached through an
  // error.
  helper_.answer("/capture-window", {500, R"({"ok":false})"});
  helper_.answer("/capture-screen-preview", {500, ""});
  helper_.answer("/windows", {404, "{}"});
  helper_.answer("/state", {200, "not json"});

  EXPECT_EQ(show(call("capture_window_cmd", {{"windowId", "7"}})),
            "error Session helper request failed: 500 Internal Server Error");
  // A non-2xx status becomes "request failed" with the code and reason phrase, whatever the body
  // says.
  EXPECT_EQ(show(call("list_ui_windows_cmd")), "error Session helper request failed: 404 Not Found");
  const auto garbled = call("get_ui_state_cmd");
  ASSERT_FALSE(garbled);
  EXPECT_FALSE(garbled.error().empty());
  // A 200 whose body is not JSON fails differently, so a parse failure is not reported as an HTTP
  // failure.
  EXPECT_FALSE(garbled.error().starts_with("Session helper request failed")) << garbled.error();

  // The preview is captured here instead, with the same values.
  const auto local = capture::capture_screen_preview(640, 50);
  // The local call gets the same 640 and 50 the command was given. Without a display it fails, so
  // equal text shows the local path ran with those values.
  EXPECT_EQ(show(call("capture_screen_preview_cmd", {{"maxWidth", 640}, {"quality", 50}})), show(local));
  // The helper was still asked first. The fallback happens after its error, not instead of the
  // request.
  EXPECT_EQ(helper_.requests().back().target, "/capture-screen-preview");
}

TEST_F(ProxyHelper, APreviewTheHelperHasNoFrameForIsCapturedHere) {
  use_status(helper_.ready_status());
  // A 200 carrying ok:false also sends the preview to the local routine, here with no size or
  // quality.
  helper_.answer("/capture-screen-preview", {200, R"({"ok":false,"error":"no frame yet"})"});
  EXPECT_EQ(show(call("capture_screen_preview_cmd")), show(capture::capture_screen_preview(std::nullopt, std::nullopt)));
  helper_.answer("/capture-screen-preview", {200, R"({"base64":"AAAA","previewCached":true})"});
  // A successful helper preview is returned exactly as the helper sent it.
  EXPECT_EQ(show(call("capture_screen_preview_cmd")), R"(ok {"base64":"AAAA","previewCached":true})");
}

// Whatever the status says short of a ready helper with an endpoint, the
// work is done here and the helper hears nothing.
TEST_F(ProxyHelper, NoReadyHelperMeansTheLocalRoutine) {
  const auto endpoint = helper_.endpoint();
  const auto port = helper_.port();
  // Each row lacks one thing a usable status needs: ready, running, an endpoint, a non-blank
  // endpoint, a string endpoint, a boolean running, a port, an endpoint without extra path, the
  // same host spelling, or a matching port. The last two rows are not an object at all or failed
  // to be read.
  const Result<Json> statuses[] = {
      Json{{"running", true}, {"ready", false}, {"port", port}, {"helperEndpoint", endpoint}},
      Json{{"running", false}, {"ready", true}, {"port", port}, {"helperEndpoint", endpoint}},
      Json{{"running", true}, {"ready", true}, {"port", port}},
      Json{{"running", true}, {"ready", true}, {"port", port}, {"helperEndpoint", "  "}},
      Json{{"running", true}, {"ready", true}, {"port", port}, {"helperEndpoint", 3210}},
      Json{{"running", "true"}, {"ready", true}, {"port", port}, {"helperEndpoint", endpoint}},
      // The address is built from the port: an endpoint that names another
      // host, path or port than the helper's own is not believed.
      Json{{"running", true}, {"ready", true}, {"helperEndpoint", endpoint}},
      Json{{"running", true}, {"ready", true}, {"port", port}, {"helperEndpoint", endpoint + "/elsewhere"}},
      Json{{"running", true}, {"ready", true}, {"port", port},
           {"helperEndpoint", "http://localhost:" + std::to_string(port)}},
      Json{{"running", true}, {"ready", true}, {"port", port + 1}, {"helperEndpoint", endpoint}},
      Json::array(),
      fail("Session helper status file is missing"),
  };
  // Computed once: without a display the local result is the same each time, so every row must
  // reproduce it.
  const auto local = show(capture::capture_screen());
  for (const auto& status : statuses) {
    use_status(status);
    // The message names the row, either the status dumped or its error.
    EXPECT_EQ(show(call("capture_screen_cmd")), local) << (status ? status->dump() : status.error());
    EXPECT_EQ(show(call("ui_move_cmd", {{"x", 1}, {"y", 2}})), show(capture::ui_move(1, 2)));
  }
  // Twenty-four calls over twelve statuses, and the helper saw none.
  EXPECT_TRUE(helper_.requests().empty());

  // The program's own default: no helper at all.
  options_ = ProxyOptions{};
  EXPECT_EQ(show(call("capture_screen_cmd")), local);
  // Default options give no status reader, and the status command then reports itself unavailable.
  EXPECT_EQ(show(call("get_session_helper_status_cmd")), "error Not available yet: get_session_helper_status_cmd");
}

// The helper answers only its token's holders: each forwarded call reads
// the token anew and sends it as a bearer.
TEST_F(ProxyHelper, ForwardedCallsCarryTheHelpersToken) {
  use_status(helper_.ready_status());
  std::optional<std::string> token = std::string(64, 'a');
  // The token is captured by reference, so each call sees the current value. This is what shows it
  // is read per call.
  options_.session_helper_token = [&] { return token; };
  EXPECT_EQ(show(call("list_ui_windows_cmd")), R"(ok {"route":"/windows"})");
  EXPECT_EQ(helper_.requests().back().authorization, "Bearer " + std::string(64, 'a'));
  token = std::string(64, 'b');
  EXPECT_TRUE(call("ui_click_cmd", {{"x", 1}, {"y", 2}}));
  EXPECT_EQ(helper_.requests().back().authorization, "Bearer " + std::string(64, 'b'));
  token.reset();
  EXPECT_TRUE(call("get_ui_state_cmd"));
  // With no token, no Authorization header is sent, and the helper records an empty string.
  EXPECT_EQ(helper_.requests().back().authorization, "");
}

TEST_F(ProxyHelper, TheStatusIsReadAnewForEveryCall) {
  int calls = 0;
  const Json ready = helper_.ready_status();
  options_.session_helper_status = [&]() -> Result<Json> {
    ++calls;
    // Only the second status read reports the helper not ready, so only the middle call runs
    // locally.
    if (calls == 2) return Json{{"running", true}, {"ready", false}};
    return ready;
  };
  EXPECT_TRUE(call("list_ui_monitors_cmd"));
  EXPECT_EQ(show(call("list_ui_monitors_cmd")), show(capture::list_ui_monitors()));
  EXPECT_TRUE(call("list_ui_monitors_cmd"));
  // Three reads for three calls: each dispatch reads the status once.
  EXPECT_EQ(calls, 3);
  // Only the first and third calls reached the helper.
  EXPECT_EQ(helper_.requests().size(), 2u);
  // The status command returns the status it reads, here the ready record; this read is the
  // fourth.
  EXPECT_EQ(show(call("get_session_helper_status_cmd")), "ok " + json::dump_compact(ready));
}

TEST(ProxyHelperRequests, OnlyLoopbackHelpersAreContacted) {
  Runtime runtime(1, 2);
  struct Case {
    std::string endpoint;
    std::string want_prefix;
  };
  // The rejected forms are: a host that is not loopback, https, a missing scheme, a port above
  // 65535, and user info in the authority. Only the first is refused for its host. The rest fail
  // as unsupported before any connection is made.
  const Case cases[] = {
      {"http://192.0.2.1:7000", "Session helper endpoint is not on this machine: http://192.0.2.1:7000"},
      {"https://127.0.0.1:7000", "Unsupported session helper endpoint: "},
      {"127.0.0.1:7000", "Unsupported session helper endpoint: "},
      {"http://127.0.0.1:70000", "Unsupported session helper endpoint: "},
      {"http://user@127.0.0.1:7000", "Unsupported session helper endpoint: "},
  };
  for (const auto& c : cases) {
    const auto answer = helper_request(runtime, c.endpoint, "/state", std::nullopt);
    ASSERT_FALSE(answer) << c.endpoint;
    EXPECT_TRUE(answer.error().starts_with(c.want_prefix)) << c.endpoint << ": " << answer.error();
  }
}

TEST(ProxyHelperRequests, AHelperThatIsGoneCannotBeReached) {
  Runtime runtime(1, 2);
  std::string endpoint;
  {
    // The helper is destroyed at the end of this block, so its port is no longer accepting when
    // the request is made.
    HelperDouble gone;
    endpoint = gone.endpoint();
  }
  const auto answer = helper_request(runtime, endpoint, "/state", std::nullopt);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("Session helper could not be reached: ")) << answer.error();
}

TEST(ProxyHelperRequests, TheEndpointMayCarryABasePath) {
  Runtime runtime(1, 2);
  HelperDouble helper;
  // The trailing slash of the base path and the leading slash of the route join into one, giving
  // /helper/state.
  EXPECT_EQ(helper_request(runtime, helper.endpoint() + "/helper/", "/state", std::nullopt).value(),
            (Json{{"route", "/helper/state"}}));
  // Unlike the status check, helper_request accepts the localhost spelling. A body given as Json
  // is sent as compact JSON.
  EXPECT_EQ(helper_request(runtime, "http://localhost:" + std::to_string(helper.port()), "/state", Json{{"a", 1}}).value(),
            (Json{{"route", "/state"}}));
  EXPECT_EQ(helper.requests().back().body, R"({"a":1})");
}

TEST(ProxyRequestThread, AnswersTheJobsResultOrThatItEndedWithoutOne) {
  Runtime runtime(1, 2);
  EXPECT_EQ(run_helper_job(runtime, []() -> asio::awaitable<Result<Json>> { co_return Json(5); }).value(), 5);
  EXPECT_EQ(run_helper_job(runtime, []() -> asio::awaitable<Result<Json>> {
              co_return fail("helper said no");
            }).error(),
            "helper said no");
  // This lambda is a coroutine, so its throw happens while the job runs on the loop.
  EXPECT_EQ(run_helper_job(runtime, []() -> asio::awaitable<Result<Json>> {
              throw std::runtime_error("lost");
              co_return Json(1);
            }).error(),
            "Async proxy command thread terminated unexpectedly");
  // Without any co_ keyword this lambda is an ordinary function. It throws when called, before an
  // awaitable exists, and still gets the same answer.
  EXPECT_EQ(run_helper_job(runtime, []() -> asio::awaitable<Result<Json>> {
              throw std::runtime_error("before the first await");
            }).error(),
            "Async proxy command thread terminated unexpectedly");
}

// Each entry of /proc/self/task is one thread of this process, so this is Linux-only.
std::size_t threads_of_this_process() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Requests wait on the runtime's event loop, not on threads of their own:
// sixteen callers waiting at once add only themselves to the process.
TEST(ProxyRequestThread, ManyWaitingRequestsShareTheRuntimesLoop) {
  Runtime runtime(1, 2);
  constexpr int kCallers = 16;
  std::atomic<int> running = 0;
  std::atomic<bool> release = false;
  const auto before = threads_of_this_process();
  // Every slot starts as a failure, so a caller that never stored its answer shows up in the final
  // check.
  std::vector<Result<Json>> answers(kCallers, fail("not answered"));
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      answers[i] = run_helper_job(runtime, [&, i]() -> asio::awaitable<Result<Json>> {
        // Counts jobs that have started on the loop. All sixteen must be running at once before
        // the threads are counted.
        ++running;
        while (!release) co_await sleep_for(std::chrono::milliseconds(5));
        co_return Json(i);
      });
    });
  }
  // The deadline keeps a stuck loop from hanging the test; the ASSERT below then reports it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (running < kCallers && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(running, kCallers);
  // Only the sixteen caller threads were added; the waiting jobs themselves take no thread.
  EXPECT_EQ(threads_of_this_process(), before + kCallers);
  // Each job polls release every 5 ms on the loop, so setting it lets all of them finish.
  release = true;
  for (auto& caller : callers) caller.join();
  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(answers[i].value(), i);
}

// A request made on the loop's only thread runs there instead of waiting for
// itself; one whose loop has stopped, or stops under it, ends instead of
// waiting for good.
TEST(ProxyRequestThread, ALoopThatCannotRunTheRequestEndsTheWait) {
  const auto short_job = []() -> asio::awaitable<Result<Json>> {
    co_await sleep_for(std::chrono::milliseconds(10));
    co_return Json(7);
  };
  {
    Runtime runtime(1, 2);
    std::promise<Result<Json>> on_loop;
    auto answer = on_loop.get_future();
    // The call runs inside a handler on the loop's thread. Waiting there would block the loop that
    // must run the job, so the job has to run in place instead.
    asio::post(runtime.io(), [&] { on_loop.set_value(run_helper_job(runtime, short_job)); });
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(answer.get().value(), 7);
  }
  {
    Runtime runtime(1, 2);
    runtime.shutdown();
    // A runtime already shut down gives an answer at once instead of blocking.
    EXPECT_EQ(run_helper_job(runtime, short_job).error(), kRequestThreadEnded);
  }
  {
    Runtime runtime(1, 2);
    std::atomic<bool> started = false;
    std::promise<Result<Json>> waiting;
    auto answer = waiting.get_future();
    std::thread caller([&] {
      waiting.set_value(run_helper_job(runtime, [&]() -> asio::awaitable<Result<Json>> {
        started = true;
        // Sleeps far longer than the test, so only the shutdown can end this wait.
        co_await sleep_for(std::chrono::hours(1));
        co_return Json(1);
      }));
    });
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    runtime.shutdown();
    const bool ended = answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Joined before the ASSERT: an early return would otherwise destroy a joinable thread, which
    // terminates the process.
    caller.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(answer.get().error(), kRequestThreadEnded);
  }
}

}  // namespace
}  // namespace korvanel::proxy::testing
