// Our stack as a program for the browser tests: JSON lines on stdin
// ({"turn"} with ICE servers, {"offer"}, {"candidate"}, {"close"}), JSON
// lines on stdout ({"answer"}, {"ice"}, {"secure"}, {"connected"},
// {"local_candidate"}, {"fatal"}). It runs the loop the session thread
// runs: receive with a short wait, feed the stack, send what it gives,
// relayed datagrams through the TURN client.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "webrtc/peer_connection.hpp"
#include "webrtc/turn.hpp"
#include "webrtc/udp_socket.hpp"

using namespace korvanel::webrtc;
using nlohmann::json;

namespace {

// Milliseconds from the steady clock, so timestamps never go backwards; also passed to the TURN
// client as its clock.
std::uint64_t clock_ms() {
  return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count());
}

// Every message carries "t", the program's clock in ms, for timelines.
void say(json j) {
  j["t"] = clock_ms();
  // std::endl flushes every line, so a test reading the pipe sees each message as soon as it is
  // written.
  std::cout << j.dump() << std::endl;
}

struct Snapshot : TransportSnapshotSink {
  TransportSnapshot value;
  // The emit flag is ignored; the program only reads the latest notes when it reports.
  void update(const std::function<void(TransportSnapshot&)>& change, bool) override { change(value); }
};

// Shared between the stdin reader thread and the main loop, always under the mutex; closed marks
// end of input.
struct Inbox {
  std::mutex mutex;
  std::vector<std::string> lines;
  bool closed = false;
};

}  // namespace

int main(int argc, char** argv) {
  // The first argument picks the bind address; port 0 lets the system choose one, reported in the
  // "ready" line.
  std::string bind_ip = argc > 1 ? argv[1] : "127.0.0.1";
  auto ip = IpAddress::parse(bind_ip);
  // Exit code 2 is kept for a bad address argument; every other setup failure exits with 1.
  if (!ip) return say({{"fatal", "bad bind address"}}), 2;
  auto socket = UdpSocket::bind({*ip, 0});
  if (!socket) return say({{"fatal", socket.error()}}), 1;
  Endpoint local = socket->local_endpoint().value();
  auto created = PeerConnection::create();
  if (!created) return say({{"fatal", created.error()}}), 1;
  PeerConnection& pc = **created;
  // The host candidate is its own base, so the stack can pair it before any TURN configuration
  // arrives.
  if (auto s = pc.add_local_candidate(local, CandidateType::Host, local); !s) return say({{"fatal", s.error()}}), 1;
  say({{"ready", local.to_string()}});

  UdpSocketPort port(*socket);
  Snapshot snapshot;
  TurnClient turn(
      port, snapshot,
      [&](const Endpoint& a, CandidateType t, const Endpoint& b, const Endpoint& r) {
        return pc.add_local_candidate(a, t, b, r);
      },
      clock_ms, clock_ms);
  // A datagram for the stack: through the TURN client when it came from
  // the TURN server.
  auto deliver = [&](std::string_view data, const Endpoint& from, const Endpoint& at) -> korvanel::Status {
    // Datagrams from the TURN server are unwrapped first; a Data indication reaches the stack as
    // if the peer had sent it to the relayed address.
    if (turn.is_turn_server(from)) {
      auto relayed = turn.handle_turn_datagram(data);
      if (!relayed) return korvanel::fail(relayed.error());
      // An empty result, such as a control answer or garbage, has nothing for the stack.
      if (!*relayed) return {};
      return pc.receive((*relayed)->data, (*relayed)->from, (*relayed)->local, clock_ms());
    }
    return pc.receive(data, from, at, clock_ms());
  };
  // Feeds the stack the datagrams the TURN client set aside while it waited for its own exchanges;
  // stops at the first failure.
  auto deliver_deferred = [&]() -> korvanel::Status {
    for (auto& d : turn.take_deferred())
      if (auto s = deliver(d.data, d.from, d.local); !s) return s;
    return {};
  };

  Inbox inbox;
  std::thread reader([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::lock_guard lock(inbox.mutex);
      inbox.lines.push_back(line);
    }
    std::lock_guard lock(inbox.mutex);
    inbox.closed = true;
  });
  // Detached because getline can block forever; main returns without joining and the process exit
  // ends the thread.
  reader.detach();

  bool connected = false;
  std::uint64_t deadline = clock_ms();
  char buffer[2048];
  for (;;) {
    std::vector<std::string> lines;
    bool closed = false;
    {
      std::lock_guard lock(inbox.mutex);
      // Swapping takes the whole batch in one short lock, leaving the reader an empty vector to
      // refill.
      lines.swap(inbox.lines);
      closed = inbox.closed;
    }
    for (const auto& line : lines) {
      // Parsing without exceptions turns a malformed line into a discarded value, which is then
      // skipped.
      json msg = json::parse(line, nullptr, false);
      if (msg.is_discarded()) continue;
      if (msg.contains("close")) return 0;
      if (msg.contains("turn")) {
        std::vector<IceServerConfig> servers;
        for (const auto& server : msg["turn"]) {
          IceServerConfig c;
          for (const auto& u : server["urls"]) c.urls.push_back(u.get<std::string>());
          if (server.contains("username")) c.username = server["username"].get<std::string>();
          if (server.contains("credential")) c.credential = server["credential"].get<std::string>();
          servers.push_back(c);
        }
        if (auto s = turn.apply_transport_config(servers, std::nullopt, std::nullopt, std::nullopt); !s)
          return say({{"fatal", s.error()}}), 1;
        // Peer datagrams that arrived during allocation must reach the stack now, or they would be
        // lost.
        if (auto s = deliver_deferred(); !s) return say({{"fatal", s.error()}}), 1;
        say({{"turn", {{"allocated", turn.allocation().has_value()},
                       {"relayed", turn.allocation() ? turn.allocation()->relayed.to_string() : ""},
                       {"notes", snapshot.value.notes}}}});
      }
      if (msg.contains("offer")) {
        if (std::getenv("KORVANEL_WEBRTC_PEER_TRACE")) say({{"offer_received", true}});
        auto answer = pc.accept_offer(msg["offer"].get<std::string>(), clock_ms());
        if (!answer) return say({{"fatal", answer.error()}}), 1;
        say({{"answer", answer->sdp}});
      }
      if (msg.contains("candidate")) {
        // A bad remote candidate is reported but does not end the program.
        if (auto s = pc.add_remote_candidate(msg["candidate"].get<std::string>()); !s)
          say({{"candidate_error", s.error()}});
      }
    }
    // Exits only after the reader hit end of input and the last batch was handled.
    if (closed && lines.empty()) return 0;

    if (auto s = turn.refresh_turn_if_due(); !s) return say({{"fatal", s.error()}}), 1;
    std::uint64_t now = clock_ms();
    // The signed difference keeps a past deadline from wrapping to a huge wait; the clamp keeps
    // waits between 1 and 4 ms, so a deadline 100 ms away still wakes after 4 ms to check stdin
    // and refresh.
    auto wait = std::chrono::milliseconds(std::clamp<std::int64_t>(std::int64_t(deadline) - std::int64_t(now), 1, 4));
    auto got = socket->receive(buffer, wait);
    if (!got) return say({{"fatal", got.error()}}), 1;
    // A datagram goes to the stack; a timeout gives the stack a tick so its timers can fire.
    korvanel::Status s = *got ? deliver(std::string_view(buffer, (*got)->size), (*got)->from, (*got)->local)
                              : pc.tick(clock_ms());
    if (!s) return say({{"fatal", s.error()}}), 1;
    // Drains every output; the stack's next deadline always ends the batch and sets how long the
    // next receive waits.
    for (;;) {
      StackOutput out = pc.poll_output();
      if (auto* t = std::get_if<StackTransmit>(&out)) {
        // Packets sourced from the relayed address must go through the TURN server as Send
        // indications; all others leave the socket directly.
        bool relayed = turn.allocation() && t->source == turn.allocation()->relayed;
        auto sent = relayed ? turn.send_relayed(t->destination, t->data) : socket->send_to(t->data, t->destination);
        if (!sent) return say({{"fatal", sent.error()}}), 1;
        // Sending through the relay may trigger a TURN exchange that sets aside peer datagrams, so
        // they are fed to the stack after each send.
        if (auto d = deliver_deferred(); !d) return say({{"fatal", d.error()}}), 1;
      } else if (auto* e = std::get_if<StackEvent>(&out)) {
        if (e->kind == StackEvent::Kind::IceStateChanged) say({{"ice", std::string(ice_state_name(e->ice_state))}});
        if (e->kind == StackEvent::Kind::SecureTransportReady) say({{"secure", true}});
        if (e->kind == StackEvent::Kind::LocalCandidate) say({{"local_candidate", e->candidate}});
        if (e->kind == StackEvent::Kind::SelectedPairChanged)
          say({{"pair", {{"local", e->local.to_string()}, {"remote", e->remote.to_string()}}}});
      } else {
        deadline = std::get<StackDeadline>(out).at_ms;
        break;
      }
    }
    // Reported once, with the relay byte counters as they stand at that moment; zero when there is
    // no allocation.
    if (!connected && pc.connected()) {
      connected = true;
      std::uint64_t tx = turn.allocation() ? turn.allocation()->bytes_sent : 0;
      std::uint64_t rx = turn.allocation() ? turn.allocation()->bytes_received : 0;
      say({{"connected", true}, {"relay_tx", tx}, {"relay_rx", rx}});
    }
  }
}
