/*
 * Appends timestamped relay events both to a list of recent lines in AppState and to a log file
 * beside the configuration. relay_log_owned stamps the line, sets the last-event time, trims the
 * list and then appends to the file; the other two entry points copy their text into it.
 */
#include "cloud/relay_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "app/app_state.hpp"
#include "base/clock.hpp"
#include "config/config.hpp"

namespace korvanel::cloud {
namespace {

// One write per line with O_APPEND, so lines of concurrent writers land
// whole, in some order.
void append_line(const std::string& line) {
  const auto path = relay_log_path();
  // The file is opened for each line and closed after it. O_NOFOLLOW refuses a symbolic link at
  // the path, and a new file gets mode 0600.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const std::string text = line + "\n";
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    // Interrupted writes are retried; an error or a zero-byte write stops, which may leave a
    // partial line.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

std::string format_log_timestamp(std::uint64_t ms) {
  char millis[4];
  // 1234567 ms gives "1234.567"; millis holds three digits and the terminator.
  std::snprintf(millis, sizeof millis, "%03u", static_cast<unsigned>(ms % 1000));
  return std::to_string(ms / 1000) + "." + millis;
}

std::filesystem::path relay_log_path() {
  const auto folder = config::config_directory_of(config::resolve_config_path());
  return (folder.empty() ? std::filesystem::path(".") : folder) / kRelayLogFileName;
}

void relay_log_owned(app::AppState& state, std::string&& text) {
  const std::uint64_t now = now_ms();
  std::string line = "[" + format_log_timestamp(now) + "] " + std::move(text);
  state.relay_last_event_at.set(static_cast<std::int64_t>(now));
  state.relay_recent_events.with([&](std::vector<std::string>& events) {
    events.push_back(line);
    if (events.size() > kRecentRelayEvents) {
      // With 51 lines the oldest is erased, leaving the newest 50.
      events.erase(events.begin(), events.end() - static_cast<std::ptrdiff_t>(kRecentRelayEvents));
    }
  });
  append_line(line);
}

void relay_log(app::AppState& state, std::string_view text) { relay_log_owned(state, std::string(text)); }
void relay_log_string(app::AppState& state, const std::string& text) { relay_log_owned(state, std::string(text)); }

}  // namespace korvanel::cloud
