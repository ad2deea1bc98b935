#pragma once
// What terminal tests share: a page stand-in that records what the core
// emits and lets a test wait for it, and the environment a real shell needs.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/events.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "support/test_env.hpp"

namespace korvanel::pty {

inline constexpr std::chrono::seconds kPatience{10};

// Records what the core emits to the page and lets a test wait for it.
class RecordingSink : public app::EventSink {
 public:
  struct Event {
    std::string name;
    json::Json payload;
  };

  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), json::Json::parse(payload_json)});
    cv_.notify_all();
  }

  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::size_t count(const std::string& name) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& e : events_) n += e.name == name;
    return n;
  }

  // The decoded bytes of the "pty-data-<id>" events so far (up to `last_seq`), in order.
  std::string output_of(const std::string& id, std::uint64_t last_seq = UINT64_MAX) {
    std::lock_guard lock(mutex_);
    return output_locked(id, last_seq);
  }

  bool wait_for_seq(const std::string& id, std::uint64_t seq) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kPatience, [&] {
      for (const auto& e : events_) {
        if (e.name == "pty-data-" + id && e.payload.at("seq").get<std::uint64_t>() >= seq) return true;
      }
      return false;
    });
  }

  bool wait_for_output(const std::string& id, const std::string& needle) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kPatience, [&] { return output_locked(id).find(needle) != std::string::npos; });
  }

  bool wait_for_event(const std::string& name) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kPatience, [&] {
      for (const auto& e : events_) {
        if (e.name == name) return true;
      }
      return false;
    });
  }

 private:
  std::string output_locked(const std::string& id, std::uint64_t last_seq = UINT64_MAX) {
    std::string out;
    for (const auto& e : events_) {
      if (e.name != "pty-data-" + id || e.payload.at("seq").get<std::uint64_t>() > last_seq) continue;
      out += base64_decode(e.payload.at("data").get<std::string>()).value();
    }
    return out;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

inline std::string b64(std::string_view text) { return base64_encode(text); }

// Why real terminals cannot run here, if they cannot.
inline std::optional<std::string> missing_terminal_support() {
  const int probe = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (probe < 0) return "no pseudo terminals on this machine (/dev/ptmx)";
  ::close(probe);
  if (::access("/bin/bash", X_OK) != 0) return "/bin/bash is missing";
  return std::nullopt;
}

// Terminals run bash, without the start-up files of the machine's users.
inline void use_plain_bash(testing::ScopedEnv& env) {
  env.set("SHELL", "/bin/bash");
  env.unset("BASH_ENV");
  env.unset("ENV");
}


}  // namespace korvanel::pty
