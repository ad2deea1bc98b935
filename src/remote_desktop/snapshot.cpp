/*
 * Turns session snapshots into JSON and into derived figures: average send and TURN relay rates
 * per session, and one benchmark record per encoder backend. The rates are measured from
 * connected_at_ms to updated_at_ms and need at least a second of it. build_encoder_benchmarks
 * groups snapshots by backend, sums counters with saturation, and averages each figure only over
 * the sessions that report it.
 */
#include "remote_desktop/snapshot.hpp"

#include <limits>
#include <map>

#include "webrtc/stack.hpp"

namespace korvanel::remote_desktop {

std::string implementation_label() { return std::string(webrtc::kStackImplementation) + "_foundation"; }

json::Ordered session_snapshot_to_json(const RemoteWebRtcSessionSnapshot& snapshot) {
  return json::write_record(snapshot);
}

namespace {

// Milliseconds connected, when the session has been connected at all.
std::optional<std::uint64_t> connected_elapsed_ms(const RemoteWebRtcSessionSnapshot& s) {
  if (!s.connected_at_ms) return std::nullopt;
  // Taking the max keeps the subtraction from wrapping when updated_at_ms lags connected_at_ms:
  // connected at 5000 and updated at 4000 gives 0.
  std::uint64_t end = std::max(s.updated_at_ms, *s.connected_at_ms);
  return end - *s.connected_at_ms;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Clamps at the top instead of wrapping: max-1 plus 5 gives max.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The mean over the values present; none when no session has one.
struct Mean {
  double sum = 0;
  std::uint64_t count = 0;
  template <class T>
  void add(const std::optional<T>& v) {
    if (!v) return;
    sum += static_cast<double>(*v);
    ++count;
  }
  std::optional<double> value() const {
    if (count == 0) return std::nullopt;
    return sum / static_cast<double>(count);
  }
};

}  // namespace

std::optional<double> average_send_kbps(const RemoteWebRtcSessionSnapshot& s) {
  auto elapsed = connected_elapsed_ms(s);
  if (!s.peer_bytes_tx || !elapsed || *elapsed < 1000) return std::nullopt;
  // Bytes times 8 divided by milliseconds gives kbit/s: 1,250,000 bytes over 10,000 ms gives 1000.
  return static_cast<double>(*s.peer_bytes_tx) * 8.0 / static_cast<double>(*elapsed);
}

std::optional<double> average_turn_relay_kbps(const RemoteWebRtcSessionSnapshot& s) {
  auto elapsed = connected_elapsed_ms(s);
  if (!elapsed || *elapsed < 1000) return std::nullopt;
  std::uint64_t bytes = saturating_add(s.turn_relay_bytes_tx.value_or(0), s.turn_relay_bytes_rx.value_or(0));
  // No relay traffic gives nullopt, so such sessions stay out of the backend's relay average
  // instead of counting as zero.
  if (bytes == 0) return std::nullopt;
  return static_cast<double>(bytes) * 8.0 / static_cast<double>(*elapsed);
}

std::vector<RemoteEncoderBenchmarkSnapshot> build_encoder_benchmarks(
    const std::vector<RemoteWebRtcSessionSnapshot>& snapshots) {
  // Holds pointers into the input snapshots, which stay valid because out receives only copied
  // values.
  std::map<std::string, std::vector<const RemoteWebRtcSessionSnapshot*>> groups;
  for (const auto& s : snapshots) groups[s.video_encoder_backend.value_or("unknown")].push_back(&s);

  std::vector<RemoteEncoderBenchmarkSnapshot> out;
  for (const auto& [backend, members] : groups) {
    RemoteEncoderBenchmarkSnapshot b;
    b.backend = backend;
    b.session_count = members.size();
    // Each Mean skips sessions that lack the figure: round trips of 20 and 40, plus one session
    // without one, average to 30.
    Mean fps, rtt, setup, bitrate, relay, capture, fingerprint, yuv, encode, pipeline;
    for (const auto* s : members) {
      if (s->connected) ++b.connected_session_count;
      b.total_frames_sent = saturating_add(b.total_frames_sent, s->video_frames_sent.value_or(0));
      b.total_keyframes_sent = saturating_add(b.total_keyframes_sent, s->video_keyframes_sent.value_or(0));
      b.total_dedup_skips = saturating_add(b.total_dedup_skips, s->video_dedup_skips.value_or(0));
      fps.add(s->video_frame_rate_estimate);
      rtt.add(s->round_trip_ms);
      setup.add(s->setup_latency_ms);
      bitrate.add(average_send_kbps(*s));
      relay.add(average_turn_relay_kbps(*s));
      capture.add(s->worker_capture_ms);
      fingerprint.add(s->worker_fingerprint_ms);
      yuv.add(s->worker_yuv_ms);
      encode.add(s->worker_encode_ms);
      pipeline.add(s->worker_pipeline_ms);
    }
    b.avg_frame_rate_estimate = fps.value();
    b.avg_round_trip_ms = rtt.value();
    b.avg_setup_latency_ms = setup.value();
    b.avg_bitrate_kbps = bitrate.value();
    b.avg_turn_relay_kbps = relay.value();
    b.avg_capture_ms = capture.value();
    b.avg_fingerprint_ms = fingerprint.value();
    b.avg_yuv_ms = yuv.value();
    b.avg_encode_ms = encode.value();
    b.avg_pipeline_ms = pipeline.value();
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace korvanel::remote_desktop
