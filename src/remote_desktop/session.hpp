#pragma once
// Remote-desktop media sessions of the workstation: one WebRTC session per
// relay client that negotiates a stream. The relay host hands every frame
// of the "media" channel to `handle_media_signal`, which keeps the session
// map in the application state, turns the negotiation steps into commands
// for the session's own thread and answers quality probes; the thread
// (session_loop.hpp) owns the socket and the stack and keeps the session's
// snapshot, which the page, the viewer and the status command read.
//
// Locks: the registry's map before a session's snapshot; a snapshot before
// the event sink (an update is emitted with a copy while the snapshot is
// held). No lock is held while a command is sent or a reply handed to the
// sender.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "media/audio.hpp"
#include "media/channel.hpp"
#include "media/encode_worker.hpp"
#include "remote_desktop/clipboard_worker.hpp"
#include "remote_desktop/session_stack.hpp"
#include "remote_desktop/snapshot.hpp"
#include "remote_desktop/status.hpp"
#include "webrtc/address.hpp"
#include "webrtc/turn.hpp"

namespace korvanel::app {
class AppState;
class EventSink;
}  // namespace korvanel::app

namespace korvanel::remote_desktop {

class DesktopInput;
using webrtc::IceServerConfig;

inline constexpr std::string_view kSessionUpdateEvent = "remote-webrtc-session-update";
inline constexpr std::string_view kSessionRemovedEvent = "remote-webrtc-session-removed";
inline constexpr std::string_view kBindIpVariable = "KORVANEL_REMOTE_WEBRTC_BIND_IP";
inline constexpr std::string_view kClosedChannel = "sending on a closed channel";

// Sends one media frame (type, payload) to the relay client in the
// background; the error is the relay's, for it to log.
using MediaSignalSender = std::function<Status(const std::string& frame_type, const json::Json& payload)>;

namespace session_command {
struct Probe {};
struct TransportConfig {
  std::vector<IceServerConfig> ice_servers;
  std::optional<std::string> turn_backend;
  std::optional<std::string> selected_turn_provider;
  std::optional<std::string> session_id;
};
struct Offer {
  std::string sdp;
  std::optional<std::string> session_id;
};
struct IceCandidate {
  std::string candidate;
  std::optional<std::string> session_id;
};
struct Close {};
}  // namespace session_command
using SessionCommand = std::variant<session_command::Probe, session_command::TransportConfig, session_command::Offer,
                                    session_command::IceCandidate, session_command::Close>;

// The snapshot as the session thread and its readers share it. The notes
// list is bounded: the set-up notes stay, later ones go oldest first.
struct SessionState {
  static constexpr std::size_t kMaxNotes = 200;
  mutable std::mutex mutex;
  RemoteWebRtcSessionSnapshot snapshot;
  std::size_t setup_notes = 0;
  // Under `mutex`.
  void add_note(std::string note);
};

struct WebRtcSession {
  std::shared_ptr<SessionState> state;
  media::ChannelPtr<SessionCommand> commands;
  // The last holder gone closes the channel, which ends the thread.
  ~WebRtcSession() {
    if (commands) commands->close();
  }
  Status send(SessionCommand command) const;
};

// Every interval of the session loop, so tests can scale them.
struct SessionTimings {
  std::chrono::milliseconds keyframe_refresh{4000};
  std::chrono::milliseconds keyframe_forward_gap{1500};
  std::chrono::milliseconds audio_retry{3000};
  std::chrono::milliseconds audio_block{20};
  std::chrono::milliseconds min_wait{1};
  std::chrono::milliseconds max_wait{4};
};

using EncoderStarter = std::function<Result<std::thread>(media::EncodeWorkerStart)>;
using AudioStarter = std::function<Result<std::thread>(media::ChannelPtr<media::AudioWorkerEvent>)>;

// What a session is built from and runs on; tests replace parts of it.
struct SessionDeps {
  // Route probes for host-candidate discovery, port 80 each.
  std::vector<webrtc::IpAddress> probe_targets;
  std::function<Result<std::unique_ptr<SessionStack>>()> make_stack;
  EncoderStarter start_encoder;
  AudioStarter start_audio;
  media::MediaClock* clock = nullptr;
  std::function<std::uint64_t()> wall_ms;
  SessionTimings timings;
  media::VideoTarget target = media::VideoTarget::desktop();
  // The desktop's input and clipboard unless a test gives its own.
  std::function<std::unique_ptr<DesktopInput>()> make_input;
  ClipboardAccess clipboard;
};
SessionDeps default_session_deps();
std::vector<webrtc::IpAddress> default_probe_targets();

// The session map of the application state, keyed by relay client id.
struct WebRtcSessionRegistry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<WebRtcSession>> sessions;
  SessionDeps deps = default_session_deps();
};
// Made on first use.
std::shared_ptr<WebRtcSessionRegistry> session_registry(app::AppState& state);
// Replaces the defaults of sessions made from now on.
void set_session_deps(app::AppState& state, SessionDeps deps);

// --- Signalling.

Status handle_media_signal(app::AppState& state, const std::string& client_id, const std::string& frame_type,
                           const json::Json& payload, MediaSignalSender media_signal_sender);
// "iceServers": objects with "urls" arrays; anything else is dropped.
std::vector<IceServerConfig> parse_ice_servers(const json::Json& body);

// --- Set-up and the map.

Result<std::shared_ptr<WebRtcSession>> ensure_webrtc_session(app::AppState& state, const std::string& client_id,
                                                             std::shared_ptr<app::EventSink> app,
                                                             MediaSignalSender media_signal_sender);
std::optional<RemoteWebRtcSessionSnapshot> remove_webrtc_session(app::AppState& state, const std::string& client_id);
std::vector<RemoteWebRtcSessionSnapshot> list_webrtc_session_snapshots(app::AppState& state);

// --- Snapshots and events.

// A copy, its hardware encoder fields read from the process-wide state.
RemoteWebRtcSessionSnapshot webrtc_session_snapshot(const SessionState& state);
void refresh_hardware_fields(RemoteWebRtcSessionSnapshot& snapshot);
void emit_webrtc_session_update(const std::shared_ptr<app::EventSink>& app, const RemoteWebRtcSessionSnapshot& s);
void emit_webrtc_session_removed(const std::shared_ptr<app::EventSink>& app, const RemoteWebRtcSessionSnapshot& s);

}  // namespace korvanel::remote_desktop
