#pragma once
// Logon autostart the freedesktop way: a desktop entry in an autostart
// folder ($XDG_CONFIG_HOME/autostart for the user, autostart under each of
// $XDG_CONFIG_DIRS, /etc/xdg by default, for every user), started by the
// session when the user logs on. The entry's name becomes a file name and
// its command line is written and read by the desktop-entry quoting rules,
// so no name or path can add a line, a key or an argument.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace korvanel::os {

std::filesystem::path user_autostart_dir();
std::vector<std::filesystem::path> system_autostart_dirs();

// "<name>.desktop" inside `dir`: '/', NUL and control characters become
// '_'; a name that starts with '.' or does not fit a file name is refused.
Result<std::filesystem::path> autostart_entry_path(const std::filesystem::path& dir, std::string_view name);

struct AutostartEntry {
  std::string name;
  std::string comment;
  std::vector<std::string> command;  // the program first
};

// The entry's text: Type=Application, Name=, Comment=, Exec=.
std::string autostart_entry_text(const AutostartEntry& entry);

// The Exec= value of a command: the program, and every argument that holds
// a reserved character, in double quotes with '"', '`', '$' and '\'
// escaped; the string escapes applied over that, and '%' doubled.
std::string desktop_exec_value(const std::vector<std::string>& command);

// The arguments of an Exec= value as the session would run them (field
// codes such as %f dropped); none when the value does not read.
std::optional<std::vector<std::string>> parse_desktop_exec(std::string_view value);

// The Exec= value of the [Desktop Entry] group of a desktop entry's text.
std::optional<std::string> desktop_entry_exec(std::string_view text);

}  // namespace korvanel::os
