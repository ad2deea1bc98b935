// The relay log: its lines, the 50 kept in memory and a folder that cannot
// be written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "app/app_state.hpp"
#include "cloud/fake_clock.hpp"
#include "cloud/relay_log.hpp"
#include "config/config.hpp"
#include "support/test_env.hpp"

namespace korvanel::cloud {
namespace {

// Each test gets an isolated home and its own temporary folder. The lookup override points
// configuration at folder/korvanel, and file_text reads relay.log from that same folder, which is
// where the log file is expected to appear.
class RelayLogTest : public ::testing::Test {
 protected:
  testing::IsolatedHome home;
  testing::TempDir folder;
  config::ScopedConfigLookupOverride lookup{folder / "korvanel"};
  std::shared_ptr<app::AppState> state = app::new_app_state();

  // Reads the whole file into one string. If the file cannot be opened, the result is empty.
  std::string file_text() const {
    std::ifstream in(folder / "relay.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// The timestamp is whole seconds, a dot, then the milliseconds padded to three digits. For
// example, 5 ms gives "0.005" and 61999 ms gives "61.999", so the fraction never loses its leading
// zeros.
TEST(RelayLogTimestamp, MillisecondsAreThreeDigits) {
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "0.000"}, {5, "0.005"}, {100, "0.100"}, {1'700'000'000'005, "1700000000.005"}, {61'999, "61.999"}};
  for (const auto& [ms, text] : cases) EXPECT_EQ(format_log_timestamp(ms), text) << ms;
}

TEST_F(RelayLogTest, LinesGoToTheFileAndTheLast50StayInMemory) {
  FakeClock clock(1'700'000'000'005);
  for (int i = 1; i <= 51; ++i) {
    if (i % 2 == 0) {
      relay_log_string(*state, "line " + std::to_string(i));
    } else {
      relay_log_owned(*state, "line " + std::to_string(i));
    }
  }
  relay_log(*state, "last");
  const auto events = state->relay_recent_events.get();
  ASSERT_EQ(events.size(), 50u);
  EXPECT_EQ(events.front(), "[1700000000.005] line 3");
  EXPECT_EQ(events[48], "[1700000000.005] line 51");
  EXPECT_EQ(events.back(), "[1700000000.005] last");
  // The last-event time is the raw clock value in milliseconds, not the formatted text.
  EXPECT_EQ(state->relay_last_event_at.get(), 1'700'000'000'005);

  const auto text = file_text();
  // The file keeps all 52 lines, including the two that memory dropped, each ending in a newline.
  EXPECT_TRUE(text.starts_with("[1700000000.005] line 1\n[1700000000.005] line 2\n")) << text.substr(0, 80);
  EXPECT_TRUE(text.ends_with("[1700000000.005] line 51\n[1700000000.005] last\n"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 52);
}

TEST_F(RelayLogTest, AFolderThatCannotTakeTheFileStillFillsMemory) {
  FakeClock clock(2'000);
  ::chmod(folder.path().c_str(), 0500);
  // Written while the folder is mode 0500, which is read and execute only.
  relay_log(*state, "read-only");
  ::chmod(folder.path().c_str(), 0700);
  // Root writes into a read-only folder anyway; a missing folder cannot
  // take the file for anyone.
  if (::geteuid() != 0) EXPECT_FALSE(std::filesystem::exists(folder / "relay.log"));
  {
    // Points the configuration at a folder that does not exist. The final check shows that logging
    // does not create it.
    config::ScopedConfigLookupOverride missing{folder / "no-such-folder" / "korvanel"};
    relay_log(*state, "missing");
  }
  // Both lines still reach memory, in order, even though neither reached a file.
  EXPECT_EQ(state->relay_recent_events.get(), (std::vector<std::string>{"[2.000] read-only", "[2.000] missing"}));
  EXPECT_EQ(state->relay_last_event_at.get(), 2'000);
  EXPECT_FALSE(std::filesystem::exists(folder / "no-such-folder"));
}

}  // namespace
}  // namespace korvanel::cloud
