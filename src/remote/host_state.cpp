/*
 * Holds the remote host's shared login and access state, along with the checks its HTTP side
 * makes. It covers per-client and host-wide throttling of failed logins, session tokens with
 * monotonic expiry, and the registry of open sockets that a password change or logout closes.
 * attempt_login consults the throttle, verifies the hash, and then either issues a session cookie
 * or records the failure in both counters. Every shared table sits in a Guarded and is touched
 * only inside with(); close callbacks are collected under the lock and fired after it. The origin
 * and Host parsers reduce header text to a lowercase scheme, host and port, so allow-lists compare
 * parsed values.
 */
#include "remote/host_state.hpp"
#include "base/utf8.hpp"

#include <algorithm>
#include <cctype>
#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/random.hpp"
#include "net/http_request.hpp"
#include "remote/password.hpp"

namespace korvanel::remote {

namespace {

std::int64_t whole_seconds_between(MonotonicInstant earlier, MonotonicInstant later) {
  // Truncates toward zero: 59.9 s counts as 59, so a window check of "< 60" still holds at that
  // point.
  return std::chrono::duration_cast<std::chrono::seconds>(later - earlier).count();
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
      clock_(std::move(clock)),
      tunnel_url_(std::move(settings.tunnel_url)) {}

std::optional<std::string> RemoteHostState::tunnel_host() const {
  if (!tunnel_url_) return std::nullopt;
  const auto url = tunnel_url_();
  if (!url) return std::nullopt;
  auto origin = parse_origin(*url);
  if (!origin) {
    // The address may carry a final slash.
    std::string_view text = *url;
    while (text.ends_with('/')) text.remove_suffix(1);
    origin = parse_origin(text);
  }
  if (!origin) return std::nullopt;
  return origin->host;
}

void RemoteHostState::record_global_failure() {
  const MonotonicInstant at = now();
  // Only appends the failure. Stale entries are pruned later, by reserve_login_turn.
  global_failures_.with([&](GlobalFailures& g) { g.recent.push_back(at); });
}

std::optional<std::chrono::milliseconds> RemoteHostState::reserve_login_turn() {
  const MonotonicInstant at = now();
  return global_failures_.with([&](GlobalFailures& g) -> std::optional<std::chrono::milliseconds> {
    // Failures older than kGlobalFailureWindow drop out first, so the delay follows only recent
    // host-wide failures.
    std::erase_if(g.recent, [&](MonotonicInstant failure) { return at - failure >= kGlobalFailureWindow; });
    if (g.recent.size() < kGlobalFailuresBeforeDelay) return std::chrono::milliseconds(0);
    // The delay grows with the failures beyond the threshold. With kGlobalFailuresBeforeDelay + 2
    // recent failures, beyond is 3 and the delay is 3 × kLoginDelayStep, capped at kMaxLoginDelay.
    const auto beyond = static_cast<std::int64_t>(g.recent.size() - kGlobalFailuresBeforeDelay + 1);
    const auto delay = std::min<std::chrono::milliseconds>(kMaxLoginDelay, kLoginDelayStep * beyond);
    // Logins are serialised: each one gets the later of now and next_turn, then pushes next_turn
    // on by its delay. Concurrent attempts therefore queue up one delay apart.
    const MonotonicInstant turn = std::max(at, g.next_turn);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(turn - at);
    // When the queue would make this caller wait past kMaxLoginWait, it gets no turn, and
    // next_turn is left unchanged.
    if (wait > kMaxLoginWait) return std::nullopt;
    g.next_turn = turn + delay;
    return wait;
  });
}

std::chrono::steady_clock::duration RemoteHostState::session_time_left(const std::string& token) const {
  const MonotonicInstant at = now();
  return sessions_.with([&](const auto& sessions) -> std::chrono::steady_clock::duration {
    const auto it = sessions.find(token);
    // An unknown token and an expired token both give zero.
    if (it == sessions.end() || it->second <= at) return std::chrono::steady_clock::duration::zero();
    return it->second - at;
  });
}

void RemoteHostState::replace_password(std::optional<std::string> hash) {
  password_hash_.set(std::move(hash));
  end_all_access();
}

void RemoteHostState::end_all_access() {
  sessions_.with([](auto& sessions) { sessions.clear(); });
  // Closing runs outside the lock: a socket unregisters itself as it ends.
  auto closers = sockets_.with([](Sockets& s) {
    // Bumping the generation makes register_socket refuse any socket that read access_generation
    // before this point. A connection still being set up therefore cannot slip in after the sweep.
    ++s.generation;
    std::vector<std::function<void()>> out;
    // The callbacks are copied out rather than run here. Each close ends up in unregister_socket,
    // which takes this same lock.
    for (auto& [id, socket] : s.open) out.push_back(socket.close);
    return out;
  });
  for (auto& close : closers) close();
}

void RemoteHostState::end_session(const std::string& token, std::optional<std::uint64_t> keep) {
  // An empty token ends nothing, so sockets registered with an empty token are never swept
  // together as if they were one session.
  if (token.empty()) return;
  sessions_.with([&](auto& sessions) { sessions.erase(token); });
  auto closers = sockets_.with([&](Sockets& s) {
    std::vector<std::function<void()>> out;
    for (auto& [id, socket] : s.open) {
      // keep spares one socket id, such as the connection making the request.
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
    // A stale generation returns no id, and the caller is expected not to proceed with that
    // socket.
    if (s.generation != generation) return std::nullopt;
    // Ids start at 1 and are never reused within this state.
    const std::uint64_t id = ++s.next_id;
    s.open.emplace(id, OpenSocket{std::move(close), std::move(session_token)});
    return id;
  });
}

void RemoteHostState::unregister_socket(std::uint64_t id) {
  // Erasing an id that is already gone, for example after end_all_access, does nothing.
  sockets_.with([&](Sockets& s) { s.open.erase(id); });
}

std::string new_session_token() {
  // kSessionTokenBytes random bytes, encoded as URL-safe base64 without padding, so the token can
  // sit in a cookie value unescaped.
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
    // A client is blocked once it has kLoginFailuresToBlock failures and its first failure is
    // still within kLoginBlockWindow. Once that window passes, it may try again.
    if (it != attempts.end() && it->second.count >= kLoginFailuresToBlock &&
        whole_seconds_between(it->second.first_failure, now) < kLoginBlockWindow.count()) {
      return true;
    }
    // Old records are purged only on an unblocked attempt, and only those older than
    // kLoginAttemptRetention.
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
    // Expiry uses the monotonic clock, so changing the wall clock does not stretch or cut short a
    // session.
    const MonotonicInstant expiry = now + std::chrono::seconds(host.session_lifetime_secs());
    host.sessions().with([&](auto& sessions) {
      // Expired sessions are swept on each successful login, which keeps the map bounded by live
      // sessions.
      std::erase_if(sessions, [&](const auto& entry) { return entry.second <= now; });
      sessions[token] = expiry;
    });
    return {LoginOutcome::LoggedIn, session_cookie(host, token)};
  }

  host.login_attempts().with([&](auto& attempts) {
    // A first failure is inserted with count 0, and since zero seconds have passed it rises to 1
    // just below. A failure after the window has passed starts a fresh window at 1.
    auto [it, inserted] = attempts.try_emplace(key, LoginAttempt{now, 0});
    LoginAttempt& record = it->second;
    if (whole_seconds_between(record.first_failure, now) < kLoginBlockWindow.count()) {
      ++record.count;
    } else {
      record.first_failure = now;
      record.count = 1;
    }
  });
  // Every wrong password also feeds the host-wide delay, whichever client sent it.
  host.record_global_failure();
  return {LoginOutcome::WrongPassword, {}};
}

bool session_cookie_valid(RemoteHostState& host, std::optional<std::string_view> cookie_header) {
  return valid_session_token(host, cookie_header).has_value();
}

std::optional<std::string> valid_session_token(RemoteHostState& host, std::optional<std::string_view> cookie_header) {
  if (!cookie_header) return std::nullopt;
  const MonotonicInstant now = host.now();
  // A header can carry several cookies with this name; the first one naming a live session is
  // used.
  for (const std::string_view value : net::cookie_values(*cookie_header, kSessionCookieName)) {
    const std::string token(value);
    const bool valid = host.sessions().with([&](auto& sessions) {
      const auto it = sessions.find(token);
      return it != sessions.end() && it->second > now;
    });
    if (valid) return token;
  }
  return std::nullopt;
}

namespace {

std::optional<std::uint16_t> parse_port(std::string_view digits) {
  // At most five digits keeps value within unsigned range. "080" is read as 80, while "0" and
  // "70000" are rejected.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// "host[:port]" as in an origin or a Host header: a name of letters,
// digits, dots and hyphens, or a bracketed IPv6 address. Anything else (a
// user part, a path, a second colon, a byte outside ASCII) is not one.
std::optional<WebOrigin> parse_authority(std::string_view text) {
  WebOrigin out;
  std::string_view host;
  std::string_view rest;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    // "[]" and an unclosed bracket are rejected. The host keeps its brackets, so "[::1]:8080"
    // gives host "[::1]" and port 8080.
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    host = text.substr(0, close + 1);
    for (char c : host.substr(1, host.size() - 2)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
    }
    rest = text.substr(close + 1);
  } else {
    // The host ends at the first colon. A second colon, as in "a:1:2", leaves ':' among the port
    // digits, and parse_port rejects it.
    const auto colon = text.find(':');
    host = text.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
    if (host.empty()) return std::nullopt;
    for (char c : host) {
      const auto b = static_cast<unsigned char>(c);
      if (!std::isalnum(b) && c != '.' && c != '-' && c != '_') return std::nullopt;
    }
  }
  if (!rest.empty()) {
    if (rest.front() != ':') return std::nullopt;
    out.port = parse_port(rest.substr(1));
    if (!out.port) return std::nullopt;
  }
  // Only the host is lowercased, so "Example.COM" and "example.com" compare equal.
  out.host = lower_ascii(host);
  return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return std::nullopt;
}

bool is_loopback_name(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "[::1]"; }

}  // namespace

std::optional<WebOrigin> parse_origin(std::string_view text) {
  const auto separator = text.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  const std::string scheme = lower_ascii(text.substr(0, separator));
  const auto port = default_port(scheme);
  if (!port) return std::nullopt;
  auto origin = parse_authority(text.substr(separator + 3));
  if (!origin) return std::nullopt;
  origin->scheme = scheme;
  if (!origin->port) origin->port = port;
  return origin;
}

std::optional<WebOrigin> parse_host_header(std::string_view text) { return parse_authority(text); }

bool proxy_origin_allowed(const RemoteHostState& host, std::optional<std::string_view> origin_header) {
  // A request without an Origin header passes.
  if (!origin_header) return true;
  const auto origin = parse_origin(*origin_header);
  if (!origin) return false;
  // The host's own pages, and a local TLS front on any port.
  if (origin->host == "127.0.0.1" || origin->host == "localhost") {
    if (origin->scheme == "http" && origin->port == host.port()) return true;
    if (origin->scheme == "https") return true;
  }
  return std::any_of(host.allowed_origins().begin(), host.allowed_origins().end(), [&](const std::string& allowed) {
    // The comparison is between parsed origins, so case and an explicit default port make no
    // difference.
    return parse_origin(allowed) == origin;
  });
}

bool login_origin_allowed(const RemoteHostState& host, std::optional<std::string_view> origin_header) {
  if (proxy_origin_allowed(host, origin_header)) return true;
  // proxy_origin_allowed passes a missing header, so the header is present when this line is
  // reached.
  const auto origin = parse_origin(*origin_header);
  const auto tunnel = host.tunnel_host();
  // The tunnel's origin is accepted for login only, and only as https on port 443.
  return origin && tunnel && origin->scheme == "https" && origin->host == *tunnel && origin->port == 443;
}

bool host_header_allowed(const RemoteHostState& host, std::optional<std::string_view> host_header) {
  if (!host_header) return false;
  const auto named = parse_host_header(*host_header);
  if (!named) return false;
  // A Host header without a port never passes this branch, because the host's port must match
  // explicitly.
  if (named->port == host.port() && (is_loopback_name(named->host) || named->host == lower_ascii(host.host_name()))) {
    return true;
  }
  const auto on_default_https = [&] { return !named->port || named->port == 443; };
  if (const auto tunnel = host.tunnel_host(); tunnel && named->host == *tunnel && on_default_https()) return true;
  // A front the user set up (its origin is allowed) passes its own name on.
  return std::any_of(host.allowed_origins().begin(), host.allowed_origins().end(), [&](const std::string& allowed) {
    const auto origin = parse_origin(allowed);
    // A Host header without a port matches any allowed origin with the same host name.
    return origin && origin->host == named->host && (!named->port || named->port == origin->port);
  });
}

std::string login_client_key(const RemoteHostState& host, std::string_view peer_address,
                             std::optional<std::string_view> host_header,
                             std::optional<std::string_view> tunnel_client_header) {
  const bool loopback_peer = peer_address.starts_with("127.") || peer_address == "::1" ||
                             peer_address.starts_with("::ffff:127.");
  // Peers that are not loopback are keyed by their own address, so each remote address is
  // throttled on its own.
  if (!loopback_peer) return std::string(peer_address);
  const auto tunnel = host.tunnel_host();
  const auto named = host_header ? parse_host_header(*host_header) : std::nullopt;
  if (tunnel && named && named->host == *tunnel) {
    // The edge sets the header on every request it forwards; a request
    // without a readable one still counts, as one unknown visitor.
    if (tunnel_client_header && !tunnel_client_header->empty() && tunnel_client_header->size() <= 64 &&
        visible_ascii(*tunnel_client_header)) {
      return "tunnel:" + std::string(trim_ascii(*tunnel_client_header));
    }
    return "tunnel";
  }
  // All other loopback callers share one key and are throttled together.
  return std::string(kLoopbackClientKey);
}

}  // namespace korvanel::remote
