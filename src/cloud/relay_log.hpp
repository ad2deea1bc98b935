#pragma once
// The relay log: what happens to the relay host, the task runtime and their
// neighbours, one line per event, appended to relay.log beside the
// configuration file and kept (the last 50 lines) in memory for the relay
// status. Logging never fails: a folder that cannot be written only loses
// the file copy. Nothing secret is ever written here.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvanel::app {
class AppState;
}

namespace korvanel::cloud {

inline constexpr std::size_t kRecentRelayEvents = 50;
inline constexpr std::string_view kRelayLogFileName = "relay.log";

void relay_log(app::AppState& state, std::string_view text);
void relay_log_string(app::AppState& state, const std::string& text);
void relay_log_owned(app::AppState& state, std::string&& text);

// Whole seconds, a point and three digits of milliseconds: 5 → "0.005".
std::string format_log_timestamp(std::uint64_t ms);

// relay.log in the configuration file's folder ("." when it has none).
std::filesystem::path relay_log_path();

}  // namespace korvanel::cloud
