#pragma once
// A full ICE agent (RFC 8445) without I/O: STUN datagrams and the time come
// in, checks and responses to send, events and the next deadline come out.
// It answers as controlled (the viewer offers and controls), and takes the
// controlling role only when a role conflict asks it to, so two of our own
// agents can also meet.
//
// A check from the peer counts only with our USERNAME fragment, MESSAGE-
// INTEGRITY under our password and FINGERPRINT; anything else gets an error
// response and changes no state, since a valid pair is what lets the peer
// reach the DTLS handshake at all.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "webrtc/candidate.hpp"
#include "webrtc/stun.hpp"

namespace korvanel::webrtc {

enum class IceState { New, Checking, Connected, Completed, Disconnected };
std::string_view ice_state_name(IceState state);  // "New", "Checking", ...

struct IceTimings {
  std::uint64_t pacing_ms = 20;           // between two new checks
  std::uint64_t first_rto_ms = 100;       // retransmission, doubled each time
  int max_transmissions = 7;
  std::uint64_t consent_interval_ms = 5000;
  std::uint64_t disconnected_after_ms = 15000;  // no answer to consent checks
};

struct IceTransmit {
  Endpoint source;  // a local candidate's base (a relayed address goes through TURN)
  Endpoint destination;
  std::string data;
};

struct IceEvent {
  enum class Kind { StateChanged, SelectedPairChanged } kind;
  IceState state = IceState::New;
  Endpoint local, remote;
};

class IceAgent {
 public:
  static constexpr std::size_t kMaxPairs = 100;

  IceAgent(std::string local_ufrag, std::string local_pwd, std::uint64_t tiebreaker, bool controlling = false,
           IceTimings timings = {});

  const std::string& local_ufrag() const { return local_ufrag_; }
  const std::string& local_pwd() const { return local_pwd_; }
  bool controlling() const { return controlling_; }
  IceState state() const { return state_; }

  // New remote credentials after the first ones restart ICE: candidates
  // and pairs from before are dropped, our candidates are kept (with the
  // new local credentials given here).
  void set_remote_credentials(std::string ufrag, std::string pwd);
  void restart(std::string local_ufrag, std::string local_pwd);

  // Host and relayed candidates take part in checks; a server-reflexive one
  // is only advertised (its base is the host candidate).
  Status add_local_candidate(const IceCandidate& candidate, const Endpoint& base);
  // Only UDP candidates of component 1 are used; a candidate carrying
  // another credential generation's ufrag is stale and ignored.
  Status add_remote_candidate(const IceCandidate& candidate);
  const std::vector<IceCandidate>& local_candidates() const { return local_candidates_; }

  // A STUN datagram that arrived from `from` at our `local` address.
  void receive(const StunMessage& message, const Endpoint& from, const Endpoint& local, std::uint64_t now_ms);
  void tick(std::uint64_t now_ms);

  std::optional<IceTransmit> poll_transmit();
  std::optional<IceEvent> poll_event();
  std::optional<std::uint64_t> next_deadline() const;

  // The pair data goes over: the nominated one, else the best valid one.
  struct Route {
    Endpoint local, remote;
  };
  std::optional<Route> selected() const;

  std::size_t pair_count() const { return pairs_.size(); }
  // Error responses sent to checks that failed our checks (for tests and notes).
  std::uint64_t refused_checks() const { return refused_checks_; }

 private:
  enum class PairState { Waiting, InProgress, Succeeded, Failed };
  struct Local {
    IceCandidate candidate;
    Endpoint base;
  };
  struct Pair {
    std::size_t local, remote;  // indexes
    std::uint64_t priority = 0;
    PairState state = PairState::Waiting;
    bool nominated = false;          // both sides agree
    bool peer_nominated = false;     // controlled: USE-CANDIDATE seen
    bool nominating = false;         // controlling: our USE-CANDIDATE in flight
    std::uint64_t last_response_ms = 0;
  };
  struct Transaction {
    TransactionId id;
    std::size_t pair;
    bool use_candidate;
    int transmissions;
    std::uint64_t next_send_ms;
    std::uint64_t rto_ms;
    std::string bytes;
  };

  void handle_request(const StunMessage& m, const Endpoint& from, const Endpoint& local);
  void handle_response(const StunMessage& m, const Endpoint& from, const Endpoint& local);
  void send_error(const StunMessage& request, const Endpoint& from, const Endpoint& local, int code,
                  std::string_view reason);
  std::optional<std::size_t> local_for_base(const Endpoint& base) const;
  std::optional<std::size_t> find_pair(std::size_t local, std::size_t remote) const;
  void add_pairs_for_remote(std::size_t remote);
  void add_pairs_for_local(std::size_t local);
  std::size_t add_pair(std::size_t local, std::size_t remote);
  void recompute_priorities();
  void start_check(std::size_t pair, bool use_candidate);
  void on_pair_succeeded(std::size_t pair);
  void update_state();
  void set_state(IceState s);
  std::uint64_t pair_priority(const Pair& p) const;

  std::string local_ufrag_, local_pwd_;
  std::string remote_ufrag_, remote_pwd_;
  std::uint64_t tiebreaker_;
  bool controlling_;
  IceTimings timings_;
  std::uint64_t now_ = 0;
  IceState state_ = IceState::New;
  std::vector<IceCandidate> local_candidates_;  // every one we advertise
  std::vector<Local> locals_;                   // those we check from
  std::vector<IceCandidate> remotes_;
  std::vector<Pair> pairs_;
  std::vector<Transaction> transactions_;
  std::deque<std::size_t> triggered_;
  std::uint64_t next_check_ms_ = 0;
  std::uint64_t next_consent_ms_ = 0;
  std::optional<std::size_t> selected_;
  std::optional<Route> last_route_;
  std::deque<IceTransmit> transmits_;
  std::deque<IceEvent> events_;
  std::uint64_t refused_checks_ = 0;
};

}  // namespace korvanel::webrtc
