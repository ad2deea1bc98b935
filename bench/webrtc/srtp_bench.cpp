// SRTP protect of 1,200-byte RTP packets: our SrtpSession against libsrtp2
// called directly on a fixed buffer, with the same keys and profile, in the
// same run. Prints "name value goal" lines; "#" lines give the context.
#include <srtp2/srtp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "webrtc/srtp.hpp"

using namespace korvanel::webrtc;
using Clock = std::chrono::steady_clock;

namespace {

// The 1188-byte payload plus the 12-byte fixed RTP header gives the 1200-byte packet.
constexpr std::size_t kPayload = 1200 - 12;
constexpr int kPackets = 50000;
constexpr int kRounds = 21;

// Byte 0 is 0x80, which is RTP version 2 with no padding, extension or CSRCs. Byte 1 is payload
// type 102 with the marker clear. Bytes 8 to 11 carry the SSRC, the timestamp stays zero, and the
// sequence number is set for each packet.
std::string rtp_template() {
  std::string p(12 + kPayload, '\x5a');
  p[0] = char(0x80);
  p[1] = 102;
  p[8] = 0x01;
  p[11] = 0x07;
  return p;
}

// The sequence number is big-endian. The 50,000 packets of a round fit in 16 bits, so it never
// wraps within a round.
void set_seq(char* p, std::uint16_t seq) {
  p[2] = char(seq >> 8);
  p[3] = char(seq);
}

double ours(const SrtpKeys& keys) {
  auto session = SrtpSession::create(keys).value();
  const std::string tmpl = rtp_template();
  std::string packet;
  // Room for the trailer is reserved up front, matching the buffer that direct() sizes.
  packet.reserve(tmpl.size() + SRTP_MAX_TRAILER_LEN);
  auto start = Clock::now();
  for (int i = 0; i < kPackets; ++i) {
    // The plaintext is restored before each protect because protection happens in place. This copy
    // is timed, as the memcpy in direct() is.
    packet.assign(tmpl);
    set_seq(packet.data(), std::uint16_t(i));
    if (!session.protect_rtp(packet)) std::abort();
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kPackets;
}

// direct() picks the libsrtp2 policy that matches the profile: AES-GCM with a 16-byte tag, or AES
// counter mode with an 80-bit HMAC-SHA1 tag.
double direct(const SrtpKeys& keys) {
  srtp_policy_t policy{};
  if (keys.profile == SrtpProfile::AeadAes128Gcm) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
  } else {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  }
  // The key is copied because policy.key needs a non-const pointer, and this copy outlives
  // srtp_create.
  std::string key = keys.local;
  policy.key = reinterpret_cast<unsigned char*>(key.data());
  policy.ssrc.type = ssrc_any_outbound;
  policy.window_size = 1024;
  policy.allow_repeat_tx = 1;
  srtp_t session = nullptr;
  if (srtp_create(&session, &policy) != srtp_err_status_ok) std::abort();
  const std::string tmpl = rtp_template();
  std::vector<char> buffer(tmpl.size() + SRTP_MAX_TRAILER_LEN);
  auto start = Clock::now();
  for (int i = 0; i < kPackets; ++i) {
    std::memcpy(buffer.data(), tmpl.data(), tmpl.size());
    set_seq(buffer.data(), std::uint16_t(i));
    int len = int(tmpl.size());
    if (srtp_protect(session, buffer.data(), &len) != srtp_err_status_ok) std::abort();
  }
  double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kPackets;
  srtp_dealloc(session);
  return ns;
}

}  // namespace

int main() {
  // Creating a session initialises libsrtp2 once for the process.
  SrtpKeys gcm{SrtpProfile::AeadAes128Gcm, std::string(28, '\x11'), std::string(28, '\x22')};
  // The counter-mode profile takes 30 bytes, a 16-byte key and a 14-byte salt, where GCM takes 28.
  SrtpKeys cm{SrtpProfile::Aes128CmSha1_80, std::string(30, '\x11'), std::string(30, '\x22')};
  std::printf("# SRTP protect of 1200-byte RTP packets, %d packets, best of %d rounds, ns per packet\n", kPackets,
              kRounds);
  std::printf("# AES-GCM available in this libsrtp2: %s\n", srtp_gcm_available() ? "yes" : "no");
  struct Profile {
    const char* name;
    const SrtpKeys* keys;
  } profiles[] = {{"aead_aes_128_gcm", &gcm}, {"aes128_cm_sha1_80", &cm}};
  for (const auto& p : profiles) {
    // Without GCM support only the counter-mode lines are printed.
    if (p.keys->profile == SrtpProfile::AeadAes128Gcm && !srtp_gcm_available()) continue;
    double best_ours = 1e18, best_direct = 1e18;
    // Interleaved, the order swapped every round, best of all rounds: the
    // machine is shared and the fastest round is the one least disturbed.
    for (int r = 0; r < kRounds; ++r) {
      if (r % 2) {
        best_direct = std::min(best_direct, direct(*p.keys));
        best_ours = std::min(best_ours, ours(*p.keys));
      } else {
        best_ours = std::min(best_ours, ours(*p.keys));
        best_direct = std::min(best_direct, direct(*p.keys));
      }
    }
    std::printf("srtp_protect_%s_libsrtp2_ns %.0f reference\n", p.name, best_direct);
    std::printf("srtp_protect_%s_ours_ns %.0f\n", p.name, best_ours);
    // The goal is for ours to be at most 10% slower than libsrtp2 called directly.
    std::printf("srtp_protect_%s_ratio %.3f <=1.1\n", p.name, best_ours / best_direct);
  }
}
