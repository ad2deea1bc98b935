/*
 * Finds, reads and writes the program's configuration record. Each load resolves the location from
 * the executable path or a test override. It then reads the file, or its seed, and falls back to
 * default_config on any failure before applying the environment rules. Saves render the whole
 * record and replace the file through replace_settings_file. save_config and update_config share
 * one process-wide recursive lock, and a workspace override makes both skip the write while loads
 * still run.
 */
#include "config/config.hpp"

#include <mutex>
#include <system_error>
#include <utility>

#include "base/files.hpp"
#include "config/environment.hpp"
#include "config/lookup.hpp"
#include "config/settings_file.hpp"
#include "base/utf8.hpp"
#include "os/paths.hpp"

namespace korvanel::config {
namespace {

// Indexed by the enum's numeric value, so its order must follow RemoteExposureMode: LoopbackOnly
// is 0 and gives "loopbackOnly", TunnelOnly is 2 and gives "tunnelOnly".
constexpr std::string_view kExposureNames[] = {"loopbackOnly", "lan", "tunnelOnly"};

// Held across every load-change-save of this process. Recursive so that a
// change which, against the rules, saves by itself stalls nothing.
std::recursive_mutex& config_lock() {
  static std::recursive_mutex lock;
  return lock;
}

// Executable path the lookup uses instead of the running program, guarded by its own mutex that is
// held only while the value is read or swapped.
struct LookupOverride {
  std::mutex mutex;
  std::optional<std::filesystem::path> executable;
};

LookupOverride& lookup_override() {
  static LookupOverride value;
  return value;
}

// A bare name such as "korvanel" has no parent, so it gives "." rather than an empty path.
std::filesystem::path folder_of(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

bool config_text_readable(std::string_view text) { return json::read_record_text<Config>(text).has_value(); }

// Missing, not believed, unreadable or not parsing: every failure gives default_config built from
// defaults_path, never an error.
Config read_config_or_default(const std::filesystem::path& path, const std::filesystem::path& defaults_path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return default_config(defaults_path);
  // A file somebody else could have written is not ours to obey.
  if (!settings_file_believed(path)) return default_config(defaults_path);
  auto text = read_file(path);
  if (!text) return default_config(defaults_path);
  // One bad value anywhere stands for the whole file: a half-applied file
  // would be harder to reason about than the defaults.
  auto parsed = json::read_record_text<Config>(*text);
  if (!parsed) return default_config(defaults_path);
  return std::move(*parsed);
}

// Runs after every read, defaulted or not; when the workspace is replaced, the sessions stored for
// the old one are dropped.
void apply_environment_rules(Config& config) {
  if (auto workspace = workspace_override()) {
    config.workspace_root = std::move(*workspace);
    config.open_sessions.clear();
  }
  // End-to-end runs start from a fresh profile whose default workspace would
  // be the per-user application data folder; they work in the current folder.
  if (e2e_mode_enabled() && config.workspace_root.find("AppData") != std::string::npos) {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    // If the current folder cannot be read, the stored root stays.
    if (!ec) {
      config.workspace_root = utf8_lossy(cwd.string());
      config.open_sessions.clear();
    }
  }
}

Config load_config_from(const ConfigLocation& location) {
  std::error_code ec;
  // The seed is read only while the location's own file is absent; once a save creates that file,
  // the seed is no longer used.
  const bool seeded = location.seed && !std::filesystem::exists(location.path, ec);
  Config config = read_config_or_default(seeded ? *location.seed : location.path, location.defaults_path);
  apply_environment_rules(config);
  return config;
}

std::filesystem::path lookup_executable() {
  auto& over = lookup_override();
  std::lock_guard lock(over.mutex);
  return over.executable.value_or(os::executable_path());
}

ConfigLocation current_location() { return locate_config(lookup_executable()); }

Status save_config_to(const std::filesystem::path& path, const Config& config) {
  // The file holds the remote password hash and the cloud bindings: only its
  // owner may read it.
  auto written = replace_settings_file(path, render_config(config), config_text_readable, FileMode::Private);
  if (!written) return fail("Failed to save configuration: " + written.error());
  return {};
}

}  // namespace

std::string_view remote_exposure_mode_name(RemoteExposureMode mode) {
  // The enum's value is the index, e.g. Lan (1) gives "lan".
  return kExposureNames[static_cast<std::size_t>(mode)];
}

std::string default_agent_name() { return "claude"; }

std::filesystem::path resolve_config_path_for(const std::filesystem::path& executable) {
  return locate_config(executable).path;
}

std::filesystem::path resolve_config_path() { return current_location().path; }

std::filesystem::path program_folder() { return folder_of(lookup_executable()); }

Result<json::Json> get_program_folder_cmd() { return json::Json(utf8_lossy(program_folder().string())); }

std::filesystem::path config_directory_of(const std::filesystem::path& config_path) { return folder_of(config_path); }

std::filesystem::path config_directory() { return config_directory_of(resolve_config_path()); }

Config default_config(const std::filesystem::path& config_path) {
  Config config;
  const auto folder = config_path.parent_path();
  // Example: "/opt/k/korvanel.json" gives workspace "/opt/k"; a bare "korvanel.json" has an empty
  // parent and gives ".".
  config.workspace_root = folder.empty() ? std::string(".") : utf8_lossy(folder.string());
  config.skip_permissions = true;
  config.default_agent = default_agent_name();
  return config;
}

Config load_config() { return load_config_from(current_location()); }

Status save_config(const Config& config) {
  // Returns success without writing, so a caller cannot tell a skipped save from a written one.
  if (workspace_override_active()) return {};
  std::lock_guard lock(config_lock());
  // Looked up again: a file that appeared meanwhile in a nearer folder wins.
  return save_config_to(resolve_config_path(), config);
}

Status update_config(const std::function<void(Config&)>& change) {
  std::lock_guard lock(config_lock());
  const auto location = current_location();
  Config config = load_config_from(location);
  change(config);
  // The change has already run on the loaded copy, but under a workspace override it is dropped
  // and the status is success.
  if (workspace_override_active()) return {};
  // Saves to the path resolved before the load, so a record read from the seed is written to the
  // user folder's file, which ends the seeding.
  return save_config_to(location.path, config);
}

std::string render_config(const Config& config) { return json::dump_pretty(json::write_record(config)); }

ScopedConfigLookupOverride::ScopedConfigLookupOverride(std::filesystem::path executable) {
  auto& over = lookup_override();
  std::lock_guard lock(over.mutex);
  // Keeps the earlier override so that nested scopes restore it when they end.
  previous_ = std::exchange(over.executable, std::move(executable));
}

ScopedConfigLookupOverride::~ScopedConfigLookupOverride() {
  auto& over = lookup_override();
  std::lock_guard lock(over.mutex);
  over.executable = std::move(previous_);
}

}  // namespace korvanel::config

namespace korvanel::json {

// Exact, case-sensitive match; the position found is the enumerator's value.
Result<config::RemoteExposureMode> Codec<config::RemoteExposureMode>::read(const Json& value) {
  if (!value.is_string()) return fail(detail::type_error(value, "enum RemoteExposureMode"));
  const auto& name = value.get_ref<const std::string&>();
  for (std::size_t i = 0; i < std::size(config::kExposureNames); ++i) {
    if (name == config::kExposureNames[i]) return static_cast<config::RemoteExposureMode>(i);
  }
  return fail("unknown variant `" + name + "`, expected one of `loopbackOnly`, `lan`, `tunnelOnly`");
}

Ordered Codec<config::RemoteExposureMode>::write(config::RemoteExposureMode mode) {
  return Ordered(std::string(config::remote_exposure_mode_name(mode)));
}

}  // namespace korvanel::json
