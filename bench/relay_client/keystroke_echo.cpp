// The controller's side of the relay keystroke benchmark; the harness
// keystroke_echo.mjs starts it beside the real workstation program, both on
// the program cloud-double. Signed in as a controller, it opens a relay
// client session to the workstation through the real command table and
// times one keystroke after another: pty_write, as relay_client_invoke, of
// one byte to a remote `cat` until its echo arrives as the forwarded
// "relay-client-{session}-pty-data-{id}" event; and, as the reference, the
// same keystroke to a local `cat` through pty_write until its "pty-data-{id}"
// event. The two alternate, so a change of load reaches both. Timed where
// the events leave for the page: the page's frame batching (one delivery per
// 16 ms) comes on top of both alike.
//
// Set by the harness: KORVANEL_TEST_CLOUD_RELAY_URL and _WEB_URL, and
//   KORVANEL_BENCH_INSTANCE_ID      the workstation's instance
//   KORVANEL_BENCH_CONTROLLER_CODE  a one-time controller sign-in code
//   KORVANEL_BENCH_KEYSTROKES       keystrokes of each kind (default 500)
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/events.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "cloud/endpoints.hpp"
#include "commands/dispatcher.hpp"
#include "config/config.hpp"
#include "controller/sign_in.hpp"

namespace {

using namespace korvanel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr auto kEchoPatience = std::chrono::seconds(10);
constexpr int kWarmUp = 20;
// Echoes the keystroke and nothing else.
constexpr const char* kEchoCommand = "stty raw -echo; exec cat";

// Counts the bytes of each terminal output event and lets a caller wait for
// more of one of them.
class EchoSink : public app::EventSink {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    if (event.find("pty-data-") == std::string_view::npos) return;
    const auto payload = json::parse_json(payload_json);
    if (!payload || !payload->is_object()) return;
    const auto bytes = base64_decode(payload->value("data", ""));
    std::lock_guard lock(mutex_);
    received_[std::string(event)] += bytes ? bytes->size() : 0;
    changed_.notify_all();
  }
  std::size_t received(const std::string& event) {
    std::lock_guard lock(mutex_);
    return received_[event];
  }
  bool wait_beyond(const std::string& event, std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kEchoPatience, [&] { return received_[event] > count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::size_t> received_;
};

Result<json::Json> call(commands::Dispatcher& dispatcher, std::string_view name, json::Json args) {
  auto answer = std::make_shared<std::promise<Result<json::Json>>>();
  auto future = answer->get_future();
  if (!dispatcher.invoke(name, std::move(args), "main", [answer](Result<json::Json> r) { answer->set_value(r); })) {
    return fail("not a command: " + std::string(name));
  }
  return future.get();
}

json::Json must(Result<json::Json> result, const char* what) {
  if (!result) {
    std::fprintf(stderr, "%s failed: %s\n", what, result.error().c_str());
    std::exit(1);
  }
  return std::move(*result);
}

std::string setting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    std::fprintf(stderr, "%s is not set (run bench/relay_client/keystroke_echo.mjs)\n", name);
    std::exit(2);
  }
  return value;
}

// One way of typing: the write, and the event its echo comes as.
struct Path {
  const char* label;
  std::string event;
  std::function<Result<json::Json>(const std::string& data)> write;
  std::vector<double> samples;
};

double keystroke(EchoSink& sink, Path& path) {
  const std::size_t before = sink.received(path.event);
  const auto start = Clock::now();
  auto written = path.write(base64_encode("k"));
  if (!written) {
    std::fprintf(stderr, "%s: pty_write failed: %s\n", path.label, written.error().c_str());
    std::exit(1);
  }
  if (!sink.wait_beyond(path.event, before)) {
    std::fprintf(stderr, "%s: no echo within %lld s\n", path.label, static_cast<long long>(kEchoPatience.count()));
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void print(const Path& path) {
  auto s = path.samples;
  std::sort(s.begin(), s.end());
  const auto at = [&](double q) { return s[static_cast<std::size_t>(q * static_cast<double>(s.size() - 1))]; };
  std::printf("  %-34s p50 %7.2f ms   p99 %7.2f ms   max %7.2f ms   (%zu keystrokes)\n", path.label, at(0.50),
              at(0.99), s.back(), s.size());
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace

int main() {
  if (!cloud::test_endpoints_build()) {
    std::fprintf(stderr, "this build cannot be pointed at the cloud double: configure with -DKORVANEL_CLOUD_TEST_ENDPOINTS=ON\n");
    return 2;
  }
  const std::string instance_id = setting("KORVANEL_BENCH_INSTANCE_ID");
  const std::string code = setting("KORVANEL_BENCH_CONTROLLER_CODE");
  const int count = std::max(10, std::atoi(std::getenv("KORVANEL_BENCH_KEYSTROKES") ? std::getenv("KORVANEL_BENCH_KEYSTROKES") : "500"));
  const fs::path home = setting("HOME");
  // The controller's configuration lives in the harness's folder, not beside
  // this program.
  fs::create_directories(home / "bin");
  config::ScopedConfigLookupOverride lookup(home / "bin" / "korvanel");

  Runtime runtime;
  auto state = app::new_app_state();
  auto sink = std::make_shared<EchoSink>();
  state->app_handle.set(sink);
  {
    if (auto signed_in = controller::exchange_controller_code(*state, code, "linux", "Keystroke bench", std::nullopt);
        !signed_in) {
      std::fprintf(stderr, "controller sign-in failed: %s\n", signed_in.error().c_str());
      return 1;
    }
    commands::Dispatcher dispatcher(state, app::new_app_context(app::AppContext::kDefaultCapacity), runtime);
    const json::Json local_id = must(call(dispatcher, "pty_spawn", {{"cwd", home.string()}, {"command", kEchoCommand}}),
                                     "local pty_spawn");
    const json::Json connected = must(call(dispatcher, "relay_client_connect", {{"instanceId", instance_id}}),
                                      "relay_client_connect");
    const std::string session_id = connected.value("sessionId", "");
    const json::Json remote_id = must(call(dispatcher, "relay_client_invoke",
                                           {{"sessionId", session_id},
                                            {"cmd", "pty_spawn"},
                                            {"args", {{"cwd", ""}, {"command", kEchoCommand}}}}),
                                      "remote pty_spawn");
    const std::string remote_event = "pty-data-" + remote_id.get<std::string>();
    must(call(dispatcher, "relay_client_listen", {{"sessionId", session_id}, {"event", remote_event}}),
         "relay_client_listen");

    Path local{"local panel (pty_write)", "pty-data-" + local_id.get<std::string>(),
               [&](const std::string& data) {
                 return call(dispatcher, "pty_write", {{"termId", local_id}, {"data", data}});
               },
               {}};
    Path relayed{"through the relay (relay_client_invoke)", "relay-client-" + session_id + "-" + remote_event,
                 [&](const std::string& data) {
                   return call(dispatcher, "relay_client_invoke",
                               {{"sessionId", session_id},
                                {"cmd", "pty_write"},
                                {"args", {{"termId", remote_id}, {"data", data}}}});
                 },
                 {}};
    // The first keystrokes also wait for `stty` and the listen to take hold.
    for (int i = 0; i < kWarmUp; ++i) {
      (void)keystroke(*sink, local);
      (void)keystroke(*sink, relayed);
    }
    const std::string load_before = load_average();
    for (int i = 0; i < count; ++i) {
      local.samples.push_back(keystroke(*sink, local));
      relayed.samples.push_back(keystroke(*sink, relayed));
    }
    std::printf("keystroke echo, pty_write invoke to its output event (load average %s at the start, %s at the end):\n",
                load_before.c_str(), load_average().c_str());
    print(local);
    print(relayed);
    std::printf("  goal through the relay: p50 <= 3 ms, p99 <= 15 ms\n");
    (void)call(dispatcher, "relay_client_disconnect", {{"sessionId", session_id}});
    (void)call(dispatcher, "pty_kill", {{"termId", local_id}});
  }
  runtime.shutdown();
  return 0;
}
