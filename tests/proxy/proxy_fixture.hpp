#pragma once
// A remote dispatcher around a fresh application state, with a home, a
// configuration folder and a PATH of its own, and no X display unless a test
// starts one: no remote command in a test ever reaches the developer's own
// files or screen.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/app_state.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "app/app_handle.hpp"
#include "config/config.hpp"
#include "config/environment.hpp"
#include "proxy/dispatch.hpp"
#include "pty/operations.hpp"
#include "support/test_env.hpp"

namespace korvanel::proxy::testing {

// One answer as text: "ok <compact JSON>" or "error <text>".
inline std::string show(const Result<json::Json>& answer) {
  return answer ? "ok " + json::dump_compact(*answer) : "error " + answer.error();
}

class ProxyTest : public ::testing::Test {
 protected:
  ProxyTest() : lookup_(root_.path() / "korvanel") {
    env_.unset(config::kWorkspaceVariable);
    env_.unset(config::kE2eVariable);
    env_.unset("DISPLAY");
    // The endpoint rows read and write the runtime folder: a private one.
    env_.set("PROGRAMDATA", (root_.path() / "programdata").string());
    env_.set("ProgramFiles", (root_.path() / "programs").string());
    app_.state = state_;
    app_.context = app::new_app_context(app::AppContext::kDefaultCapacity);
    app_.runtime = &runtime_;
  }
  ~ProxyTest() override { pty::kill_all_terminals(*state_); }

  Result<json::Json> call(const std::string& name, const json::Json& args = json::Json::object()) {
    return dispatch_proxy_command(name, args, app_, options_);
  }

  // Where the configuration file and the workflows file live.
  std::filesystem::path config_dir() const { return root_.path(); }

  korvanel::testing::IsolatedHome home_;
  korvanel::testing::TempDir root_;
  korvanel::testing::ScopedEnv env_;
  config::ScopedConfigLookupOverride lookup_;
  // Forwarded requests go out on its event loop.
  Runtime runtime_{1, 2};
  std::shared_ptr<app::AppState> state_ = app::new_app_state();
  app::AppHandle app_;
  ProxyOptions options_;
};

}  // namespace korvanel::proxy::testing
