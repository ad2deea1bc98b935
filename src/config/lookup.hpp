#pragma once
// Where the program's settings files are, and which of them it may believe.
//
// The configuration is looked up beside the executable and in its five
// nearest ancestors. Any of those folders may belong to somebody else (a
// shared checkout, /tmp, a mount), and the file carries the remote-access
// password hash, so a file there is only believed when nobody but its owner
// (the current user, or root for an installed copy) could have written it.
// A folder the program cannot write to, or that others can write to, cannot
// hold our settings either: an installed copy in /usr/bin would lose every
// change, and anything saved into a world-writable folder would be refused at
// the next start. Those installs keep their settings in
// $XDG_CONFIG_HOME/korvanel/ instead.
#include <filesystem>
#include <optional>

#include "base/result.hpp"

namespace korvanel::config {

// The folder under $XDG_CONFIG_HOME that holds the settings of an install
// whose own folder cannot.
inline constexpr const char* kUserConfigFolderName = "korvanel";

// Ok when the settings file at `path` (which exists) may be believed: owned
// by the current user or root, writable by nobody else, in a folder that
// others cannot write to (a sticky world-writable folder such as /tmp
// included: its other users may still plant new files). The error is the
// reason, for a warning.
Status settings_file_trusted(const std::filesystem::path& path);

// The same, printing "korvanel: ignoring <path>: <reason>" on standard error
// once per path and reason when it is refused.
bool settings_file_believed(const std::filesystem::path& path);

// True when this program may keep its settings in `folder`: it can write
// there and others cannot.
bool settings_folder_usable(const std::filesystem::path& folder);

// The outcome of the lookup for one executable.
struct ConfigLocation {
  std::filesystem::path path;                // read from and saved to
  std::optional<std::filesystem::path> seed;  // read while `path` does not exist yet
  // The path default_config takes when no file is read: `path` beside the
  // program, the executable's folder in the user's folder.
  std::filesystem::path defaults_path;
};

// Creates the user's folder (mode 0700) when the lookup falls back to it, so
// that the first save and the files written beside the configuration find it.
ConfigLocation locate_config(const std::filesystem::path& executable);

// $XDG_CONFIG_HOME/korvanel.
std::filesystem::path user_config_folder();

}  // namespace korvanel::config
