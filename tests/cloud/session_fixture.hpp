#pragma once
// A workstation against the in-process double with everything a sign-in or
// a heartbeat touches made its own: a runtime, a configuration file in a
// folder of the test's, and a recorder of the events sent to the page.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/events.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "cloud/double_fixture.hpp"
#include "config/config.hpp"

namespace korvanel::cloud {

// The port of a loopback URL ("http://127.0.0.1:<port>").
inline std::uint16_t port_of(const std::string& url) {
  return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

// The text of a page's first heading.
inline std::string heading(const std::string& page) {
  const auto start = page.find('>', page.find("<h1")) + 1;
  return page.substr(start, page.find("</h1>") - start);
}

class EventRecorder : public app::EventSink {
 public:
  struct Event {
    std::string name;
    json::Json payload;
  };

  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), json::parse_json(payload_json).value_or(json::Json("unreadable"))});
    changed_.notify_all();
  }

  // The first event named `name` after the first `skip` of them, waiting up
  // to `limit` for it.
  std::optional<Event> wait_for(std::string_view name, std::size_t skip = 0,
                                std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    std::optional<Event> found;
    changed_.wait_for(lock, limit, [&] {
      std::size_t seen = 0;
      for (const auto& e : events_) {
        if (e.name == name && seen++ == skip) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

class SessionFixture : public DoubleFixture {
 protected:
  SessionFixture() : bin_(tree_.path() / "bin"), lookup_((std::filesystem::create_directories(bin_), bin_ / "korvanel")) {}

  void SetUp() override {
    DoubleFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    env.unset("KORVANEL_WORKSPACE");
    env.unset("KORVANEL_E2E");
    state->app_handle.set(recorder);
  }

  // The task handles in the state hold strands of the runtime: they go
  // before it does.
  void TearDown() override {
    runtime.shutdown();
    state->cloud_sign_in_task.set(std::nullopt);
    state->heartbeat_task.set(std::nullopt);
    state->relay_task.set(std::nullopt);
  }

  // The configuration of a workstation that signed in as `instance_id`.
  void mark_linked(const std::string& instance_id, const std::string& email = "old@example.test") {
    ASSERT_TRUE(config::update_config([&](config::Config& c) {
      c.cloud_enabled = true;
      c.cloud_instance_id = instance_id;
      c.cloud_user_email = email;
    }));
  }

  testing::TempDir tree_;
  std::filesystem::path bin_;
  config::ScopedConfigLookupOverride lookup_;
  std::shared_ptr<EventRecorder> recorder = std::make_shared<EventRecorder>();
  Runtime runtime{2, 4};
};

}  // namespace korvanel::cloud
