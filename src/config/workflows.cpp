/*
 * Reads and writes the custom workflows list, stored as a pretty-printed JSON array in the
 * configuration directory. Loading gives an empty list when the file is missing, is not accepted
 * by settings_file_believed, cannot be read, or is not an array. Saving holds a process-wide lock
 * and hands the text to the settings-file writer, together with a test that the existing file
 * still parses as an array.
 */
#include "config/workflows.hpp"

#include <mutex>
#include <system_error>

#include "base/files.hpp"
#include "config/config.hpp"
#include "config/lookup.hpp"
#include "config/settings_file.hpp"

namespace korvanel::config {
namespace {

// One mutex per process, built on first use, so concurrent saves run one after another. Loads do
// not take it.
std::mutex& workflows_lock() {
  static std::mutex lock;
  return lock;
}

// Only a JSON value whose top level is an array passes. Any other value, or a parse failure, gives
// nullopt.
std::optional<std::vector<json::Json>> parse_workflows(std::string_view text) {
  auto parsed = json::parse_json(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  return parsed->get<std::vector<json::Json>>();
}

// The write layer names the file in its texts; the answer names the system's
// reason after its own prefix.
std::string system_reason(const std::string& error, const std::filesystem::path& path) {
  // Example: a write error "Failed to write <target>: Permission denied" becomes "Permission
  // denied". Text with any other start passes unchanged.
  const std::string prefix = "Failed to write " + settings_file_target(path).string() + ": ";
  if (error.starts_with(prefix)) return error.substr(prefix.size());
  return error;
}

}  // namespace

std::filesystem::path custom_workflows_path() { return config_directory() / kWorkflowsFileName; }

std::vector<json::Json> load_custom_workflows() {
  const auto path = custom_workflows_path();
  std::error_code ec;
  // An error from exists counts as absence, so the list comes back empty.
  if (!std::filesystem::exists(path, ec)) return {};
  // Workflows start programs in terminals: only our own file is obeyed.
  if (!settings_file_believed(path)) return {};
  auto text = read_file(path);
  if (!text) return {};
  auto list = parse_workflows(*text);
  return list ? std::move(*list) : std::vector<json::Json>{};
}

Status save_custom_workflows(const std::vector<json::Json>& workflows) {
  std::lock_guard lock(workflows_lock());
  const auto path = custom_workflows_path();
  const std::string text = json::dump_pretty(json::Json(workflows));
  // The test the write layer applies to the existing file's text: only a JSON array counts as
  // readable.
  const auto readable = [](std::string_view existing) { return parse_workflows(existing).has_value(); };
  auto written = replace_settings_file(path, text, readable, FileMode::Normal);
  if (!written) return fail("Failed to write workflows: " + system_reason(written.error(), path));
  return {};
}

Result<json::Json> get_custom_workflows_cmd() { return json::Json(load_custom_workflows()); }

Result<json::Json> save_custom_workflows_cmd(const std::vector<json::Json>& workflows) {
  auto saved = save_custom_workflows(workflows);
  if (!saved) return fail(saved.error());
  return json::Json(true);
}

}  // namespace korvanel::config
