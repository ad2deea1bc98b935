#pragma once
// Logon autostart before the endpoint service exists: a desktop autostart
// entry for the current user that starts this executable when the user
// logs on, as the workbench or (with --background-host) as a background
// host. Configure and remove both answer the fresh endpoint runtime status,
// so the caller sees at once how the inventory judges the new set-up.
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/process.hpp"
#include "base/result.hpp"
#include "model/command_args.hpp"

namespace korvanel::endpoint {

// The entry's name: `taskName` when it holds a non-blank character (used as
// given), else "Korvanel Interactive Autostart". The task folder of other
// platforms has no meaning here and is ignored.
std::string autostart_task_name(const model::InteractiveAutostartArgs& args);

// Writes $XDG_CONFIG_HOME/autostart/<name>.desktop whole; answers the
// runtime status with `method` "startup_shortcut".
Result<json::Json> configure_interactive_autostart(const model::InteractiveAutostartArgs& args);
// Deletes that file (nothing there is no error); answers the runtime status
// with `removed` true.
Result<json::Json> remove_interactive_autostart(const model::InteractiveAutostartArgs& args);

// Standard error trimmed when not empty, else standard output trimmed when
// not empty, else `fallback`.
std::string autostart_text_or_default(const ProcessResult& run, std::string_view fallback);

}  // namespace korvanel::endpoint
