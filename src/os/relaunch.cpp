/*
 * Fills process options for spawn_detached: the program's path as element 0, then the arguments,
 * each extra_env entry set by name, and standard output and error inherited.
 */
#include "os/relaunch.hpp"

#include "base/process.hpp"

namespace korvanel::os {

Status relaunch_executable(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& extra_env) {
  ProcessOptions options;
  options.argv.push_back(program.string());
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  for (const auto& [name, value] : extra_env) options.env[name] = value;
  options.stdout_mode = OutputMode::Inherit;
  options.stderr_mode = OutputMode::Inherit;
  return spawn_detached(options);
}

}  // namespace korvanel::os
