#pragma once
// Starting this program again as a new, independent process.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace korvanel::os {

// Starts `program` with `args` after it (the path itself becomes element 0)
// and the inherited environment plus `extra_env`, sharing this process's
// standard output and error. It is not waited for.
Status relaunch_executable(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& extra_env);

}  // namespace korvanel::os
