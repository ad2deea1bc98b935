/*
 * Defines the record each session keeps of itself and the per-backend benchmark record folded from
 * many such records. Both expose their members through a fields visitor that names each JSON key,
 * marks it required or optional, and fixes the key order. session_snapshot_to_json writes a
 * session record through json::write_record. The free functions at the end derive rates and
 * benchmark records from session records without changing them.
 */
#pragma once
// The record every remote-desktop session keeps of itself, what the page,
// the viewer and the status command see of it, and the per-backend fold of
// those records that the status command reports.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace korvanel::remote_desktop {

// The stack's token with "_foundation": the viewer checks for exactly this.
std::string implementation_label();
// Shown as transportMode both in each session snapshot and in the status command.
inline constexpr std::string_view kTransportMode = "webrtc_h264_video_foundation";
// The candidate_mode each session is created with.
inline constexpr std::string_view kHostCandidatesOnly = "host_candidates_only";

// One per session, held in SessionState and read by copying it whole under that state's mutex.
struct RemoteWebRtcSessionSnapshot {
  static constexpr std::string_view kRecordName = "RemoteWebRtcSessionSnapshot";
  std::string client_id;
  // Compared with the sessionId of incoming signals. A differing id marks a signal stale, or, for
  // offers and transport configs, replaces the session.
  std::optional<std::string> controller_session_id;
  // Starts as "awaiting_offer". A session whose phase is "closed" sorts last in listings.
  std::string phase;
  std::string implementation;
  std::string transport_mode;
  std::string candidate_mode;
  // Both hardware fields are overwritten with current values whenever a snapshot is copied out or
  // emitted.
  bool hardware_encoder_preferred = false;
  json::Json hardware_encoder_process;
  // Benchmarks group sessions by this value; a session without one counts as "unknown".
  std::optional<std::string> video_encoder_backend;
  std::optional<std::string> video_encoder_profile;
  std::optional<std::uint32_t> target_fps;
  std::optional<std::int32_t> capture_max_width;
  std::optional<std::uint32_t> target_bitrate_kbps;
  std::optional<std::string> capture_method;
  // Connected sessions sort first in listings and count toward a benchmark's connected total.
  bool connected = false;
  std::optional<std::string> local_socket_addr;
  std::optional<std::string> advertised_candidate_addr;
  std::optional<std::string> ice_connection_state;
  std::optional<std::string> last_signal_type;
  std::optional<std::uint64_t> last_signal_at_ms;
  std::optional<std::uint64_t> offer_received_at_ms;
  std::optional<std::uint64_t> answer_emitted_at_ms;
  // Start of the window that both rates are averaged over; when absent, neither rate is given.
  std::optional<std::uint64_t> connected_at_ms;
  // The number of host candidates the stack accepted at set-up.
  std::uint32_t local_candidate_count = 0;
  std::uint32_t remote_candidate_count = 0;
  std::vector<std::string> data_channels;
  std::optional<std::uint64_t> peer_bytes_rx;
  // Needed for the average send rate; when absent, no send rate is given.
  std::optional<std::uint64_t> peer_bytes_tx;
  std::optional<std::uint64_t> round_trip_ms;
  std::optional<std::uint64_t> video_frames_sent;
  std::optional<std::uint64_t> video_keyframes_sent;
  std::optional<double> video_frame_rate_estimate;
  std::optional<std::uint64_t> video_dedup_skips;
  std::optional<double> worker_capture_ms;
  std::optional<double> worker_fingerprint_ms;
  std::optional<double> worker_yuv_ms;
  std::optional<double> worker_encode_ms;
  std::optional<double> worker_pipeline_ms;
  std::optional<std::uint64_t> setup_latency_ms;
  // Added with saturation to turn_relay_bytes_tx for the relay rate.
  std::optional<std::uint64_t> turn_relay_bytes_rx;
  std::optional<std::uint64_t> turn_relay_bytes_tx;
  std::optional<std::string> last_error;
  // The first setup_notes entries are set-up notes that trimming keeps. Later notes roll once
  // kMaxNotes is passed.
  std::vector<std::string> notes;
  std::uint64_t created_at_ms = 0;
  // Ends the rate window and orders listings, with the most recently updated first.
  std::uint64_t updated_at_ms = 0;

  // Each call names one JSON key, and the calls' order is the keys' order in the output. A member
  // left out here does not reach the JSON.
  template <class V>
  void fields(V& v) {
    v.required("clientId", client_id);
    v.optional("controllerSessionId", controller_session_id);
    v.required("phase", phase);
    v.required("implementation", implementation);
    v.required("transportMode", transport_mode);
    v.required("candidateMode", candidate_mode);
    v.required("hardwareEncoderPreferred", hardware_encoder_preferred);
    v.required("hardwareEncoderProcess", hardware_encoder_process);
    v.optional("videoEncoderBackend", video_encoder_backend);
    v.optional("videoEncoderProfile", video_encoder_profile);
    v.optional("targetFps", target_fps);
    v.optional("captureMaxWidth", capture_max_width);
    v.optional("targetBitrateKbps", target_bitrate_kbps);
    v.optional("captureMethod", capture_method);
    v.required("connected", connected);
    v.optional("localSocketAddr", local_socket_addr);
    v.optional("advertisedCandidateAddr", advertised_candidate_addr);
    v.optional("iceConnectionState", ice_connection_state);
    v.optional("lastSignalType", last_signal_type);
    v.optional("lastSignalAtMs", last_signal_at_ms);
    v.optional("offerReceivedAtMs", offer_received_at_ms);
    v.optional("answerEmittedAtMs", answer_emitted_at_ms);
    v.optional("connectedAtMs", connected_at_ms);
    v.required("localCandidateCount", local_candidate_count);
    v.required("remoteCandidateCount", remote_candidate_count);
    v.required("dataChannels", data_channels);
    v.optional("peerBytesRx", peer_bytes_rx);
    v.optional("peerBytesTx", peer_bytes_tx);
    v.optional("roundTripMs", round_trip_ms);
    v.optional("videoFramesSent", video_frames_sent);
    v.optional("videoKeyframesSent", video_keyframes_sent);
    v.optional("videoFrameRateEstimate", video_frame_rate_estimate);
    v.optional("videoDedupSkips", video_dedup_skips);
    v.optional("workerCaptureMs", worker_capture_ms);
    v.optional("workerFingerprintMs", worker_fingerprint_ms);
    v.optional("workerYuvMs", worker_yuv_ms);
    v.optional("workerEncodeMs", worker_encode_ms);
    v.optional("workerPipelineMs", worker_pipeline_ms);
    v.optional("setupLatencyMs", setup_latency_ms);
    v.optional("turnRelayBytesRx", turn_relay_bytes_rx);
    v.optional("turnRelayBytesTx", turn_relay_bytes_tx);
    v.optional("lastError", last_error);
    v.required("notes", notes);
    v.required("createdAtMs", created_at_ms);
    v.required("updatedAtMs", updated_at_ms);
  }
};

// One per encoder backend. It holds counts and saturating totals over all the backend's sessions,
// and averages that stay absent when no member reports the figure.
struct RemoteEncoderBenchmarkSnapshot {
  static constexpr std::string_view kRecordName = "RemoteEncoderBenchmarkSnapshot";
  std::string backend;
  std::uint64_t session_count = 0;
  // The number of member sessions with connected set.
  std::uint64_t connected_session_count = 0;
  std::uint64_t total_frames_sent = 0;
  std::uint64_t total_keyframes_sent = 0;
  std::uint64_t total_dedup_skips = 0;
  std::optional<double> avg_frame_rate_estimate;
  std::optional<double> avg_round_trip_ms;
  std::optional<double> avg_setup_latency_ms;
  // The mean of each member's average_send_kbps, over the members that have one.
  std::optional<double> avg_bitrate_kbps;
  std::optional<double> avg_turn_relay_kbps;
  std::optional<double> avg_capture_ms;
  std::optional<double> avg_fingerprint_ms;
  std::optional<double> avg_yuv_ms;
  std::optional<double> avg_encode_ms;
  std::optional<double> avg_pipeline_ms;

  template <class V>
  void fields(V& v) {
    v.required("backend", backend);
    v.required("sessionCount", session_count);
    v.required("connectedSessionCount", connected_session_count);
    v.required("totalFramesSent", total_frames_sent);
    v.required("totalKeyframesSent", total_keyframes_sent);
    v.required("totalDedupSkips", total_dedup_skips);
    v.optional("avgFrameRateEstimate", avg_frame_rate_estimate);
    v.optional("avgRoundTripMs", avg_round_trip_ms);
    v.optional("avgSetupLatencyMs", avg_setup_latency_ms);
    v.optional("avgBitrateKbps", avg_bitrate_kbps);
    v.optional("avgTurnRelayKbps", avg_turn_relay_kbps);
    v.optional("avgCaptureMs", avg_capture_ms);
    v.optional("avgFingerprintMs", avg_fingerprint_ms);
    v.optional("avgYuvMs", avg_yuv_ms);
    v.optional("avgEncodeMs", avg_encode_ms);
    v.optional("avgPipelineMs", avg_pipeline_ms);
  }
};

// The 45 keys in declaration order.
json::Ordered session_snapshot_to_json(const RemoteWebRtcSessionSnapshot& snapshot);

// A session's average send bitrate and TURN relay rate in kbit/s, over the
// time it has been connected (at least a second of it).
std::optional<double> average_send_kbps(const RemoteWebRtcSessionSnapshot& s);
// The relay rate counts bytes received and sent together.
std::optional<double> average_turn_relay_kbps(const RemoteWebRtcSessionSnapshot& s);

// One record per backend ("unknown" for sessions without one), in
// ascending order of the backend name.
std::vector<RemoteEncoderBenchmarkSnapshot> build_encoder_benchmarks(
    const std::vector<RemoteWebRtcSessionSnapshot>& snapshots);

}  // namespace korvanel::remote_desktop
