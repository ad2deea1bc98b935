#include "main/gpu_step.hpp"

#include <cstdlib>
#include <filesystem>

#include "os/gpu_preference.hpp"
#include "os/paths.hpp"
#include "os/relaunch.hpp"

namespace korvanel::entry {

bool apply_gpu_preference(const Args& args) {
  // The relaunched process carries the first variable, so the step runs at
  // most once per launch chain.
  if (std::getenv(kGpuRestartedEnv) || std::getenv(kGpuRestartDisabledEnv)) return false;
  const std::filesystem::path program = os::executable_path();
  if (program.empty()) return false;
  const std::string path_text = os::registry_path_text(program);
  if (path_text.empty()) return false;

  const bool already_set = os::gpu_preference_is_set(path_text);
  // Written every time, so a value someone changed is put right again.
  const bool written = os::set_gpu_preference(path_text);
  std::error_code ec;
  const auto helper = program.parent_path() / kSessionHelperExecutable;
  if (std::filesystem::exists(helper, ec)) (void)os::set_gpu_preference(os::registry_path_text(helper));

  if (already_set || !written) return false;
  const Args rest(args.empty() ? args.end() : std::next(args.begin()), args.end());
  // When the successor cannot be started this process simply goes on.
  return os::relaunch_executable(program, rest, {{kGpuRestartedEnv, "1"}}).has_value();
}

}  // namespace korvanel::entry
