#pragma once
// A configuration of its own, a runtime, an application state and a port
// range nobody else uses, for starting real remote hosts in tests.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "app/app_state.hpp"
#include "base/runtime.hpp"
#include "config/config.hpp"
#include "remote/remote_host.hpp"
#include "support/test_env.hpp"

namespace korvanel::testing {

// The login form's content type.
inline constexpr const char* kForm = "application/x-www-form-urlencoded";

// A monotonic clock the test moves by hand.
class FakeMonotonicClock {
 public:
  remote::MonotonicInstant now() const { return base_ + std::chrono::seconds(offset_.load()); }
  void advance(std::chrono::seconds by) { offset_ += by.count(); }
  remote::MonotonicClock source() {
    return [this] { return now(); };
  }

 private:
  remote::MonotonicInstant base_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> offset_{0};
};

// Six consecutive ports on 127.0.0.1 that are free right now.
std::uint16_t free_port_range();

// Pages that stand for the embedded web interface.
remote::AssetLookup test_assets();

// Waits until the terminal's retained output contains `needle`.
bool terminal_history_has(app::AppState& state, const std::string& id, const std::string& needle,
                          std::chrono::milliseconds patience);

class RemoteHostFixture : public ::testing::Test {
 protected:
  static constexpr const char* kPassword = "correct horse";

  RemoteHostFixture();
  ~RemoteHostFixture() override;

  // Stores the password's hash (a low cost keeps the tests quick).
  void set_password(const std::string& password);
  void change_config(const std::function<void(config::Config&)>& change);
  // Starts the host on the fixture's port range; fails the test otherwise.
  std::uint16_t start();
  remote::RemoteHostOptions options();

  // What the host's bridge socket is given (none unless a test sets them
  // before starting).
  remote::ProxyDispatch dispatch_;
  remote::PreviewCapture preview_capture_;

  IsolatedHome home_;
  TempDir bin_;
  ScopedEnv env_;
  config::ScopedConfigLookupOverride lookup_;
  FakeMonotonicClock clock_;
  std::unique_ptr<Runtime> runtime_;
  std::shared_ptr<app::AppState> state_;
  std::uint16_t first_port_ = 0;
};

}  // namespace korvanel::testing
