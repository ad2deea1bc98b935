// Two ICE agents on a fake clock and a fake network that can drop traffic.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "webrtc/ice.hpp"

namespace korvanel::webrtc {
namespace {

// Builds an endpoint from a dotted literal; `.value()` assumes the literal parses, which holds for
// every address written in these tests.
Endpoint ep(const char* ip, std::uint16_t port) { return {IpAddress::parse(ip).value(), port}; }

// Every candidate made here shares foundation "1" and component 1. Priorities differ only through
// `local_pref`, which defaults to the maximum 65535; the checklist test passes 0 to 149 to rank
// its candidates.
IceCandidate host(const Endpoint& e, std::uint16_t local_pref = 65535) {
  IceCandidate c;
  c.foundation = "1";
  c.address = e;
  c.priority = candidate_priority(CandidateType::Host, local_pref, 1);
  return c;
}

// Routes datagrams between agents in memory by destination endpoint, with a millisecond clock that
// starts at 1000 and only moves inside `run_for`.
struct Net {
  // An ordered map, so agents are polled in endpoint order on each pass; attaching a second agent
  // at the same base replaces the first.
  std::map<Endpoint, IceAgent*> owners;  // local base -> agent
  std::uint64_t now = 1000;
  bool drop = false;
  // Runs on each datagram before delivery and may rewrite it in place; `drop` takes precedence and
  // discards traffic before `tamper` sees it.
  std::function<void(IceTransmit&)> tamper;
  // Counts only datagrams that reached an attached agent and parsed as STUN.
  int delivered = 0;

  void attach(IceAgent& a, const Endpoint& base) { owners[base] = &a; }

  // Moves every pending datagram, then advances the clock by `step`.
  void run_for(std::uint64_t ms, std::uint64_t step = 5) {
    // One iteration per `step` ms. For example, `run_for(500)` with the default step runs 100
    // iterations and moves the clock from 1000 to 1500.
    for (std::uint64_t end = now + ms; now < end; now += step) {
      // Repeats whole passes until no agent has anything left to send. A reply produced by a
      // delivery therefore goes out within the same step, at the same `now`, so the network adds
      // no latency.
      for (bool moved = true; moved;) {
        moved = false;
        for (auto& [base, agent] : owners) {
          while (auto t = agent->poll_transmit()) {
            moved = true;
            // Dropped datagrams still count as moved, so queues are drained rather than left for a
            // later step.
            if (drop) continue;
            if (tamper) tamper(*t);
            auto to = owners.find(t->destination);
            // Datagrams to an address with no agent, such as a peer-reflexive source nobody
            // attached, are lost silently.
            if (to == owners.end()) continue;
            auto m = parse_stun(t->data);
            if (!m) continue;
            ++delivered;
            // The receiving agent sees the sender's source address and the destination as the
            // local address it arrived on.
            to->second->receive(*m, t->source, t->destination, now);
          }
        }
      }
      // Timers run only after traffic has settled, so retransmissions, new checks and consent
      // checks fire at the new time.
      for (auto& [base, agent] : owners) agent->tick(now);
    }
  }
};

struct TwoAgents {
  Endpoint a_addr = ep("127.0.0.1", 1000), b_addr = ep("127.0.0.1", 2000);
  IceAgent a{"aaaa", "a-password-of-22-chars", 200, true};
  IceAgent b{"bbbb", "b-password-of-22-chars", 100, false};
  Net net;
  // Giving `b` a mem-initializer replaces its default member initializer, so only the requested
  // role is constructed. Each agent is then given the other's credentials and one host candidate
  // whose base is its own address.
  TwoAgents(bool b_controlling = false) : b("bbbb", "b-password-of-22-chars", 100, b_controlling) {
    a.set_remote_credentials("bbbb", "b-password-of-22-chars");
    b.set_remote_credentials("aaaa", "a-password-of-22-chars");
    EXPECT_TRUE(a.add_local_candidate(host(a_addr), a_addr));
    EXPECT_TRUE(b.add_local_candidate(host(b_addr), b_addr));
    net.attach(a, a_addr);
    net.attach(b, b_addr);
  }
  // Gives each side the other's host candidate, as when both the offer and the answer carry
  // candidates.
  void exchange() {
    EXPECT_TRUE(a.add_remote_candidate(host(b_addr)));
    EXPECT_TRUE(b.add_remote_candidate(host(a_addr)));
  }
};

std::vector<IceState> states(IceAgent& agent) {
  std::vector<IceState> out;
  while (auto e = agent.poll_event())
    if (e->kind == IceEvent::Kind::StateChanged) out.push_back(e->state);
  return out;
}

TEST(IceAgent, TwoAgentsReachCompleted) {
  TwoAgents t;
  t.exchange();
  t.net.run_for(500);
  EXPECT_EQ(t.a.state(), IceState::Completed);
  EXPECT_EQ(t.b.state(), IceState::Completed);
  // The controlled side must pass through Connected before Completed, with no other state
  // recorded.
  EXPECT_EQ(states(t.b), (std::vector<IceState>{IceState::Checking, IceState::Connected, IceState::Completed}));
  ASSERT_TRUE(t.b.selected());
  EXPECT_EQ(t.b.selected()->remote, t.a_addr);
  // A normal exchange must not refuse any incoming check.
  EXPECT_EQ(t.b.refused_checks(), 0u);
}

TEST(IceAgent, ControlledSideLearnsAPeerReflexiveCandidate) {
  // Only the controlled side knows where the other is (the offer's
  // candidates reached it); the controlling side learns from the check.
  TwoAgents t;
  // A gets no remote candidate, so its only pair must come from B's check arriving at A's base.
  EXPECT_TRUE(t.b.add_remote_candidate(host(t.a_addr)));
  t.net.run_for(500);
  EXPECT_EQ(t.a.state(), IceState::Completed);
  EXPECT_EQ(t.b.state(), IceState::Completed);
}

TEST(IceAgent, RoleConflictBetweenTwoControlledAgentsIsSettled) {
  TwoAgents t;
  IceAgent a2("aaaa", "a-password-of-22-chars", 200, false);  // both controlled
  a2.set_remote_credentials("bbbb", "b-password-of-22-chars");
  ASSERT_TRUE(a2.add_local_candidate(host(t.a_addr), t.a_addr));
  // Overwrites the network entry for A's address, so traffic to that address now reaches `a2`, and
  // `t.a` is never polled again.
  t.net.attach(a2, t.a_addr);
  ASSERT_TRUE(a2.add_remote_candidate(host(t.b_addr)));
  ASSERT_TRUE(t.b.add_remote_candidate(host(t.a_addr)));
  // Twice the usual time, leaving room for the conflict to be settled before checks finish.
  t.net.run_for(1000);
  EXPECT_NE(a2.controlling(), t.b.controlling());
  EXPECT_TRUE(a2.controlling());  // the larger tie-breaker
  EXPECT_EQ(a2.state(), IceState::Completed);
  EXPECT_EQ(t.b.state(), IceState::Completed);
}

// Checks that must be refused: the pair must not become valid and the
// sender gets an error response.
TEST(IceAgent, ChecksWithoutOurCredentialsAreRefused) {
  // One malformed check per case: the USERNAME to send, the key for MESSAGE-INTEGRITY (absent
  // means none), whether FINGERPRINT is added, and the error code B must answer with.
  struct Case {
    const char* name;
    std::string username;
    std::optional<std::string> key;
    bool fingerprint;
    int code;
  } cases[] = {
      {"wrong password", "bbbb:aaaa", "not-the-password", true, 401},
      {"wrong ufrag", "zzzz:aaaa", "b-password-of-22-chars", true, 401},
      {"no integrity", "bbbb:aaaa", std::nullopt, true, 400},
      {"no fingerprint", "bbbb:aaaa", "b-password-of-22-chars", false, 400},
      {"no username", "", "b-password-of-22-chars", true, 400},
  };
  // A fresh pair of agents for each case, with no candidates exchanged, so B starts in New with no
  // pairs and one case cannot affect the next.
  for (const auto& c : cases) {
    TwoAgents t;
    // A valid check to B would carry B's ufrag before the colon and be keyed with B's password;
    // each case breaks exactly one of these.
    auto m = StunMessage::make(stun_method::kBinding, StunClass::Request);
    if (!c.username.empty()) m.add(stun_attr::kUsername, c.username);
    m.add_u32(stun_attr::kPriority, 1);
    m.add_u64(stun_attr::kIceControlling, 5);
    m.add(stun_attr::kUseCandidate, "");
    std::optional<std::string_view> key;
    if (c.key) key = *c.key;
    auto bytes = encode_stun(m, {.integrity_key = key, .fingerprint = c.fingerprint}).value();
    t.b.receive(parse_stun(bytes).value(), ep("127.0.0.9", 9), t.b_addr, 1000);
    auto reply = t.b.poll_transmit();
    ASSERT_TRUE(reply) << c.name;
    auto r = parse_stun(reply->data).value();
    EXPECT_EQ(r.cls, StunClass::Error) << c.name;
    EXPECT_EQ(r.error_code(), c.code) << c.name;
    // The error response goes back to the request's source address.
    EXPECT_EQ(reply->destination, ep("127.0.0.9", 9));
    // Exactly one reply: the error, and no check of B's own.
    EXPECT_FALSE(t.b.poll_transmit()) << c.name;
    EXPECT_EQ(t.b.pair_count(), 0u) << c.name << ": a refused check must not add a peer-reflexive pair";
    EXPECT_EQ(t.b.state(), IceState::New) << c.name;
  }
}

TEST(IceAgent, ResponsesWithoutThePeersIntegrityAreIgnored) {
  TwoAgents t;
  t.exchange();
  // Someone on the path answers every check of B with a forged success.
  t.net.tamper = [&](IceTransmit& tr) {
    auto m = parse_stun(tr.data).value();
    // Only success responses headed to B are replaced; requests and A's responses pass untouched,
    // so A's own checks still succeed.
    if (m.cls != StunClass::Success || tr.destination != t.b_addr) return;
    StunMessage forged;
    forged.cls = StunClass::Success;
    // Keeps the transaction ID, so the forgery matches B's outstanding check and can be rejected
    // only on integrity, which is keyed with "guess" rather than A's password.
    forged.transaction = m.transaction;
    forged.add_xor_address(stun_attr::kXorMappedAddress, t.b_addr);
    tr.data = encode_stun(forged, {.integrity_key = std::string_view("guess"), .fingerprint = true}).value();
  };
  t.net.run_for(3000);
  // A's checks still succeed, B's never do: B cannot have a valid pair.
  EXPECT_NE(t.b.state(), IceState::Connected);
  EXPECT_NE(t.b.state(), IceState::Completed);
}

TEST(IceAgent, ConsentLossDisconnectsAndReturningTrafficReconnects) {
  TwoAgents t;
  t.exchange();
  t.net.run_for(500);
  ASSERT_EQ(t.b.state(), IceState::Completed);
  states(t.b);
  t.net.drop = true;
  // A coarser step: 320 iterations of 50 ms with every datagram dropped.
  t.net.run_for(16000, 50);
  EXPECT_EQ(t.b.state(), IceState::Disconnected);
  t.net.drop = false;
  t.net.run_for(6000, 50);
  EXPECT_EQ(t.b.state(), IceState::Completed);
  // Recovery goes straight back to Completed, with no Checking or Connected in between.
  EXPECT_EQ(states(t.b), (std::vector<IceState>{IceState::Disconnected, IceState::Completed}));
}

TEST(IceAgent, NewRemoteCredentialsRestartIce) {
  TwoAgents t;
  t.exchange();
  t.net.run_for(500);
  ASSERT_EQ(t.b.state(), IceState::Completed);
  // A re-offer: both sides take new credentials, candidates come again.
  t.a.restart("aaa2", "a2-password-of-22-chars");
  t.b.restart("bbb2", "b2-password-of-22-chars");
  t.a.set_remote_credentials("bbb2", "b2-password-of-22-chars");
  t.b.set_remote_credentials("aaa2", "a2-password-of-22-chars");
  // New remote credentials after a restart put B back in Checking with an empty checklist: pairs
  // from the old credentials are gone.
  EXPECT_EQ(t.b.state(), IceState::Checking);
  EXPECT_EQ(t.b.pair_count(), 0u);
  // Candidates must be given again before the new checks can run.
  t.exchange();
  t.net.run_for(500);
  EXPECT_EQ(t.a.state(), IceState::Completed);
  EXPECT_EQ(t.b.state(), IceState::Completed);
}

TEST(IceAgent, ChecklistIsBoundedAndKeepsTheBestPairs) {
  // Only one agent, never attached to a network; its transmits are read directly.
  IceAgent agent("u", "p-password-of-22-chars", 1);
  agent.set_remote_credentials("r", "r-password-of-22-chars");
  ASSERT_TRUE(agent.add_local_candidate(host(ep("127.0.0.1", 1)), ep("127.0.0.1", 1)));
  for (std::uint16_t i = 0; i < 150; ++i) {
    IceCandidate c = host(ep("127.0.0.2", std::uint16_t(1000 + i)), std::uint16_t(i));
    ASSERT_TRUE(agent.add_remote_candidate(c));
  }
  // Every add still returned true, but the checklist stops at the cap.
  EXPECT_EQ(agent.pair_count(), IceAgent::kMaxPairs);
  // The first check goes to the best pair: the last, highest-priority one.
  agent.tick(1);
  auto t = agent.poll_transmit();
  ASSERT_TRUE(t);
  // 1000 + 149: the candidate with the highest local preference survived the cap.
  EXPECT_EQ(t->destination.port, 1149);
}

// Each candidate differs from an accepted host candidate in one field: TCP, component 2, or a
// ufrag ("old") that is not the remote ufrag "r".
TEST(IceAgent, OnlyUdpComponentOneAndCurrentGenerationAreUsed) {
  IceAgent agent("u", "p-password-of-22-chars", 1);
  agent.set_remote_credentials("r", "r-password-of-22-chars");
  IceCandidate tcp = host(ep("127.0.0.1", 5));
  tcp.protocol = "tcp";
  IceCandidate rtcp = host(ep("127.0.0.1", 6));
  rtcp.component = 2;
  IceCandidate stale = host(ep("127.0.0.1", 7));
  stale.ufrag = "old";
  EXPECT_FALSE(agent.add_remote_candidate(tcp));
  EXPECT_FALSE(agent.add_remote_candidate(rtcp));
  EXPECT_FALSE(agent.add_remote_candidate(stale));
}

}  // namespace
}  // namespace korvanel::webrtc
