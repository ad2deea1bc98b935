#pragma once
// The STUN and TURN client of a session (RFC 5389, RFC 5766) over UDP on
// the session's own media socket: server-reflexive discovery with Binding
// requests, one relayed allocation with long-term credentials, its
// refreshes and permissions, Send and Data indications.
//
// The exchanges are synchronous, as the session loop runs them, but each
// has an overall deadline from its request: datagrams from other senders
// cannot keep a wait alive, and they are not lost either, they wait in
// `take_deferred()` for the stack. After a 401 one authenticated Allocate
// is sent, after a 438 one more; then the allocation gives up.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "webrtc/candidate.hpp"
#include "webrtc/stun.hpp"

namespace korvanel::webrtc {

struct IceServerConfig {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
};

struct Datagram {
  std::string data;
  Endpoint from;
  Endpoint local;
};

// The media socket as the TURN client uses it.
class DatagramPort {
 public:
  virtual ~DatagramPort() = default;
  virtual Status send_to(std::string_view data, const Endpoint& destination) = 0;
  // One datagram, or nothing when `timeout` passed.
  virtual Result<std::optional<Datagram>> receive(std::chrono::milliseconds timeout) = 0;
  virtual Result<Endpoint> local_endpoint() = 0;
};

class UdpSocket;

// DatagramPort on the session's UDP socket.
class UdpSocketPort : public DatagramPort {
 public:
  explicit UdpSocketPort(UdpSocket& socket) : socket_(socket) {}
  Status send_to(std::string_view data, const Endpoint& destination) override;
  Result<std::optional<Datagram>> receive(std::chrono::milliseconds timeout) override;
  Result<Endpoint> local_endpoint() override;

 private:
  UdpSocket& socket_;
};

// The parts of the session snapshot this client writes; the session keeps
// them under its lock and emits the update when asked.
struct TransportSnapshot {
  std::optional<std::string> controller_session_id;
  std::optional<std::string> last_signal_type;
  std::optional<std::uint64_t> last_signal_at_ms;
  std::string candidate_mode = "host_candidates_only";
  std::size_t local_candidate_count = 0;
  std::string advertised_candidate_addr;
  std::uint64_t turn_relay_bytes_rx = 0, turn_relay_bytes_tx = 0;
  std::vector<std::string> notes;
  std::uint64_t updated_at_ms = 0;
};

class TransportSnapshotSink {
 public:
  virtual ~TransportSnapshotSink() = default;
  // Runs `change` under the snapshot's lock, then emits the update when `emit`.
  virtual void update(const std::function<void(TransportSnapshot&)>& change, bool emit) = 0;
};

// Adds a local candidate to the stack: address, type, base, related address.
using AddLocalCandidate =
    std::function<Status(const Endpoint& address, CandidateType type, const Endpoint& base, const Endpoint& related)>;

struct TurnTimings {
  std::chrono::milliseconds binding_wait{250};
  int binding_attempts = 3;
  std::chrono::milliseconds exchange_wait{1200};
};

struct TurnAllocation {
  Endpoint server;
  std::string url;
  std::string username, credential;
  std::string realm, nonce;
  Endpoint relayed;
  std::uint64_t next_refresh_ms = 0;  // monotonic
  std::set<Endpoint> permitted;
  std::uint64_t bytes_sent = 0, bytes_received = 0;
};

// A URL of a configuration that takes part in discovery or allocation.
struct TurnUrl {
  std::string kind;  // "stun" or "turn"
  std::string host_port;
  bool udp = true;   // no ?transport= other than udp
};
// "stun:"/"turn:" URLs (scheme in any case); nothing for "turns:" and others.
std::optional<TurnUrl> parse_ice_url(std::string_view url);
bool is_turn_url(std::string_view url);  // "turn:" or "turns:"

struct TurnAuth {
  std::string_view username, realm, nonce, key;
};
// The first Allocate (no auth) or the authenticated one.
Result<std::string> build_turn_allocate_request(const TransactionId& id, const std::optional<TurnAuth>& auth);

// next refresh = now + max(LIFETIME - 120, 60) s; LIFETIME under 120 counts
// as 0; without LIFETIME 480 s.
std::uint64_t turn_refresh_at(std::uint64_t now_ms, std::optional<std::uint32_t> lifetime);

using Resolver = std::function<std::vector<IpAddress>(const std::string& host)>;
std::vector<IpAddress> system_resolver(const std::string& host);

class TurnClient {
 public:
  TurnClient(DatagramPort& port, TransportSnapshotSink& snapshot, AddLocalCandidate add_candidate,
             std::function<std::uint64_t()> monotonic_ms, std::function<std::uint64_t()> wall_ms,
             Resolver resolver = system_resolver, TurnTimings timings = {});

  Status apply_transport_config(const std::vector<IceServerConfig>& servers, const std::optional<std::string>& turn_backend,
                                const std::optional<std::string>& selected_turn_provider,
                                const std::optional<std::string>& session_id);
  Status refresh_turn_if_due();
  Status send_relayed(const Endpoint& destination, std::string_view datagram);
  // A datagram from the TURN server: the peer's data to give the stack, if any.
  Result<std::optional<Datagram>> handle_turn_datagram(std::string_view datagram);

  const std::optional<TurnAllocation>& allocation() const { return allocation_; }
  bool is_turn_server(const Endpoint& from) const { return allocation_ && allocation_->server == from; }
  // Datagrams that arrived for the stack while an exchange waited.
  std::vector<Datagram> take_deferred();

 private:
  std::optional<Endpoint> discover(const std::string& host_port);
  Result<TurnAllocation> allocate(const Endpoint& server, const std::string& url, const std::string& username,
                                  const std::string& credential);
  // Sends `request` and waits for the response to its transaction.
  struct ExchangeTexts {
    const char* send;
    const char* wait;
    const char* parse;
  };
  Result<StunMessage> exchange(const Endpoint& server, const StunMessage& request, std::string_view bytes,
                               const ExchangeTexts& texts);
  // Refresh and CreatePermission: serialize, exchange, take realm and nonce.
  Result<StunMessage> authenticated_exchange(StunMessage& request, const char* what);
  void note(std::string text, bool emit = true);

  DatagramPort& port_;
  TransportSnapshotSink& snapshot_;
  AddLocalCandidate add_candidate_;
  std::function<std::uint64_t()> monotonic_ms_, wall_ms_;
  Resolver resolver_;
  TurnTimings timings_;
  std::optional<TurnAllocation> allocation_;
  std::deque<Datagram> deferred_;
};

}  // namespace korvanel::webrtc
