#include "remote_desktop/session_loop.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "app/events.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "media/adaptive.hpp"
#include "remote_desktop/channel_messages.hpp"
#include "webrtc/candidate.hpp"
#include "webrtc/stack.hpp"

namespace korvanel::remote_desktop {
namespace {

using Kind = webrtc::StackEvent::Kind;
constexpr std::size_t kReceiveBuffer = 2048;
constexpr std::size_t kNoteCandidateChars = 160;
constexpr std::size_t kAudioChannelCapacity = 64;
constexpr std::uint64_t kKeyframeNoteEvery = 20;
constexpr std::string_view kAudioPublishingNote = "Audio published over the ";
constexpr std::string_view kAudioNoFormatNote =
    "Negotiated audio media did not expose a usable payload type; continuing video-only for this session.";

std::uint64_t saturating_inc(std::uint64_t v) { return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1; }

std::string_view phase_of(webrtc::IceState s) {
  switch (s) {
    case webrtc::IceState::New: return "awaiting_offer";
    case webrtc::IceState::Checking: return "ice_checking";
    case webrtc::IceState::Connected: return "ice_connected";
    case webrtc::IceState::Completed: return "connected";
    case webrtc::IceState::Disconnected: return "ice_disconnected";
  }
  return "awaiting_offer";
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// What a later offer on the same session may not change: the media
// sections (kind, transport, formats, mid). Our writers and channels were
// made for the first offer; only an ICE restart is answered on a live session.
std::string media_signature(std::string_view sdp) {
  std::string out;
  std::size_t at = 0;
  while (at < sdp.size()) {
    std::size_t end = sdp.find('\n', at);
    if (end == std::string_view::npos) end = sdp.size();
    std::string_view line = trim_ascii(sdp.substr(at, end - at));
    at = end + 1;
    if (line.starts_with("m=")) {
      // The port is the default candidate's and moves with an ICE restart.
      std::size_t kind_end = line.find(' ');
      std::size_t port_end = kind_end == std::string_view::npos ? kind_end : line.find(' ', kind_end + 1);
      out += line.substr(0, kind_end);
      if (port_end != std::string_view::npos) out += line.substr(port_end);
      out += '\n';
    } else if (line.starts_with("a=mid:") || line.starts_with("a=rtpmap:")) {
      out += line;
      out += '\n';
    }
  }
  return out;
}

json::Json id_or_null(const std::optional<std::string>& v) { return v ? json::Json(*v) : json::Json(nullptr); }

// The TURN client's part of the snapshot, written through to the session's.
class SnapshotSink : public webrtc::TransportSnapshotSink {
 public:
  SnapshotSink(SessionState& state, const std::shared_ptr<app::EventSink>& app) : state_(state), app_(app) {}
  void update(const std::function<void(webrtc::TransportSnapshot&)>& change, bool emit) override {
    std::lock_guard lock(state_.mutex);
    auto& s = state_.snapshot;
    webrtc::TransportSnapshot t;
    t.controller_session_id = s.controller_session_id;
    t.last_signal_type = s.last_signal_type;
    t.last_signal_at_ms = s.last_signal_at_ms;
    t.candidate_mode = s.candidate_mode;
    t.local_candidate_count = s.local_candidate_count;
    t.advertised_candidate_addr = s.advertised_candidate_addr.value_or("");
    t.turn_relay_bytes_rx = s.turn_relay_bytes_rx.value_or(0);
    t.turn_relay_bytes_tx = s.turn_relay_bytes_tx.value_or(0);
    t.updated_at_ms = s.updated_at_ms;
    std::size_t before = s.notes.size();
    t.notes = s.notes;
    change(t);
    s.controller_session_id = t.controller_session_id;
    s.last_signal_type = t.last_signal_type;
    s.last_signal_at_ms = t.last_signal_at_ms;
    s.candidate_mode = t.candidate_mode;
    s.local_candidate_count = static_cast<std::uint32_t>(t.local_candidate_count);
    if (!t.advertised_candidate_addr.empty()) s.advertised_candidate_addr = t.advertised_candidate_addr;
    s.turn_relay_bytes_rx = t.turn_relay_bytes_rx;
    s.turn_relay_bytes_tx = t.turn_relay_bytes_tx;
    s.updated_at_ms = t.updated_at_ms;
    // New notes go through the bound; the client only appends.
    if (t.notes.size() >= before) {
      for (std::size_t i = before; i < t.notes.size(); ++i) state_.add_note(std::move(t.notes[i]));
    } else {
      s.notes = std::move(t.notes);
    }
    if (emit) emit_webrtc_session_update(app_, s);
  }

 private:
  SessionState& state_;
  const std::shared_ptr<app::EventSink>& app_;
};

class Loop {
 public:
  explicit Loop(SessionRun run)
      : run_(std::move(run)),
        stack_(*run_.stack),
        clock_(*run_.deps.clock),
        timings_(run_.deps.timings),
        sink_(*run_.state, run_.app),
        turn_(*run_.port, sink_,
              [this](const webrtc::Endpoint& a, webrtc::CandidateType t, const webrtc::Endpoint& b,
                     const webrtc::Endpoint& r) { return stack_.add_local_candidate(a, t, b, r); },
              [this] { return monotonic_ms(); }, run_.deps.wall_ms) {
    input_ = run_.deps.make_input ? run_.deps.make_input() : native_desktop_input();
    channel_.client_id = run_.client_id;
    channel_.stack = &stack_;
    channel_.state = run_.state;
    channel_.sender = run_.sender;
    channel_.input = input_.get();
    channel_.clock = &clock_;
    channel_.wall_ms = run_.deps.wall_ms;
    channel_.keyframe_gap = timings_.keyframe_forward_gap;
    channel_.target = run_.deps.target;
    channel_.transfers = std::make_unique<FileTransfers>(run_.deps.wall_ms);
  }

  void run();

 private:
  std::uint64_t wall() { return run_.deps.wall_ms(); }
  std::uint64_t monotonic_ms() {
    return std::uint64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch()).count());
  }
  // Runs `change` on the snapshot under its lock, stamps it and emits it.
  template <class F>
  void update(F&& change) {
    std::lock_guard lock(run_.state->mutex);
    change(run_.state->snapshot);
    run_.state->snapshot.updated_at_ms = wall();
    emit_webrtc_session_update(run_.app, run_.state->snapshot);
  }
  void note(std::string text) {
    update([&](RemoteWebRtcSessionSnapshot&) { run_.state->add_note(std::move(text)); });
  }
  void reply(const std::string& type, const json::Json& payload) {
    if (!run_.sender) return;
    if (auto s = run_.sender(type, payload); !s)
      log::warn("remote-desktop", "Keeping WebRTC session for {} after media control send failure: {}", run_.client_id,
                s.error());
  }
  std::optional<std::string> controller_id() {
    std::lock_guard lock(run_.state->mutex);
    return run_.state->snapshot.controller_session_id;
  }

  // Commands: false ends the loop quietly.
  Result<bool> apply_commands();
  Status apply_offer(const session_command::Offer& offer);
  Status apply_candidate(const session_command::IceCandidate& c);
  Status drain_stack();
  Status handle_event(webrtc::StackEvent& e);
  void refresh_connected(RemoteWebRtcSessionSnapshot& s);
  void on_keyframe_request(const webrtc::StackEvent& e);
  void on_egress(const webrtc::StackEvent& e);
  Status receive_once();
  Status deliver(const webrtc::Datagram& d);

  Status run_video();
  Status publish_frame(media::encoder_event::EncodedFrame& frame, int payload_type, int clock_rate);
  void on_backend_changed(const media::encoder_event::BackendChanged& b);
  bool send_encoder(media::EncoderCommand c) { return channel_.encoder && channel_.encoder->send(std::move(c)); }
  Status run_audio();
  void replace_audio_note(std::optional<std::string> text);
  void stop_audio_worker();
  void shutdown();

  void start_clipboard();
  void run_channels();
  // One step of the active download, if any: true when the channel did not take it.
  Result<bool> step_download();

  SessionRun run_;
  SessionStack& stack_;
  media::MediaClock& clock_;
  SessionTimings timings_;
  SnapshotSink sink_;
  webrtc::TurnClient turn_;
  std::uint64_t deadline_ = 0;

  // What the data-channel messages work on, with the video settings, the
  // target and the key-frame state the loop shares with them.
  std::unique_ptr<DesktopInput> input_;
  ChannelSession channel_;
  std::optional<std::thread> clipboard_thread_;
  media::ChannelPtr<ClipboardReply> clipboard_replies_;

  // Video.
  std::optional<std::string> video_mid_, audio_mid_;
  std::optional<std::thread> encoder_thread_;
  media::ChannelPtr<media::EncoderEvent> encoder_events_;
  std::optional<media::SteadyTime> last_keyframe_at_;
  std::uint64_t frames_ = 0, keyframes_ = 0;
  std::optional<media::SteadyTime> video_origin_, first_frame_at_;
  std::optional<std::pair<media::SteadyTime, std::uint64_t>> rate_point_;
  std::optional<double> rate_estimate_;
  bool rate_measured_ = false;
  std::string last_capture_method_ = "uninitialized";
  std::pair<std::uint32_t, std::uint32_t> last_size_{0, 0};
  media::AdaptiveState adaptive_;
  std::optional<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> last_feedback_counts_;

  // Audio.
  std::optional<std::thread> audio_thread_;
  media::ChannelPtr<media::AudioWorkerEvent> audio_events_;
  std::optional<media::SteadyTime> audio_retry_at_, last_audio_at_, audio_origin_;
  std::optional<std::string> audio_failure_;
  std::string audio_backend_ = "silence_fallback";
  std::optional<std::string> audio_codec_;
  bool audio_note_given_ = false;
  std::optional<bool> last_audio_usable_;
  std::unique_ptr<media::OpusBlockEncoder> opus_;
  std::uint64_t audio_blocks_ = 0;

  std::optional<std::string> offer_signature_;
  // "ready" waits here until the snapshot lock is released.
  std::optional<json::Json> pending_ready_;
  bool ready_sent_ = false;
};

void Loop::run() {
  Status outcome;
  start_clipboard();
  for (;;) {
    auto go_on = apply_commands();
    if (!go_on) {
      outcome = fail(go_on.error());
      break;
    }
    if (!*go_on) break;
    if (stack_.connected() && video_mid_)
      if (outcome = run_video(); !outcome) break;
    if (stack_.connected() && audio_mid_)
      if (outcome = run_audio(); !outcome) break;
    if (outcome = turn_.refresh_turn_if_due(); !outcome) break;
    run_channels();
    if (outcome = drain_stack(); !outcome) break;
    if (outcome = receive_once(); !outcome) break;
  }
  if (!outcome) record_session_failure(*run_.state, run_.app, wall(), outcome.error());
  shutdown();
}

Result<bool> Loop::apply_commands() {
  for (;;) {
    auto command = run_.commands->try_receive();
    if (!command) return !run_.commands->closed();
    if (std::holds_alternative<session_command::Close>(*command)) return false;
    if (auto* offer = std::get_if<session_command::Offer>(&*command)) {
      if (auto s = apply_offer(*offer); !s) return fail(s.error());
    } else if (auto* c = std::get_if<session_command::IceCandidate>(&*command)) {
      if (auto s = apply_candidate(*c); !s) return fail(s.error());
    } else if (auto* t = std::get_if<session_command::TransportConfig>(&*command)) {
      if (auto s = turn_.apply_transport_config(t->ice_servers, t->turn_backend, t->selected_turn_provider, t->session_id);
          !s)
        return fail(s.error());
      for (auto& d : turn_.take_deferred())
        if (auto s = deliver(d); !s) return fail(s.error());
    }
  }
}

Status Loop::apply_offer(const session_command::Offer& offer) {
  update([&](RemoteWebRtcSessionSnapshot& s) {
    if (offer.session_id && offer.session_id != s.controller_session_id) s.controller_session_id = offer.session_id;
    std::uint64_t now = wall();
    s.phase = "offer_received";
    s.last_signal_type = "offer";
    s.last_signal_at_ms = s.offer_received_at_ms = now;
    std::uint32_t count = 0;
    for (std::size_t at = offer.sdp.find("a=candidate:"); at != std::string::npos;
         at = offer.sdp.find("a=candidate:", at + 1))
      ++count;
    s.remote_candidate_count = count;
  });
  std::string signature = media_signature(offer.sdp);
  if (offer_signature_ && *offer_signature_ != signature)
    return fail("A new offer changed the media of the session; only an ICE restart is accepted on a live session");
  auto answer = stack_.accept_offer(offer.sdp, wall());
  if (!answer) return fail(answer.error());
  offer_signature_ = std::move(signature);
  reply("answer", {{"type", "answer"},
                   {"sessionId", id_or_null(offer.session_id)},
                   {"sdp", *answer},
                   {"implementation", std::string(webrtc::kStackImplementation)},
                   {"clientId", run_.client_id}});
  update([&](RemoteWebRtcSessionSnapshot& s) {
    s.phase = "answer_ready";
    s.answer_emitted_at_ms = wall();
    s.last_error.reset();
  });
  return {};
}

Status Loop::apply_candidate(const session_command::IceCandidate& c) {
  auto active = controller_id();
  if (c.session_id && active && *c.session_id != *active) {
    note(fmt::format("Ignored stale remote ICE candidate for controller session '{}' while active session is '{}'.",
                     *c.session_id, *active));
    return {};
  }
  update([&](RemoteWebRtcSessionSnapshot& s) {
    s.last_signal_type = "ice_candidate";
    s.last_signal_at_ms = wall();
  });
  std::string_view trimmed = trim_utf8(c.candidate);
  std::string_view line = trimmed.starts_with("a=") ? trimmed.substr(2) : trimmed;
  auto parsed = webrtc::parse_candidate(line);
  Status added = parsed ? stack_.add_remote_candidate(line) : Status(fail(parsed.error()));
  if (added) {
    update([&](RemoteWebRtcSessionSnapshot& s) {
      ++s.remote_candidate_count;
      s.phase = "connecting";
      s.last_error.reset();
    });
    return {};
  }
  if (is_unusable_candidate(trimmed, added.error())) {
    std::string shown(trimmed.substr(0, kNoteCandidateChars));
    if (trimmed.size() > kNoteCandidateChars) shown += "...";
    note("Ignored remote ICE candidate that host runtime cannot use: " + shown);
    return {};
  }
  return fail("Failed to parse remote ICE candidate: " + added.error());
}

// Each pass of the drain first gives the active download one step: a chunk
// the stack takes becomes packets right away, and the download goes on for
// as long as the association sends, rather than one chunk per wait for a
// datagram. A step the channel did not take ends the stepping for this
// drain; it is tried again on the next turn.
Status Loop::drain_stack() {
  bool stepping = true;
  for (;;) {
    if (stepping) {
      auto blocked = step_download();
      if (!blocked) return fail(blocked.error());
      stepping = !*blocked;
    }
    webrtc::StackOutput out = stack_.poll_output();
    if (auto* t = std::get_if<webrtc::StackTransmit>(&out)) {
      bool relayed = turn_.allocation() && t->source == turn_.allocation()->relayed;
      Status sent = relayed ? turn_.send_relayed(t->destination, t->data) : run_.port->send_to(t->data, t->destination);
      if (!sent) return sent;
      for (auto& d : turn_.take_deferred())
        if (auto s = deliver(d); !s) return s;
    } else if (auto* e = std::get_if<webrtc::StackEvent>(&out)) {
      if (auto s = handle_event(*e); !s) return s;
    } else {
      deadline_ = std::get<webrtc::StackDeadline>(out).at_ms;
      // A download that is moving wants the next turn now, not the stack's next timer.
      if (stepping && channel_.transfers && channel_.transfers->download_active()) deadline_ = wall();
      return {};
    }
  }
}

Result<bool> Loop::step_download() {
  FileTransfers* transfers = channel_.transfers.get();
  if (!transfers || !transfers->download_active()) return false;
  auto at = [&] { return std::make_pair(transfers->download()->started, transfers->download()->sent_bytes); };
  auto before = at();
  if (auto s = transfers->pump([this](std::uint16_t id, std::string_view text) {
        return stack_.send_channel_text(id, text);
      });
      !s)
    return fail(s.error());
  return transfers->download_active() && at() == before;
}

void Loop::refresh_connected(RemoteWebRtcSessionSnapshot& s) {
  s.connected = stack_.connected();
  // The first time the peer is connected, whichever event shows it: DTLS
  // may finish after the last ICE state change.
  if (s.connected && !s.connected_at_ms) {
    std::uint64_t now = wall();
    s.connected_at_ms = now;
    if (s.offer_received_at_ms) s.setup_latency_ms = now > *s.offer_received_at_ms ? now - *s.offer_received_at_ms : 0;
    RemoteWebRtcSessionSnapshot copy = s;
    refresh_hardware_fields(copy);
    pending_ready_ = json::Json{{"type", "ready"},
                                {"sessionId", id_or_null(s.controller_session_id)},
                                {"clientId", run_.client_id},
                                {"snapshot", json::to_generic(session_snapshot_to_json(copy))}};
  }
}

Status Loop::handle_event(webrtc::StackEvent& e) {
  switch (e.kind) {
    case Kind::IceStateChanged:
      update([&](RemoteWebRtcSessionSnapshot& s) {
        s.ice_connection_state = std::string(webrtc::ice_state_name(e.ice_state));
        s.phase = std::string(phase_of(e.ice_state));
        refresh_connected(s);
      });
      break;
    case Kind::MediaAdded: {
      bool video = e.media_kind == "video";
      if (video) video_mid_ = e.mid;
      else if (e.media_kind == "audio") {
        audio_mid_ = e.mid;
        audio_note_given_ = false;
      }
      std::string text = fmt::format("Negotiated {} media on mid {} through the {} stack.", e.media_kind, e.mid,
                                     webrtc::kStackImplementation);
      update([&](RemoteWebRtcSessionSnapshot& s) {
        if (video) {
          s.phase = "video_track_ready";
          s.transport_mode = std::string(kTransportMode);
        }
        if (std::find(s.notes.begin(), s.notes.end(), text) == s.notes.end()) run_.state->add_note(text);
        refresh_connected(s);
      });
      break;
    }
    case Kind::DataChannelOpen: {
      json::Json snapshot;
      std::optional<std::string> session_id;
      update([&](RemoteWebRtcSessionSnapshot& s) {
        if (std::find(s.data_channels.begin(), s.data_channels.end(), e.label) == s.data_channels.end())
          s.data_channels.push_back(e.label);
        s.phase = "data_channel_open";
        refresh_connected(s);
        session_id = s.controller_session_id;
        RemoteWebRtcSessionSnapshot copy = s;
        refresh_hardware_fields(copy);
        snapshot = json::to_generic(session_snapshot_to_json(copy));
      });
      json::Json open = {{"type", "channel_open"},
                         {"sessionId", id_or_null(session_id)},
                         {"clientId", run_.client_id},
                         {"label", e.label},
                         {"snapshot", std::move(snapshot)}};
      if (auto s = stack_.send_channel_text(e.channel_id, json::dump_compact(open)); !s)
        log::warn("remote-desktop", "channel_open for {} not sent: {}", e.label, s.error());
      break;
    }
    case Kind::DataChannelMessage:
      handle_webrtc_channel_message(channel_, e.channel_id, e.binary, e.data);
      update([&](RemoteWebRtcSessionSnapshot& s) { refresh_connected(s); });
      break;
    case Kind::DataChannelClosed:
      if (channel_.transfers) channel_.transfers->channel_closed(e.channel_id);
      release_held_input(channel_);
      update([&](RemoteWebRtcSessionSnapshot& s) {
        s.phase = "channel_closed";
        refresh_connected(s);
      });
      break;
    case Kind::PeerStatistics:
      update([&](RemoteWebRtcSessionSnapshot& s) {
        s.peer_bytes_rx = e.bytes_received;
        s.peer_bytes_tx = e.bytes_sent;
        s.round_trip_ms = e.round_trip_ms ? std::optional<std::uint64_t>(std::uint64_t(std::llround(*e.round_trip_ms)))
                                          : std::nullopt;
        refresh_connected(s);
      });
      break;
    case Kind::EgressStatistics:
      on_egress(e);
      break;
    case Kind::KeyframeRequest:
      on_keyframe_request(e);
      break;
    default:
      update([&](RemoteWebRtcSessionSnapshot& s) { refresh_connected(s); });
      break;
  }
  if (pending_ready_ && !ready_sent_) {
    ready_sent_ = true;
    reply("ready", *pending_ready_);
  }
  pending_ready_.reset();
  return {};
}

void Loop::on_keyframe_request(const webrtc::StackEvent& e) {
  bool forwarded = channel_.keyframes.request(clock_.now(), timings_.keyframe_forward_gap);
  if (forwarded) {
    (void)send_encoder(media::encoder_command::ForceKeyframe{});
    channel_.keyframe_pending = true;
  }
  std::uint64_t total = channel_.keyframes.total;
  update([&](RemoteWebRtcSessionSnapshot& s) {
    if (total == 1 || total % kKeyframeNoteEvery == 0)
      run_.state->add_note(fmt::format("Client requested keyframe ({}) on mid {} (total: {}, forwarded={}).",
                                       e.media_kind, e.mid, total, forwarded));
    refresh_connected(s);
  });
}

void Loop::on_egress(const webrtc::StackEvent& e) {
  media::EgressFeedback feedback{e.pli_count, e.fir_count, e.nack_count, e.fraction_lost};
  media::AdaptiveSnapshot view;
  {
    std::lock_guard lock(run_.state->mutex);
    const auto& s = run_.state->snapshot;
    view.frame_rate_estimate = s.video_frame_rate_estimate.value_or(0);
    view.frames_sent = s.video_frames_sent.value_or(0);
    view.dedup_skips = s.video_dedup_skips;
    view.round_trip_ms = e.round_trip_ms;
    view.capture_ms = s.worker_capture_ms.value_or(0);
    view.yuv_ms = s.worker_yuv_ms.value_or(0);
    view.encode_ms = s.worker_encode_ms.value_or(0);
    view.pipeline_ms = s.worker_pipeline_ms.value_or(0);
    view.capture_method = s.capture_method.value_or(last_capture_method_);
    view.encoder_backend = s.video_encoder_backend.value_or(media::kBackendUninitialized);
    view.recent_notes = s.notes;
  }
  auto outcome = media::adaptive_quality_step(feedback, view, channel_.target, channel_.settings, adaptive_, clock_.now());
  // The viewer's counts are cumulative: the feedback note is worth adding
  // only when one of them moved, not on every report after the first loss.
  auto counts = std::make_tuple(e.pli_count, e.fir_count, e.nack_count);
  bool counts_moved = last_feedback_counts_ != counts;
  last_feedback_counts_ = counts;
  for (auto& c : outcome.commands) (void)send_encoder(std::move(c));
  if (outcome.new_settings) channel_.settings = *outcome.new_settings;
  update([&](RemoteWebRtcSessionSnapshot& s) {
    s.peer_bytes_tx = e.bytes_sent;
    s.round_trip_ms = e.round_trip_ms ? std::optional<std::uint64_t>(std::uint64_t(std::llround(*e.round_trip_ms)))
                                      : std::nullopt;
    for (auto& n : outcome.notes) {
      if (!counts_moved && n.starts_with("Video egress feedback ")) continue;
      run_.state->add_note(std::move(n));
    }
    if (outcome.new_settings || outcome.snapshot_targets_changed) {
      s.target_fps = channel_.settings.target_fps;
      s.capture_max_width = static_cast<std::int32_t>(channel_.settings.capture_max_width);
      s.target_bitrate_kbps = channel_.settings.target_bitrate / 1000;
    }
    refresh_connected(s);
  });
}

Status Loop::deliver(const webrtc::Datagram& d) {
  if (turn_.is_turn_server(d.from)) {
    auto relayed = turn_.handle_turn_datagram(d.data);
    if (!relayed) return fail(relayed.error());
    if (!*relayed) return {};
    return stack_.receive((*relayed)->data, (*relayed)->from, (*relayed)->local, wall());
  }
  webrtc::Endpoint local = d.local;
  if (local.ip.is_unspecified()) {
    auto own = run_.port->local_endpoint();
    if (!own) return fail(own.error());
    local = *own;
    if (local.ip.is_unspecified())
      for (const auto& ip : run_.host_addresses)
        if (ip.v6 == d.from.ip.v6) {
          local.ip = ip;
          break;
        }
  }
  return stack_.receive(d.data, d.from, local, wall());
}

Status Loop::receive_once() {
  std::int64_t left = std::int64_t(deadline_) - std::int64_t(wall());
  auto wait = std::chrono::milliseconds(
      std::clamp<std::int64_t>(left, timings_.min_wait.count(), timings_.max_wait.count()));
  auto got = run_.port->receive(wait);
  if (!got) return fail(got.error());
  if (!*got) return stack_.tick(wall());
  // The buffer a datagram is read into holds this much.
  if ((*got)->data.size() > kReceiveBuffer) (*got)->data.resize(kReceiveBuffer);
  return deliver(**got);
}

Status Loop::run_video() {
  if (!encoder_thread_) {
    channel_.encoder = media::make_channel<media::EncoderCommand>();
    encoder_events_ = media::make_channel<media::EncoderEvent>();
    auto started = run_.deps.start_encoder({channel_.target, channel_.settings, channel_.encoder, encoder_events_});
    if (!started) return fail("Failed to spawn remote-webrtc-encoder thread: " + started.error());
    encoder_thread_ = std::move(*started);
  }
  media::SteadyTime now = clock_.now();
  if (!channel_.keyframe_pending && last_keyframe_at_ && now - *last_keyframe_at_ >= timings_.keyframe_refresh) {
    if (!send_encoder(media::encoder_command::ForceKeyframe{}))
      return fail("Video encode worker channel closed: " + std::string(kClosedChannel));
    channel_.keyframe_pending = true;
  }
  std::vector<media::EncoderEvent> events;
  while (auto e = encoder_events_->try_receive()) events.push_back(std::move(*e));
  if (events.empty()) {
    if (encoder_events_->closed()) return fail("Video encode worker disconnected unexpectedly");
    return {};
  }
  auto formats = stack_.writer_formats(*video_mid_);
  if (!formats) return fail("Negotiated video writer is not available yet");
  const webrtc::RtpFormat* h264 = nullptr;
  for (const auto& f : *formats)
    if (iequals(f.name, "H264")) {
      h264 = &f;
      break;
    }
  if (!h264) return fail("Negotiated video media does not expose an H.264 payload type");
  int payload_type = h264->payload_type, clock_rate = h264->clock_rate;
  for (auto& event : events) {
    if (auto* frame = std::get_if<media::encoder_event::EncodedFrame>(&event)) {
      if (frame->bytes.empty()) continue;
      if (auto s = publish_frame(*frame, payload_type, clock_rate); !s) return s;
    } else if (auto* status = std::get_if<media::encoder_event::Status>(&event)) {
      update([&](RemoteWebRtcSessionSnapshot& s) {
        run_.state->add_note("Video encode worker error: " + status->text);
        s.last_error = status->text;
      });
    } else if (auto* changed = std::get_if<media::encoder_event::BackendChanged>(&event)) {
      on_backend_changed(*changed);
    }
  }
  return {};
}

Status Loop::publish_frame(media::encoder_event::EncodedFrame& frame, int payload_type, int clock_rate) {
  if (!video_origin_) video_origin_ = frame.captured_at;
  std::uint64_t timestamp = rtp_timestamp(*video_origin_, frame.captured_at, clock_rate);
  if (!stack_.writer_formats(*video_mid_)) return fail("Negotiated video writer disappeared before publish");
  std::string_view bytes(reinterpret_cast<const char*>(frame.bytes.data()), frame.bytes.size());
  if (auto s = stack_.write_media(*video_mid_, payload_type, wall(), timestamp, bytes); !s)
    return fail("Failed to write encoded video frame to RTP: " + s.error());

  if (frame.screen_width > 0 && frame.screen_height > 0)
    channel_.sent_frame_area = capture::PlainRect{frame.screen_left, frame.screen_top, frame.screen_width,
                                                  frame.screen_height};
  else
    channel_.sent_frame_area.reset();
  media::SteadyTime now = clock_.now();
  frames_ = saturating_inc(frames_);
  if (frame.keyframe) {
    channel_.keyframe_pending = false;
    last_keyframe_at_ = now;
    keyframes_ = saturating_inc(keyframes_);
  }
  if (!first_frame_at_) first_frame_at_ = now;
  if (!rate_point_) {
    rate_point_ = {now, frames_};
  } else if (now - rate_point_->first >= std::chrono::milliseconds(500)) {
    double secs = std::chrono::duration<double>(now - rate_point_->first).count();
    rate_estimate_ = double(frames_ - rate_point_->second) / secs;
    rate_measured_ = true;
    rate_point_ = {now, frames_};
  }
  if (!rate_measured_ && now - *first_frame_at_ >= std::chrono::seconds(1))
    rate_estimate_ = double(frames_) / std::chrono::duration<double>(now - *first_frame_at_).count();

  bool changed = frame.capture_method != last_capture_method_ || last_size_ != std::make_pair(frame.width, frame.height) ||
                 frames_ == 1;
  last_capture_method_ = frame.capture_method;
  last_size_ = {frame.width, frame.height};
  update([&](RemoteWebRtcSessionSnapshot& s) {
    s.phase = "video_streaming";
    s.transport_mode = std::string(kTransportMode);
    s.video_encoder_backend = frame.backend;
    s.target_fps = channel_.settings.target_fps;
    s.capture_max_width = static_cast<std::int32_t>(channel_.settings.capture_max_width);
    s.target_bitrate_kbps = channel_.settings.target_bitrate / 1000;
    s.capture_method = frame.capture_method;
    s.video_frames_sent = frames_;
    s.video_keyframes_sent = keyframes_;
    if (rate_estimate_) s.video_frame_rate_estimate = rate_estimate_;
    s.video_dedup_skips = frame.dedup_skips;
    s.worker_capture_ms = frame.capture_ms;
    s.worker_fingerprint_ms = frame.fingerprint_ms;
    s.worker_yuv_ms = frame.yuv_ms;
    s.worker_encode_ms = frame.encode_ms;
    s.worker_pipeline_ms = frame.pipeline_ms;
    if (changed)
      run_.state->add_note(fmt::format("Video target {} at {}x{} streams over the {} stack with {} [{}].",
                                       describe_target(channel_.target), frame.width, frame.height,
                                       webrtc::kStackImplementation, frame.backend, frame.capture_method));
  });
  return {};
}

void Loop::on_backend_changed(const media::encoder_event::BackendChanged& b) {
  if (b.backend == media::kBackendSoftware && !channel_.settings.manual) {
    media::VideoEncodeSettings capped = channel_.settings;
    capped.target_fps = std::min<std::uint32_t>(capped.target_fps, 12);
    capped.capture_max_width = std::min<std::uint32_t>(capped.capture_max_width, 1600);
    capped.target_bitrate = std::min<std::uint32_t>(capped.target_bitrate, 4'200'000);
    if (capped != channel_.settings) {
      channel_.settings = capped;
      (void)send_encoder(media::encoder_command::Settings{channel_.settings});
      (void)send_encoder(media::encoder_command::ForceKeyframe{});
    }
  }
  update([&](RemoteWebRtcSessionSnapshot& s) {
    s.video_encoder_backend = b.backend;
    s.video_encoder_profile = b.detail;
    s.target_fps = channel_.settings.target_fps;
    s.capture_max_width = static_cast<std::int32_t>(channel_.settings.capture_max_width);
    s.target_bitrate_kbps = channel_.settings.target_bitrate / 1000;
    run_.state->add_note(b.detail ? fmt::format("Encoder backend switched to {} (profile {}): {}.", b.backend, *b.detail,
                                                b.reason)
                                  : fmt::format("Encoder backend switched to {}: {}.", b.backend, b.reason));
  });
}

void Loop::replace_audio_note(std::optional<std::string> text) {
  update([&](RemoteWebRtcSessionSnapshot& s) {
    std::erase_if(s.notes, [](const std::string& n) {
      return n.starts_with("Negotiated audio codec ") ||
             n.starts_with("Negotiated audio media did not expose a usable payload type") ||
             n.starts_with(kAudioPublishingNote);
    });
    if (text) run_.state->add_note(std::move(*text));
  });
}

void Loop::stop_audio_worker() {
  if (audio_events_) audio_events_->close();
  if (audio_thread_ && audio_thread_->joinable()) audio_thread_->join();
  audio_thread_.reset();
  audio_events_.reset();
}

Status Loop::run_audio() {
  media::SteadyTime now = clock_.now();
  if (!audio_thread_ && (!audio_retry_at_ || now >= *audio_retry_at_)) {
    audio_events_ = media::make_channel<media::AudioWorkerEvent>();
    auto started = run_.deps.start_audio(audio_events_);
    if (started) {
      audio_thread_ = std::move(*started);
      audio_backend_ = media::kLoopbackBackend;
      audio_retry_at_.reset();
    } else {
      audio_events_.reset();
      audio_backend_ = "silence_fallback";
      audio_failure_ = "Failed to spawn remote-webrtc-audio thread: " + started.error();
      audio_retry_at_ = now + timings_.audio_retry;
    }
  }
  if (last_audio_at_ && now - *last_audio_at_ < timings_.audio_block) return {};

  auto formats = stack_.writer_formats(*audio_mid_);
  if (!formats) return fail("Negotiated audio writer is not available yet");
  const webrtc::RtpFormat* chosen = nullptr;
  for (const auto& f : *formats)
    if (iequals(f.name, "opus")) {
      chosen = &f;
      break;
    }
  if (!chosen)
    for (const auto& f : *formats)
      if (iequals(f.name, "PCMU") || iequals(f.name, "PCMA")) {
        chosen = &f;
        break;
      }
  // Our encoders make 48 kHz Opus and 8 kHz G.711 only.
  bool publishable = chosen && chosen->clock_rate == (iequals(chosen->name, "opus") ? 48000 : 8000);

  std::optional<media::audio_event::Block> block;
  std::optional<media::audio_event::Started> started;
  bool lost = false;
  if (audio_events_) {
    while (auto m = audio_events_->try_receive()) {
      if (auto* b = std::get_if<media::audio_event::Block>(&*m)) block = std::move(*b);
      else if (auto* s = std::get_if<media::audio_event::Started>(&*m)) started = std::move(*s);
      else if (auto* f = std::get_if<media::audio_event::Failed>(&*m)) {
        audio_failure_ = f->error;
        lost = true;
      }
    }
    if (!lost && !audio_thread_) lost = false;
    if (!lost && audio_events_->closed()) {
      audio_failure_ = "Audio capture worker disconnected unexpectedly; falling back to silence.";
      lost = true;
    }
  }
  if (lost) {
    stop_audio_worker();
    audio_backend_ = "silence_fallback";
    audio_retry_at_ = now + timings_.audio_retry;
  }
  if (started) {
    audio_backend_ = started->backend;
    note(fmt::format("Audio backend switched to {}: {}.", started->backend, started->detail));
  }
  if (audio_failure_) {
    note("Audio capture worker error: " + *audio_failure_);
    audio_failure_.reset();
  }

  if (!publishable) {
    if (last_audio_usable_ != false || !audio_note_given_) {
      replace_audio_note(chosen ? fmt::format("Negotiated audio codec {} is not publishable by the host yet; continuing "
                                              "video-only for this session.",
                                              chosen->name)
                                : std::string(kAudioNoFormatNote));
      audio_note_given_ = true;
    }
    last_audio_usable_ = false;
    last_audio_at_ = now;
    return {};
  }
  if (last_audio_usable_ == false) {
    bool had = false;
    {
      std::lock_guard lock(run_.state->mutex);
      for (const auto& n : run_.state->snapshot.notes)
        if (n.starts_with("Negotiated audio codec ") || n.starts_with(kAudioNoFormatNote)) had = true;
    }
    if (had) replace_audio_note(std::nullopt);
  }
  last_audio_usable_ = true;

  std::uint64_t wall_now = wall();
  media::audio_event::Block send = block ? std::move(*block) : media::audio_event::Block{now, {}};
  std::string codec = chosen->name;
  bool codec_changed = !audio_codec_ || !iequals(*audio_codec_, codec);
  if (codec_changed) {
    audio_blocks_ = 0;
    audio_origin_.reset();
    if (!iequals(codec, "opus")) opus_.reset();
  }
  auto encoded = media::encode_block_for_codec(codec, send.samples, opus_);
  if (!encoded) return fail(encoded.error());
  int rate = chosen->clock_rate;
  std::uint64_t per_block = std::max(1, rate / 50);
  if (!audio_origin_) audio_origin_ = send.captured_at;
  std::uint64_t by_time = rtp_timestamp(*audio_origin_, send.captured_at, rate);
  std::uint64_t by_count = audio_blocks_ > std::numeric_limits<std::uint64_t>::max() / per_block
                               ? std::numeric_limits<std::uint64_t>::max()
                               : audio_blocks_ * per_block;
  std::uint64_t timestamp = std::max(by_time, by_count);
  auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - send.captured_at).count();
  std::uint64_t block_wall = age > 0 && std::uint64_t(age) < wall_now ? wall_now - std::uint64_t(age) : wall_now;
  if (!stack_.writer_formats(*audio_mid_)) return fail("Negotiated audio writer disappeared before publish");
  std::string_view bytes(reinterpret_cast<const char*>(encoded->data()), encoded->size());
  if (auto s = stack_.write_media(*audio_mid_, chosen->payload_type, block_wall, timestamp, bytes); !s)
    return fail("Failed to write audio frame to RTP: " + s.error());
  audio_blocks_ = saturating_inc(audio_blocks_);
  last_audio_at_ = now;
  if (codec_changed || !audio_note_given_) {
    audio_codec_ = codec;
    audio_note_given_ = true;
    replace_audio_note(fmt::format("{}{} stack: {} from {} at {} Hz.", kAudioPublishingNote,
                                   webrtc::kStackImplementation, codec, audio_backend_, rate));
  }
  return {};
}

void Loop::start_clipboard() {
  channel_.clipboard = media::make_channel<ClipboardJob>();
  clipboard_replies_ = media::make_channel<ClipboardReply>();
  ClipboardAccess access = run_.deps.clipboard.read ? run_.deps.clipboard : system_clipboard();
  auto started = start_clipboard_worker(channel_.clipboard, clipboard_replies_, std::move(access));
  if (started) {
    clipboard_thread_ = std::move(*started);
    return;
  }
  channel_.clipboard.reset();
  clipboard_replies_.reset();
  note("Failed to spawn remote-webrtc-clipboard thread: " + started.error());
}

// The clipboard worker's answers; the download steps with the drain.
void Loop::run_channels() {
  if (clipboard_replies_)
    while (auto reply = clipboard_replies_->try_receive()) deliver_clipboard_reply(channel_, std::move(*reply));
}

void Loop::shutdown() {
  run_.commands->close();
  release_held_input(channel_);
  if (channel_.transfers) channel_.transfers->close_all();
  if (channel_.clipboard) channel_.clipboard->close();
  if (clipboard_replies_) clipboard_replies_->close();
  if (clipboard_thread_ && clipboard_thread_->joinable()) clipboard_thread_->join();
  if (encoder_thread_) {
    (void)send_encoder(media::encoder_command::Stop{});
    if (encoder_events_) encoder_events_->close();
    if (encoder_thread_->joinable()) encoder_thread_->join();
  }
  update([&](RemoteWebRtcSessionSnapshot& s) {
    s.phase = "closed";
    s.connected = false;
  });
  stop_audio_worker();
}

}  // namespace

std::uint64_t rtp_timestamp(media::SteadyTime origin, media::SteadyTime at, int clock_rate) {
  double secs = std::chrono::duration<double>(at - origin).count();
  if (secs <= 0) return 0;
  double ticks = std::round(secs * clock_rate);
  if (ticks >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return std::uint64_t(ticks);
}

bool is_unusable_candidate(std::string_view trimmed, std::string_view parse_error) {
  std::string lower(trimmed);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find(".local") != std::string::npos || lower.find(" tcp ") != std::string::npos ||
      lower.find(" tcptype ") != std::string::npos)
    return true;
  if (parse_error.find("bad address") == std::string_view::npos) return false;
  std::size_t at = 0;
  while (at < trimmed.size()) {
    std::size_t start = trimmed.find_first_not_of(" \t\r\n", at);
    if (start == std::string_view::npos) break;
    std::size_t end = trimmed.find_first_of(" \t\r\n", start);
    if (end == std::string_view::npos) end = trimmed.size();
    if (webrtc::IpAddress::parse(trimmed.substr(start, end - start))) return false;
    at = end;
  }
  return true;
}

void record_session_failure(SessionState& state, const std::shared_ptr<app::EventSink>& app, std::uint64_t now_ms,
                            const std::string& error) {
  std::lock_guard lock(state.mutex);
  state.snapshot.phase = "error";
  state.snapshot.connected = false;
  state.snapshot.last_error = error;
  state.snapshot.updated_at_ms = now_ms;
  emit_webrtc_session_update(app, state.snapshot);
}

void run_webrtc_session(SessionRun run) {
  Loop loop(std::move(run));
  loop.run();
}

}  // namespace korvanel::remote_desktop
