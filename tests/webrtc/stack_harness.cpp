// Our stack (the WebRtcStack facade) as a program for the browser tests
// and benchmarks, on 127.0.0.1. JSON lines on stdin: {"turn"} with ICE
// servers, {"offer"}, {"candidate"}, {"send"} on a channel (text, base64
// or a generated size), {"video"} to stream H.264 encoded here with
// OpenH264, {"count"}, {"close"}. JSON lines on stdout: {"answer"},
// {"ice"}, {"secure"}, {"connected"}, {"local_candidate"}, {"media"},
// {"channel_open"}, {"message"}, {"channel_closed"}, {"keyframe_request"},
// {"peer_stats"}, {"egress_stats"}, {"sent"}/{"send_error"}, {"fatal"}.
// It runs the loop the session thread runs: receive with a short wait,
// feed the stack, send what it gives, relayed datagrams through the TURN
// client; the bare text "ping" is answered with a pong as the session does.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.hpp"
#include "h264_source.hpp"
#include "webrtc/stack.hpp"
#include "webrtc/turn.hpp"
#include "webrtc/udp_socket.hpp"

using namespace korvanel::webrtc;
using nlohmann::json;

namespace {

// Milliseconds since the epoch: the sender reports' NTP time comes from it.
std::uint64_t clock_ms() {
  // Wall-clock time, so it can jump when the system clock is set; the TURN client is given this
  // same function for both of its clock arguments.
  return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count());
}

// Every message carries "t", the program's clock in ms, for timelines.
void say(json j) {
  // Overwrites any "t" the caller put in the object.
  j["t"] = clock_ms();
  // `std::endl` flushes every line, so the driving process sees each message as soon as it is
  // written.
  std::cout << j.dump() << std::endl;
}

// Keeps one snapshot and applies each change to it directly; the flag is ignored. The "turn"
// command reports its notes.
struct Snapshot : TransportSnapshotSink {
  TransportSnapshot value;
  void update(const std::function<void(TransportSnapshot&)>& change, bool) override { change(value); }
};

// Shared between the stdin reader thread and the main loop, always under `mutex`; `closed` is set
// once stdin reaches end of file.
struct Inbox {
  std::mutex mutex;
  std::vector<std::string> lines;
  bool closed = false;
};
// The harness's video: H.264 access units at a steady rate on the video
// mid. `start_without_key_frame` drops the encoder's first key frame, so
// the viewer has to ask for one.
struct Video {
  // Null until a "video" command arrives; while it is null no frames are published.
  std::unique_ptr<korvanel::webrtc::testing::H264Source> source;
  int fps = 30;
  bool hold_key_frames = false;
  // `next_at` is when the next frame is due, 0 before the first one. `frames` counts every encoded
  // frame, including held ones, and drives the RTP timestamp; `sent` counts only frames handed to
  // the stack.
  std::uint64_t next_at = 0, frames = 0, sent = 0;
};

// Byte counts and round trip are common to both kinds of statistics event, with the round trip
// null when it is unknown; loss and feedback counts are added only for egress statistics.
json stats_json(const StackEvent& e) {
  json j = {{"bytesReceived", e.bytes_received}, {"bytesSent", e.bytes_sent},
            {"roundTripMs", e.round_trip_ms ? json(*e.round_trip_ms) : json(nullptr)}};
  if (e.kind == StackEvent::Kind::EgressStatistics) {
    j["mid"] = e.mid;
    j["packetsSent"] = e.packets_sent;
    j["pli"] = e.pli_count;
    j["fir"] = e.fir_count;
    j["nack"] = e.nack_count;
    j["packetsLost"] = e.packets_lost;
    j["fractionLost"] = e.fraction_lost;
  }
  return j;
}

}  // namespace

int main(int argc, char** argv) {
  std::string bind_ip = argc > 1 ? argv[1] : "127.0.0.1";
  auto ip = IpAddress::parse(bind_ip);
  // Exit code 2 marks a bad argument; every other startup failure exits with 1, each after a
  // "fatal" line.
  if (!ip) return say({{"fatal", "bad bind address"}}), 2;
  // Port 0 lets the operating system choose; the real port is read back on the next line.
  auto socket = UdpSocket::bind({*ip, 0});
  if (!socket) return say({{"fatal", socket.error()}}), 1;
  Endpoint local = socket->local_endpoint().value();
  auto created = WebRtcStack::create();
  if (!created) return say({{"fatal", created.error()}}), 1;
  WebRtcStack& stack = **created;
  // The host candidate's base is the socket's own endpoint.
  if (auto s = stack.add_local_candidate(local, CandidateType::Host, local); !s) return say({{"fatal", s.error()}}), 1;
  say({{"ready", local.to_string()}, {"implementation", std::string(kStackImplementation)}});

  UdpSocketPort port(*socket);
  Snapshot snapshot;
  // The TURN client shares the stack's socket through the port wrapper, and adds each candidate it
  // learns to the stack through the callback.
  TurnClient turn(
      port, snapshot,
      [&](const Endpoint& a, CandidateType t, const Endpoint& b, const Endpoint& r) {
        return stack.add_local_candidate(a, t, b, r);
      },
      clock_ms, clock_ms);
  // A datagram for the stack: through the TURN client when it came from
  // the TURN server.
  auto deliver = [&](std::string_view data, const Endpoint& from, const Endpoint& at) -> korvanel::Status {
    // Datagrams from the TURN server are unwrapped first. When the client yields no datagram there
    // is nothing for the stack, and that is not an error.
    if (turn.is_turn_server(from)) {
      auto relayed = turn.handle_turn_datagram(data);
      if (!relayed) return korvanel::fail(relayed.error());
      if (!*relayed) return {};
      // A relayed datagram reaches the stack as if it came from the peer and arrived at the
      // relayed local address.
      return stack.receive((*relayed)->data, (*relayed)->from, (*relayed)->local, clock_ms());
    }
    return stack.receive(data, from, at, clock_ms());
  };
  // Hands the stack the datagrams the TURN client set aside, stopping at the first failure.
  auto deliver_deferred = [&]() -> korvanel::Status {
    for (auto& d : turn.take_deferred())
      if (auto s = deliver(d.data, d.from, d.local); !s) return s;
    return {};
  };

  Inbox inbox;
  // Blocking reads happen on their own thread, so the main loop never waits on stdin.
  std::thread reader([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::lock_guard lock(inbox.mutex);
      inbox.lines.push_back(line);
    }
    std::lock_guard lock(inbox.mutex);
    inbox.closed = true;
  });
  // A joinable thread destroyed on return from `main` would terminate the program; detaching
  // avoids that while the thread is still blocked in `getline`.
  reader.detach();

  // What the session loop would do with each event, reduced to printing it.
  std::optional<std::string> video_mid;
  std::uint64_t messages = 0, message_bytes = 0;
  std::optional<std::uint64_t> expect_bytes;  // say "received_all" once this much came
  // Binary messages of `size` until `bytes` went, paced by "would block".
  struct Blast {
    std::uint16_t channel;
    std::uint64_t bytes;
    std::size_t size;
  };
  std::optional<Blast> blast;
  Video video;
  // Turns each stack event into a printed line, with the side effects the session loop needs:
  // counting messages, answering pings and forcing key frames.
  auto on_event = [&](StackEvent& e) {
    using K = StackEvent::Kind;
    switch (e.kind) {
      case K::IceStateChanged: say({{"ice", std::string(ice_state_name(e.ice_state))}}); break;
      case K::SecureTransportReady: say({{"secure", true}}); break;
      case K::LocalCandidate: say({{"local_candidate", e.candidate}}); break;
      case K::SelectedPairChanged:
        say({{"pair", {{"local", e.local.to_string()}, {"remote", e.remote.to_string()}}}});
        break;
      case K::MediaAdded:
        if (e.media_kind == "video") video_mid = e.mid;
        say({{"media", {{"kind", e.media_kind}, {"mid", e.mid}}}});
        break;
      case K::DataChannelOpen:
        say({{"channel_open", {{"id", e.channel_id}, {"label", e.label}}}});
        break;
      case K::DataChannelClosed: say({{"channel_closed", e.channel_id}}); break;
      case K::DataChannelMessage: {
        ++messages;
        message_bytes += e.data.size();
        // "received_all" is printed once, after which the target is cleared.
        if (expect_bytes && message_bytes >= *expect_bytes) {
          say({{"received_all", {{"messages", messages}, {"bytes", message_bytes}}}});
          expect_bytes.reset();
        }
        if (!e.binary && e.data == "ping") {
          json pong = {{"type", "pong"}, {"sessionId", nullptr}, {"clientId", "harness"}};
          // A failed pong is reported but is not fatal.
          if (auto s = stack.send_channel_text(e.channel_id, pong.dump()); !s) say({{"send_error", s.error()}});
        }
        // Bulk traffic is only counted; short messages are shown.
        if (e.data.size() <= 1024)
          say({{"message", {{"id", e.channel_id}, {"binary", e.binary},
                            {e.binary ? "base64" : "text", e.binary ? korvanel::base64_encode(e.data) : e.data}}}});
        break;
      }
      case K::KeyframeRequest:
        say({{"keyframe_request", {{"kind", e.media_kind}, {"mid", e.mid}}}});
        // A key frame request ends any holding of key frames and makes the encoder produce one.
        if (video.source) {
          video.hold_key_frames = false;
          video.source->force_key_frame();
        }
        break;
      case K::PeerStatistics: say({{"peer_stats", stats_json(e)}}); break;
      case K::EgressStatistics: say({{"egress_stats", stats_json(e)}}); break;
    }
  };

  // One JSON object may carry several commands; they run in the fixed order turn, offer,
  // candidate, send, video, count, expect_bytes, blast. A failure returned from here is fatal in
  // the main loop, while candidate and send errors are only reported.
  auto command = [&](const json& msg) -> korvanel::Status {
    if (msg.contains("turn")) {
      std::vector<IceServerConfig> servers;
      for (const auto& server : msg["turn"]) {
        IceServerConfig c;
        for (const auto& u : server["urls"]) c.urls.push_back(u.get<std::string>());
        if (server.contains("username")) c.username = server["username"].get<std::string>();
        if (server.contains("credential")) c.credential = server["credential"].get<std::string>();
        servers.push_back(c);
      }
      if (auto s = turn.apply_transport_config(servers, std::nullopt, std::nullopt, std::nullopt); !s) return s;
      // Datagrams set aside while the allocation was being made are delivered before the result is
      // printed.
      if (auto s = deliver_deferred(); !s) return s;
      say({{"turn", {{"allocated", turn.allocation().has_value()},
                     {"relayed", turn.allocation() ? turn.allocation()->relayed.to_string() : ""},
                     {"notes", snapshot.value.notes}}}});
    }
    if (msg.contains("offer")) {
      auto answer = stack.accept_offer(msg["offer"].get<std::string>(), clock_ms());
      if (!answer) return korvanel::fail(answer.error());
      say({{"answer", answer->sdp}, {"peerMaxMessage", stack.peer_max_message()}});
    }
    if (msg.contains("candidate")) {
      if (auto s = stack.add_remote_candidate(msg["candidate"].get<std::string>()); !s)
        say({{"candidate_error", s.error()}});
    }
    if (msg.contains("send")) {
      const json& send = msg["send"];
      auto id = send["channel"].get<std::uint16_t>();
      std::string data;
      bool binary = false;
      if (send.contains("text")) data = send["text"].get<std::string>();
      if (send.contains("base64")) {
        binary = true;
        data = korvanel::base64_decode(send["base64"].get<std::string>()).value_or("");
      }
      // "size" overrides "text" and "base64": the payload becomes that many 'k' bytes, binary
      // unless stated otherwise.
      if (send.contains("size")) {
        binary = send.value("binary", true);
        data.assign(send["size"].get<std::size_t>(), 'k');
      }
      auto s = stack.send_channel(id, binary, data);
      if (s) say({{"sent", {{"channel", id}, {"size", data.size()}}}});
      else say({{"send_error", s.error()}});
    }
    if (msg.contains("video")) {
      const json& v = msg["video"];
      video.fps = v.value("fps", 30);
      video.hold_key_frames = v.value("start_without_key_frame", false);
      video.source = std::make_unique<korvanel::webrtc::testing::H264Source>(
          v.value("width", 320), v.value("height", 240), video.fps, v.value("bitrate", 800'000));
      if (!video.source->ok()) return korvanel::fail("OpenH264 did not start");
    }
    if (msg.contains("count")) say({{"counted", {{"messages", messages}, {"bytes", message_bytes}}}});
    if (msg.contains("expect_bytes")) {
      // Starting an expectation resets both counters, so only the bytes that follow count toward
      // it.
      messages = message_bytes = 0;
      expect_bytes = msg["expect_bytes"].get<std::uint64_t>();
    }
    if (msg.contains("blast")) {
      const json& b = msg["blast"];
      // A new blast replaces any blast still running.
      blast = Blast{b["channel"].get<std::uint16_t>(), b["bytes"].get<std::uint64_t>(), b["size"].get<std::size_t>()};
    }
    return {};
  };

  // One frame when it is due, on the video writer's first H.264 format.
  auto publish_video = [&]() -> korvanel::Status {
    std::uint64_t now = clock_ms();
    if (!video.source || !video_mid || !stack.connected() || now < video.next_at) return {};
    // Due times advance by a fixed 1000/fps from the first frame: at 30 fps that is 33 ms (integer
    // division), about 30.3 frames per second. After a stall, frames go out on consecutive passes
    // until the schedule catches up.
    video.next_at = (video.next_at ? video.next_at : now) + 1000 / std::uint64_t(video.fps);
    RtpWriter* writer = stack.writer(*video_mid);
    if (!writer) return korvanel::fail("Negotiated video writer is not available yet");
    const RtpFormat* h264 = nullptr;
    for (const auto& f : writer->formats())
      if (f.name == "H264") {
        h264 = &f;
        break;
      }
    if (!h264) return korvanel::fail("Negotiated video media does not expose an H.264 payload type");
    std::string au = video.source->next();
    // A 90 kHz timestamp from the frame count: frame 30 at 30 fps is 90000. The count rises before
    // the hold check, so a held key frame still advances the clock.
    std::uint64_t timestamp = video.frames++ * 90000 / std::uint64_t(video.fps);
    if (au.empty() || (video.hold_key_frames && video.source->last_was_key_frame())) return {};
    ++video.sent;
    return stack.write_media(*video_mid, h264->payload_type, now, timestamp, au);
  };

  bool connected = false;
  // The first wait is therefore at its minimum of 1 ms.
  std::uint64_t deadline = clock_ms();
  char buffer[2048];
  for (;;) {
    std::vector<std::string> lines;
    bool closed = false;
    {
      std::lock_guard lock(inbox.mutex);
      // Takes every pending line at once, holding the lock only for the swap.
      lines.swap(inbox.lines);
      closed = inbox.closed;
    }
    for (const auto& line : lines) {
      // Parses without exceptions; lines that are not JSON are skipped.
      json msg = json::parse(line, nullptr, false);
      if (msg.is_discarded()) continue;
      // "close" exits at once, and later lines in the same batch are ignored.
      if (msg.contains("close")) return 0;
      if (auto s = command(msg); !s) return say({{"fatal", s.error()}}), 1;
    }
    // Exits only when stdin has ended and this pass brought nothing, so the last lines are always
    // processed first.
    if (closed && lines.empty()) return 0;

    if (auto s = turn.refresh_turn_if_due(); !s) return say({{"fatal", s.error()}}), 1;
    if (auto s = publish_video(); !s) return say({{"fatal", s.error()}}), 1;
    if (blast) {
      std::string chunk(blast->size, 'b');
      // Sends until the channel would block, then resumes on a later pass. The last piece may be
      // shorter: 2500 bytes in 1000-byte pieces go as 1000, 1000, 500.
      while (blast->bytes > 0) {
        std::string_view piece(chunk.data(), std::min<std::uint64_t>(blast->size, blast->bytes));
        auto s = stack.send_channel(blast->channel, true, piece);
        if (!s && s.error() == kChannelWouldBlock) break;
        if (!s) return say({{"fatal", s.error()}}), 1;
        blast->bytes -= piece.size();
      }
      if (blast->bytes == 0) blast.reset();
    }
    std::uint64_t now = clock_ms();
    // Waits until the stack's deadline, clamped to 1–4 ms: a past deadline still waits 1 ms, and a
    // distant one is capped so commands, video and blasts stay responsive.
    auto wait = std::chrono::milliseconds(std::clamp<std::int64_t>(std::int64_t(deadline) - std::int64_t(now), 1, 4));
    auto got = socket->receive(buffer, wait);
    if (!got) return say({{"fatal", got.error()}}), 1;
    // A datagram is delivered to the stack; a timeout lets the stack run its timers instead.
    korvanel::Status s = *got ? deliver(std::string_view(buffer, (*got)->size), (*got)->from, (*got)->local)
                              : stack.tick(clock_ms());
    if (!s) return say({{"fatal", s.error()}}), 1;
    // Drains the stack's output until it reports its next deadline, which sets the following wait.
    for (;;) {
      StackOutput out = stack.poll_output();
      if (auto* t = std::get_if<StackTransmit>(&out)) {
        // Transmits from the relayed address go through the TURN client; all others go straight
        // out of the socket.
        bool relayed = turn.allocation() && t->source == turn.allocation()->relayed;
        auto sent = relayed ? turn.send_relayed(t->destination, t->data) : socket->send_to(t->data, t->destination);
        if (!sent) return say({{"fatal", sent.error()}}), 1;
        // Sending can leave datagrams set aside by the TURN client, so they are delivered right
        // away.
        if (auto d = deliver_deferred(); !d) return say({{"fatal", d.error()}}), 1;
      } else if (auto* e = std::get_if<StackEvent>(&out)) {
        on_event(*e);
      } else {
        deadline = std::get<StackDeadline>(out).at_ms;
        break;
      }
    }
    // "connected" is printed once, with the relay's byte counts at that moment, or 0 without an
    // allocation.
    if (!connected && stack.connected()) {
      connected = true;
      std::uint64_t tx = turn.allocation() ? turn.allocation()->bytes_sent : 0;
      std::uint64_t rx = turn.allocation() ? turn.allocation()->bytes_received : 0;
      say({{"connected", true}, {"relay_tx", tx}, {"relay_rx", rx}});
    }
  }
}
