#pragma once
// The program's one logger: a line per event with its time, level and area,
// on standard error unless a sink is set. Callers pass texts that hold no
// secret (tokens, keys, passwords and hashes stay out of every line).
#include <fmt/core.h>

#include <functional>
#include <string_view>
#include <utility>

namespace korvanel::log {

enum class Level : int { debug, info, warn, error };

// Receives each whole line, newline included. An empty sink restores
// standard error.
using Sink = std::function<void(std::string_view line)>;
void set_sink(Sink sink);

// Lines below the level are dropped. It starts at KORVANEL_LOG
// (debug, info, warn or error) when set, else at info.
void set_level(Level level);
bool enabled(Level level);

// "2026-12-16T05:30:00.123Z warn config: ignoring …"
std::string format_line(Level level, std::string_view area, std::string_view message);
void write(Level level, std::string_view area, std::string_view message);

template <typename... Args>
void at(Level level, std::string_view area, fmt::format_string<Args...> text, Args&&... args) {
  // The text is only built for a line that is written.
  if (enabled(level)) write(level, area, fmt::format(text, std::forward<Args>(args)...));
}

template <typename... Args>
void debug(std::string_view area, fmt::format_string<Args...> text, Args&&... args) {
  at(Level::debug, area, text, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view area, fmt::format_string<Args...> text, Args&&... args) {
  at(Level::info, area, text, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view area, fmt::format_string<Args...> text, Args&&... args) {
  at(Level::warn, area, text, std::forward<Args>(args)...);
}
template <typename... Args>
void error(std::string_view area, fmt::format_string<Args...> text, Args&&... args) {
  at(Level::error, area, text, std::forward<Args>(args)...);
}

}  // namespace korvanel::log
