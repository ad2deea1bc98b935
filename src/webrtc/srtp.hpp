#pragma once
// SRTP and SRTCP on libsrtp2 with the keys DTLS exported. Packets are
// protected and unprotected in place: the buffer grows by the tag, nothing
// is copied.
#include <cstddef>
#include <string>

#include "base/result.hpp"
#include "webrtc/dtls.hpp"

struct srtp_ctx_t_;

namespace korvanel::webrtc {

class SrtpSession {
 public:
  // What protecting may add to a packet (the tag, room for an MKI): a
  // packet built with this much spare capacity is protected without moving.
  static constexpr std::size_t kMaxTrailer = 144;

  static Result<SrtpSession> create(const SrtpKeys& keys);
  SrtpSession(SrtpSession&& other) noexcept;
  SrtpSession& operator=(SrtpSession&& other) noexcept;
  ~SrtpSession();

  // `packet` holds a plain RTP (RTCP) packet and gets the protected one.
  Status protect_rtp(std::string& packet);
  Status protect_rtcp(std::string& packet);
  // `packet` holds a protected packet and gets the plain one.
  Status unprotect_rtp(std::string& packet);
  Status unprotect_rtcp(std::string& packet);

 private:
  SrtpSession() = default;
  srtp_ctx_t_* outbound_ = nullptr;
  srtp_ctx_t_* inbound_ = nullptr;
};

}  // namespace korvanel::webrtc
