#include "remote/host_state.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/random.hpp"
#include "remote/password.hpp"

namespace korvanel::remote {

namespace {

std::int64_t whole_seconds_between(MonotonicInstant earlier, MonotonicInstant later) {
  return std::chrono::duration_cast<std::chrono::seconds>(later - earlier).count();
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

}  // namespace

RemoteHostState::RemoteHostState(std::weak_ptr<app::AppState> state, Settings settings, MonotonicClock clock)
    : state_(std::move(state)),
      host_name_(std::move(settings.host_name)),
      password_hash_(std::move(settings.password_hash)),
      allowed_origins_(std::move(settings.allowed_origins)),
      session_lifetime_secs_(std::min(settings.session_lifetime_secs, kMaxSessionLifetimeSecs)),
      port_(settings.port),
      secure_cookie_(settings.secure_cookie),
      clock_(std::move(clock)) {}

void RemoteHostState::replace_password(std::optional<std::string> hash) {
  password_hash_.set(std::move(hash));
  end_all_access();
}

void RemoteHostState::end_all_access() {
  sessions_.with([](auto& sessions) { sessions.clear(); });
  // Closing runs outside the lock: a socket unregisters itself as it ends.
  auto closers = sockets_.with([](Sockets& s) {
    ++s.generation;
    std::vector<std::function<void()>> out;
    for (auto& [id, socket] : s.open) out.push_back(socket.close);
    return out;
  });
  for (auto& close : closers) close();
}

void RemoteHostState::end_session(const std::string& token, std::optional<std::uint64_t> keep) {
  if (token.empty()) return;
  sessions_.with([&](auto& sessions) { sessions.erase(token); });
  auto closers = sockets_.with([&](Sockets& s) {
    std::vector<std::function<void()>> out;
    for (auto& [id, socket] : s.open) {
      if (socket.session_token == token && id != keep) out.push_back(socket.close);
    }
    return out;
  });
  for (auto& close : closers) close();
}

std::uint64_t RemoteHostState::access_generation() const {
  return sockets_.with([](const Sockets& s) { return s.generation; });
}

std::optional<std::uint64_t> RemoteHostState::register_socket(std::uint64_t generation, std::function<void()> close,
                                                              std::string session_token) {
  return sockets_.with([&](Sockets& s) -> std::optional<std::uint64_t> {
    if (s.generation != generation) return std::nullopt;
    const std::uint64_t id = ++s.next_id;
    s.open.emplace(id, OpenSocket{std::move(close), std::move(session_token)});
    return id;
  });
}

void RemoteHostState::unregister_socket(std::uint64_t id) {
  sockets_.with([&](Sockets& s) { s.open.erase(id); });
}

std::string new_session_token() {
  return base64_encode(random_bytes(kSessionTokenBytes), Base64Alphabet::UrlSafe, Base64Padding::Without);
}

std::string session_cookie(const RemoteHostState& host, std::string_view token) {
  std::string cookie = fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict; Max-Age={}", kSessionCookieName, token,
                                   host.session_lifetime_secs());
  if (host.secure_cookie()) cookie += "; Secure";
  return cookie;
}

LoginResult attempt_login(RemoteHostState& host, std::string_view client_address, std::string_view password) {
  const std::string key(client_address);
  const MonotonicInstant now = host.now();

  const bool blocked = host.login_attempts().with([&](auto& attempts) {
    const auto it = attempts.find(key);
    if (it != attempts.end() && it->second.count >= kLoginFailuresToBlock &&
        whole_seconds_between(it->second.first_failure, now) < kLoginBlockWindow.count()) {
      return true;
    }
    std::erase_if(attempts, [&](const auto& entry) {
      return whole_seconds_between(entry.second.first_failure, now) >= kLoginAttemptRetention.count();
    });
    return false;
  });
  if (blocked) return {LoginOutcome::Blocked, {}};

  // The hash is read once, so a password change racing this login is seen
  // either wholly before or wholly after.
  const std::optional<std::string> hash = host.password_hash();
  const bool correct = hash && verify_remote_password(password, *hash);

  if (correct) {
    host.login_attempts().with([&](auto& attempts) { attempts.erase(key); });
    std::string token = new_session_token();
    const MonotonicInstant expiry = now + std::chrono::seconds(host.session_lifetime_secs());
    host.sessions().with([&](auto& sessions) {
      std::erase_if(sessions, [&](const auto& entry) { return entry.second <= now; });
      sessions[token] = expiry;
    });
    return {LoginOutcome::LoggedIn, session_cookie(host, token)};
  }

  host.login_attempts().with([&](auto& attempts) {
    auto [it, inserted] = attempts.try_emplace(key, LoginAttempt{now, 0});
    LoginAttempt& record = it->second;
    if (whole_seconds_between(record.first_failure, now) < kLoginBlockWindow.count()) {
      ++record.count;
    } else {
      record.first_failure = now;
      record.count = 1;
    }
  });
  return {LoginOutcome::WrongPassword, {}};
}

bool visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= 0x20 && b < 0x7f) || b == '\t';
  });
}

bool session_cookie_valid(RemoteHostState& host, std::optional<std::string_view> cookie_header) {
  return valid_session_token(host, cookie_header).has_value();
}

std::optional<std::string> valid_session_token(RemoteHostState& host, std::optional<std::string_view> cookie_header) {
  if (!cookie_header || !visible_ascii(*cookie_header)) return std::nullopt;
  const MonotonicInstant now = host.now();
  std::string_view rest = *cookie_header;
  const std::string prefix = std::string(kSessionCookieName) + "=";
  while (true) {
    const auto semicolon = rest.find(';');
    const std::string_view part = trim(rest.substr(0, semicolon));
    if (part.starts_with(prefix)) {
      const std::string token(part.substr(prefix.size()));
      const bool valid = host.sessions().with([&](auto& sessions) {
        const auto it = sessions.find(token);
        return it != sessions.end() && it->second > now;
      });
      if (valid) return token;
    }
    if (semicolon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(semicolon + 1);
  }
}

bool proxy_origin_allowed(const RemoteHostState& host, std::optional<std::string_view> origin_header) {
  if (!origin_header || !visible_ascii(*origin_header)) return true;
  const std::string_view origin = *origin_header;
  if (origin == fmt::format("http://127.0.0.1:{}", host.port()) ||
      origin == fmt::format("http://localhost:{}", host.port())) {
    return true;
  }
  if (origin.starts_with("https://127.0.0.1:") || origin.starts_with("https://localhost:")) return true;
  return std::find(host.allowed_origins().begin(), host.allowed_origins().end(), origin) !=
         host.allowed_origins().end();
}

}  // namespace korvanel::remote
