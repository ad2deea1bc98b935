#pragma once
// The session at the machine's physical console: logind's active session
// of seat0, the one a user signed in to at the screen (a greeter is a
// session nobody has signed in to yet). This room owns the sd-login calls.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace korvanel::endpoint {

struct ConsoleSession {
  // logind's session name as a number ("c2" counts as 2).
  std::uint32_t id = 0;
  // None while nobody is signed in.
  std::optional<uid_t> uid;
  std::optional<std::string> user;
  // What a program of that user's desktop needs to reach it.
  std::optional<std::string> display;
  std::optional<std::string> xauthority;
  std::optional<std::string> runtime_dir;
};

// None when no session is attached to the console.
std::optional<ConsoleSession> active_console_session();

// Replaces the system's answer while it lives (tests only).
class ScopedConsoleSession {
 public:
  explicit ScopedConsoleSession(std::function<std::optional<ConsoleSession>()> source);
  ~ScopedConsoleSession();
  ScopedConsoleSession(const ScopedConsoleSession&) = delete;
  ScopedConsoleSession& operator=(const ScopedConsoleSession&) = delete;

 private:
  std::function<std::optional<ConsoleSession>()> previous_;
};

}  // namespace korvanel::endpoint
