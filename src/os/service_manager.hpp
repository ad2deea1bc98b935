#pragma once
// The system service manager: systemd, driven through `systemctl` by name
// with argument lists (never a shell), and the unit files of system
// services in /etc/systemd/system. Without systemd (no `systemctl`, or one
// that cannot reach the manager) the launch error or systemctl's own words
// are the failure; nothing here pretends a service exists.
//
// A service named N is the unit "N.service". Names and texts end up in a
// unit file and in argument lists, so a name must consist of the characters
// systemd allows in unit names, and a text may hold no control character;
// specifiers ('%') and, on the command line, variables ('$') are escaped so
// systemd reads back exactly what was given.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace korvanel::os {

// Moves the unit folder (tests only, so that no real unit is ever written).
inline constexpr const char* kUnitDirOverrideEnv = "KORVANEL_SYSTEMD_UNIT_DIR";

// A systemctl call that hangs (a manager that does not answer) is ended.
inline constexpr std::chrono::milliseconds kSystemctlTimeout{90'000};

std::filesystem::path systemd_unit_dir();

// Letters, digits, ':', '-', '_', '.' and '\\', at most 247 bytes (the
// unit name with ".service" fits systemd's 255); an error naming it else.
Status check_service_name(std::string_view name);
std::string service_unit_name(std::string_view name);
std::filesystem::path service_unit_path(std::string_view name);

// What a system service unit says: a long-running notify-type service that
// is restarted after a failure and started at boot once enabled.
struct ServiceUnit {
  std::string name;
  std::string display_name;
  std::string description;
  std::filesystem::path binary;
  std::vector<std::string> arguments;
};

// The unit file's text; an error naming the name or the text that cannot
// be placed in a unit file (systemd also refuses quotes and backslashes in
// the executable's path, and wants it absolute).
Result<std::string> service_unit_text(const ServiceUnit& unit);
// The text of ExecStart= for `binary` and `arguments`: the binary in double
// quotes, each argument quoted when it needs it.
std::string exec_start_line(const std::filesystem::path& binary, const std::vector<std::string>& arguments);

// Written whole (temporary file and rename) into the unit folder.
Status write_service_unit(const ServiceUnit& unit);
// Deletes the unit file; an error with the system's text when it fails
// (a missing file included).
Status remove_service_unit(std::string_view name);

struct SystemctlRun {
  int exit_code = -1;
  std::string out;  // decoded lossily
  std::string err;
  bool ok() const { return exit_code == 0; }
};

// Runs `systemctl` with `args`. Fails only when it cannot be started (or
// hangs past the timeout); a non-zero exit is a result.
Result<SystemctlRun> run_systemctl(const std::vector<std::string>& args);

// None for exit code 0; else standard error trimmed when not empty, else
// standard output trimmed when not empty, else `fallback`.
std::optional<std::string> failure_detail(const SystemctlRun& run, std::string_view fallback);

// Whether systemctl's words say the unit is not there ("not found", "not
// loaded", "does not exist"), in any letter case.
bool is_unit_missing_text(std::string_view text);

// `systemctl show --property=...` of the service's unit: Key=Value lines.
// A failed run is an error with its failure detail.
Result<std::map<std::string, std::string>> show_service(std::string_view name,
                                                        const std::vector<std::string>& properties);

// The `argv[]=` part of a command property such as ExecStart
// ("{ path=... ; argv[]=/opt/x --flag ; ... }"); none when there is none.
std::optional<std::string> exec_command_line(std::string_view property);

}  // namespace korvanel::os
