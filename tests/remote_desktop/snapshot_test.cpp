// The snapshot and benchmark records as JSON, the benchmark fold, and the
// status command.
#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "media/hardware_state.hpp"
#include "remote_desktop/session.hpp"
#include "remote_desktop/snapshot.hpp"

namespace korvanel::remote_desktop {
namespace {

// Sets every field except the video encoder profile, three of the worker timings and the last
// error. Those are the five nulls in the golden string.
RemoteWebRtcSessionSnapshot full_snapshot() {
  RemoteWebRtcSessionSnapshot s;
  s.client_id = "c1";
  s.controller_session_id = "ctl";
  s.phase = "video_streaming";
  s.implementation = "native_foundation";
  s.transport_mode = "webrtc_h264_video_foundation";
  s.candidate_mode = "host_candidates_only";
  s.hardware_encoder_preferred = false;
  s.hardware_encoder_process = json::Json{{"preferredNow", false}};
  s.video_encoder_backend = "openh264_software";
  s.target_fps = 12;
  s.capture_max_width = 1600;
  s.target_bitrate_kbps = 4200;
  s.capture_method = "x11_shm";
  s.connected = true;
  s.local_socket_addr = "0.0.0.0:5000";
  s.advertised_candidate_addr = "192.168.1.5:5000";
  s.ice_connection_state = "Completed";
  s.last_signal_type = "offer";
  s.last_signal_at_ms = 10;
  s.offer_received_at_ms = 10;
  s.answer_emitted_at_ms = 12;
  s.connected_at_ms = 40;
  s.local_candidate_count = 1;
  s.remote_candidate_count = 2;
  s.data_channels = {"control", "input"};
  s.peer_bytes_rx = 100;
  s.peer_bytes_tx = 2000;
  s.round_trip_ms = 3;
  s.video_frames_sent = 7;
  s.video_keyframes_sent = 1;
  s.video_frame_rate_estimate = 11.5;
  s.video_dedup_skips = 2;
  s.worker_capture_ms = 1.25;
  s.worker_pipeline_ms = 9.5;
  s.setup_latency_ms = 30;
  s.turn_relay_bytes_rx = 0;
  s.turn_relay_bytes_tx = 0;
  s.notes = {"a", "b"};
  s.created_at_ms = 1;
  s.updated_at_ms = 50;
  return s;
}

// Keys are written in declaration order, and each unset optional is written as null rather than
// left out.
TEST(SnapshotJson, GoldenKeysInOrderWithNulls) {
  std::string expected =
      R"({"clientId":"c1","controllerSessionId":"ctl","phase":"video_streaming","implementation":"native_foundation",)"
      R"("transportMode":"webrtc_h264_video_foundation","candidateMode":"host_candidates_only",)"
      R"("hardwareEncoderPreferred":false,"hardwareEncoderProcess":{"preferredNow":false},)"
      R"("videoEncoderBackend":"openh264_software","videoEncoderProfile":null,"targetFps":12,"captureMaxWidth":1600,)"
      R"("targetBitrateKbps":4200,"captureMethod":"x11_shm","connected":true,"localSocketAddr":"0.0.0.0:5000",)"
      R"("advertisedCandidateAddr":"192.168.1.5:5000","iceConnectionState":"Completed","lastSignalType":"offer",)"
      R"("lastSignalAtMs":10,"offerReceivedAtMs":10,"answerEmittedAtMs":12,"connectedAtMs":40,)"
      R"("localCandidateCount":1,"remoteCandidateCount":2,"dataChannels":["control","input"],"peerBytesRx":100,)"
      R"("peerBytesTx":2000,"roundTripMs":3,"videoFramesSent":7,"videoKeyframesSent":1,"videoFrameRateEstimate":11.5,)"
      R"("videoDedupSkips":2,"workerCaptureMs":1.25,"workerFingerprintMs":null,"workerYuvMs":null,)"
      R"("workerEncodeMs":null,"workerPipelineMs":9.5,"setupLatencyMs":30,"turnRelayBytesRx":0,"turnRelayBytesTx":0,)"
      R"("lastError":null,"notes":["a","b"],"createdAtMs":1,"updatedAtMs":50})";
  auto j = session_snapshot_to_json(full_snapshot());
  EXPECT_EQ(json::dump_compact(j), expected);
  // 45 keys in all, the same count the signalling test sees inside a pong.
  EXPECT_EQ(j.size(), 45u);
  // The record reads back to what was written.
  auto back = json::read_record<RemoteWebRtcSessionSnapshot>(json::to_generic(j));
  // Reads the JSON back through the generic form into a record.
  ASSERT_TRUE(back) << back.error();
  // Rewriting the record gives identical text, so the nulls read back as unset and every set field
  // survives.
  EXPECT_EQ(json::dump_compact(session_snapshot_to_json(*back)), expected);
}

TEST(BenchmarkJson, GoldenKeysInOrder) {
  RemoteEncoderBenchmarkSnapshot b;
  b.backend = "unknown";
  b.session_count = 1;
  b.avg_round_trip_ms = 40.0;
  // Counts that were not set are written as 0, and averages that were not set are written as null.
  // The record has 16 keys.
  auto j = json::write_record(b);
  EXPECT_EQ(j.size(), 16u);
  // 40.0 keeps its decimal point in the compact dump.
  EXPECT_EQ(json::dump_compact(j),
            R"({"backend":"unknown","sessionCount":1,"connectedSessionCount":0,"totalFramesSent":0,)"
            R"("totalKeyframesSent":0,"totalDedupSkips":0,"avgFrameRateEstimate":null,"avgRoundTripMs":40.0,)"
            R"("avgSetupLatencyMs":null,"avgBitrateKbps":null,"avgTurnRelayKbps":null,"avgCaptureMs":null,)"
            R"("avgFingerprintMs":null,"avgYuvMs":null,"avgEncodeMs":null,"avgPipelineMs":null})");
}

// Builds a snapshot with only the backend set. nullopt is grouped as the "unknown" backend.
RemoteWebRtcSessionSnapshot session(std::optional<std::string> backend) {
  RemoteWebRtcSessionSnapshot s;
  s.video_encoder_backend = std::move(backend);
  return s;
}

TEST(BenchmarkFold, GroupsByBackendWithMeansOverPresentValues) {
  auto a = session("openh264_software");
  a.round_trip_ms = 40;
  a.connected = true;
  a.video_frames_sent = 10;
  a.video_keyframes_sent = 2;
  auto b = session("openh264_software");
  b.video_frames_sent = 5;
  b.worker_encode_ms = 3.0;
  auto c = session(std::nullopt);
  // The input order is c, a, b. In the output the named backend comes first and unknown second.
  auto out = build_encoder_benchmarks({c, a, b});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].backend, "openh264_software");
  EXPECT_EQ(out[0].session_count, 2u);
  EXPECT_EQ(out[0].connected_session_count, 1u);
  // Frame counts are summed across the group: 10 + 5 = 15.
  EXPECT_EQ(out[0].total_frames_sent, 15u);
  EXPECT_EQ(out[0].total_keyframes_sent, 2u);
  // Means are taken only over sessions that have the value. Only a has a round trip, so the mean
  // is 40, not 20.
  EXPECT_EQ(out[0].avg_round_trip_ms, 40.0);
  // Likewise, only b has an encode time, so the mean is 3.0.
  EXPECT_EQ(out[0].avg_encode_ms, 3.0);
  // No session in the group has a setup latency, so the average stays unset.
  EXPECT_FALSE(out[0].avg_setup_latency_ms);
  EXPECT_EQ(out[1].backend, "unknown");
  EXPECT_EQ(out[1].session_count, 1u);
  // An empty input gives no groups.
  EXPECT_TRUE(build_encoder_benchmarks({}).empty());
}

TEST(BenchmarkFold, RatesNeedASecondConnectedAndSomeBytes) {
  struct Case {
    const char* what;
    std::optional<std::uint64_t> connected_at;
    std::uint64_t updated_at;
    std::optional<std::uint64_t> tx, relay_tx, relay_rx;
    std::optional<double> bitrate, relay;
  };
  // Rates are computed from connected time to updated time. The 10 s case runs from 1000 to 11000
  // ms: 1,250,000 bytes × 8 / 10 s = 1,000 kbps. The relay case runs 8 s: 1,000 bytes × 8 / 8 s =
  // 1 kbps. Under a second connected, no bytes, never connected, or updated before connected all
  // give no rate.
  std::vector<Case> cases = {
      {"500 ms connected", 1000, 1500, 1'000'000, 5000, 0, std::nullopt, std::nullopt},
      {"10 s, 1.25 MB", 1000, 11000, 1'250'000, std::nullopt, std::nullopt, 1000.0, std::nullopt},
      {"relay counters both 0", 0, 600'000, std::nullopt, 0, 0, std::nullopt, std::nullopt},
      {"relay rx only", 0, 8000, std::nullopt, std::nullopt, 1000, std::nullopt, 1.0},
      {"never connected", std::nullopt, 60'000, 1'000'000, 1000, 1000, std::nullopt, std::nullopt},
      {"updated before connected", 5000, 1000, 1'000'000, 1000, 0, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = session("x");
    s.connected_at_ms = c.connected_at;
    s.updated_at_ms = c.updated_at;
    s.peer_bytes_tx = c.tx;
    s.turn_relay_bytes_tx = c.relay_tx;
    s.turn_relay_bytes_rx = c.relay_rx;
    EXPECT_EQ(average_send_kbps(s), c.bitrate);
    EXPECT_EQ(average_turn_relay_kbps(s), c.relay);
    // A group of one reports that session's own rates as its averages.
    auto folded = build_encoder_benchmarks({s});
    EXPECT_EQ(folded[0].avg_bitrate_kbps, c.bitrate);
    EXPECT_EQ(folded[0].avg_turn_relay_kbps, c.relay);
  }
}

TEST(SessionSnapshot, HardwareFieldsAreReadFreshOnEveryCopy) {
  SessionState state;
  state.snapshot.hardware_encoder_preferred = true;
  state.snapshot.hardware_encoder_process = "stale";
  // Each copy replaces the stored hardware fields with current values, so neither the stored true
  // nor "stale" survives.
  auto copy = webrtc_session_snapshot(state);
  EXPECT_EQ(copy.hardware_encoder_preferred, media::hardware_encoder_preferred_now());
  EXPECT_EQ(copy.hardware_encoder_process, media::hardware_encoder_state_json());
  EXPECT_TRUE(copy.hardware_encoder_process.is_object());
}

TEST(StatusCommand, WithoutSessions) {
  auto state = app::new_app_state();
  // With no sessions, the status reports a null active session, empty session and benchmark lists,
  // and fixed capability fields.
  auto status = get_remote_webrtc_status_cmd(*state);
  ASSERT_TRUE(status);
  json::Json expected = {{"activeSession", nullptr},
                         {"benchmarks", json::Json::array()},
                         {"candidateMode", "host_plus_srflx_plus_relay"},
                         {"hardwareEncoderPreferred", media::hardware_encoder_preferred_now()},
                         {"hardwareEncoderProcess", media::hardware_encoder_state_json()},
                         {"implementation", "native_foundation"},
                         {"sessions", json::Json::array()},
                         {"stunGatheringImplemented", true},
                         {"stunTurnGatheringImplemented", true},
                         {"turnGatheringImplemented", true},
                         {"transportMode", "webrtc_h264_video_foundation"}};
  EXPECT_EQ(*status, expected);
}

}  // namespace
}  // namespace korvanel::remote_desktop
