#include "webrtc/srtp.hpp"

#include <nss.h>
#include <srtp2/srtp.h>

#include <utility>

#include <fmt/format.h>

namespace korvanel::webrtc {
namespace {

// The most a protect call adds: the tag (16 for GCM, 10 for HMAC-SHA1-80)
// and, for RTCP, the 4-byte index.
constexpr std::size_t kMaxTrailer = SRTP_MAX_TRAILER_LEN;
static_assert(kMaxTrailer == SrtpSession::kMaxTrailer);

Result<srtp_t> make_session(const SrtpKeys& keys, const std::string& key, srtp_ssrc_type_t direction) {
  srtp_policy_t policy{};
  if (keys.profile == SrtpProfile::AeadAes128Gcm) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
  } else {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  }
  std::string material = key;
  policy.key = reinterpret_cast<unsigned char*>(material.data());
  policy.ssrc.type = direction;
  // Out-of-order packets within this window are still accepted.
  policy.window_size = 1024;
  policy.allow_repeat_tx = 1;
  srtp_t session = nullptr;
  srtp_err_status_t status = srtp_create(&session, &policy);
  if (status != srtp_err_status_ok) return fail(fmt::format("srtp_create failed ({})", int(status)));
  return session;
}

Status run(srtp_err_status_t (*fn)(srtp_t, void*, int*), srtp_t session, std::string& packet, bool grows,
           const char* what) {
  int len = int(packet.size());
  // Room for the trailer without writing it first: libsrtp2 fills what it uses.
  if (grows) packet.resize_and_overwrite(packet.size() + kMaxTrailer, [](char*, std::size_t n) { return n; });
  srtp_err_status_t status = fn(session, packet.data(), &len);
  if (status != srtp_err_status_ok) {
    if (grows) packet.resize(packet.size() - kMaxTrailer);
    return fail(fmt::format("{} failed ({})", what, int(status)));
  }
  packet.resize(std::size_t(len));
  return {};
}

// libsrtp2 refuses a second initialisation: one, for the whole process.
// Debian's libsrtp2 ciphers run on NSS, and each cipher it makes opens NSS
// and shuts it down again when nothing else holds it open: srtp_init's
// self-tests then cost 150 ms or more and every session's keys 10 ms more.
// A context held for the process keeps NSS open, so theirs only count; if
// NSS will not open, libsrtp2 still works the slow way.
bool srtp_ready() {
  static const bool initialised = [] {
    [[maybe_unused]] static NSSInitContext* const held =
        NSS_InitContext("", "", "", "", nullptr,
                        NSS_INIT_READONLY | NSS_INIT_NOCERTDB | NSS_INIT_NOMODDB | NSS_INIT_FORCEOPEN |
                            NSS_INIT_NOROOTINIT | NSS_INIT_OPTIMIZESPACE);
    return srtp_init() == srtp_err_status_ok;
  }();
  return initialised;
}

}  // namespace

bool srtp_gcm_available() {
  static const bool available = [] {
    if (!srtp_ready()) return false;
    srtp_policy_t policy{};
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
    unsigned char key[28] = {};
    policy.key = key;
    policy.ssrc.type = ssrc_any_outbound;
    srtp_t session = nullptr;
    bool ok = srtp_create(&session, &policy) == srtp_err_status_ok;
    if (session) srtp_dealloc(session);
    return ok;
  }();
  return available;
}

Result<SrtpSession> SrtpSession::create(const SrtpKeys& keys) {
  if (!srtp_ready()) return fail("srtp_init failed");
  SrtpSession s;
  auto out = make_session(keys, keys.local, ssrc_any_outbound);
  if (!out) return fail(out.error());
  s.outbound_ = *out;
  auto in = make_session(keys, keys.remote, ssrc_any_inbound);
  if (!in) return fail(in.error());
  s.inbound_ = *in;
  return s;
}

SrtpSession::SrtpSession(SrtpSession&& o) noexcept
    : outbound_(std::exchange(o.outbound_, nullptr)), inbound_(std::exchange(o.inbound_, nullptr)) {}

SrtpSession& SrtpSession::operator=(SrtpSession&& o) noexcept {
  std::swap(outbound_, o.outbound_);
  std::swap(inbound_, o.inbound_);
  return *this;
}

SrtpSession::~SrtpSession() {
  if (outbound_) srtp_dealloc(outbound_);
  if (inbound_) srtp_dealloc(inbound_);
}

Status SrtpSession::protect_rtp(std::string& packet) { return run(srtp_protect, outbound_, packet, true, "srtp_protect"); }
Status SrtpSession::protect_rtcp(std::string& packet) {
  return run(srtp_protect_rtcp, outbound_, packet, true, "srtp_protect_rtcp");
}
Status SrtpSession::unprotect_rtp(std::string& packet) {
  return run(srtp_unprotect, inbound_, packet, false, "srtp_unprotect");
}
Status SrtpSession::unprotect_rtcp(std::string& packet) {
  return run(srtp_unprotect_rtcp, inbound_, packet, false, "srtp_unprotect_rtcp");
}

}  // namespace korvanel::webrtc
