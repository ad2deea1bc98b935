#pragma once
// A desktop against the in-process cloud double that can sign in as a
// controller without the browser (the test mints the code the dashboard
// would), take a step-up the same way, and run any command of the real
// table as the dispatcher would.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include "cloud/session_fixture.hpp"
#include "commands/command_table.hpp"
#include "controller/identity.hpp"
#include "controller/sign_in.hpp"
#include "doubles/cloud/controller_world.hpp"

namespace korvanel::controller {

class ControllerFixture : public cloud::SessionFixture {
 protected:
  void TearDown() override {
    SessionFixture::TearDown();
    state->controller_sign_in_task.set(std::nullopt);
    state->step_up_task.set(std::nullopt);
  }

  // Signed in as a new controller of the double; its device id.
  std::string sign_in(const std::string& platform = "linux", const std::string& display_name = "Test Desk") {
    const std::string code = cloud.mint_code({{"kind", "controller"}});
    const Status done = exchange_controller_code(*state, code, platform, display_name, std::nullopt);
    EXPECT_TRUE(done) << done.error();
    return config::load_config().cloud_controller_device_id.value_or("");
  }

  void step_up() {
    const std::string id = config::load_config().cloud_controller_device_id.value_or("");
    const std::string code = cloud.mint_code({{"kind", "step_up"}, {"controllerDeviceId", id}});
    const Status done = exchange_controller_step_up_code(*state, code, std::nullopt);
    EXPECT_TRUE(done) << done.error();
  }

  // One invoke of the desktop table, arguments checked and fixtures
  // answered as the dispatcher does.
  Result<json::Json> run(std::string_view name, json::Json args = json::Json::object()) {
    const auto* entry = commands::desktop_command_table()->find(name);
    if (entry == nullptr) return fail("no such command: " + std::string(name));
    const app::AppHandle handle{state, app::new_app_context(app::AppContext::kDefaultCapacity), &runtime, {}};
    if (entry->run) return entry->run(handle, args);
    auto future = asio::co_spawn(runtime.io(), entry->run_task(handle, std::move(args)), asio::use_future);
    return future.get();
  }

  // The requests the double saw at `target` (path and query).
  std::size_t seen(const std::string& method, const std::string& target) const {
    std::size_t n = 0;
    for (const auto& r : cloud.requests()) n += r.method == method && r.target == target;
    return n;
  }

  doubles::ControllerWorld& world() { return cloud.controllers(); }
};

}  // namespace korvanel::controller
