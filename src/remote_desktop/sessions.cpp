// Set-up, the session map, snapshots, events and the status command.
#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <pthread.h>

#include "app/app_state.hpp"
#include "base/utf8.hpp"
#include "media/hardware_state.hpp"
#include "remote_desktop/session.hpp"
#include "remote_desktop/session_loop.hpp"
#include "webrtc/stack.hpp"
#include "webrtc/udp_socket.hpp"

namespace korvanel::remote_desktop {
namespace {

// The media socket, owned together with the port the loop and the TURN
// client read it through.
class OwnedUdpPort : public webrtc::DatagramPort {
 public:
  // port_ is built from socket_ after socket_ has taken the moved-in socket. This works only
  // because socket_ is declared first; swapping the two fields would hand port_ an unconstructed
  // socket.
  explicit OwnedUdpPort(webrtc::UdpSocket socket) : socket_(std::move(socket)), port_(socket_) {}
  Status send_to(std::string_view data, const webrtc::Endpoint& destination) override {
    return port_.send_to(data, destination);
  }
  Result<std::optional<webrtc::Datagram>> receive(std::chrono::milliseconds timeout) override {
    return port_.receive(timeout);
  }
  Result<webrtc::Endpoint> local_endpoint() override { return port_.local_endpoint(); }

 private:
  webrtc::UdpSocket socket_;
  webrtc::UdpSocketPort port_;
};

// Rejects addresses a peer cannot reach as a host candidate: the unspecified address, loopback,
// and IPv4 link-local 169.254.x.x. Any other IPv6 address passes.
bool usable_host_address(const webrtc::IpAddress& ip) {
  if (ip.is_unspecified() || ip.is_loopback()) return false;
  if (!ip.v6 && ip.bytes[0] == 169 && ip.bytes[1] == 254) return false;
  return true;
}

// Puts the separator only between items: {"a","b"} joined with ", " gives "a, b", and an empty
// list gives an empty string.
std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

}  // namespace

// Once the notes pass kMaxNotes, this drops the oldest note that comes after the first setup_notes
// entries, so set-up notes survive while later notes roll. The min with size()-1 keeps the index
// in range. If every kept note is a set-up note, the note just added is the one erased.
void SessionState::add_note(std::string note) {
  auto& notes = snapshot.notes;
  notes.push_back(std::move(note));
  if (notes.size() > kMaxNotes) notes.erase(notes.begin() + static_cast<std::ptrdiff_t>(std::min(setup_notes, notes.size() - 1)));
}

// Fails with kClosedChannel when the command channel refuses the command. ensure_webrtc_session
// sends a Probe through this to tell a live session thread from one that has finished.
Status WebRtcSession::send(SessionCommand command) const {
  if (!commands->send(std::move(command))) return fail(std::string(kClosedChannel));
  return {};
}

// ensure_webrtc_session passes each of these, with port 80, to route_source_address to learn which
// local address that route leaves from. Having several targets lets a multi-homed host yield
// several host candidates.
std::vector<webrtc::IpAddress> default_probe_targets() {
  return {webrtc::IpAddress::v4(1, 1, 1, 1),   webrtc::IpAddress::v4(8, 8, 8, 8), webrtc::IpAddress::v4(192, 168, 0, 1),
          webrtc::IpAddress::v4(192, 168, 1, 1), webrtc::IpAddress::v4(10, 0, 0, 1), webrtc::IpAddress::v4(172, 16, 0, 1)};
}

SessionDeps default_session_deps() {
  SessionDeps deps;
  deps.probe_targets = default_probe_targets();
  deps.make_stack = make_native_stack;
  // A thread that cannot start surfaces as std::system_error. Both wrappers turn that into a
  // failed Result, so session set-up reports the failure instead of unwinding.
  deps.start_encoder = [](media::EncodeWorkerStart start) -> Result<std::thread> {
    try {
      return media::start_encode_worker(std::move(start), media::default_encode_worker_deps());
    } catch (const std::system_error& e) {
      return fail(e.what());
    }
  };
  deps.start_audio = [](media::ChannelPtr<media::AudioWorkerEvent> events) -> Result<std::thread> {
    try {
      return media::start_audio_worker(std::move(events));
    } catch (const std::system_error& e) {
      return fail(e.what());
    }
  };
  deps.clock = &media::real_media_clock();
  deps.wall_ms = media::unix_time_ms;
  return deps;
}

// Creates the registry on first use, and later calls return the same shared one. Callers keep
// their own reference to it.
std::shared_ptr<WebRtcSessionRegistry> session_registry(app::AppState& state) {
  return state.webrtc_sessions.with([](std::shared_ptr<WebRtcSessionRegistry>& r) {
    if (!r) r = std::make_shared<WebRtcSessionRegistry>();
    return r;
  });
}

// Only sessions created after this call see the new deps, because ensure_webrtc_session copies the
// deps under this mutex when it builds a session.
void set_session_deps(app::AppState& state, SessionDeps deps) {
  auto registry = session_registry(state);
  std::lock_guard lock(registry->mutex);
  registry->deps = std::move(deps);
}

// The hardware-encoder fields are read fresh at each snapshot and emit; the stored snapshot does
// not keep them current.
void refresh_hardware_fields(RemoteWebRtcSessionSnapshot& snapshot) {
  snapshot.hardware_encoder_preferred = media::hardware_encoder_preferred_now();
  snapshot.hardware_encoder_process = media::hardware_encoder_state_json();
}

// Copies the snapshot under the session's mutex, then refreshes the hardware fields after the lock
// is released, so those reads never hold it.
RemoteWebRtcSessionSnapshot webrtc_session_snapshot(const SessionState& state) {
  RemoteWebRtcSessionSnapshot copy;
  {
    std::lock_guard lock(state.mutex);
    copy = state.snapshot;
  }
  refresh_hardware_fields(copy);
  return copy;
}

// With no sink, nothing is emitted. The copy lets the hardware fields be refreshed without
// touching the caller's snapshot. The removed event below sends the snapshot exactly as given.
void emit_webrtc_session_update(const std::shared_ptr<app::EventSink>& app, const RemoteWebRtcSessionSnapshot& s) {
  if (!app) return;
  RemoteWebRtcSessionSnapshot copy = s;
  refresh_hardware_fields(copy);
  app->emit(kSessionUpdateEvent, json::dump_compact(session_snapshot_to_json(copy)));
}

void emit_webrtc_session_removed(const std::shared_ptr<app::EventSink>& app, const RemoteWebRtcSessionSnapshot& s) {
  if (!app) return;
  app->emit(kSessionRemovedEvent, json::dump_compact(session_snapshot_to_json(s)));
}

Result<std::shared_ptr<WebRtcSession>> ensure_webrtc_session(app::AppState& state, const std::string& client_id,
                                                             std::shared_ptr<app::EventSink> app,
                                                             MediaSignalSender media_signal_sender) {
  auto registry = session_registry(state);
  std::optional<RemoteWebRtcSessionSnapshot> dead;
  SessionDeps deps;
  {
    std::lock_guard lock(registry->mutex);
    // An existing entry is reused only if its thread still accepts commands. A closed channel
    // marks it dead: it is snapshotted and erased so that a fresh session takes its place.
    if (auto it = registry->sessions.find(client_id); it != registry->sessions.end()) {
      if (it->second->send(session_command::Probe{})) return it->second;
      dead = webrtc_session_snapshot(*it->second->state);
      registry->sessions.erase(it);
    }
    // The deps are copied under the lock, so the set-up below works on one consistent set without
    // holding the registry.
    deps = registry->deps;
  }
  // The removal event for a dead session goes out after the registry lock is released.
  if (dead) emit_webrtc_session_removed(app, *dead);

  std::optional<webrtc::IpAddress> bind_ip;
  // Reads an optional bind address from the environment. A blank or unparsable value is ignored,
  // and the socket then binds to the IPv4 wildcard.
  if (const char* value = std::getenv(std::string(kBindIpVariable).c_str())) {
    std::string_view trimmed = trim_utf8(value);
    if (!trimmed.empty())
      if (auto ip = webrtc::IpAddress::parse(trimmed)) bind_ip = *ip;
  }

  // Port 0 lets the system choose a free port. local_endpoint reports the chosen port, and every
  // host candidate shares it.
  auto socket = webrtc::UdpSocket::bind({bind_ip.value_or(webrtc::IpAddress::v4(0, 0, 0, 0)), 0});
  if (!socket) return fail(socket.error());
  auto local = socket->local_endpoint();
  if (!local) return fail(local.error());

  std::vector<webrtc::IpAddress> hosts;
  if (bind_ip) {
    hosts.push_back(*bind_ip);
  } else {
    for (const auto& target : deps.probe_targets) {
      auto source = webrtc::route_source_address({target, 80});
      if (!source || !usable_host_address(source->ip)) continue;
      if (std::find(hosts.begin(), hosts.end(), source->ip) == hosts.end()) hosts.push_back(source->ip);
    }
    // With no usable route source, the socket's own address is the fallback, but only when it is
    // not the wildcard; otherwise set-up fails.
    if (hosts.empty()) {
      if (local->ip.is_unspecified()) return fail("Failed to discover a non-loopback local IP for WebRTC host candidate");
      hosts.push_back(local->ip);
    }
  }

  auto stack = deps.make_stack();
  if (!stack) return fail(stack.error());
  std::vector<webrtc::IpAddress> registered;
  std::vector<std::string> registered_text;
  for (const auto& ip : hosts) {
    webrtc::Endpoint candidate{ip, local->port};
    // Each candidate uses the same endpoint as its address, base and related address. Endpoints
    // the stack rejects are left out of the count, the advertised address and the notes.
    if ((*stack)->add_local_candidate(candidate, webrtc::CandidateType::Host, candidate, candidate)) {
      registered.push_back(ip);
      registered_text.push_back(candidate.to_string());
    }
  }
  // Requiring at least one registered candidate also keeps registered_text.front() valid below.
  if (registered.empty()) return fail("Failed to register any local WebRTC host candidate");

  auto session_state = std::make_shared<SessionState>();
  std::uint64_t now = deps.wall_ms();
  {
    auto& s = session_state->snapshot;
    s.client_id = client_id;
    s.phase = "awaiting_offer";
    s.implementation = implementation_label();
    s.transport_mode = std::string(kTransportMode);
    s.candidate_mode = std::string(kHostCandidatesOnly);
    refresh_hardware_fields(s);
    s.target_fps = 60;
    s.capture_max_width = 1920;
    s.target_bitrate_kbps = 10000;
    s.video_frames_sent = 0;
    s.video_keyframes_sent = 0;
    s.video_dedup_skips = 0;
    s.turn_relay_bytes_rx = 0;
    s.turn_relay_bytes_tx = 0;
    s.local_candidate_count = static_cast<std::uint32_t>(registered.size());
    s.local_socket_addr = local->to_string();
    s.advertised_candidate_addr = registered_text.front();
    s.created_at_ms = s.updated_at_ms = now;
    s.notes.push_back(fmt::format("Host-side WebRTC runtime is real: the {} stack runs H.264 video over RTP.",
                                  webrtc::kStackImplementation));
    s.notes.push_back(
        "ICE gathering: host candidates plus STUN-discovered server-reflexive (TURN URLs are probed via STUN binding).");
    s.notes.push_back(
        "Adaptive bitrate, periodic IDR refresh, PLI/FIR keyframe handling, and clipboard sync are wired through the "
        "data channel.");
    if (registered_text.size() > 1)
      s.notes.push_back("Registered multi-homed host candidates: " + join(registered_text, ", "));
    if (bind_ip)
      s.notes.push_back(fmt::format("Media UDP socket bound explicitly to {} via {}.", bind_ip->to_string(), kBindIpVariable));
    s.notes.push_back(
        "Host codec policy now publishes H264 video and prefers Opus audio, with G.711 (PCMU/PCMA) retained as "
        "fallback.");
    // Records how many leading notes are set-up notes; add_note keeps these when it trims.
    session_state->setup_notes = s.notes.size();
  }
  // This is emitted before the session thread exists, so the awaiting_offer update goes out ahead
  // of anything the thread emits.
  emit_webrtc_session_update(app, session_state->snapshot);

  auto session = std::make_shared<WebRtcSession>();
  session->state = session_state;
  session->commands = media::make_channel<SessionCommand>();

  // The socket and stack move into the run, and from here the session thread owns them. The
  // registry keeps only the shared state and the command channel.
  SessionRun run{client_id,           std::make_unique<OwnedUdpPort>(std::move(*socket)),
                 std::move(*stack),   registered,
                 session_state,       app,
                 media_signal_sender, session->commands,
                 deps};
  try {
    std::thread thread([run = std::move(run)]() mutable {
      // Thread names are limited to 15 bytes plus the terminator. The prefix is 14 characters, so
      // only the first character of the client id survives: client "abc" names the thread
      // "remote-webrtc-a".
      std::string name = ("remote-webrtc-" + run.client_id).substr(0, 15);
      pthread_setname_np(pthread_self(), name.c_str());
      run_webrtc_session(std::move(run));
    });
    // The thread is detached, so nothing joins it; it ends when run_webrtc_session returns.
    thread.detach();
  } catch (const std::system_error& e) {
    return fail(e.what());
  }

  std::shared_ptr<WebRtcSession> replaced;
  {
    std::lock_guard lock(registry->mutex);
    // The session is registered only after its thread has started. If another call registered this
    // id in the meantime, that entry is moved out and replaced, and its reference drops after the
    // lock is released.
    auto& slot = registry->sessions[client_id];
    replaced = std::move(slot);
    slot = session;
  }
  return session;
}

// Returns nullopt when the id has no session. Otherwise it returns the snapshot taken just before
// Close is sent.
std::optional<RemoteWebRtcSessionSnapshot> remove_webrtc_session(app::AppState& state, const std::string& client_id) {
  auto registry = session_registry(state);
  std::shared_ptr<WebRtcSession> session;
  {
    std::lock_guard lock(registry->mutex);
    auto it = registry->sessions.find(client_id);
    if (it == registry->sessions.end()) return std::nullopt;
    session = std::move(it->second);
    registry->sessions.erase(it);
  }
  // The removal goes out before the thread hears Close, so that its last
  // update ("closed") always follows the removal rather than racing it.
  RemoteWebRtcSessionSnapshot snapshot = webrtc_session_snapshot(*session->state);
  emit_webrtc_session_removed(state.app_handle.get(), snapshot);
  (void)session->send(session_command::Close{});
  return snapshot;
}

// Snapshots are copied under the registry lock and sorted after the lock is released.
std::vector<RemoteWebRtcSessionSnapshot> list_webrtc_session_snapshots(app::AppState& state) {
  auto registry = session_registry(state);
  std::vector<RemoteWebRtcSessionSnapshot> out;
  {
    std::lock_guard lock(registry->mutex);
    for (const auto& [id, session] : registry->sessions) out.push_back(webrtc_session_snapshot(*session->state));
  }
  // Sorts connected sessions first, then sessions not yet closed, then closed ones. Within a
  // group, the most recently updated comes first, then the most recently created. For example, a
  // connected session updated at 100 precedes an awaiting one updated at 900. stable_sort keeps
  // the map's key order for full ties.
  auto group = [](const RemoteWebRtcSessionSnapshot& s) { return s.connected ? 0 : s.phase != "closed" ? 1 : 2; };
  std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) {
    if (group(a) != group(b)) return group(a) < group(b);
    if (a.updated_at_ms != b.updated_at_ms) return a.updated_at_ms > b.updated_at_ms;
    return a.created_at_ms > b.created_at_ms;
  });
  return out;
}

Result<json::Json> get_remote_webrtc_status_cmd(app::AppState& state) {
  auto to_json = [](const std::vector<RemoteWebRtcSessionSnapshot>& list) {
    json::Json out = json::Json::array();
    for (const auto& s : list) out.push_back(json::to_generic(session_snapshot_to_json(s)));
    return out;
  };
  json::Json result = json::Json::object();
  auto first = list_webrtc_session_snapshots(state);
  // activeSession is the head of that order, or null when there are no sessions.
  result["activeSession"] = first.empty() ? json::Json(nullptr) : json::to_generic(session_snapshot_to_json(first.front()));
  result["sessions"] = to_json(list_webrtc_session_snapshots(state));
  json::Json benchmarks = json::Json::array();
  for (const auto& b : build_encoder_benchmarks(list_webrtc_session_snapshots(state)))
    benchmarks.push_back(json::to_generic(json::write_record(b)));
  result["benchmarks"] = benchmarks;
  result["candidateMode"] = "host_plus_srflx_plus_relay";
  result["hardwareEncoderPreferred"] = media::hardware_encoder_preferred_now();
  result["hardwareEncoderProcess"] = media::hardware_encoder_state_json();
  result["implementation"] = implementation_label();
  result["stunGatheringImplemented"] = true;
  result["stunTurnGatheringImplemented"] = true;
  result["turnGatheringImplemented"] = true;
  result["transportMode"] = std::string(kTransportMode);
  return result;
}

}  // namespace korvanel::remote_desktop
