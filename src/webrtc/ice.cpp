/*
 * Runs ICE connectivity checks for UDP component 1 without doing any I/O itself. locals_ holds
 * host and relay candidates, each with the base socket it sends from; remotes_ holds remote
 * candidates, and pairs_ joins the two by index. tick sends retransmissions, one paced new check
 * per interval and consent checks. receive handles STUN Binding requests and responses. Both end
 * in update_state, which picks the selected pair and the state. Outgoing datagrams and events wait
 * in transmits_ and events_ for poll_transmit and poll_event, and next_deadline says when tick is
 * due. A remote credential change clears pairs, transactions and the triggered queue together.
 */
#include "webrtc/ice.hpp"

#include <algorithm>

namespace korvanel::webrtc {

std::string_view ice_state_name(IceState state) {
  switch (state) {
    case IceState::New: return "New";
    case IceState::Checking: return "Checking";
    case IceState::Connected: return "Connected";
    case IceState::Completed: return "Completed";
    case IceState::Disconnected: return "Disconnected";
  }
  // Only reached for a value outside the enumerators.
  return "New";
}

IceAgent::IceAgent(std::string local_ufrag, std::string local_pwd, std::uint64_t tiebreaker, bool controlling,
                   IceTimings timings)
    : local_ufrag_(std::move(local_ufrag)),
      local_pwd_(std::move(local_pwd)),
      tiebreaker_(tiebreaker),
      controlling_(controlling),
      timings_(timings) {}

void IceAgent::set_remote_credentials(std::string ufrag, std::string pwd) {
  // Repeating the same credentials does nothing, and the first non-empty set is simply stored.
  if (ufrag == remote_ufrag_ && pwd == remote_pwd_) return;
  bool had = !remote_ufrag_.empty();
  remote_ufrag_ = std::move(ufrag);
  remote_pwd_ = std::move(pwd);
  if (!had) return;
  // A restart: what we learnt about the old generation no longer holds.
  remotes_.clear();
  pairs_.clear();
  transactions_.clear();
  triggered_.clear();
  selected_.reset();
  set_state(IceState::Checking);
}

// Only the local credentials change; pairs, transactions and state stay as they are, and later
// requests are checked against the new ufrag and password.
void IceAgent::restart(std::string local_ufrag, std::string local_pwd) {
  local_ufrag_ = std::move(local_ufrag);
  local_pwd_ = std::move(local_pwd);
}

Status IceAgent::add_local_candidate(const IceCandidate& candidate, const Endpoint& base) {
  if (candidate.protocol != "udp" || candidate.component != 1) return fail("only UDP candidates of component 1");
  for (const auto& c : local_candidates_)
    if (c.address == candidate.address && c.type == candidate.type) return fail("duplicate local candidate");
  local_candidates_.push_back(candidate);
  // Server- and peer-reflexive candidates are recorded in local_candidates_ but not added to
  // locals_, so they get no pairs of their own.
  if (candidate.type == CandidateType::Srflx || candidate.type == CandidateType::Prflx) return {};
  locals_.push_back({candidate, base});
  add_pairs_for_local(locals_.size() - 1);
  return {};
}

Status IceAgent::add_remote_candidate(const IceCandidate& candidate) {
  if (candidate.protocol != "udp") return fail("only UDP candidates are used");
  if (candidate.component != 1) return fail("only component 1 is used (rtcp-mux)");
  // A candidate with no ufrag, or one that arrives before the remote credentials, is accepted.
  if (candidate.ufrag && !remote_ufrag_.empty() && *candidate.ufrag != remote_ufrag_)
    return fail("candidate of another ICE generation");
  // Duplicates are found by address alone, and a repeat of a signalled candidate is ignored.
  for (auto& r : remotes_)
    if (r.address == candidate.address) {
      // A peer-reflexive one we learnt earlier gets its signalled form.
      if (r.type == CandidateType::Prflx) r = candidate;
      return {};
    }
  remotes_.push_back(candidate);
  add_pairs_for_remote(remotes_.size() - 1);
  // The first pair moves a new agent to Checking.
  if (state_ == IceState::New && !pairs_.empty()) set_state(IceState::Checking);
  return {};
}

std::uint64_t IceAgent::pair_priority(const Pair& p) const {
  std::uint64_t ours = locals_[p.local].candidate.priority;
  std::uint64_t theirs = remotes_[p.remote].priority;
  std::uint64_t g = controlling_ ? ours : theirs;
  std::uint64_t d = controlling_ ? theirs : ours;
  // RFC 8445 pair priority, with g the controlling side's candidate: g 100 and d 200 give (100 <<
  // 32) + 400 + 0. A role swap changes only the last term, which is why recompute_priorities runs
  // after every role change.
  return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

void IceAgent::recompute_priorities() {
  for (auto& p : pairs_) p.priority = pair_priority(p);
}

std::optional<std::size_t> IceAgent::find_pair(std::size_t local, std::size_t remote) const {
  for (std::size_t i = 0; i < pairs_.size(); ++i)
    if (pairs_[i].local == local && pairs_[i].remote == remote) return i;
  return std::nullopt;
}

std::size_t IceAgent::add_pair(std::size_t local, std::size_t remote) {
  // A known pair returns its existing index, so repeated requests reuse it.
  if (auto i = find_pair(local, remote)) return *i;
  Pair p{.local = local, .remote = remote};
  p.priority = pair_priority(p);
  if (pairs_.size() >= kMaxPairs) {
    // Full: the new pair takes the place of the lowest waiting one, if it
    // ranks higher; pairs in progress or valid are never dropped.
    std::optional<std::size_t> lowest;
    for (std::size_t i = 0; i < pairs_.size(); ++i) {
      bool busy = std::ranges::any_of(transactions_, [&](const Transaction& t) { return t.pair == i; });
      if (pairs_[i].state != PairState::Waiting || busy) continue;
      if (!lowest || pairs_[i].priority < pairs_[*lowest].priority) lowest = i;
    }
    // SIZE_MAX means there is no room: handle_request checks for it, and the add_pairs_for_* loops
    // ignore the result.
    if (!lowest || pairs_[*lowest].priority >= p.priority) return SIZE_MAX;
    // The slot now holds a different pair, so any queued triggered check for it is removed.
    std::erase(triggered_, *lowest);
    pairs_[*lowest] = p;
    return *lowest;
  }
  pairs_.push_back(p);
  return pairs_.size() - 1;
}

void IceAgent::add_pairs_for_remote(std::size_t remote) {
  for (std::size_t l = 0; l < locals_.size(); ++l)
    if (locals_[l].base.ip.v6 == remotes_[remote].address.ip.v6) add_pair(l, remote);
}

void IceAgent::add_pairs_for_local(std::size_t local) {
  for (std::size_t r = 0; r < remotes_.size(); ++r)
    if (locals_[local].base.ip.v6 == remotes_[r].address.ip.v6) add_pair(local, r);
}

// Matches the socket a packet arrived on against the bases exactly, port included.
std::optional<std::size_t> IceAgent::local_for_base(const Endpoint& base) const {
  for (std::size_t i = 0; i < locals_.size(); ++i)
    if (locals_[i].base == base) return i;
  return std::nullopt;
}

void IceAgent::receive(const StunMessage& m, const Endpoint& from, const Endpoint& local, std::uint64_t now_ms) {
  // Time never goes backwards, even if a call brings an older timestamp.
  now_ = std::max(now_, now_ms);
  // Only Binding is handled; other methods, and classes other than request and response, are
  // dropped silently.
  if (m.method != stun_method::kBinding) return;
  if (m.cls == StunClass::Request) handle_request(m, from, local);
  else if (m.cls == StunClass::Success || m.cls == StunClass::Error) handle_response(m, from, local);
  update_state();
}

void IceAgent::send_error(const StunMessage& request, const Endpoint& from, const Endpoint& local, int code,
                          std::string_view reason) {
  StunMessage r;
  r.method = request.method;
  r.cls = StunClass::Error;
  r.transaction = request.transaction;
  r.add_error(code, reason);
  // A 401 cannot carry integrity: the request did not prove it knows the key.
  std::optional<std::string_view> key;
  // Only the 487 reply is signed, with local_pwd_; 400 and 401 go without integrity. All carry a
  // fingerprint, and each one counts as a refused check.
  if (code == 487) key = local_pwd_;
  if (auto bytes = encode_stun(r, {.integrity_key = key, .fingerprint = true}))
    transmits_.push_back({local, from, std::move(*bytes)});
  ++refused_checks_;
}

void IceAgent::handle_request(const StunMessage& m, const Endpoint& from, const Endpoint& local) {
  const std::string* username = m.find(stun_attr::kUsername);
  // A request lacking USERNAME, MESSAGE-INTEGRITY or FINGERPRINT gets 400 before any password
  // check.
  if (!username || !m.integrity_offset || !m.has_fingerprint) {
    send_error(m, from, local, 400, "Bad Request");
    return;
  }
  std::string expected_prefix = local_ufrag_ + ":";
  // USERNAME must start with our ufrag and a colon, and integrity must verify with our password;
  // either failure gives 401.
  if (!username->starts_with(expected_prefix) || !stun_integrity_ok(m, local_pwd_)) {
    send_error(m, from, local, 401, "Unauthorized");
    return;
  }
  auto local_index = local_for_base(local);
  if (!local_index) {
    send_error(m, from, local, 400, "Bad Request");
    return;
  }

  // Role conflicts (RFC 8445 7.3.1.1), settled by the tie-breakers.
  auto theirs_controlled = m.find(stun_attr::kIceControlled);
  auto theirs_controlling = m.find(stun_attr::kIceControlling);
  // Reads the peer's tie-breaker from 8 bytes, most significant first; any other length counts as
  // 0.
  auto tiebreak = [](const std::string* v) {
    std::uint64_t t = 0;
    if (v && v->size() == 8)
      for (unsigned char c : *v) t = (t << 8) | c;
    return t;
  };
  // When both sides are controlled, the larger tie-breaker takes control, with ties going to us;
  // otherwise we answer 487 so the peer switches. When both are controlling, we yield only if
  // theirs is strictly larger.
  if (!controlling_ && theirs_controlled) {
    if (tiebreaker_ >= tiebreak(theirs_controlled)) {
      controlling_ = true;
      recompute_priorities();
    } else {
      send_error(m, from, local, 487, "Role Conflict");
      return;
    }
  } else if (controlling_ && theirs_controlling) {
    if (tiebreaker_ >= tiebreak(theirs_controlling)) {
      send_error(m, from, local, 487, "Role Conflict");
      return;
    }
    controlling_ = false;
    recompute_priorities();
  }

  StunMessage ok;
  ok.method = stun_method::kBinding;
  ok.cls = StunClass::Success;
  ok.transaction = m.transaction;
  // The success response reports the request's source address back to the sender.
  ok.add_xor_address(stun_attr::kXorMappedAddress, from);
  if (auto bytes = encode_stun(ok, {.integrity_key = std::string_view(local_pwd_), .fingerprint = true}))
    transmits_.push_back({local, from, std::move(*bytes)});

  // A source we were not told about is a peer-reflexive candidate.
  std::optional<std::size_t> remote;
  for (std::size_t i = 0; i < remotes_.size(); ++i)
    if (remotes_[i].address == from) remote = i;
  if (!remote) {
    IceCandidate prflx;
    // The foundation is named from the current count, so each learnt candidate gets a distinct
    // one; its priority comes from the request's PRIORITY, or 0 without one.
    prflx.foundation = "prflx" + std::to_string(remotes_.size());
    prflx.priority = m.u32(stun_attr::kPriority).value_or(0);
    prflx.address = from;
    prflx.type = CandidateType::Prflx;
    remotes_.push_back(prflx);
    remote = remotes_.size() - 1;
  }
  std::size_t pair = add_pair(*local_index, *remote);
  if (pair == SIZE_MAX) return;
  Pair& p = pairs_[pair];
  // USE-CANDIDATE counts only while we are controlled.
  bool use_candidate = m.find(stun_attr::kUseCandidate) != nullptr && !controlling_;
  if (use_candidate) p.peer_nominated = true;
  // A pair that is already valid is nominated at once. Otherwise a triggered check is queued
  // unless one is running or queued, which also moves a Failed pair back to Waiting.
  if (p.state == PairState::Succeeded) {
    if (p.peer_nominated) p.nominated = true;
  } else if (p.state != PairState::InProgress && std::ranges::find(triggered_, pair) == triggered_.end()) {
    p.state = PairState::Waiting;
    triggered_.push_back(pair);
  }
}

void IceAgent::handle_response(const StunMessage& m, const Endpoint& from, const Endpoint& local) {
  // Responses are matched by transaction ID alone; unknown ones, including late duplicates after
  // the transaction has ended, are ignored.
  auto it = std::ranges::find_if(transactions_, [&](const Transaction& t) { return t.id == m.transaction; });
  if (it == transactions_.end()) return;
  // A response must prove it knows the peer's password, else anyone who saw
  // the request could make a pair valid.
  if (!m.integrity_offset || !stun_integrity_ok(m, remote_pwd_)) return;
  Transaction t = *it;
  transactions_.erase(it);
  Pair& p = pairs_[t.pair];
  // The response must come from the address the check went to and arrive on the base it left from;
  // otherwise the pair fails.
  if (from != remotes_[p.remote].address || local != locals_[p.local].base) {
    p.state = PairState::Failed;  // not symmetric
    return;
  }
  if (m.cls == StunClass::Error) {
    // 487 asks us to switch roles: the agent flips, reprices every pair and queues this pair again
    // as a triggered check.
    if (m.error_code() == 487) {
      controlling_ = !controlling_;
      recompute_priorities();
      p.state = PairState::Waiting;
      triggered_.push_back(t.pair);
    } else {
      p.state = PairState::Failed;
    }
    return;
  }
  // The disconnection timer in update_state is measured from this moment.
  p.last_response_ms = now_;
  // A check that carried USE-CANDIDATE completes the nomination.
  if (t.use_candidate) {
    p.nominating = false;
    p.nominated = true;
  }
  on_pair_succeeded(t.pair);
}

void IceAgent::on_pair_succeeded(std::size_t index) {
  Pair& p = pairs_[index];
  p.state = PairState::Succeeded;
  // When controlled, a pair the peer nominated earlier becomes nominated once its own check
  // succeeds.
  if (!controlling_ && p.peer_nominated) p.nominated = true;
  // When controlling, a succeeding pair gets a second check with USE-CANDIDATE only if no pair is
  // nominated or being nominated, so at most one nomination runs at a time.
  if (controlling_ && !p.nominated && !p.nominating &&
      std::ranges::none_of(pairs_, [](const Pair& q) { return q.nominated || q.nominating; })) {
    p.nominating = true;
    start_check(index, true);
  }
}

void IceAgent::start_check(std::size_t index, bool use_candidate) {
  Pair& p = pairs_[index];
  // Consent and nomination checks on a valid pair leave it Succeeded, so a lost check never fails
  // it; only timing in update_state can mark it Disconnected.
  if (p.state != PairState::Succeeded) p.state = PairState::InProgress;
  auto m = StunMessage::make(stun_method::kBinding, StunClass::Request);
  // USERNAME is the peer's ufrag followed by ours, the reverse of what handle_request expects; the
  // request is signed with the peer's password.
  m.add(stun_attr::kUsername, remote_ufrag_ + ":" + local_ufrag_);
  // Sends the priority a peer-reflexive candidate would get: 110<<24 plus 65535<<8 plus 255 gives
  // 1862270975.
  m.add_u32(stun_attr::kPriority, candidate_priority(CandidateType::Prflx, 65535, 1));
  m.add_u64(controlling_ ? stun_attr::kIceControlling : stun_attr::kIceControlled, tiebreaker_);
  if (use_candidate) m.add(stun_attr::kUseCandidate, "");
  auto bytes = encode_stun(m, {.integrity_key = std::string_view(remote_pwd_), .fingerprint = true});
  if (!bytes) return;
  // The transmission count starts at 1 and the first resend is due after first_rto_ms. The encoded
  // bytes are kept so a resend is identical, with the same transaction ID.
  Transaction t{m.transaction, index, use_candidate, 1, now_ + timings_.first_rto_ms, timings_.first_rto_ms, *bytes};
  transmits_.push_back({locals_[p.local].base, remotes_[p.remote].address, *bytes});
  transactions_.push_back(std::move(t));
}

void IceAgent::tick(std::uint64_t now_ms) {
  now_ = std::max(now_, now_ms);
  // Retransmissions, and checks that ran out of them.
  for (std::size_t i = 0; i < transactions_.size();) {
    Transaction& t = transactions_[i];
    if (t.next_send_ms > now_) {
      ++i;
      continue;
    }
    // Gives up after max_transmissions sends. Only a pair still InProgress fails, and clearing
    // nominating lets the controlling side start another nomination on a later success.
    if (t.transmissions >= timings_.max_transmissions) {
      Pair& p = pairs_[t.pair];
      if (p.state == PairState::InProgress) p.state = PairState::Failed;
      if (t.use_candidate) p.nominating = false;
      transactions_.erase(transactions_.begin() + std::ptrdiff_t(i));
      continue;
    }
    ++t.transmissions;
    // The timeout doubles after each send: with first_rto_ms 100, sends go at 0, 100, 300 and 700
    // ms.
    t.rto_ms *= 2;
    t.next_send_ms = now_ + t.rto_ms;
    const Pair& p = pairs_[t.pair];
    transmits_.push_back({locals_[p.local].base, remotes_[p.remote].address, t.bytes});
    ++i;
  }
  // One new check per pacing interval: triggered ones first, then the
  // best waiting pair.
  if (!remote_ufrag_.empty() && now_ >= next_check_ms_) {
    std::optional<std::size_t> next;
    while (!triggered_.empty() && !next) {
      std::size_t i = triggered_.front();
      triggered_.pop_front();
      // Queue entries whose pair is no longer Waiting are dropped.
      if (i < pairs_.size() && pairs_[i].state == PairState::Waiting) next = i;
    }
    if (!next) {
      for (std::size_t i = 0; i < pairs_.size(); ++i)
        if (pairs_[i].state == PairState::Waiting && (!next || pairs_[i].priority > pairs_[*next].priority)) next = i;
    }
    if (next) {
      start_check(*next, false);
      next_check_ms_ = now_ + timings_.pacing_ms;
    }
  }
  // Consent freshness on the pair in use (RFC 7675).
  if (selected_ && now_ >= next_consent_ms_) {
    bool in_flight = std::ranges::any_of(transactions_, [&](const Transaction& t) { return t.pair == *selected_; });
    // A check already in flight on the selected pair stands in for the consent check; the timer
    // restarts either way.
    if (!in_flight) start_check(*selected_, false);
    next_consent_ms_ = now_ + timings_.consent_interval_ms;
  }
  update_state();
}

void IceAgent::update_state() {
  std::optional<std::size_t> best;
  bool any_nominated = false;
  // Picks the highest-priority nominated valid pair, or, when none is nominated, the
  // highest-priority valid pair. A nominated pair always wins over pairs that are not nominated.
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    const Pair& p = pairs_[i];
    if (p.state != PairState::Succeeded) continue;
    if (p.nominated && !any_nominated) {
      any_nominated = true;
      best = i;
    } else if (p.nominated == any_nominated && (!best || p.priority > pairs_[*best].priority)) {
      best = i;
    }
  }
  if (best != selected_) {
    // The consent timer starts when a pair is first selected, not on each later switch.
    if (!selected_) next_consent_ms_ = now_ + timings_.consent_interval_ms;
    selected_ = best;
  }
  // Compared by endpoints, so a new selected index with the same route raises no event.
  if (auto route = selected(); route && (!last_route_ || route->local != last_route_->local ||
                                         route->remote != last_route_->remote)) {
    last_route_ = route;
    events_.push_back({IceEvent::Kind::SelectedPairChanged, state_, route->local, route->remote});
  }
  if (!selected_) {
    if (state_ == IceState::New && !pairs_.empty()) set_state(IceState::Checking);
    return;
  }
  const Pair& p = pairs_[*selected_];
  // With no response for more than disconnected_after_ms the state is Disconnected; a later
  // response brings it back to Connected or Completed.
  if (now_ > p.last_response_ms + timings_.disconnected_after_ms) set_state(IceState::Disconnected);
  else set_state(any_nominated ? IceState::Completed : IceState::Connected);
}

void IceAgent::set_state(IceState s) {
  if (s == state_) return;
  state_ = s;
  // Events are queued only on a real change.
  events_.push_back({IceEvent::Kind::StateChanged, s, {}, {}});
}

std::optional<IceAgent::Route> IceAgent::selected() const {
  if (!selected_) return std::nullopt;
  const Pair& p = pairs_[*selected_];
  // The route's local side is the base, the socket to send from.
  return Route{locals_[p.local].base, remotes_[p.remote].address};
}

std::optional<IceTransmit> IceAgent::poll_transmit() {
  if (transmits_.empty()) return std::nullopt;
  IceTransmit t = std::move(transmits_.front());
  transmits_.pop_front();
  return t;
}

std::optional<IceEvent> IceAgent::poll_event() {
  if (events_.empty()) return std::nullopt;
  IceEvent e = events_.front();
  events_.pop_front();
  return e;
}

std::optional<std::uint64_t> IceAgent::next_deadline() const {
  std::optional<std::uint64_t> d;
  auto consider = [&](std::uint64_t t) { d = d ? std::min(*d, t) : t; };
  for (const auto& t : transactions_) consider(t.next_send_ms);
  // The pacing time counts only when a check is waiting, and a time already past is reported as
  // now.
  bool waiting = !triggered_.empty() ||
                 std::ranges::any_of(pairs_, [](const Pair& p) { return p.state == PairState::Waiting; });
  if (waiting && !remote_ufrag_.empty()) consider(std::max(next_check_ms_, now_));
  if (selected_) {
    consider(next_consent_ms_);
    // The disconnect test in update_state is strict, so the earliest moment it can fire is one
    // millisecond after the limit.
    if (state_ != IceState::Disconnected)
      consider(pairs_[*selected_].last_response_ms + timings_.disconnected_after_ms + 1);
  }
  return d;
}

}  // namespace korvanel::webrtc
