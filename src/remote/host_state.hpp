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
#include "net/http_request.hpp"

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
// Failed logins counted across every client within a minute beyond which
// each further attempt waits its turn, one attempt per delay, the delay
// growing by a step per failure beyond the bound up to its ceiling. A turn
// further away than kMaxLoginWait is refused as "too many attempts": the
// guesses of a flood stay bounded without a lock-out that outlasts it.
inline constexpr std::uint32_t kGlobalFailuresBeforeDelay = 20;
inline constexpr std::chrono::seconds kGlobalFailureWindow{60};
inline constexpr std::chrono::milliseconds kLoginDelayStep{250};
inline constexpr std::chrono::milliseconds kMaxLoginDelay{5'000};
inline constexpr std::chrono::milliseconds kMaxLoginWait{20'000};
// The attempt key of every client reached over loopback outside the tunnel.
inline constexpr std::string_view kLoopbackClientKey = "loopback";
// The header the tunnel's edge sets to the visitor's address.
inline constexpr std::string_view kTunnelClientHeader = "cf-connecting-ip";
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
    // The quick tunnel's public address while one runs (read at each
    // request: the tunnel starts and stops while the host runs).
    std::function<std::optional<std::string>()> tunnel_url;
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
  // The host name (lower case) of the running tunnel, if any.
  std::optional<std::string> tunnel_host() const;

  // Counts one failed login toward the bound across all clients.
  void record_global_failure();
  // The wait before a login attempt may be checked (zero while failures are
  // few), or none when its turn is too far away: refuse it at once.
  std::optional<std::chrono::milliseconds> reserve_login_turn();

  // How long the login session behind `token` has left (zero when it has
  // ended or is unknown).
  std::chrono::steady_clock::duration session_time_left(const std::string& token) const;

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
  std::function<std::optional<std::string>()> tunnel_url_;

  struct GlobalFailures {
    std::vector<MonotonicInstant> recent;  // oldest first
    MonotonicInstant next_turn{};
  };
  Guarded<GlobalFailures> global_failures_;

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

// An origin or a Host header taken apart: lower-case scheme and host, and
// the port (the scheme's default when none is written).
struct WebOrigin {
  std::string scheme;  // empty for a Host header
  std::string host;
  std::optional<std::uint16_t> port;
  bool operator==(const WebOrigin&) const = default;
};
// "scheme://host[:port]" with nothing else (no user, path or query); none
// when it is not one.
std::optional<WebOrigin> parse_origin(std::string_view text);
// "host[:port]"; none when it is not one.
std::optional<WebOrigin> parse_host_header(std::string_view text);

// The first `origin` header's value (none when the request has none). No
// origin passes (a program that is not a browser); one that cannot be
// parsed, or is not this host's own or an allowed one, fails.
bool proxy_origin_allowed(const RemoteHostState& host, std::optional<std::string_view> origin_header);

// POST /login's check: the same, and the running tunnel's own origin too,
// since its visitors log in on the page the tunnel serves.
bool login_origin_allowed(const RemoteHostState& host, std::optional<std::string_view> origin_header);

// The Host header names this host: loopback or the machine's name with the
// host's port, the running tunnel's host, or the host of an allowed origin.
// A page of another site that had its name pointed at 127.0.0.1 (DNS
// rebinding) carries its own name, and is refused.
bool host_header_allowed(const RemoteHostState& host, std::optional<std::string_view> host_header);

// The key of a login's failed-attempt record. Every loopback client is one
// client, except visitors through the tunnel (whose connections all come
// from the local tunnel client), each keyed by the address the tunnel's
// edge reports for it.
std::string login_client_key(const RemoteHostState& host, std::string_view peer_address,
                             std::optional<std::string_view> host_header,
                             std::optional<std::string_view> tunnel_client_header);

using net::visible_ascii;

}  // namespace korvanel::remote
