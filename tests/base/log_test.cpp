/*
 * Checks the logger through a sink that collects each written line. It covers the line shape (UTC
 * millisecond time, level, area and formatted message), the dropping of lines below the current
 * level, and whole lines from concurrent writers. LogCapture installs the sink when constructed
 * and resets the sink and level when destroyed, so each test starts from the same state.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace korvanel {
namespace {

// Restores standard error and the default level whatever a test did.
struct LogCapture {
  std::vector<std::string> lines;
  LogCapture() {
    log::set_sink([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~LogCapture() {
    log::set_sink({});
    log::set_level(log::Level::info);
  }
};

TEST(LogTest, ALineCarriesUtcTimeLevelAreaAndMessage) {
  LogCapture capture;
  log::warn("config", "ignoring {}: {}", "/tmp/korvanel.json", "it is owned by another user (uid 1001)");
  ASSERT_EQ(capture.lines.size(), 1u);
  static const std::regex shape(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z warn config: ignoring /tmp/korvanel\.json: it is owned by another user \(uid 1001\)\n)");
  EXPECT_TRUE(std::regex_match(capture.lines[0], shape)) << capture.lines[0];
}

TEST(LogTest, LinesBelowTheLevelAreDropped) {
  LogCapture capture;
  log::set_level(log::Level::warn);
  log::debug("x", "dropped");
  log::info("x", "dropped");
  log::warn("x", "kept");
  log::error("x", "kept too");
  ASSERT_EQ(capture.lines.size(), 2u);
  EXPECT_TRUE(capture.lines[0].ends_with(" warn x: kept\n"));
  EXPECT_TRUE(capture.lines[1].ends_with(" error x: kept too\n"));
  EXPECT_FALSE(log::enabled(log::Level::info));
  EXPECT_TRUE(log::enabled(log::Level::error));
}

TEST(LogTest, LinesFromManyThreadsArriveWhole) {
  LogCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // Each thread writes its number and 100 copies of its own letter. A line that mixed two
      // threads' text would fail the backreference in the pattern below.
      for (int i = 0; i < 200; ++i) log::info("thread", "{} {}", t, std::string(100, static_cast<char>('a' + t)));
    });
  }
  for (auto& thread : threads) thread.join();
  // 4 threads times 200 lines gives 800, so no line was lost or split in two.
  ASSERT_EQ(capture.lines.size(), 800u);
  static const std::regex whole(R"(.* info thread: (\d) ([a-d])\2{99}\n)");
  for (const auto& line : capture.lines) ASSERT_TRUE(std::regex_match(line, whole)) << line;
}

}  // namespace
}  // namespace korvanel
