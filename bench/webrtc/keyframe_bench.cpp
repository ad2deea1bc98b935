// Packetising and protecting a 720p H.264 key frame (encoded here with
// OpenH264): our RtpWriter and SrtpSession together, against libsrtp2
// protecting the same packets alone, made beforehand, in the same run.
// Prints "name value goal" lines; "#" lines give the context.
#include <srtp2/srtp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "h264_source.hpp"
#include "webrtc/rtp.hpp"
#include "webrtc/srtp.hpp"

using namespace korvanel::webrtc;
using Clock = std::chrono::steady_clock;

namespace {

// Each round protects the key frame this many times, and every figure is the mean time per frame
// over those frames.
constexpr int kFrames = 200;
constexpr int kRounds = 15;

// Both benchmarks protect with the local key only. AES-128-GCM takes 28 bytes of key and salt, 16
// for the key and 12 for the salt.
SrtpKeys keys() { return {SrtpProfile::AeadAes128Gcm, std::string(28, '\x11'), std::string(28, '\x22')}; }

// Only the loop is timed, so creating the session and the writer stays outside the figure. Each
// frame pays for packetising the key frame and for protecting every packet that results.
double ours(const std::string& key_frame) {
  auto session = SrtpSession::create(keys()).value();
  RtpWriter writer("0", "video", 0x1234, {{.payload_type = 102, .name = "H264", .clock_rate = 90000}}, 7, 1);
  auto start = Clock::now();
  for (int i = 0; i < kFrames; ++i) {
    // A 90 kHz clock at 30 frames a second moves 3000 ticks a frame; frame 2, for example, gets
    // timestamp 6000.
    auto packets = writer.write(102, 0, std::uint64_t(i) * 3000, key_frame, 0).value();
    for (auto& p : packets)
      if (!session.protect_rtp(p)) std::abort();
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kFrames;
}

// Only the protection is timed here, on packets that were packetised beforehand. Each packet is
// copied into the buffer again because srtp_protect works in place and appends its tag.
double direct(const std::vector<std::string>& packets) {
  srtp_policy_t policy{};
  srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
  srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
  std::string key = keys().local;
  policy.key = reinterpret_cast<unsigned char*>(key.data());
  policy.ssrc.type = ssrc_any_outbound;
  policy.window_size = 1024;
  // With this set, libsrtp2 does not reject a sequence number it has already protected.
  policy.allow_repeat_tx = 1;
  srtp_t session = nullptr;
  if (srtp_create(&session, &policy) != srtp_err_status_ok) std::abort();
  // The buffer is sized for the largest RTP packet plus the trailer, since srtp_protect grows len
  // by the tag.
  std::vector<char> buffer(kMaxRtpPacket + SRTP_MAX_TRAILER_LEN);
  std::uint16_t seq = 0;
  auto start = Clock::now();
  for (int i = 0; i < kFrames; ++i) {
    for (const auto& p : packets) {
      std::memcpy(buffer.data(), p.data(), p.size());
      // Each packet gets the next sequence number, written big-endian into bytes 2 and 3. The
      // 16-bit counter wraps after 65535.
      buffer[2] = char(seq >> 8);
      buffer[3] = char(seq++);
      int len = int(p.size());
      if (srtp_protect(session, buffer.data(), &len) != srtp_err_status_ok) std::abort();
    }
  }
  double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kFrames;
  srtp_dealloc(session);
  return us;
}

}  // namespace

int main() {
  korvanel::webrtc::testing::H264Source source(1280, 720, 30, 4'000'000);
  if (!source.ok()) return std::puts("OpenH264 did not start"), 1;
  std::string key_frame = source.next();
  if (!source.last_was_key_frame()) return std::puts("the first frame is not a key frame"), 1;
  if (!srtp_gcm_available()) return std::puts("libsrtp2 has no AES-GCM here"), 1;
  RtpWriter probe("0", "video", 0x1234, {{.payload_type = 102, .name = "H264", .clock_rate = 90000}}, 7, 1);
  // The probe uses the same writer settings as ours(), so direct() protects the same packets that
  // ours() produces.
  auto packets = probe.write(102, 0, 0, key_frame, 0).value();
  std::printf("# 720p key frame of %zu bytes in %zu RTP packets, AES-GCM, %d frames a round, best of %d rounds\n",
              key_frame.size(), packets.size(), kFrames, kRounds);
  double best_ours = 1e18, best_direct = 1e18;
  for (int r = 0; r < kRounds; ++r) {
    // Odd rounds run the reference first, so neither side always runs first.
    if (r % 2) {
      best_direct = std::min(best_direct, direct(packets));
      best_ours = std::min(best_ours, ours(key_frame));
    } else {
      best_ours = std::min(best_ours, ours(key_frame));
      best_direct = std::min(best_direct, direct(packets));
    }
  }
  std::printf("keyframe_protect_libsrtp2_us %.1f reference\n", best_direct);
  std::printf("keyframe_packetize_protect_ours_us %.1f\n", best_ours);
  // The goal is a ratio of 1.2 or less, and ours also includes the packetising that the reference
  // skips.
  std::printf("keyframe_ratio %.3f <=1.2\n", best_ours / best_direct);
}
