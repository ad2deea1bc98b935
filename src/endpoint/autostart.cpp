/*
 * Creates or removes the per-user autostart entry that launches the current executable, adding the
 * background host argument when the resolved options ask for it. Each operation then returns the
 * endpoint runtime status with one extra member. The entry path comes from the user autostart
 * directory and the task name. Configure and remove called with the same arguments therefore act
 * on the same file.
 */
#include "endpoint/autostart.hpp"

#include <system_error>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/utf8.hpp"
#include "endpoint/install_health.hpp"
#include "endpoint/runtime.hpp"
#include "endpoint/runtime_status.hpp"
#include "os/autostart_entry.hpp"

namespace korvanel::endpoint {
namespace fs = std::filesystem;

namespace {

// Only ASCII white space counts as blank.
bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

Result<fs::path> entry_path(const model::InteractiveAutostartArgs& args) {
  return os::autostart_entry_path(os::user_autostart_dir(), autostart_task_name(args));
}

}  // namespace

std::string autostart_task_name(const model::InteractiveAutostartArgs& args) {
  // A non-blank name is used exactly as given, without trimming.
  if (args.task_name && !blank(*args.task_name)) return *args.task_name;
  return std::string(model::kDefaultAutostartTaskName);
}

Result<json::Json> configure_interactive_autostart(const model::InteractiveAutostartArgs& args) {
  auto exe = current_exe_string();
  if (!exe) return fail(exe.error());
  const auto options = args.resolved();
  auto path = entry_path(args);
  if (!path) return fail(path.error());
  os::AutostartEntry entry{.name = autostart_task_name(args), .comment = options.description, .command = {*exe}};
  if (options.background_host) entry.command.emplace_back(kBackgroundHostArg);
  // The parent directory is created before the atomic write, which otherwise has no directory to
  // write into.
  if (auto made = ensure_directory(path->parent_path()); !made) return fail(made.error());
  if (auto written = write_file_atomic(*path, os::autostart_entry_text(entry)); !written) {
    return fail(fmt::format("Failed to write the autostart entry {}: {}", path->string(), written.error()));
  }
  // The status is read after the entry is written. A failure here is returned even though the
  // entry already exists.
  auto status = get_endpoint_runtime_status();
  if (!status) return status;
  (*status)["method"] = "startup_shortcut";
  return status;
}

Result<json::Json> remove_interactive_autostart(const model::InteractiveAutostartArgs& args) {
  auto path = entry_path(args);
  if (!path) return fail(path.error());
  std::error_code ec;
  // Removing a file that does not exist leaves ec clear, so removing twice succeeds.
  fs::remove(*path, ec);
  if (ec) return fail(fmt::format("Failed to remove the autostart entry {}: {}", path->string(), ec.message()));
  auto status = get_endpoint_runtime_status();
  if (!status) return status;
  (*status)["removed"] = true;
  return status;
}

std::string autostart_text_or_default(const ProcessResult& run, std::string_view fallback) {
  // Standard error is preferred over standard output. Each is decoded lossily and trimmed, and the
  // fallback is used only when both are blank.
  const std::string err = utf8_lossy(run.stderr_text);
  if (const auto trimmed = trim_utf8(err); !trimmed.empty()) return std::string(trimmed);
  const std::string out = utf8_lossy(run.stdout_text);
  if (const auto trimmed = trim_utf8(out); !trimmed.empty()) return std::string(trimmed);
  return std::string(fallback);
}

}  // namespace korvanel::endpoint
