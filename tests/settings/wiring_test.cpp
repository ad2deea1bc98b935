// The bodies as the page reaches them: through the desktop command table,
// with the argument names the page sends.
#include <gtest/gtest.h>

#include "commands/recording_reply.hpp"
#include "config/config.hpp"

namespace korvanel::settings {
namespace {

using commands::testing::DispatcherHarness;
using commands::testing::show;

TEST(CommandWiring, BodiesAnswerThroughTheTable) {
  korvanel::testing::ScopedEnv env;
  env.set("PATH", "/nonexistent");
  DispatcherHarness harness;
  EXPECT_EQ(show(harness.call("get_host_os_cmd")), "ok \"linux\"");
  EXPECT_EQ(show(harness.call("detect_installed_agents_cmd")), R"(ok {"claude":false,"codex":false,"gemini":false})");
  EXPECT_EQ(show(harness.call("get_sessions_cmd")), "ok []");
  EXPECT_EQ(show(harness.call_text("get_sessions_for_project_cmd", R"({"projectPath":"/work"})")), "ok []");
  EXPECT_EQ(show(harness.call_text("export_session_cmd", R"({"sessionId":"abc"})")),
            "error Session file not found: abc");
  EXPECT_EQ(show(harness.call("get_agent_account_cmd")),
            R"(ok {"email":"","hasAgent":false,"plan":"","version":""})");
  EXPECT_EQ(show(harness.call_text("send_notification", R"({"title":"t","body":"b"})")), "ok null");

  EXPECT_EQ(show(harness.call_text("save_config_cmd", R"({"data":{"gridCols":5,"defaultAgent":"codex"}})")), "ok true");
  ASSERT_TRUE(config::update_config([](config::Config& c) { c.remote_password = "$2b$10$stored"; }));
  const auto config = harness.call("get_config");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ((*config)["gridCols"], 5);
  EXPECT_EQ((*config)["defaultAgent"], "codex");
  // The password's hash never leaves the program, not even to the desktop page.
  EXPECT_TRUE((*config)["remotePassword"].is_null());
}

}  // namespace
}  // namespace korvanel::settings
