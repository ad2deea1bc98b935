/*
 * Does the blocking STUN and TURN exchanges a session needs when a transport configuration
 * arrives. It resolves the ICE URLs, learns the server-reflexive address with a Binding request
 * and allocates a relay with long-term credentials. It hands both addresses to the add-candidate
 * callback and writes its progress into the shared TransportSnapshot. Each exchange waits on the
 * DatagramPort with a timeout, and datagrams that do not answer it are kept in deferred_ for
 * take_deferred. Once an allocation exists, refresh_turn_if_due keeps it alive, send_relayed wraps
 * outgoing data in Send indications and handle_turn_datagram unwraps Data indications, all under
 * the realm and nonce the allocation last received.
 */
#include "webrtc/turn.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "webrtc/udp_socket.hpp"

namespace korvanel::webrtc {
namespace {

using Clock = std::chrono::steady_clock;

std::string requested_transport_udp() { return std::string("\x11\x00\x00\x00", 4); }

// "host:port" (IPv6 literals in brackets) to host and port.
std::optional<std::pair<std::string, std::uint16_t>> split_host_port(const std::string& hp) {
  std::string host;
  std::string port;
  // A bracketed host needs "]:" right after it: "[::1]:3478" gives ::1 and 3478, while "[::1]"
  // alone is refused.
  if (hp.starts_with("[")) {
    auto close = hp.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = hp.substr(1, close - 1);
    if (close + 1 < hp.size() && hp[close + 1] == ':') port = hp.substr(close + 2);
    else return std::nullopt;
  } else {
    // Otherwise the last colon splits, so "relay.test:3478" gives relay.test and 3478, and an
    // unbracketed IPv6 literal splits at its last colon.
    auto colon = hp.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    host = hp.substr(0, colon);
    port = hp.substr(colon + 1);
  }
  auto p = parse_unsigned(port, 0xFFFF);
  // An empty host, or a port that does not parse within 0xFFFF, is refused.
  if (!p || host.empty()) return std::nullopt;
  return std::pair{host, std::uint16_t(*p)};
}

// Every address the resolver returns gets the same port, in resolver order; a string that does not
// split gives no endpoints.
std::vector<Endpoint> resolve(const Resolver& resolver, const std::string& host_port) {
  std::vector<Endpoint> out;
  auto hp = split_host_port(host_port);
  if (!hp) return out;
  for (const auto& ip : resolver(hp->first)) out.push_back({ip, hp->second});
  return out;
}

}  // namespace

Status UdpSocketPort::send_to(std::string_view data, const Endpoint& destination) {
  return socket_.send_to(data, destination);
}

Result<std::optional<Datagram>> UdpSocketPort::receive(std::chrono::milliseconds timeout) {
  // TURN answers and relayed data fit the 4096 bytes the exchanges use.
  char buffer[4096];
  auto d = socket_.receive(buffer, timeout);
  if (!d) return fail(d.error());
  // No datagram before the timeout is an empty result, not an error.
  if (!*d) return std::optional<Datagram>{};
  return std::optional<Datagram>{Datagram{std::string(buffer, (*d)->size), (*d)->from, (*d)->local}};
}

Result<Endpoint> UdpSocketPort::local_endpoint() { return socket_.local_endpoint(); }

std::vector<IpAddress> system_resolver(const std::string& host) {
  std::vector<IpAddress> out;
  // An IP literal is returned as is, without a lookup.
  if (auto literal = IpAddress::parse(host)) return {*literal};
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  // A failed lookup gives an empty list.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return out;
  for (addrinfo* a = list; a; a = a->ai_next) {
    IpAddress ip;
    if (a->ai_family == AF_INET) {
      std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, 4);
    } else if (a->ai_family == AF_INET6) {
      ip.v6 = true;
      std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    // Repeated addresses are dropped, keeping the order of first occurrence.
    if (std::ranges::find(out, ip) == out.end()) out.push_back(ip);
  }
  freeaddrinfo(list);
  return out;
}

bool is_turn_url(std::string_view url) {
  // Counts turns: as TURN too, though parse_ice_url accepts only stun: and turn:, so such URLs are
  // counted but never used.
  std::string l = lower_ascii(trim_ascii(url));
  return l.starts_with("turn:") || l.starts_with("turns:");
}

std::optional<TurnUrl> parse_ice_url(std::string_view url) {
  std::string_view t = trim_ascii(url);
  std::string l = lower_ascii(t);
  TurnUrl out;
  std::size_t skip = 0;
  // The scheme is matched case-insensitively, but the host keeps its original case, since it is
  // taken from t.
  if (l.starts_with("stun:")) out.kind = "stun", skip = 5;
  else if (l.starts_with("turn:")) out.kind = "turn", skip = 5;
  else return std::nullopt;
  std::string_view rest = t.substr(skip);
  auto q = rest.find('?');
  std::string_view query = q == std::string_view::npos ? "" : rest.substr(q + 1);
  rest = trim_ascii(rest.substr(0, q));
  if (rest.empty()) return std::nullopt;
  out.host_port = std::string(rest);
  // A host alone, or a bare IPv6 literal in brackets, gets the default port.
  bool has_port = rest.starts_with("[") ? rest.find("]:") != std::string_view::npos
                                         : rest.find(':') != std::string_view::npos;
  // "turn:relay.test" becomes "relay.test:3478" and "turn:[::1]" becomes "[::1]:3478"; an
  // unbracketed IPv6 literal already has colons and is taken as having a port.
  if (!has_port) out.host_port += ":3478";
  std::size_t at = 0;
  // The loop runs at least once, so an empty query reads one empty part and stops; parts are split
  // on '&'.
  while (at <= query.size()) {
    auto amp = query.find('&', at);
    std::string_view part = query.substr(at, amp == std::string_view::npos ? std::string_view::npos : amp - at);
    auto eq = part.find('=');
    // Any transport value other than udp, in any case, clears udp; parts without '=' are ignored.
    if (eq != std::string_view::npos && lower_ascii(part.substr(0, eq)) == "transport" && lower_ascii(part.substr(eq + 1)) != "udp")
      out.udp = false;
    if (amp == std::string_view::npos) break;
    at = amp + 1;
  }
  return out;
}

// Asks for a 600-second lifetime. Without auth the request carries only FINGERPRINT; with auth,
// USERNAME, REALM and NONCE come before a MESSAGE-INTEGRITY made with auth->key.
Result<std::string> build_turn_allocate_request(const TransactionId& id, const std::optional<TurnAuth>& auth) {
  StunMessage m;
  m.method = stun_method::kAllocate;
  m.cls = StunClass::Request;
  m.transaction = id;
  m.add(stun_attr::kRequestedTransport, requested_transport_udp());
  m.add_u32(stun_attr::kLifetime, 600);
  if (!auth) return encode_stun(m, {.fingerprint = true});
  m.add(stun_attr::kUsername, std::string(auth->username));
  m.add(stun_attr::kRealm, std::string(auth->realm));
  m.add(stun_attr::kNonce, std::string(auth->nonce));
  return encode_stun(m, {.integrity_key = auth->key, .fingerprint = true});
}

// Refreshes 120 s before the granted lifetime ends, but never sooner than 60 s from now. A
// lifetime of 600 gives now + 480000 ms, 150 and 100 both give 60 s, and no LIFETIME gives 480000
// ms.
std::uint64_t turn_refresh_at(std::uint64_t now_ms, std::optional<std::uint32_t> lifetime) {
  if (!lifetime) return now_ms + 480'000;
  std::uint64_t l = *lifetime < 120 ? 0 : *lifetime;
  std::uint64_t seconds = std::max<std::uint64_t>(l >= 120 ? l - 120 : 0, 60);
  return now_ms + seconds * 1000;
}

// port and snapshot are held by reference and must outlive the client.
TurnClient::TurnClient(DatagramPort& port, TransportSnapshotSink& snapshot, AddLocalCandidate add_candidate,
                       std::function<std::uint64_t()> monotonic_ms, std::function<std::uint64_t()> wall_ms,
                       Resolver resolver, TurnTimings timings)
    : port_(port),
      snapshot_(snapshot),
      add_candidate_(std::move(add_candidate)),
      monotonic_ms_(std::move(monotonic_ms)),
      wall_ms_(std::move(wall_ms)),
      resolver_(std::move(resolver)),
      timings_(timings) {}

std::vector<Datagram> TurnClient::take_deferred() {
  // Hands out the deferred datagrams in arrival order and empties the queue.
  std::vector<Datagram> out(std::make_move_iterator(deferred_.begin()), std::make_move_iterator(deferred_.end()));
  deferred_.clear();
  return out;
}

void TurnClient::note(std::string text, bool emit) {
  // The wall time is read before the update and used as updated_at_ms; emit is passed through to
  // the snapshot.
  std::uint64_t now = wall_ms_();
  snapshot_.update(
      [&](TransportSnapshot& s) {
        s.notes.push_back(std::move(text));
        s.updated_at_ms = now;
      },
      emit);
}

// Runs in order: it records the signal, gathers URLs, discovers a server-reflexive address,
// allocates a relay if none exists yet, and notes when nothing was discovered. Only a failure to
// read the local endpoint returns an error; failed discovery or allocation ends up as snapshot
// notes.
Status TurnClient::apply_transport_config(const std::vector<IceServerConfig>& servers,
                                          const std::optional<std::string>& turn_backend,
                                          const std::optional<std::string>& selected_turn_provider,
                                          const std::optional<std::string>& session_id) {
  std::uint64_t now = wall_ms_();
  snapshot_.update(
      [&](TransportSnapshot& s) {
        if (session_id && s.controller_session_id != session_id) s.controller_session_id = session_id;
        s.last_signal_type = "transport_config";
        s.last_signal_at_ms = now;
        s.updated_at_ms = now;
      },
      true);

  std::vector<TurnUrl> urls;
  std::size_t turn_url_count = 0;
  for (const auto& server : servers)
    for (const auto& url : server.urls) {
      // TURN URLs are counted for the notes even when they fail to parse.
      if (is_turn_url(url)) ++turn_url_count;
      if (auto u = parse_ice_url(url)) urls.push_back(*u);
    }

  auto local = port_.local_endpoint();
  if (!local) return fail("Failed to read local socket address: " + local.error());

  std::optional<Endpoint> mapped;
  std::string mapped_kind;
  // URLs are tried in order, stun and turn alike, each blocking for its Binding attempts; the
  // first that yields an address wins.
  for (const auto& u : urls) {
    if (auto m = discover(u.host_port)) {
      mapped = m;
      mapped_kind = u.kind;
      break;
    }
  }
  if (mapped) {
    // The srflx candidate uses the local socket endpoint as both base and related address; the
    // count only grows when the callback accepts it.
    bool added = static_cast<bool>(add_candidate_(*mapped, CandidateType::Srflx, *local, *local));
    std::uint64_t at = wall_ms_();
    snapshot_.update(
        [&](TransportSnapshot& s) {
          if (added) ++s.local_candidate_count;
          s.candidate_mode = mapped_kind == "turn" ? "host_plus_srflx_via_turn" : "host_plus_srflx";
          s.advertised_candidate_addr = mapped->to_string();
          s.last_signal_type = "transport_config";
          s.last_signal_at_ms = at;
          s.updated_at_ms = at;
          if (selected_turn_provider)
            s.notes.push_back(fmt::format("Client selected TURN provider '{}'.", *selected_turn_provider));
          if (turn_backend) s.notes.push_back(fmt::format("Client TURN backend policy is '{}'.", *turn_backend));
          if (turn_url_count > 0)
            s.notes.push_back(fmt::format(
                "Client transport bootstrap included {} TURN URL(s); host srflx discovered via {} binding.",
                turn_url_count, mapped_kind));
        },
        true);
  }

  // A later configuration does not replace an existing allocation, but after a failed one it tries
  // again.
  if (!allocation_) {
    for (const auto& server : servers) {
      // Servers whose username or credential is empty after trimming are passed over.
      std::string username(trim_ascii(server.username.value_or("")));
      std::string credential(trim_ascii(server.credential.value_or("")));
      if (username.empty() || credential.empty()) continue;
      std::optional<Endpoint> target;
      std::string target_url;
      for (const auto& url : server.urls) {
        auto u = parse_ice_url(url);
        // Only turn: URLs without a non-udp transport are used, and only their first IPv4 address.
        if (!u || u->kind != "turn" || !u->udp) continue;
        for (const auto& e : resolve(resolver_, u->host_port))
          if (!e.ip.v6) {
            target = e;
            break;
          }
        if (target) {
          target_url = url;
          break;
        }
      }
      if (!target) continue;
      auto allocation = allocate(*target, target_url, username, credential);
      if (allocation) {
        allocation_ = std::move(*allocation);
        bool added = static_cast<bool>(
            add_candidate_(allocation_->relayed, CandidateType::Relay, allocation_->relayed, *local));
        std::uint64_t at = wall_ms_();
        snapshot_.update(
            [&](TransportSnapshot& s) {
              if (added) ++s.local_candidate_count;
              s.candidate_mode = mapped ? "host_plus_srflx_plus_relay" : "host_plus_relay";
              s.notes.push_back(fmt::format("TURN relay allocated via '{}' at {}.", allocation_->url,
                                            allocation_->relayed.to_string()));
              s.updated_at_ms = at;
            },
            true);
      } else {
        note("TURN relay allocation failed: " + allocation.error());
      }
      // The first server with a usable target is the only one tried, whether its allocation
      // succeeds or fails.
      break;
    }
  }

  if (!mapped) {
    std::size_t credentialed = 0;
    // This count checks only that username and credential are present, not that they are non-empty
    // after trimming.
    for (const auto& s : servers)
      if (s.username && s.credential) ++credentialed;
    std::uint64_t at = wall_ms_();
    snapshot_.update(
        [&](TransportSnapshot& s) {
          s.last_signal_type = "transport_config";
          s.last_signal_at_ms = at;
          s.updated_at_ms = at;
          s.notes.push_back("Client transport bootstrap arrived, but no server-reflexive candidate could be discovered yet.");
          if (turn_url_count > 0)
            s.notes.push_back(fmt::format("Client transport bootstrap included {} TURN URL(s) with {} credentialed server definition(s).",
                                          turn_url_count, credentialed));
        },
        true);
  }
  return {};
}

// Sends the same request, with one transaction id, binding_attempts times, each time waiting up to
// binding_wait; the first matching success returns its mapped address.
std::optional<Endpoint> TurnClient::discover(const std::string& host_port) {
  auto targets = resolve(resolver_, host_port);
  if (targets.empty()) return std::nullopt;
  // Only the first resolved address is asked.
  Endpoint server = targets.front();
  auto request = StunMessage::make(stun_method::kBinding, StunClass::Request);
  auto bytes = encode_stun(request, {.fingerprint = true});
  if (!bytes) return std::nullopt;
  for (int attempt = 0; attempt < timings_.binding_attempts; ++attempt) {
    if (!port_.send_to(*bytes, server)) return std::nullopt;
    auto deadline = Clock::now() + timings_.binding_wait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;  // the next attempt
      auto d = port_.receive(left);
      if (!d) return std::nullopt;
      if (!*d) break;
      // Datagrams from other sources are deferred, and the wait goes on toward the same deadline.
      if ((*d)->from != server) {
        deferred_.push_back(std::move(**d));
        continue;
      }
      auto m = parse_stun((*d)->data);
      // A datagram from the server that is not valid STUN ends discovery for this URL.
      if (!m) return std::nullopt;
      if (m->method == stun_method::kBinding && m->cls == StunClass::Success && m->transaction == request.transaction)
        return m->mapped_address();  // a success without an address ends this URL
      // Other STUN from the server, such as a reply to an older transaction, is deferred.
      deferred_.push_back(std::move(**d));
    }
  }
  return std::nullopt;
}

// Sends once and waits up to exchange_wait for a Success or Error with the request's method and
// transaction id; nothing is resent. Everything else that arrives in the meantime is deferred.
Result<StunMessage> TurnClient::exchange(const Endpoint& server, const StunMessage& request, std::string_view bytes,
                                         const ExchangeTexts& texts) {
  if (auto s = port_.send_to(bytes, server); !s) return fail(texts.send + s.error());
  auto deadline = Clock::now() + timings_.exchange_wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail(std::string(texts.wait) + "timed out");
    auto d = port_.receive(left);
    if (!d) return fail(texts.wait + d.error());
    if (!*d) return fail(std::string(texts.wait) + "timed out");
    if ((*d)->from != server) {
      deferred_.push_back(std::move(**d));
      continue;
    }
    auto m = parse_stun((*d)->data);
    // A datagram from the server that is not valid STUN fails the exchange rather than being
    // deferred.
    if (!m) return fail(texts.parse + m.error());
    bool response = m->cls == StunClass::Success || m->cls == StunClass::Error;
    if (response && m->method == request.method && m->transaction == request.transaction) return std::move(*m);
    // A Data indication or a late answer: the session loop sees it after.
    deferred_.push_back(std::move(**d));
  }
}

// Starts unauthenticated. The server's error supplies realm and nonce, and the request is rebuilt
// with a new transaction id and the long-term key. A 401 and a 438 are each retried once, so at
// most three requests go out.
Result<TurnAllocation> TurnClient::allocate(const Endpoint& server, const std::string& url, const std::string& username,
                                            const std::string& credential) {
  TurnAllocation a;
  a.server = server;
  a.url = url;
  a.username = username;
  a.credential = credential;
  auto request = StunMessage::make(stun_method::kAllocate, StunClass::Request);
  auto bytes = build_turn_allocate_request(request.transaction, std::nullopt);
  if (!bytes) return fail("Failed to send initial TURN allocate request: " + bytes.error());
  ExchangeTexts texts{"Failed to send initial TURN allocate request: ", "Failed while waiting for TURN allocate response: ",
                      "Failed to parse TURN allocate response: "};
  int after_401 = 0, after_438 = 0;
  for (;;) {
    auto response = exchange(server, request, *bytes, texts);
    if (!response) return fail(response.error());
    // Realm and nonce are taken from every response, errors included, so the retry uses the latest
    // nonce.
    if (auto* realm = response->find(stun_attr::kRealm)) a.realm = *realm;
    if (auto* nonce = response->find(stun_attr::kNonce)) a.nonce = *nonce;
    if (response->cls == StunClass::Error) {
      auto code = response->error_code();
      if (!code) return fail("TURN allocate failed without error code");
      bool retry = (*code == 401 && after_401 == 0) || (*code == 438 && after_438 == 0);
      // A retry also needs both realm and nonce; without them the error code is returned.
      if (retry && !a.realm.empty() && !a.nonce.empty()) {
        (*code == 401 ? after_401 : after_438)++;
        request = StunMessage::make(stun_method::kAllocate, StunClass::Request);
        std::string key = turn_long_term_key(a.username, a.realm, a.credential);
        bytes = build_turn_allocate_request(request.transaction, TurnAuth{a.username, a.realm, a.nonce, key});
        if (!bytes) return fail("Failed to send authenticated TURN allocate request: " + bytes.error());
        texts.send = "Failed to send authenticated TURN allocate request: ";
        continue;
      }
      return fail(fmt::format("TURN allocate rejected with error {}", *code));
    }
    auto relayed = response->xor_address(stun_attr::kXorRelayedAddress);
    if (!relayed) return fail("TURN allocate response did not include XOR-RELAYED-ADDRESS");
    a.relayed = *relayed;
    // The refresh time is measured on the monotonic clock from the granted LIFETIME.
    a.next_refresh_ms = turn_refresh_at(monotonic_ms_(), response->u32(stun_attr::kLifetime));
    return a;
  }
}

// Requires an allocation. Appends USERNAME, REALM and NONCE to the caller's message and signs it
// with the key built from the stored realm. The text pointers stay valid because the strings
// outlive exchange. An error response fails without taking its realm or nonce; only a success
// updates them.
Result<StunMessage> TurnClient::authenticated_exchange(StunMessage& m, const char* what) {
  TurnAllocation& a = *allocation_;
  m.add(stun_attr::kUsername, a.username);
  m.add(stun_attr::kRealm, a.realm);
  m.add(stun_attr::kNonce, a.nonce);
  std::string key = turn_long_term_key(a.username, a.realm, a.credential);
  auto bytes = encode_stun(m, {.integrity_key = std::string_view(key), .fingerprint = true});
  if (!bytes) return fail(fmt::format("Failed to serialize TURN {} request: {}", what, bytes.error()));
  std::string send = fmt::format("Failed to send TURN {} request: ", what);
  std::string wait = fmt::format("Failed while waiting for TURN {} response: ", what);
  std::string parse = fmt::format("Failed to parse TURN {} response: ", what);
  auto response = exchange(a.server, m, *bytes, {send.c_str(), wait.c_str(), parse.c_str()});
  if (!response) return response;
  if (response->cls == StunClass::Error)
    return fail(fmt::format("TURN {} rejected with error {}", what, response->error_code().value_or(0)));
  if (auto* realm = response->find(stun_attr::kRealm)) a.realm = *realm;
  if (auto* nonce = response->find(stun_attr::kNonce)) a.nonce = *nonce;
  return response;
}

Status TurnClient::refresh_turn_if_due() {
  // Nothing is sent before next_refresh_ms; a failed refresh leaves that time unchanged, so the
  // next call tries again.
  if (!allocation_ || monotonic_ms_() < allocation_->next_refresh_ms) return {};
  auto m = StunMessage::make(stun_method::kRefresh, StunClass::Request);
  // The same 600-second lifetime the Allocate asked for.
  m.add_u32(stun_attr::kLifetime, 600);
  auto response = authenticated_exchange(m, "refresh");
  if (!response) return fail(response.error());
  TurnAllocation& a = *allocation_;
  a.next_refresh_ms = turn_refresh_at(monotonic_ms_(), response->u32(stun_attr::kLifetime));
  note(fmt::format("TURN allocation refreshed (relay={} tx={}B rx={}B).", a.relayed.to_string(), a.bytes_sent,
                   a.bytes_received));
  return {};
}

Status TurnClient::send_relayed(const Endpoint& destination, std::string_view datagram) {
  if (!allocation_) return fail("No TURN allocation to relay through");
  TurnAllocation& a = *allocation_;
  // A permission is created once per destination endpoint and recorded only after the server
  // accepts it; nothing here removes an entry.
  if (!a.permitted.contains(destination)) {
    auto m = StunMessage::make(stun_method::kCreatePermission, StunClass::Request);
    m.add_xor_address(stun_attr::kXorPeerAddress, destination);
    auto response = authenticated_exchange(m, "create-permission");
    if (!response) return fail(response.error());
    a.permitted.insert(destination);
  }
  // The indication is written straight to the port without waiting for any reply, and it carries
  // integrity under the stored credentials.
  auto m = StunMessage::make(stun_method::kSend, StunClass::Indication);
  m.add_xor_address(stun_attr::kXorPeerAddress, destination);
  m.add(stun_attr::kData, std::string(datagram));
  m.add(stun_attr::kUsername, a.username);
  m.add(stun_attr::kRealm, a.realm);
  m.add(stun_attr::kNonce, a.nonce);
  std::string key = turn_long_term_key(a.username, a.realm, a.credential);
  auto bytes = encode_stun(m, {.integrity_key = std::string_view(key), .fingerprint = true});
  if (!bytes) return fail("Failed to serialize TURN send indication: " + bytes.error());
  if (auto s = port_.send_to(*bytes, a.server); !s) return s;
  // Saturating add: the counter stops at UINT64_MAX instead of wrapping.
  a.bytes_sent = a.bytes_sent > UINT64_MAX - datagram.size() ? UINT64_MAX : a.bytes_sent + datagram.size();
  std::uint64_t now = wall_ms_();
  // On each send the counters are written into the snapshot with emit false.
  snapshot_.update(
      [&](TransportSnapshot& s) {
        s.turn_relay_bytes_tx = a.bytes_sent;
        s.turn_relay_bytes_rx = a.bytes_received;
        s.updated_at_ms = now;
      },
      false);
  return {};
}

// A datagram that is not valid STUN, or any STUN before an allocation exists, yields no datagram
// and no error.
Result<std::optional<Datagram>> TurnClient::handle_turn_datagram(std::string_view datagram) {
  auto m = parse_stun(datagram);
  if (!m || !allocation_) return std::optional<Datagram>{};
  TurnAllocation& a = *allocation_;
  std::uint64_t now = wall_ms_();
  if (m->method == stun_method::kData && m->cls == StunClass::Indication) {
    auto peer = m->xor_address(stun_attr::kXorPeerAddress);
    if (!peer) return fail("TURN data indication omitted XOR-PEER-ADDRESS");
    const std::string* data = m->find(stun_attr::kData);
    if (!data) return fail("TURN data indication omitted DATA payload");
    // Counted with the same saturating add as sending, and this update emits.
    a.bytes_received = a.bytes_received > UINT64_MAX - data->size() ? UINT64_MAX : a.bytes_received + data->size();
    snapshot_.update(
        [&](TransportSnapshot& s) {
          s.turn_relay_bytes_tx = a.bytes_sent;
          s.turn_relay_bytes_rx = a.bytes_received;
          s.updated_at_ms = now;
        },
        true);
    // The payload comes out as if the peer had sent it to the relayed address.
    return std::optional<Datagram>{Datagram{*data, *peer, a.relayed}};
  }
  // Any other message is not passed on; only an error response leaves a note.
  snapshot_.update(
      [&](TransportSnapshot& s) {
        if (m->cls == StunClass::Error)
          s.notes.push_back(fmt::format("TURN control response reported error {}.", m->error_code().value_or(0)));
        s.updated_at_ms = now;
      },
      true);
  return std::optional<Datagram>{};
}

}  // namespace korvanel::webrtc
