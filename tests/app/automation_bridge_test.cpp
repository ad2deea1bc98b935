// The automation bridge on a real loopback socket, with a fake page that
// answers automation requests as the desktop page would.
#include "app/automation_bridge.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/beast/http/verb.hpp>
#include <condition_variable>
#include <future>
#include <thread>

#include "app/app_state.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "support/http_client.hpp"
#include "support/test_env.hpp"

namespace korvanel::app {
namespace {

namespace http = boost::beast::http;

using testing::HttpAnswer;

// Sends one request through the test HTTP client. The content type defaults to application/json;
// cases about a missing type pass `std::nullopt` explicitly.
HttpAnswer send(std::uint16_t port, http::verb verb, const std::string& target,
                std::optional<std::string> authorization = std::nullopt, std::optional<std::string> body = std::nullopt,
                std::optional<std::string> content_type = "application/json") {
  return testing::http_request(port, testing::HttpRequest{.method = std::string(http::to_string(verb)),
                                                          .target = target,
                                                          .authorization = std::move(authorization),
                                                          .body = std::move(body),
                                                          .content_type = std::move(content_type)});
}

// Records the events the bridge emits and hands automation requests to a
// script of the test, on a thread of its own (as the page answers later).
class FakePage : public EventSink {
 public:
  using Script = std::function<void(AppState&, const json::Json& request)>;
  // With a null script the page only records requests, so the test completes them by hand, lets
  // them time out, or drains them.
  FakePage(std::shared_ptr<AppState> state, Script script) : state_(std::move(state)), script_(std::move(script)) {}
  // Joins every script thread, so no answer is still running against `state_` once the page is
  // destroyed.
  ~FakePage() override {
    for (auto& t : threads_) t.join();
  }
  // The event is recorded and waiters are woken before the script starts. An automation request
  // then goes to the script on a thread of its own, so the answer comes after `emit` has returned,
  // as from a real page.
  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), json::Json::parse(payload_json)});
    cv_.notify_all();
    if (event != kAutomationRequestEvent || !script_) return;
    // The thread captures copies of the state pointer, the script and the request, since `events_`
    // may reallocate when later events arrive.
    threads_.emplace_back([state = state_, script = script_, request = events_.back().second] { script(*state, request); });
  }
  // Returns only the automation requests, in arrival order, so index 0 is the request that reached
  // the page first.
  std::vector<json::Json> requests() {
    std::lock_guard lock(mutex_);
    std::vector<json::Json> out;
    for (auto& [name, payload] : events_) {
      if (name == kAutomationRequestEvent) out.push_back(payload);
    }
    return out;
  }
  // Counts every recorded event, not just requests. Gives up after 5 s and returns false, so the
  // ASSERT fails instead of hanging.
  bool wait_for_requests(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return events_.size() >= n; });
  }

 private:
  std::shared_ptr<AppState> state_;
  Script script_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, json::Json>> events_;
  std::vector<std::thread> threads_;
};

class BridgeTest : public ::testing::Test {
 protected:
  // The page is stored as `app_handle` before the bridge starts, so the bridge's first emit
  // already reaches it. Port and token come from the record the bridge stores in the state.
  void start(FakePage::Script script, std::chrono::milliseconds timeout = kAutomationRequestTimeout) {
    page_ = std::make_shared<FakePage>(state_, std::move(script));
    state_->app_handle.set(page_);
    auto started = start_automation_bridge(
        state_, runtime_, AutomationBridgeOptions{.config_path = dir_ / "korvanel.json", .request_timeout = timeout});
    ASSERT_TRUE(started.has_value()) << started.error();
    auto record = state_->automation_bridge.get();
    ASSERT_NE(record, nullptr);
    port_ = record->port;
    token_ = record->token;
  }
  // Stops the bridge first, then clears the handle, so no request can emit into a page that is
  // going away.
  void TearDown() override {
    stop_automation_bridge(*state_);
    state_->app_handle.set(nullptr);
  }
  std::string bearer() const { return "Bearer " + token_; }
  HttpAnswer rpc(const std::string& body) { return send(port_, http::verb::post, "/rpc", bearer(), body); }
  // Status file name: automation-bridge-<pid>.json in the same folder as the config path (see
  // AutomationStatusPath below).
  std::filesystem::path status_path() const { return dir_ / ("automation-bridge-" + std::to_string(::getpid()) + ".json"); }

  testing::TempDir dir_;
  Runtime runtime_{2, 2};
  std::shared_ptr<AppState> state_ = new_app_state();
  std::shared_ptr<FakePage> page_;
  std::uint16_t port_ = 0;
  std::string token_;
};

// Answers every request with {"echo": method, "params": params}.
void echo(AppState& state, const json::Json& request) {
  // The result object carries the request's method and params under the keys "method" and
  // "params".
  json::Json result = {{"method", request["method"]}, {"params", request["params"]}};
  (void)complete_automation_request(state, request["requestId"], true, result, std::nullopt);
}

TEST_F(BridgeTest, StatusFileIsPrivateAndListsItsKeysInOrder) {
  start(echo);
  struct stat st {};
  ASSERT_EQ(::stat(status_path().c_str(), &st), 0);
  // Owner read/write only: the file holds the bearer token.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = read_file(status_path());
  ASSERT_TRUE(text.has_value());
  // The ordered parser keeps the file's key order, so the comparison below checks the order the
  // keys were written in.
  auto status = json::parse_json_ordered(*text);
  ASSERT_TRUE(status.has_value());
  std::vector<std::string> keys;
  for (auto it = status->begin(); it != status->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"pid", "port", "token", "ready", "startedAtMs", "version", "executablePath"}));
  EXPECT_EQ((*status)["pid"], ::getpid());
  EXPECT_EQ((*status)["port"], port_);
  EXPECT_EQ((*status)["ready"], false);
  EXPECT_EQ((*status)["version"], "0.4.298");
  const std::string token = (*status)["token"];
  // 64 characters, all lower-case hex digits.
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(text->find("\n  \"pid\": "), std::string::npos) << "pretty, two-space indent";

  // Marking ready rewrites the file. `ready` turns true, the token stays the same and the mode is
  // still 0600.
  ASSERT_TRUE(mark_automation_frontend_ready(*state_).has_value());
  auto again = json::parse_json(*read_file(status_path()));
  EXPECT_EQ((*again)["ready"], true);
  EXPECT_EQ((*again)["token"], token);
  ASSERT_EQ(::stat(status_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(BridgeTest, BearerCheck) {
  start(echo);
  struct Case {
    const char* name;
    std::optional<std::string> header;
    int status;
    const char* code;
  };
  // A header with a byte outside visible ASCII counts as missing. Anything that does not start
  // with the exact "Bearer " prefix (tab, lower case, another scheme) is invalid_authorization.
  // With the prefix but an unequal token, including an extra blank or a 63-character prefix of the
  // real one, the answer is invalid_token.
  const std::vector<Case> cases = {
      {"no header", std::nullopt, 401, "missing_authorization"},
      {"not visible ascii", "Bearer \xc3\xa9" + token_, 401, "missing_authorization"},
      {"tab is allowed", "Bearer\t" + token_, 401, "invalid_authorization"},
      {"lower-case scheme", "bearer " + token_, 401, "invalid_authorization"},
      {"two blanks", "Bearer  " + token_, 401, "invalid_token"},
      {"other scheme", "Basic abc", 401, "invalid_authorization"},
      {"wrong token", "Bearer " + std::string(64, '0'), 401, "invalid_token"},
      {"token prefix", "Bearer " + token_.substr(0, 63), 401, "invalid_token"},
  };
  for (const auto& c : cases) {
    auto answer = send(port_, http::verb::get, "/health", c.header);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.content_type, "application/json") << c.name;
    EXPECT_EQ(answer.json()["error"], c.code) << c.name;
    EXPECT_EQ(answer.json()["ok"], false) << c.name;
    // The error object is written with sorted keys.
    EXPECT_TRUE(answer.body.starts_with("{\"error\":")) << answer.body;
  }
  const auto missing = send(port_, http::verb::get, "/health");
  // The whole body pins the key order: error, message, ok.
  EXPECT_EQ(missing.body, R"({"error":"missing_authorization","message":"Missing Authorization header","ok":false})");
  EXPECT_EQ(send(port_, http::verb::get, "/health", "bearer x").json()["message"], "Expected Bearer token");
  EXPECT_EQ(send(port_, http::verb::get, "/health", "Bearer x").json()["message"], "Automation bridge token is invalid");
  // /rpc has the same check, before its body is looked at.
  auto rpc_answer = send(port_, http::verb::post, "/rpc", "Bearer x", R"({"method":"m"})");
  // The body is a valid request, so the 401 can only come from the token.
  EXPECT_EQ(rpc_answer.status, 401);
  EXPECT_EQ(rpc_answer.json()["error"], "invalid_token");
}

// A caller without the token hears 401 and nothing else, whatever its body:
// one nested deeper than any reader could walk included.
TEST_F(BridgeTest, UnauthenticatedCallerGets401WhateverTheBody) {
  start(echo);
  ASSERT_TRUE(mark_automation_frontend_ready(*state_).has_value());
  // 150,000 levels, far beyond `json::kMaxJsonDepth` (NestingDepthIsBounded refuses this depth
  // once authorized).
  const std::string deep = std::string(150'000, '[') + std::string(150'000, ']');
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> content_type;
  };
  const std::vector<Case> cases = {
      {"deep nesting", deep, "application/json"},
      {"not json", "{method:", "application/json"},
      {"no content type", R"({"method":"m"})", std::nullopt},
      {"no method", R"({"params":{}})", "application/json"},
  };
  for (const auto& c : cases) {
    // Each body goes once with no header and once with a wrong token. Either way the answer is a
    // JSON 401, whatever the content type or whether the body parses.
    for (const std::optional<std::string>& authorization : {std::optional<std::string>(), std::optional<std::string>("Bearer x")}) {
      auto answer = send(port_, http::verb::post, "/rpc", authorization, c.body, c.content_type);
      EXPECT_EQ(answer.status, 401) << c.name;
      EXPECT_EQ(answer.content_type, "application/json") << c.name;
    }
  }
  // None of these bodies reached the page.
  EXPECT_TRUE(page_->requests().empty());
}

// Nesting at the limit is a body like any other; one level past it, and far
// past it, is refused as not JSON, and the bridge goes on serving.
TEST_F(BridgeTest, NestingDepthIsBounded) {
  start(echo);
  ASSERT_TRUE(mark_automation_frontend_ready(*state_).has_value());
  // The outer object is one level and adds depth−1 arrays, so the total depth is `depth`. For
  // example, depth 3 gives {"method":"echo","params":[[]]}: object, array, array.
  const auto nested = [](std::size_t depth) {
    return R"({"method":"echo","params":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  struct Case {
    const char* name;
    std::size_t depth;
    int status;
  };
  const std::vector<Case> cases = {
      {"at the limit", json::kMaxJsonDepth, 200},
      {"one past the limit", json::kMaxJsonDepth + 1, 400},
      {"150,000 levels", 150'000, 400},
  };
  for (const auto& c : cases) {
    auto answer = send(port_, http::verb::post, "/rpc", bearer(), nested(c.depth));
    EXPECT_EQ(answer.status, c.status) << c.name;
    if (c.status == 400) {
      EXPECT_NE(answer.body.find("JSON nested too deeply"), std::string::npos) << c.name;
    }
  }
  // After the refused bodies the bridge still answers health checks.
  EXPECT_EQ(send(port_, http::verb::get, "/health", bearer()).status, 200);
}

TEST_F(BridgeTest, HealthTellsWhetherThePageIsReady) {
  start(echo);
  const std::string pid = std::to_string(::getpid());
  auto before = send(port_, http::verb::get, "/health", bearer());
  EXPECT_EQ(before.status, 200);
  // Keys come out sorted: ok, pid, port, ready, version.
  EXPECT_EQ(before.body, "{\"ok\":true,\"pid\":" + pid + ",\"port\":" + std::to_string(port_) +
                             ",\"ready\":false,\"version\":\"0.4.298\"}");
  ASSERT_TRUE(mark_automation_frontend_ready(*state_).has_value());
  // A query string does not keep "/health" from matching.
  EXPECT_EQ(send(port_, http::verb::get, "/health?x=1", bearer()).json()["ready"], true);
}

TEST_F(BridgeTest, BadBodyIsRejectedAsPlainText) {
  start(echo);
  ASSERT_TRUE(mark_automation_frontend_ready(*state_).has_value());
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> content_type;
    int status;
  };
  // 415 when the content type is missing or not JSON. 400 when the body does not parse or has text
  // after the value. 422 when it parses but is not an object with one text "method", which
  // includes a repeated "method" key.
  const std::vector<Case> cases = {
      {"no content type", R"({"method":"m"})", std::nullopt, 415},
      {"text content type", R"({"method":"m"})", "text/plain", 415},
      {"not json", "{method:", "application/json", 400},
      {"trailing text", R"({"method":"m"} x)", "application/json", 400},
      {"no method", R"({"params":{}})", "application/json", 422},
      {"method not text", R"({"method":5})", "application/json", 422},
      {"not an object", R"(["m"])", "application/json", 422},
      {"repeated key", R"({"method":"a","method":"b"})", "application/json", 422},
  };
  for (const auto& c : cases) {
    auto answer = send(port_, http::verb::post, "/rpc", bearer(), c.body, c.content_type);
    EXPECT_EQ(answer.status, c.status) << c.name;
    // Body errors are plain text, unlike the JSON bodies of the auth, not-ready and automation
    // errors.
    EXPECT_TRUE(answer.content_type.starts_with("text/plain")) << c.name;
    EXPECT_FALSE(answer.body.empty()) << c.name;
  }
  EXPECT_TRUE(page_->requests().empty());
  // A JSON type with parameters and a +json type are JSON.
  EXPECT_EQ(send(port_, http::verb::post, "/rpc", bearer(), R"({"method":"m"})", "application/json; charset=utf-8").status,
            200);
  EXPECT_EQ(send(port_, http::verb::post, "/rpc", bearer(), R"({"method":"m"})", "application/vnd.x+json").status, 200);
}

TEST_F(BridgeTest, OversizedBodyIsRefused) {
  start(echo);
  // The params string alone is `kMaxRpcBodyBytes` long, so the body with its wrapper is over the
  // limit.
  const std::string big = R"({"method":"m","params":")" + std::string(kMaxRpcBodyBytes, 'a') + "\"}";
  auto answer = send(port_, http::verb::post, "/rpc", bearer(), big);
  EXPECT_EQ(answer.status, 413);
  EXPECT_TRUE(page_->requests().empty());
}

TEST_F(BridgeTest, RoutesAndMethods) {
  start(echo);
  EXPECT_EQ(send(port_, http::verb::get, "/nothing", bearer()).status, 404);
  // Each known path accepts only its own verb: a wrong verb gets 405, an unknown path 404.
  EXPECT_EQ(send(port_, http::verb::get, "/rpc", bearer()).status, 405);
  EXPECT_EQ(send(port_, http::verb::post, "/health", bearer(), "{}").status, 405);
  // No cross-origin answers: a browser's preflight is refused.
  EXPECT_EQ(send(port_, http::verb::options, "/rpc").status, 405);
}

TEST_F(BridgeTest, NotReadyAnswers503) {
  start(echo);
  // Not marked ready yet, so the request is refused with 503 before it reaches the page.
  auto answer = rpc(R"({"method":"m"})");
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body,
            R"({"error":"automation_frontend_not_ready","message":"Desktop automation frontend is not ready yet","ok":false})");
}

TEST_F(BridgeTest, RequestsReachThePageAndItsAnswersComeBack) {
  // Each method name takes a different completion path: a result, no result, a failure with a
  // message, a failure without one, and the unknown-method failure for anything else.
  start([](AppState& state, const json::Json& request) {
    const std::string method = request["method"];
    const std::string id = request["requestId"];
    if (method == "echo") {
      (void)complete_automation_request(state, id, true, request["params"], std::nullopt);
    } else if (method == "nothing") {
      (void)complete_automation_request(state, id, true, std::nullopt, std::nullopt);
    } else if (method == "throws") {
      (void)complete_automation_request(state, id, false, std::nullopt, "TypeError: x is undefined");
    } else if (method == "bare-failure") {
      (void)complete_automation_request(state, id, false, std::nullopt, std::nullopt);
    } else {
      (void)complete_automation_request(state, id, false, std::nullopt, "Unknown automation method: " + method);
    }
  });
  ASSERT_TRUE(mark_automation_frontend_ready(*state_).has_value());

  auto echoed = rpc(R"({"method":"echo","params":{"args":[1,"two"]},"extra":true})");
  EXPECT_EQ(echoed.status, 200);
  // Top-level fields other than method and params are ignored, and the page's result is passed on
  // unchanged.
  EXPECT_EQ(echoed.json(), json::Json::parse(R"({"ok":true,"result":{"args":[1,"two"]}})"));

  auto without_params = rpc(R"({"method":"echo"})");
  // Without params the page receives null, and echo returns that null.
  EXPECT_EQ(without_params.json()["result"], nullptr);
  auto nothing = rpc(R"({"method":"nothing","params":{}})");
  EXPECT_EQ(nothing.body, R"({"ok":true,"result":null})");

  auto thrown = rpc(R"({"method":"throws"})");
  EXPECT_EQ(thrown.status, 400);
  // A failure with a message answers 400 automation_failed and carries the page's message as
  // given.
  EXPECT_EQ(thrown.body, R"({"error":"automation_failed","message":"TypeError: x is undefined","ok":false})");
  // A failure without a message gets the default text.
  EXPECT_EQ(rpc(R"({"method":"bare-failure"})").json()["message"], "Automation request failed");
  EXPECT_EQ(rpc(R"({"method":"frobnicate"})").json()["message"], "Unknown automation method: frobnicate");

  const auto requests = page_->requests();
  // Six rpc calls, six requests: echo, echo without params, nothing, throws, bare-failure,
  // frobnicate. Index 1 is the one without params.
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[1]["params"], nullptr) << "absent params reach the page as null";
  std::set<std::string> ids;
  for (const auto& r : requests) {
    const std::string id = r["requestId"];
    EXPECT_EQ(id.size(), 36u);
    // In the 8-4-4-4-12 layout, character 14 is the version digit.
    EXPECT_EQ(id[14], '4') << "a version 4 UUID";
    ids.insert(id);
  }
  // Every request got a distinct id.
  EXPECT_EQ(ids.size(), requests.size());
  // Each completed request has been removed from the pending map.
  EXPECT_TRUE(state_->automation_pending.get().empty());
}

TEST_F(BridgeTest, ConcurrentRequestsCompletedInReverseOrder) {
  std::promise<void> both_arrived;
  auto arrived = both_arrived.get_future().share();
  start(nullptr);
  ASSERT_TRUE(mark_automation_frontend_ready(*state_).has_value());
  auto first = std::async(std::launch::async, [&] { return rpc(R"({"method":"first"})"); });
  // The first request is in before the second is sent, so requests[0] is "first" and requests[1]
  // is "second".
  ASSERT_TRUE(page_->wait_for_requests(1));
  auto second = std::async(std::launch::async, [&] { return rpc(R"({"method":"second"})"); });
  ASSERT_TRUE(page_->wait_for_requests(2));
  const auto requests = page_->requests();
  ASSERT_EQ(requests.size(), 2u);
  // Completing the second request first shows that each waiter is matched by its id, not by
  // arrival order.
  ASSERT_TRUE(complete_automation_request(*state_, requests[1]["requestId"], true, json::Json("B"), std::nullopt));
  ASSERT_TRUE(complete_automation_request(*state_, requests[0]["requestId"], true, json::Json("A"), std::nullopt));
  EXPECT_EQ(second.get().json()["result"], "B");
  EXPECT_EQ(first.get().json()["result"], "A");
  // A second completion of the same id finds nothing.
  auto twice = complete_automation_request(*state_, requests[0]["requestId"], true, json::Json(1), std::nullopt);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error(), "Unknown automation request: " + std::string(requests[0]["requestId"]));
}

// The page ignores a request without a method: it is refused at once
// instead of waiting out the whole time-out, and never reaches the page.
TEST_F(BridgeTest, EmptyMethodIsRefusedAtOnce) {
  // With a one-hour time-out, a prompt 400 here can only come from refusing the empty method
  // before it is sent.
  start(nullptr, std::chrono::hours(1));
  ASSERT_TRUE(mark_automation_frontend_ready(*state_).has_value());
  auto answer = rpc(R"({"method":""})");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.json()["error"], "automation_failed");
  EXPECT_EQ(answer.json()["message"], "Automation method is empty");
  EXPECT_TRUE(page_->requests().empty());
  EXPECT_TRUE(state_->automation_pending.get().empty());
}

TEST_F(BridgeTest, TimeoutRemovesTheRequest) {
  // 300 ms is reported as "0.3 seconds" in the message below.
  start(nullptr, std::chrono::milliseconds(300));
  ASSERT_TRUE(mark_automation_frontend_ready(*state_).has_value());
  auto answer = rpc(R"({"method":"never-answered"})");
  EXPECT_EQ(answer.status, 504);
  EXPECT_EQ(answer.body,
            R"({"error":"automation_timeout","message":"Automation request timed out after 0.3 seconds","ok":false})");
  EXPECT_TRUE(state_->automation_pending.get().empty());
  // The request did reach the page; after the time-out its id is gone from the map, so the late
  // completion is refused.
  const std::string id = page_->requests().at(0)["requestId"];
  auto late = complete_automation_request(*state_, id, true, json::Json(1), std::nullopt);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), "Unknown automation request: " + id);
}

TEST_F(BridgeTest, NoWindowToEmitToAnswers500) {
  start(echo);
  ASSERT_TRUE(mark_automation_frontend_ready(*state_).has_value());
  // The window is gone after ready was marked, so emitting the request fails: 500, and nothing
  // stays pending.
  state_->app_handle.set(nullptr);
  auto answer = rpc(R"({"method":"m"})");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.json()["error"], "automation_emit_failed");
  EXPECT_TRUE(state_->automation_pending.get().empty());
}

TEST_F(BridgeTest, UnansweredWaiterDroppedClosesTheChannel) {
  start(nullptr);
  ASSERT_TRUE(mark_automation_frontend_ready(*state_).has_value());
  auto pending = std::async(std::launch::async, [&] { return rpc(R"({"method":"m"})"); });
  ASSERT_TRUE(page_->wait_for_requests(1));
  // The request leaves the map without an answer.
  state_->automation_pending.with([](auto& m) { m.clear(); });
  auto answer = pending.get();
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.json()["error"], "automation_channel_closed");
  EXPECT_EQ(answer.json()["message"], "Automation request channel closed unexpectedly");
}

TEST_F(BridgeTest, StopDrainsWaitingRequestsAndRemovesTheStatusFile) {
  start(nullptr);
  ASSERT_TRUE(mark_automation_frontend_ready(*state_).has_value());
  auto waiting = std::async(std::launch::async, [&] { return rpc(R"({"method":"m"})"); });
  ASSERT_TRUE(page_->wait_for_requests(1));
  ASSERT_TRUE(std::filesystem::exists(status_path()));
  // Stopping answers the waiting request with 400 "shutting down", deletes the status file, clears
  // the ready flag and the bridge record, and empties the pending map.
  stop_automation_bridge(*state_);
  auto answer = waiting.get();
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, R"({"error":"automation_failed","message":"Automation bridge is shutting down","ok":false})");
  EXPECT_FALSE(std::filesystem::exists(status_path()));
  EXPECT_FALSE(state_->automation_frontend_ready.load());
  EXPECT_EQ(state_->automation_bridge.get(), nullptr);
  EXPECT_TRUE(state_->automation_pending.get().empty());
  // The listener is gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(send(port_, http::verb::get, "/health", bearer()).status, 0);
  // Ready afterwards without a bridge: answers true, writes nothing.
  EXPECT_TRUE(mark_automation_frontend_ready(*state_).value());
  EXPECT_FALSE(std::filesystem::exists(status_path()));
}

TEST_F(BridgeTest, SecondStartKeepsTheRunningBridge) {
  start(echo);
  // A second start succeeds but leaves the running bridge alone: the port and token stay those of
  // the first start.
  EXPECT_TRUE(
      start_automation_bridge(state_, runtime_, AutomationBridgeOptions{.config_path = dir_ / "korvanel.json"})
          .has_value());
  EXPECT_EQ(state_->automation_bridge.get()->port, port_);
  EXPECT_EQ(state_->automation_bridge.get()->token, token_);
}

TEST(AutomationStatusPath, BesideTheConfigurationOrInTheDataFolder) {
  testing::IsolatedHome home;
  // A config path with a folder puts the status file beside it. A bare file name puts it under
  // .local/share/Korvanel in the (isolated) home folder.
  EXPECT_EQ(automation_status_path("/opt/k/korvanel.json", 42), "/opt/k/automation-bridge-42.json");
  EXPECT_EQ(automation_status_path("korvanel.json", 7),
            home.home() / ".local/share" / "Korvanel" / "automation-bridge-7.json");
}

TEST(AutomationStatusFile, UnwritableFolderLeavesNoBridge) {
  testing::TempDir dir;
  // A regular file stands where the folder should be, so the status file under it cannot be
  // created.
  const auto blocker = dir / "file";
  ASSERT_TRUE(write_file_atomic(blocker, "x").has_value());
  Runtime runtime(1, 1);
  auto state = new_app_state();
  auto started = start_automation_bridge(state, runtime, AutomationBridgeOptions{.config_path = blocker / "korvanel.json"});
  ASSERT_FALSE(started.has_value());
  // The start fails with the status-file error and stores no bridge record.
  EXPECT_TRUE(started.error().starts_with("failed to persist automation bridge status: ")) << started.error();
  EXPECT_EQ(state->automation_bridge.get(), nullptr);
}

// A socket that cannot be had: the start answers why, stores no bridge, and
// the status file tells a client that the bridge is not running.
TEST(AutomationStatusFile, FailedStartSaysSoInTheStatusFile) {
  testing::TempDir dir;
  Runtime runtime(1, 1);
  auto state = new_app_state();
  // The listener factory is injected so that binding fails every time.
  auto refuse = [] { return Result<net::LocalListener>(fail("Address already in use")); };
  auto started = start_automation_bridge(
      state, runtime, AutomationBridgeOptions{.config_path = dir / "korvanel.json", .bind_listener = refuse});
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "failed to bind automation bridge: Address already in use");
  EXPECT_EQ(state->automation_bridge.get(), nullptr);
  const auto path = dir / ("automation-bridge-" + std::to_string(::getpid()) + ".json");
  auto status = json::parse_json(read_file(path).value_or(""));
  ASSERT_TRUE(status.has_value());
  // The status file is still written: port 0, empty token, not ready, and an error that wraps the
  // bind failure.
  EXPECT_EQ((*status)["port"], 0);
  EXPECT_EQ((*status)["token"], "");
  EXPECT_EQ((*status)["ready"], false);
  EXPECT_EQ((*status)["error"], "Automation bridge is not running: failed to bind automation bridge: Address already in use");
}

}  // namespace
}  // namespace korvanel::app
