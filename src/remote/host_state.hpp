#pragma once
// What every request handler of one running remote host shares: the login
// sessions, the failed-attempt records, the password hash and the fixed
// settings taken from the configuration at start. Also the rules of the
// login, the session check and the origin check, as plain functions that
// the server calls and the tests drive directly.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.hpp"

namespace korvanel::app {
class AppState;
}

namespace korvanel::remote {

using MonotonicInstant = std::chrono::steady_clock::time_point;
// The monotonic clock of the login rules; tests inject their own.
using MonotonicClock = std::function<MonotonicInstant()>;

inline constexpr std::string_view kSessionCookieName = "korvanel_session";
inline constexpr std::size_t kSessionTokenBytes = 24;
inline constexpr std::uint32_t kLoginFailuresToBlock = 5;
inline constexpr std::chrono::seconds kLoginBlockWindow{60};
inline constexpr std::chrono::seconds kLoginAttemptRetention{120};
// Browsers keep a cookie at most this long whatever Max-Age says, and a
// longer lifetime would overflow the monotonic clock; larger configured
// values are clamped to it (for the cookie and the server alike).
inline constexpr std::uint64_t kMaxSessionLifetimeSecs = 400ull * 24 * 3600;

struct LoginAttempt {
  MonotonicInstant first_failure;
  std::uint32_t count = 0;
};

class RemoteHostState {
 public:
  struct Settings {
    std::string host_name;
    std::optional<std::string> password_hash;
    std::vector<std::string> allowed_origins;
    std::uint64_t session_lifetime_secs = 3600;
    std::uint16_t port = 0;
    bool secure_cookie = false;
  };

  RemoteHostState(std::weak_ptr<app::AppState> state, Settings settings, MonotonicClock clock = {});

  const std::weak_ptr<app::AppState>& app_state() const { return state_; }
  const std::string& host_name() const { return host_name_; }
  const std::vector<std::string>& allowed_origins() const { return allowed_origins_; }
  std::uint64_t session_lifetime_secs() const { return session_lifetime_secs_; }
  std::uint16_t port() const { return port_; }
  bool secure_cookie() const { return secure_cookie_; }
  MonotonicInstant now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }

  std::optional<std::string> password_hash() const { return password_hash_.get(); }

  Guarded<std::map<std::string, MonotonicInstant>>& sessions() { return sessions_; }
  Guarded<std::map<std::string, LoginAttempt>>& login_attempts() { return login_attempts_; }

  // A password set, changed or cleared on the desktop ends every way in that
  // the old one opened: the hash is replaced, every session is dropped and
  // every open socket is closed.
  void replace_password(std::optional<std::string> hash);
  // Drops every session and closes every open socket (password change, stop).
  void end_all_access();

  // Counts the ends of access. A socket reads it before its guards and
  // registers with it, so an end that comes between the two is not missed.
  std::uint64_t access_generation() const;
  // Registers how to close an open socket and the login session that opened
  // it; the id unregisters. Nothing when access ended since `generation` was
  // read: the socket must not open.
  std::optional<std::uint64_t> register_socket(std::uint64_t generation, std::function<void()> close,
                                               std::string session_token = {});
  void unregister_socket(std::uint64_t id);

  // Ends one login session (a kicked browser): its cookie opens nothing any
  // more and every socket it opened closes, except `keep`, the socket that
  // is taking its leave in its own way.
  void end_session(const std::string& token, std::optional<std::uint64_t> keep = std::nullopt);

 private:
  std::weak_ptr<app::AppState> state_;
  std::string host_name_;
  Guarded<std::optional<std::string>> password_hash_;
  std::vector<std::string> allowed_origins_;
  Guarded<std::map<std::string, MonotonicInstant>> sessions_;
  Guarded<std::map<std::string, LoginAttempt>> login_attempts_;
  std::uint64_t session_lifetime_secs_;
  std::uint16_t port_;
  bool secure_cookie_;
  MonotonicClock clock_;

  struct OpenSocket {
    std::function<void()> close;
    std::string session_token;
  };
  struct Sockets {
    std::uint64_t generation = 0;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, OpenSocket> open;
  };
  Guarded<Sockets> sockets_;
};

// 24 random bytes in URL-safe base64 without padding: 32 characters.
std::string new_session_token();

// "korvanel_session=<token>; Path=/; HttpOnly; SameSite=Strict; Max-Age=<n>"
// and "; Secure" when the host is reached through the tunnel.
std::string session_cookie(const RemoteHostState& host, std::string_view token);

enum class LoginOutcome { Blocked, WrongPassword, LoggedIn };
struct LoginResult {
  LoginOutcome outcome = LoginOutcome::WrongPassword;
  std::string cookie;  // set only when logged in
};

// The whole POST /login decision for one client address: the block check,
// the pruning of old records, the bcrypt check (slow: call it off the event
// loop), then the new session or the counted failure.
LoginResult attempt_login(RemoteHostState& host, std::string_view client_address, std::string_view password);

// The first `cookie` header's value (none when the request has none).
bool session_cookie_valid(RemoteHostState& host, std::optional<std::string_view> cookie_header);
// The same check, answering the token of the first live session cookie.
std::optional<std::string> valid_session_token(RemoteHostState& host, std::optional<std::string_view> cookie_header);

// The first `origin` header's value (none when the request has none).
bool proxy_origin_allowed(const RemoteHostState& host, std::optional<std::string_view> origin_header);

// Header values that are not visible ASCII cannot be read as text.
bool visible_ascii(std::string_view value);

}  // namespace korvanel::remote
