// The STUN and TURN client against a scripted server on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "webrtc/loopback.hpp"
#include "webrtc/turn.hpp"
#include "webrtc/udp_socket.hpp"

namespace korvanel::webrtc {
namespace {

using namespace std::chrono_literals;

using testing::loopback;

// A UDP server on 127.0.0.1 that answers each STUN request with what the
// test's script returns (nothing, or datagrams to send back).
class ScriptedServer {
 public:
  using Script = std::function<std::vector<std::string>(const StunMessage& request, int index)>;

  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    // The socket is bound by its member initializer before this body runs, so the address is known
    // before the thread can answer anything.
    address_ = socket_.local_endpoint().value();
    // The thread starts last, once every member it touches is ready; the destructor must stop and
    // join it before those members go away.
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedServer() {
    // run() checks this flag between receives, each of which waits at most 10 ms, so the join
    // below returns within about one receive wait.
    stop_ = true;
    thread_.join();
  }
  const Endpoint& address() const { return address_; }
  // Returns a copy taken under the lock, so the test thread can inspect requests while the server
  // thread keeps appending.
  std::vector<StunMessage> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // Counts from a fresh copy, so repeated calls, as in a polling loop, see requests that arrived
  // since the last call.
  int count(std::uint16_t method) {
    int n = 0;
    for (const auto& m : received())
      if (m.method == method) ++n;
    return n;
  }

 private:
  void run() {
    char buf[4096];
    while (!stop_) {
      // A short timeout keeps the loop checking stop_; a failed receive and a timeout with no
      // datagram are both skipped the same way.
      auto d = socket_.receive(buf, 10ms);
      if (!d || !*d) continue;
      auto m = parse_stun(std::string_view(buf, (*d)->size));
      // Anything that does not parse as STUN is ignored and is neither recorded nor given an
      // index.
      if (!m) continue;
      int index;
      {
        std::lock_guard lock(mutex_);
        // The index is the request's position in arrival order, taken under the same lock as the
        // push, so each script call sees 0, 1, 2 and so on without gaps.
        index = int(received_.size());
        received_.push_back(*m);
      }
      // The script runs outside the lock, so it can take its time without blocking received();
      // send failures are ignored and every reply goes to the request's sender.
      for (const auto& reply : script_(*m, index)) (void)socket_.send_to(reply, (*d)->from);
    }
  }

  // Bound by the member initializer, so it exists before the constructor body reads its endpoint;
  // value() aborts the test setup if binding fails.
  UdpSocket socket_ = UdpSocket::bind(loopback()).value();
  Endpoint address_;
  Script script_;
  std::mutex mutex_;
  std::vector<StunMessage> received_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Copies method and transaction ID from the request, because the client matches an answer to its
// request by transaction and method.
StunMessage response_to(const StunMessage& request, StunClass cls) {
  StunMessage r;
  r.method = request.method;
  r.cls = cls;
  r.transaction = request.transaction;
  return r;
}

// Every scripted reply carries FINGERPRINT; value() assumes encoding cannot fail for these
// hand-built messages.
std::string encode(const StunMessage& m) { return encode_stun(m, {.fingerprint = true}).value(); }

// The realm here must match the one the tests pass to turn_long_term_key, or the integrity checks
// in the scripts fail.
std::string error_with_nonce(const StunMessage& request, int code, const char* nonce) {
  StunMessage r = response_to(request, StunClass::Error);
  // Only 401 gets "Unauthorized"; every other code gets the "Stale Nonce" text.
  r.add_error(code, code == 401 ? "Unauthorized" : "Stale Nonce");
  r.add(stun_attr::kRealm, "korvanel.test");
  r.add(stun_attr::kNonce, nonce);
  return encode(r);
}

// Fixed endpoints that are only written into messages and compared, never bound.
const Endpoint kRelayed{IpAddress::v4(127, 0, 0, 2), 50000};
const Endpoint kPeer{IpAddress::v4(127, 0, 0, 3), 40000};

// relayed=false leaves out XOR-RELAYED-ADDRESS and a nullopt lifetime leaves out LIFETIME, so
// tests can build incomplete successes.
std::string allocate_success(const StunMessage& request, std::optional<std::uint32_t> lifetime = 600,
                             bool relayed = true) {
  StunMessage r = response_to(request, StunClass::Success);
  if (relayed) r.add_xor_address(stun_attr::kXorRelayedAddress, kRelayed);
  if (lifetime) r.add_u32(stun_attr::kLifetime, *lifetime);
  return encode(r);
}

struct Sink : TransportSnapshotSink {
  TransportSnapshot snapshot;
  int emitted = 0;
  // The snapshot changes on every update; emit only counts how many updates asked to be published.
  void update(const std::function<void(TransportSnapshot&)>& change, bool emit) override {
    change(snapshot);
    if (emit) ++emitted;
  }
};

// One call of the candidate callback, kept with its arguments in call order.
struct Added {
  Endpoint address;
  CandidateType type;
  Endpoint base, related;
};

// The scripted server answers as soon as its thread runs; a loaded machine may
// take a while, so exchanges wait long unless a test is about the timeout.
// Discovery against a server that never answers Binding requests costs
// binding_wait for each attempt, so it stays short unless a test expects an
// answer, which a loaded machine may take a while to give.
struct Client {
  // The 5 s default allows for a slow machine; the 60 ms Binding wait keeps discovery short when
  // no server answers Binding requests.
  explicit Client(std::chrono::milliseconds exchange_wait = 5s, std::chrono::milliseconds binding_wait = 60ms)
      : exchange_wait(exchange_wait), binding_wait(binding_wait) {}
  // These two fields are declared before turn, so they are initialized by the time turn's
  // TurnTimings reads them; reordering the members would break that.
  std::chrono::milliseconds exchange_wait;
  std::chrono::milliseconds binding_wait;
  // socket, port and turn must stay in this order: port wraps socket and turn uses port.
  UdpSocket socket = UdpSocket::bind(loopback()).value();
  UdpSocketPort port{socket};
  Sink sink;
  std::vector<Added> added;
  // A fake monotonic clock in ms that tests advance by hand to make a refresh due; it starts at
  // 1,000,000 rather than zero.
  std::uint64_t monotonic = 1'000'000;
  TurnClient turn{port,
                  sink,
                  [this](const Endpoint& a, CandidateType t, const Endpoint& b, const Endpoint& r) -> Status {
                    // Records the candidate and reports success, so allocation and discovery never
                    // fail because of the callback.
                    added.push_back({a, t, b, r});
                    return {};
                  },
                  [this] { return monotonic; },
                  [] { return std::uint64_t(5); },
                  system_resolver,
                  TurnTimings{.binding_wait = binding_wait, .binding_attempts = 3, .exchange_wait = exchange_wait}};
  // Notes are compared whole, so the text must match exactly, punctuation included.
  bool has_note(std::string_view text) const {
    for (const auto& n : sink.snapshot.notes)
      if (n == text) return true;
    return false;
  }
};

// Builds a single-URL TURN config pointing at the scripted server, with credentials that match the
// long-term key the scripts check.
IceServerConfig turn_server(const ScriptedServer& s, const char* user = "alice", const char* pass = "secret") {
  return {{"turn:" + s.address().to_string()}, user, pass};
}

TEST(IceUrls, SchemesPortsAndTransports) {
  struct Case {
    const char* url;
    std::optional<std::string> kind;
    std::string host_port;
    bool udp;
  } cases[] = {
      {"stun:127.0.0.1:19302", "stun", "127.0.0.1:19302", true},
      {"STUN:127.0.0.1", "stun", "127.0.0.1:3478", true},
      {"turn:relay.test?transport=tcp", "turn", "relay.test:3478", false},
      {"TURN:relay.test:3479?transport=UDP", "turn", "relay.test:3479", true},
      {"turns:relay.test:5349", std::nullopt, "", true},
      {"http://relay.test", std::nullopt, "", true},
      {"turn:[::1]", "turn", "[::1]:3478", true},
  };
  // A URL that should be rejected is only checked for rejection; its other fields are not
  // compared.
  for (const auto& c : cases) {
    auto u = parse_ice_url(c.url);
    EXPECT_EQ(u.has_value(), c.kind.has_value()) << c.url;
    // Skipping here avoids dereferencing u when the parse result and the expectation disagree,
    // which the EXPECT above already reports.
    if (!u || !c.kind) continue;
    EXPECT_EQ(u->kind, *c.kind) << c.url;
    EXPECT_EQ(u->host_port, c.host_port) << c.url;
    EXPECT_EQ(u->udp, c.udp) << c.url;
  }
  // turns: URLs count as TURN here although parse_ice_url rejects them, which the TURNS-only test
  // relies on.
  EXPECT_TRUE(is_turn_url("turns:x"));
  EXPECT_FALSE(is_turn_url("stun:x"));
}

TEST(TurnRefresh, ScheduleFollowsTheLifetime) {
  // These cases fit a refresh 120 s before expiry with a floor of 60 s: 600 s gives 480,000 ms,
  // while 100 s and 130 s both give 60,000 ms; a missing lifetime is treated like 600 s.
  EXPECT_EQ(turn_refresh_at(0, 600), 480'000u);
  EXPECT_EQ(turn_refresh_at(0, 100), 60'000u);
  EXPECT_EQ(turn_refresh_at(0, 130), 60'000u);
  EXPECT_EQ(turn_refresh_at(0, std::nullopt), 480'000u);
  EXPECT_EQ(turn_refresh_at(0, 3600), 3'480'000u);
}

TEST(TurnClient, DiscoveryAddsAServerReflexiveCandidate) {
  ScriptedServer stun([](const StunMessage& req, int) -> std::vector<std::string> {
    StunMessage r = response_to(req, StunClass::Success);
    r.add_xor_address(stun_attr::kXorMappedAddress, {IpAddress::v4(127, 0, 0, 9), 1234});
    return {encode(r)};
  });
  // Binding wait is raised to 2 s because this test expects the Binding answer and a loaded
  // machine may be slow to give it.
  Client c{5s, 2s};
  // The last three arguments show up in the snapshot as backend policy, provider and controller
  // session ID, as the expectations below show.
  ASSERT_TRUE(c.turn.apply_transport_config({{{"STUN:" + stun.address().to_string()}, {}, {}}}, "cloud", "none", "s1"));
  ASSERT_EQ(c.added.size(), 1u);
  EXPECT_EQ(c.added[0].type, CandidateType::Srflx);
  EXPECT_EQ(c.added[0].address.to_string(), "127.0.0.9:1234");
  EXPECT_EQ(c.added[0].base, c.socket.local_endpoint().value());
  EXPECT_EQ(c.sink.snapshot.candidate_mode, "host_plus_srflx");
  EXPECT_EQ(c.sink.snapshot.advertised_candidate_addr, "127.0.0.9:1234");
  EXPECT_EQ(c.sink.snapshot.controller_session_id, "s1");
  // Notes arrive in this order: provider first, then backend policy.
  EXPECT_EQ(c.sink.snapshot.notes,
            (std::vector<std::string>{"Client selected TURN provider 'none'.", "Client TURN backend policy is 'cloud'."}));
  // The Binding request carries FINGERPRINT and no credentials.
  auto got = stun.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].has_fingerprint);
  EXPECT_FALSE(got[0].find(stun_attr::kUsername));
}

TEST(TurnClient, AllocateAfter401GivesTheRelayedCandidate) {
  ScriptedServer server([](const StunMessage& req, int) -> std::vector<std::string> {
    // Discovery fails here, so the relay candidate is the only one added.
    if (req.method != stun_method::kAllocate) return {};  // no Binding answers: discovery fails
    // The first Allocate has no USERNAME; the 401 gives the client the realm and nonce it needs to
    // sign the retry.
    if (!req.find(stun_attr::kUsername)) return {error_with_nonce(req, 401, "n1")};
    // The retry must be signed with the long-term key built from user, realm and password, and
    // must echo the nonce from the 401.
    EXPECT_TRUE(stun_integrity_ok(req, turn_long_term_key("alice", "korvanel.test", "secret")));
    EXPECT_EQ(*req.find(stun_attr::kNonce), "n1");
    return {allocate_success(req)};
  });
  Client c;
  ASSERT_TRUE(c.turn.apply_transport_config({turn_server(server)}, {}, {}, {}));
  ASSERT_TRUE(c.turn.allocation());
  EXPECT_EQ(c.turn.allocation()->relayed, kRelayed);
  // The default lifetime of 600 s gives a refresh 480,000 ms after the fake clock's current value.
  EXPECT_EQ(c.turn.allocation()->next_refresh_ms, c.monotonic + 480'000);
  ASSERT_EQ(c.added.size(), 1u);
  EXPECT_EQ(c.added[0].type, CandidateType::Relay);
  EXPECT_EQ(c.added[0].base, kRelayed);
  // For the relay candidate the base is the relayed address and the related address is the client
  // socket.
  EXPECT_EQ(c.added[0].related, c.socket.local_endpoint().value());
  EXPECT_EQ(c.sink.snapshot.candidate_mode, "host_plus_relay");
  EXPECT_EQ(c.sink.snapshot.local_candidate_count, 1u);
  EXPECT_TRUE(c.has_note("TURN relay allocated via 'turn:" + server.address().to_string() + "' at 127.0.0.2:50000."));
  EXPECT_TRUE(c.has_note("Client transport bootstrap included 1 TURN URL(s) with 1 credentialed server definition(s)."));
  // A second configuration discovers again but does not allocate again.
  ASSERT_TRUE(c.turn.apply_transport_config({turn_server(server)}, {}, {}, {}));
  // Two in total, both from the first configuration (unsigned, then signed); the second
  // configuration sends none.
  EXPECT_EQ(server.count(stun_method::kAllocate), 2);
}

TEST(TurnClient, AllocationFailuresBecomeNotesAndRetriesAreBounded) {
  struct Case {
    const char* name;
    std::vector<int> errors;  // answers to the Allocate requests in turn, then success
    // The expected counts fix the retry rule: one signed retry after the first 401, one more after
    // a 438 with a new nonce, and none after a 403.
    int expected_allocates;
    std::string note;
  } cases[] = {
      {"401 forever", {401, 401, 401, 401}, 2, "TURN relay allocation failed: TURN allocate rejected with error 401"},
      {"401 then 438 forever", {401, 438, 438, 438}, 3, "TURN relay allocation failed: TURN allocate rejected with error 438"},
      {"403", {403}, 1, "TURN relay allocation failed: TURN allocate rejected with error 403"},
      {"no relayed address", {}, 1,
       "TURN relay allocation failed: TURN allocate response did not include XOR-RELAYED-ADDRESS"},
      {"no error code", {0}, 1, "TURN relay allocation failed: TURN allocate failed without error code"},
  };
  for (const auto& c : cases) {
    // Captured by reference; the server is destroyed at the end of each iteration, which joins its
    // thread before the next case starts.
    int allocates = 0;  // touched by the server thread only
    ScriptedServer server([&](const StunMessage& req, int) -> std::vector<std::string> {
      if (req.method != stun_method::kAllocate) return {};
      int index = allocates++;
      if (index < int(c.errors.size())) {
        // Code 0 stands for an error response that carries no ERROR-CODE attribute.
        if (c.errors[index] == 0) return {encode(response_to(req, StunClass::Error))};
        // The nonce changes on each answer, so every 438 carries a nonce the client has not used
        // yet.
        return {error_with_nonce(req, c.errors[index], index % 2 ? "odd" : "even")};
      }
      // Once the errors run out, the success lacks XOR-RELAYED-ADDRESS; with an empty list this is
      // the first answer.
      return {allocate_success(req, 600, false)};
    });
    Client client;
    ASSERT_TRUE(client.turn.apply_transport_config({turn_server(server)}, {}, {}, {})) << c.name;
    // Every failure still returns success from apply_transport_config; it shows up only as a note
    // and a missing allocation.
    EXPECT_FALSE(client.turn.allocation()) << c.name;
    EXPECT_EQ(server.count(stun_method::kAllocate), c.expected_allocates) << c.name;
    EXPECT_TRUE(client.has_note(c.note)) << c.name << ": " << ::testing::PrintToString(client.sink.snapshot.notes);
  }
}

TEST(TurnClient, OnlyTurnsUrlsAreCountedButNotUsed) {
  Client c;
  // No server is started; the turns: URL cannot be parsed as usable, so nothing is contacted but
  // the URL and credentials are still counted.
  ASSERT_TRUE(c.turn.apply_transport_config({{{"turns:127.0.0.1:5349"}, "alice", "secret"}}, {}, {}, {}));
  EXPECT_FALSE(c.turn.allocation());
  EXPECT_TRUE(c.added.empty());
  EXPECT_EQ(c.sink.snapshot.notes,
            (std::vector<std::string>{
                "Client transport bootstrap arrived, but no server-reflexive candidate could be discovered yet.",
                "Client transport bootstrap included 1 TURN URL(s) with 1 credentialed server definition(s)."}));
}

TEST(TurnClient, TurnServersUsableForAllocationOnly) {
  // IPv6-only, TCP-only and credential-less servers are passed over; the
  // first usable one is taken.
  ScriptedServer server([](const StunMessage& req, int) -> std::vector<std::string> {
    if (req.method == stun_method::kAllocate) return {allocate_success(req)};
    return {};
  });
  std::string port = std::to_string(server.address().port);
  Client c;
  // Only the fourth entry qualifies: the first is IPv6, the second TCP, and the third has a blank
  // username.
  ASSERT_TRUE(c.turn.apply_transport_config(
      {{{"turn:[::1]:" + port}, "alice", "secret"},
       {{"turn:127.0.0.1:" + port + "?transport=tcp"}, "alice", "secret"},
       {{"turn:127.0.0.1:" + port}, "  ", "secret"},
       {{"turn:127.0.0.1:" + port + "?transport=UDP"}, " alice ", "secret"}},
      {}, {}, {}));
  ASSERT_TRUE(c.turn.allocation());
  // The username is trimmed of spaces, while the stored URL keeps the query exactly as given.
  EXPECT_EQ(c.turn.allocation()->username, "alice");
  EXPECT_EQ(c.turn.allocation()->url, "turn:127.0.0.1:" + port + "?transport=UDP");
  EXPECT_EQ(server.count(stun_method::kAllocate), 1);
}

TEST(TurnClient, PeerDatagramsDuringAWaitAreKeptAndDoNotExtendIt) {
  // The server never answers the Allocate; a peer floods the socket.
  ScriptedServer server([](const StunMessage&, int) { return std::vector<std::string>{}; });
  // A 300 ms Allocate wait keeps the timeout short while staying well under the 2 s bound checked
  // below.
  Client c{300ms};
  UdpSocket peer = UdpSocket::bind(loopback()).value();
  std::atomic<bool> flooding{true};
  std::atomic<int> sent{0};
  Endpoint target = c.socket.local_endpoint().value();
  std::thread flood([&] {
    while (flooding) {
      // Sends are counted only when they succeed, so the wait below can see that datagrams
      // actually went out.
      if (peer.send_to("peer-data", target)) ++sent;
      std::this_thread::sleep_for(2ms);
    }
  });
  // A loaded machine may not run the flood before the waits are over: some
  // datagrams wait in the socket already, the rest arrive during the waits.
  for (int i = 0; i < 5000 && sent < 3; ++i) std::this_thread::sleep_for(2ms);
  // At least three datagrams are already queued or in flight before the exchange starts, so the
  // wait has peer traffic to set aside.
  ASSERT_GE(sent.load(), 3);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.turn.apply_transport_config({turn_server(server)}, {}, {}, {}));
  // Measured around the whole call, discovery included: about 3 × 60 ms plus 300 ms when the peer
  // traffic does not reset the waits.
  auto took = std::chrono::steady_clock::now() - start;
  flooding = false;
  flood.join();
  // Three 60 ms discovery attempts and one 300 ms Allocate wait, not forever.
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(c.has_note("TURN relay allocation failed: Failed while waiting for TURN allocate response: timed out"));
  // Datagrams that arrived during the waits and were not the server's answer are kept here for the
  // caller, in arrival order.
  auto deferred = c.turn.take_deferred();
  ASSERT_FALSE(deferred.empty());
  EXPECT_EQ(deferred.front().data, "peer-data");
  EXPECT_EQ(deferred.front().from, peer.local_endpoint().value());
}

TEST(TurnClient, RelayedTrafficPermissionsRefreshAndDataIndications) {
  ScriptedServer server([](const StunMessage& req, int) -> std::vector<std::string> {
    if (req.method == stun_method::kAllocate) {
      if (!req.find(stun_attr::kUsername)) return {error_with_nonce(req, 401, "n1")};
      // A 100 s lifetime puts the first refresh at the 60 s floor rather than 120 s before expiry.
      return {allocate_success(req, 100)};
    }
    if (req.method == stun_method::kCreatePermission || req.method == stun_method::kRefresh) {
      EXPECT_TRUE(stun_integrity_ok(req, turn_long_term_key("alice", "korvanel.test", "secret")));
      StunMessage r = response_to(req, StunClass::Success);
      if (req.method == stun_method::kRefresh) r.add_u32(stun_attr::kLifetime, 600);
      return {encode(r)};
    }
    return {};
  });
  Client c;
  ASSERT_TRUE(c.turn.apply_transport_config({turn_server(server)}, {}, {}, {}));
  ASSERT_TRUE(c.turn.allocation());
  // 100 s lifetime gives 60,000 ms, the minimum from the schedule test.
  EXPECT_EQ(c.turn.allocation()->next_refresh_ms, c.monotonic + 60'000);

  ASSERT_TRUE(c.turn.send_relayed(kPeer, "hello"));
  ASSERT_TRUE(c.turn.send_relayed(kPeer, "again"));
  // One permission for the peer, then the two Send indications.
  auto deadline = std::chrono::steady_clock::now() + 2s;
  while (server.count(stun_method::kSend) < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  // Both sends go to the same peer, so only one CreatePermission is expected.
  EXPECT_EQ(server.count(stun_method::kCreatePermission), 1);
  auto got = server.received();
  ASSERT_EQ(got.back().method, stun_method::kSend);
  EXPECT_EQ(*got.back().find(stun_attr::kData), "again");
  EXPECT_EQ(got.back().xor_address(stun_attr::kXorPeerAddress), kPeer);
  // Ten bytes: "hello" and "again", five each, counting payload only.
  EXPECT_EQ(c.sink.snapshot.turn_relay_bytes_tx, 10u);

  // Not due yet: nothing sent. Due: refreshed, rescheduled from the answer.
  ASSERT_TRUE(c.turn.refresh_turn_if_due());
  EXPECT_EQ(server.count(stun_method::kRefresh), 0);
  c.monotonic += 60'000;
  ASSERT_TRUE(c.turn.refresh_turn_if_due());
  EXPECT_EQ(server.count(stun_method::kRefresh), 1);
  // The Refresh answer's 600 s lifetime reschedules from the current clock: 480,000 ms later.
  EXPECT_EQ(c.turn.allocation()->next_refresh_ms, c.monotonic + 480'000);
  EXPECT_TRUE(c.has_note("TURN allocation refreshed (relay=127.0.0.2:50000 tx=10B rx=0B)."));

  // A Data indication becomes the peer's datagram at the relayed address.
  auto data = StunMessage::make(stun_method::kData, StunClass::Indication);
  data.add_xor_address(stun_attr::kXorPeerAddress, kPeer);
  data.add(stun_attr::kData, "from-peer");
  auto delivered = c.turn.handle_turn_datagram(encode(data));
  ASSERT_TRUE(delivered && *delivered);
  EXPECT_EQ((*delivered)->data, "from-peer");
  EXPECT_EQ((*delivered)->from, kPeer);
  EXPECT_EQ((*delivered)->local, kRelayed);
  // Nine bytes: the length of "from-peer".
  EXPECT_EQ(c.sink.snapshot.turn_relay_bytes_rx, 9u);

  struct Bad {
    bool peer, payload;
    const char* error;
  } bad[] = {{false, true, "TURN data indication omitted XOR-PEER-ADDRESS"},
             {true, false, "TURN data indication omitted DATA payload"}};
  for (const auto& b : bad) {
    auto m = StunMessage::make(stun_method::kData, StunClass::Indication);
    if (b.peer) m.add_xor_address(stun_attr::kXorPeerAddress, kPeer);
    if (b.payload) m.add(stun_attr::kData, "x");
    auto r = c.turn.handle_turn_datagram(encode(m));
    // A Data indication missing either attribute is an error, not a silently dropped datagram.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), b.error);
  }
  // Garbage from the server is dropped; an error response becomes a note.
  auto garbage = c.turn.handle_turn_datagram("not stun");
  // A datagram that is not STUN is a success with no payload, so the caller drops it and carries
  // on.
  ASSERT_TRUE(garbage);
  EXPECT_FALSE(*garbage);
  auto err = StunMessage::make(stun_method::kRefresh, StunClass::Error);
  err.add_error(437, "Allocation Mismatch");
  // An error response on the control path is also a success; it only adds a note.
  ASSERT_TRUE(c.turn.handle_turn_datagram(encode(err)));
  EXPECT_TRUE(c.has_note("TURN control response reported error 437."));
}

TEST(TurnClient, ARefusedRefreshIsAnError) {
  ScriptedServer server([](const StunMessage& req, int) -> std::vector<std::string> {
    if (req.method == stun_method::kAllocate) return {allocate_success(req)};
    if (req.method == stun_method::kRefresh) {
      StunMessage r = response_to(req, StunClass::Error);
      r.add_error(437, "Allocation Mismatch");
      return {encode(r)};
    }
    return {};
  });
  Client c;
  ASSERT_TRUE(c.turn.apply_transport_config({turn_server(server)}, {}, {}, {}));
  ASSERT_TRUE(c.turn.allocation());
  // The 600 s default lifetime makes the refresh due at exactly 480,000 ms, so an equal clock
  // counts as due.
  c.monotonic += 480'000;
  auto r = c.turn.refresh_turn_if_due();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "TURN refresh rejected with error 437");
}

}  // namespace
}  // namespace korvanel::webrtc
