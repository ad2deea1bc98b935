#pragma once
// Runs the real built program as a child, the way a user or a supervisor
// starts it, with the test's own home and no display unless one is given.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/process.hpp"
#include "support/test_env.hpp"

namespace korvanel::testing {

inline std::filesystem::path korvanel_binary() { return build_dir() / "src/main/korvanel"; }

// For a fixture's SetUp: without the program every check would fail for the
// wrong reason.
#define ASSERT_KORVANEL_BUILT()                                           \
  ASSERT_TRUE(std::filesystem::exists(::korvanel::testing::korvanel_binary())) \
      << "the program is not built: " << ::korvanel::testing::korvanel_binary()

using EnvChanges = std::map<std::string, std::optional<std::string>>;

// What no test wants inherited: switches that change the program's path
// through start-up, and a display or a registry tool of the machine.
inline EnvChanges clean_environment() {
  return {{"KORVANEL_H264_SELF_TEST_OUT", std::nullopt},
          {"KORVANEL_H264_SELF_TEST_SELECTOR", std::nullopt},
          {"KORVANEL_H264_PREWARM", std::nullopt},
          {"KORVANEL_H264_PREWARM_SELECTOR", std::nullopt},
          {"KORVANEL_H264_PREWARM_OUT", std::nullopt},
          {"KORVANEL_GPU_PREFERENCE_RESTARTED", std::nullopt},
          {"KORVANEL_DISABLE_GPU_PREFERENCE_RESTART", "1"},
          {"DISPLAY", std::nullopt},
          {"WAYLAND_DISPLAY", std::nullopt}};
}

struct KorvanelRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

inline KorvanelRun run_korvanel(const std::vector<std::string>& args, const EnvChanges& env = {},
                                const std::optional<std::filesystem::path>& cwd = std::nullopt,
                                const std::filesystem::path& program = korvanel_binary()) {
  ProcessOptions options;
  options.argv.push_back(program.string());
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = clean_environment();
  for (const auto& [name, value] : env) options.env[name] = value;
  options.cwd = cwd;
  options.timeout = std::chrono::seconds(60);
  auto result = run_process(options);
  if (!result) return {-1, "", result.error()};
  return {result->exit_code, result->stdout_text, result->stderr_text};
}

inline nlohmann::json parse_or_null(const std::string& text) {
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

inline std::string file_text(const std::filesystem::path& path) {
  auto text = read_file(path);
  return text ? *text : std::string();
}

// Waits until `path` holds `needle` or the time is up; answers the text.
inline std::string wait_for_text(const std::filesystem::path& path, const std::string& needle,
                                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string text;
  while (std::chrono::steady_clock::now() < deadline) {
    text = file_text(path);
    if (text.find(needle) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return text;
}

inline std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

}  // namespace korvanel::testing
