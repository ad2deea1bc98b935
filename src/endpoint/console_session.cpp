#include "endpoint/console_session.hpp"

#include <pwd.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace korvanel::endpoint {
namespace fs = std::filesystem;
namespace {

struct Source {
  std::mutex mutex;
  std::function<std::optional<ConsoleSession>()> replacement;
};

Source& source() {
  static Source s;
  return s;
}

// sd-login hands out malloc'd strings.
struct Freed {
  char* text = nullptr;
  ~Freed() { std::free(text); }
};

std::uint32_t session_number(std::string_view name) {
  std::uint32_t n = 0;
  for (char c : name) {
    if (c >= '0' && c <= '9') n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return n;
}

std::optional<std::string> user_name(uid_t uid, std::string* home) {
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
  if (home && pw.pw_dir) *home = pw.pw_dir;
  return std::string(pw.pw_name);
}

std::optional<ConsoleSession> from_logind() {
  Freed name;
  uid_t uid = 0;
  if (::sd_seat_get_active("seat0", &name.text, &uid) < 0 || !name.text) return std::nullopt;
  ConsoleSession session;
  session.id = session_number(name.text);
  Freed klass;
  const bool signed_in = ::sd_session_get_class(name.text, &klass.text) >= 0 && klass.text &&
                         std::string_view(klass.text) == "user";
  if (!signed_in) return session;
  session.uid = uid;
  std::string home;
  session.user = user_name(uid, &home);
  Freed display;
  if (::sd_session_get_display(name.text, &display.text) >= 0 && display.text && *display.text) {
    session.display = display.text;
  }
  const fs::path runtime = fmt::format("/run/user/{}", uid);
  std::error_code ec;
  if (fs::is_directory(runtime, ec)) session.runtime_dir = runtime.string();
  // Where display managers and startx leave the user's X cookie.
  std::vector<fs::path> cookies;
  if (session.runtime_dir) cookies.push_back(runtime / "gdm" / "Xauthority");
  if (!home.empty()) cookies.push_back(fs::path(home) / ".Xauthority");
  for (const auto& cookie : cookies) {
    if (fs::is_regular_file(cookie, ec)) {
      session.xauthority = cookie.string();
      break;
    }
  }
  return session;
}

}  // namespace

std::optional<ConsoleSession> active_console_session() {
  std::function<std::optional<ConsoleSession>()> replacement;
  {
    auto& s = source();
    std::lock_guard lock(s.mutex);
    replacement = s.replacement;
  }
  return replacement ? replacement() : from_logind();
}

ScopedConsoleSession::ScopedConsoleSession(std::function<std::optional<ConsoleSession>()> replacement) {
  auto& s = source();
  std::lock_guard lock(s.mutex);
  previous_ = std::move(s.replacement);
  s.replacement = std::move(replacement);
}

ScopedConsoleSession::~ScopedConsoleSession() {
  auto& s = source();
  std::lock_guard lock(s.mutex);
  s.replacement = std::move(previous_);
}

}  // namespace korvanel::endpoint
