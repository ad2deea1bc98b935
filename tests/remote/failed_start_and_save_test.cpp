// Answers that must not claim success: settings commands whose save the
// configuration folder refuses, and a host whose server cannot take the
// socket it was given.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <functional>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "base/files.hpp"
#include "remote/commands.hpp"
#include "remote/remote_fixture.hpp"
#include "settings/config_commands.hpp"
#include "support/read_only_folder.hpp"

namespace korvanel::remote {
namespace {

class FailuresTest : public korvanel::testing::RemoteHostFixture {
 protected:
  std::filesystem::path config_file() const { return bin_.path() / "korvanel.json"; }
};

// A running host with one login session, then a configuration folder that
// takes no new file: each command answers the save's error, the file keeps
// its text, and the running host keeps its password and its session.
TEST_F(FailuresTest, ASaveTheFolderRefusesIsAnsweredAndChangesNothing) {
  set_password(kPassword);
  ASSERT_NE(start(), 0);
  auto handle = state_->remote_host.get();
  ASSERT_NE(handle, nullptr);
  RemoteHostState& host = *handle->host;
  host.sessions().with([&](auto& sessions) { sessions["session-1"] = host.now() + std::chrono::hours(1); });
  const auto hash_before = host.password_hash();
  ASSERT_TRUE(hash_before.has_value());

  struct Case {
    const char* name;
    std::function<Result<json::Json>()> run;
  };
  const Case cases[] = {
      {"save_config_cmd", [] { return settings::save_config_cmd({{"defaultAgent", "codex"}}); }},
      {"set_remote_password", [] { return set_remote_password("a different one"); }},
      {"clear_remote_password", [] { return clear_remote_password(); }},
  };
  const auto text_before = read_file(config_file());
  ASSERT_TRUE(text_before.has_value());
  // With the program's folder read-only the settings move to the user's
  // configuration folder; a file standing where that folder would be makes
  // the save fail there too.
  const char* xdg_config = std::getenv("XDG_CONFIG_HOME");
  ASSERT_NE(xdg_config, nullptr);
  std::filesystem::create_directories(xdg_config);
  ASSERT_TRUE(write_file_atomic(std::filesystem::path(xdg_config) / "korvanel", "not a folder").has_value());
  korvanel::testing::ReadOnlyFolder read_only(bin_.path());
  if (!read_only.problem().empty()) KORVANEL_SKIP_OR_FAIL(read_only.problem());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = c.run();
    ASSERT_FALSE(answer.has_value()) << answer->dump();
    EXPECT_TRUE(answer.error().starts_with("Failed to save configuration: ")) << answer.error();
    EXPECT_EQ(read_file(config_file()), text_before);
    EXPECT_EQ(host.password_hash(), hash_before);
    EXPECT_EQ(host.sessions().with([](auto& sessions) { return sessions.count("session-1"); }), 1u);
  }
  EXPECT_EQ(config::load_config().default_agent, "claude");
}

// A descriptor number far above anything this process has open, so that
// closing it can never close somebody else's file.
int unused_descriptor() {
  rlimit limit{};
  int fd = 4096;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    fd = static_cast<int>(limit.rlim_cur) - 1;
  }
  while (fd > 3 && ::fcntl(fd, F_GETFD) != -1) --fd;
  return fd;
}

TEST_F(FailuresTest, AHostWhoseServerCannotTakeItsSocketFailsAndLeavesNoHandle) {
  set_password(kPassword);
  auto o = options();
  const int dead = unused_descriptor();
  o.bind_listener = [dead](std::string_view, std::uint16_t) { return Result<net::LocalListener>(net::LocalListener(dead)); };
  auto status = start_remote_host(state_, *runtime_, o);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "Failed to start the remote host server: Bad file descriptor");
  EXPECT_EQ(state_->remote_host.get(), nullptr);
  int running = 0;
  for_each_running_host([&](RemoteHostState&) { ++running; });
  EXPECT_EQ(running, 0);
  EXPECT_EQ(get_remote_host_status(*state_)->dump(), R"({"hostName":null,"port":null,"running":false,"urls":[]})");

  // The next start with a socket it can take runs.
  EXPECT_NE(start(), 0);
}

}  // namespace
}  // namespace korvanel::remote
