/*
 * Reads and writes the high-performance GPU preference by running reg.exe with stderr discarded
 * and a time limit; a run that cannot start or exits non-zero makes either function return false.
 */
#include "os/gpu_preference.hpp"

#include <algorithm>

#include "base/process.hpp"
#include "base/utf8.hpp"

namespace korvanel::os {
namespace {

Result<ProcessResult> run_reg(std::vector<std::string> args) {
  ProcessOptions options;
  options.argv = {kRegProgram};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.stderr_mode = OutputMode::Discard;
  options.timeout = kRegToolTimeout;
  return run_process(options);
}

}  // namespace

std::string registry_path_text(const std::filesystem::path& program) {
  std::string text = utf8_lossy(program.native());
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

bool gpu_preference_is_set(const std::string& path_text) {
  auto result = run_reg({"query", kGpuPreferencesKey, "/v", path_text});
  // Any output containing the value text counts, wherever it appears in it.
  return result && result->success() &&
         utf8_lossy(result->stdout_text).find(kHighPerformanceGpuValue) != std::string::npos;
}

bool set_gpu_preference(const std::string& path_text) {
  // /f replaces an existing value without asking.
  auto result = run_reg({"add", kGpuPreferencesKey, "/v", path_text, "/t", "REG_SZ", "/d",
                         kHighPerformanceGpuValue, "/f"});
  return result && result->success();
}

}  // namespace korvanel::os
