// Our stack as a program for the browser tests: JSON lines on stdin
// ({"offer"}, {"candidate"}, {"close"}), JSON lines on stdout ({"answer"},
// {"ice"}, {"secure"}, {"connected"}, {"fatal"}). It runs the loop the
// session thread runs: receive with a short wait, feed the stack, send what
// it gives.
#include <chrono>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "webrtc/peer_connection.hpp"
#include "webrtc/udp_socket.hpp"

using namespace korvanel::webrtc;
using nlohmann::json;

namespace {

std::uint64_t clock_ms() {
  return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count());
}

void say(const json& j) { std::cout << j.dump() << std::endl; }

struct Inbox {
  std::mutex mutex;
  std::vector<std::string> lines;
  bool closed = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::string bind_ip = argc > 1 ? argv[1] : "127.0.0.1";
  auto ip = IpAddress::parse(bind_ip);
  if (!ip) return say({{"fatal", "bad bind address"}}), 2;
  auto socket = UdpSocket::bind({*ip, 0});
  if (!socket) return say({{"fatal", socket.error()}}), 1;
  Endpoint local = socket->local_endpoint().value();
  auto created = PeerConnection::create();
  if (!created) return say({{"fatal", created.error()}}), 1;
  PeerConnection& pc = **created;
  if (auto s = pc.add_local_candidate(local, CandidateType::Host, local); !s) return say({{"fatal", s.error()}}), 1;
  say({{"ready", local.to_string()}});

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
  reader.detach();

  bool connected = false;
  std::uint64_t deadline = clock_ms();
  char buffer[2048];
  for (;;) {
    std::vector<std::string> lines;
    bool closed = false;
    {
      std::lock_guard lock(inbox.mutex);
      lines.swap(inbox.lines);
      closed = inbox.closed;
    }
    for (const auto& line : lines) {
      json msg = json::parse(line, nullptr, false);
      if (msg.is_discarded()) continue;
      if (msg.contains("close")) return 0;
      if (msg.contains("offer")) {
        auto answer = pc.accept_offer(msg["offer"].get<std::string>(), clock_ms());
        if (!answer) return say({{"fatal", answer.error()}}), 1;
        say({{"answer", answer->sdp}});
      }
      if (msg.contains("candidate")) {
        if (auto s = pc.add_remote_candidate(msg["candidate"].get<std::string>()); !s)
          say({{"candidate_error", s.error()}});
      }
    }
    if (closed && lines.empty()) return 0;

    std::uint64_t now = clock_ms();
    auto wait = std::chrono::milliseconds(std::clamp<std::int64_t>(std::int64_t(deadline) - std::int64_t(now), 1, 4));
    auto got = socket->receive(buffer, wait);
    if (!got) return say({{"fatal", got.error()}}), 1;
    korvanel::Status s = *got ? pc.receive(std::string_view(buffer, (*got)->size), (*got)->from, (*got)->local, clock_ms())
                    : pc.tick(clock_ms());
    if (!s) return say({{"fatal", s.error()}}), 1;
    for (;;) {
      StackOutput out = pc.poll_output();
      if (auto* t = std::get_if<StackTransmit>(&out)) {
        if (auto sent = socket->send_to(t->data, t->destination); !sent) return say({{"fatal", sent.error()}}), 1;
      } else if (auto* e = std::get_if<StackEvent>(&out)) {
        if (e->kind == StackEvent::Kind::IceStateChanged) say({{"ice", std::string(ice_state_name(e->ice_state))}});
        if (e->kind == StackEvent::Kind::SecureTransportReady) say({{"secure", true}});
        if (e->kind == StackEvent::Kind::SelectedPairChanged)
          say({{"pair", {{"local", e->local.to_string()}, {"remote", e->remote.to_string()}}}});
      } else {
        deadline = std::get<StackDeadline>(out).at_ms;
        break;
      }
    }
    if (!connected && pc.connected()) {
      connected = true;
      say({{"connected", true}});
    }
  }
}
