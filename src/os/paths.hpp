#pragma once
// Where things are on this machine: the program's own file, the user's home
// and XDG folders, the host name.
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace korvanel::os {

// The running executable's full path; empty when it cannot be determined.
std::filesystem::path executable_path();

// $HOME, else the password database entry of the current user.
std::filesystem::path home_dir();

// The XDG base folders, each falling back to its standard default under home.
std::filesystem::path xdg_config_home();
std::filesystem::path xdg_data_home();
std::filesystem::path xdg_cache_home();
std::filesystem::path xdg_state_home();
// $XDG_RUNTIME_DIR when set to an absolute folder; none otherwise.
std::optional<std::filesystem::path> xdg_runtime_dir();

// The machine's host name (gethostname).
Result<std::string> host_name();

// The operating system this build runs on, as the program reports it.
constexpr const char* kHostOs = "linux";

}  // namespace korvanel::os
