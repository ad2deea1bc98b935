#pragma once
// The thread of one session: it applies the signalling commands in order,
// drives the stack by hand (datagrams in with a wait of 1 to 4 ms, its
// output sent, its events turned into snapshot changes and replies),
// starts the video encode and loopback audio workers once the viewer is
// connected and publishes their output as RTP. It ends on Close, on its
// command channel closing, or at the first fatal error, which it leaves in
// the snapshot's lastError before the phase becomes "closed".
#include <memory>
#include <string>
#include <vector>

#include "remote_desktop/session.hpp"

namespace korvanel::remote_desktop {

struct SessionRun {
  std::string client_id;
  std::unique_ptr<webrtc::DatagramPort> port;
  std::unique_ptr<SessionStack> stack;
  std::vector<webrtc::IpAddress> host_addresses;
  std::shared_ptr<SessionState> state;
  std::shared_ptr<app::EventSink> app;
  MediaSignalSender sender;
  media::ChannelPtr<SessionCommand> commands;
  SessionDeps deps;
};

void run_webrtc_session(SessionRun run);

// Under the snapshot lock: phase "error", not connected, lastError; emits.
void record_session_failure(SessionState& state, const std::shared_ptr<app::EventSink>& app, std::uint64_t now_ms,
                            const std::string& error);

// Seconds from `origin` to `at` times `clock_rate`, rounded half away from
// zero; 0 before the origin.
std::uint64_t rtp_timestamp(media::SteadyTime origin, media::SteadyTime at, int clock_rate);

// Why a remote candidate that fails to parse may be ignored rather than
// ending the session: mDNS names, TCP candidates, or a "bad address" with
// no IP address anywhere in the line.
bool is_unusable_candidate(std::string_view trimmed, std::string_view parse_error);

}  // namespace korvanel::remote_desktop
