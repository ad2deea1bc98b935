#pragma once
// The SDP we read (the viewer's offer, as Chromium writes it) and the answer
// we write: BUNDLE over one transport, rtcp-mux, DTLS roles, our codecs only.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace korvanel::webrtc {

struct SdpCodec {
  int payload_type = 0;
  std::string name;  // "H264", "opus", ...
  int clock_rate = 0;
  std::optional<int> channels;
  std::string fmtp;
  std::vector<std::string> feedback;  // a=rtcp-fb values after the payload type
};

struct SdpMedia {
  std::string kind;  // "video", "audio", "application"
  std::uint16_t port = 0;
  std::string protocol;
  std::vector<std::string> formats;
  std::string mid;
  std::string direction = "sendrecv";
  std::vector<SdpCodec> codecs;  // in the order of the m-line
  std::map<int, std::string> extmap;
  bool rtcp_mux = false;
  bool rtcp_rsize = false;
  std::string ice_ufrag, ice_pwd;
  std::string fingerprint_algorithm, fingerprint;  // algorithm lower case, value as written
  std::string setup;
  std::vector<std::string> candidates;  // "candidate:..." lines
  std::optional<std::uint16_t> sctp_port;
  std::optional<std::uint64_t> max_message_size;
};

struct SdpOffer {
  std::vector<std::string> bundle;  // mids of the first BUNDLE group
  std::vector<SdpMedia> media;
  // The transport of the bundle (the first bundled section's values).
  std::string ice_ufrag, ice_pwd;
  std::string fingerprint;  // sha-256, upper-case hex with colons
  std::string setup;        // "actpass", "active" or "passive"
  bool ice_lite = false;
  std::size_t candidate_count() const;
};

// Refuses an offer without ICE credentials or a SHA-256 fingerprint, or
// whose bundled sections disagree about them: we check the peer against
// exactly these values, so none of them may be guessed.
Result<SdpOffer> parse_sdp_offer(std::string_view text);

// Our side of the one transport, and what we will send.
struct SdpAnswerParams {
  std::string ice_ufrag, ice_pwd;
  std::string fingerprint;  // sha-256, upper-case hex with colons
  std::vector<std::string> candidates;  // "candidate:..." lines
  std::uint64_t session_id = 1;
  std::string cname;
  std::string stream_id;
  std::uint32_t video_ssrc = 0, audio_ssrc = 0;
  std::uint64_t max_message_size = 0;
};

// Our DTLS role follows the offer's setup: active for actpass or passive.
bool answer_is_dtls_client(const SdpOffer& offer);

struct SdpAnswer {
  std::string sdp;
  std::optional<std::string> video_mid, audio_mid, data_mid;
  std::optional<int> video_payload_type, audio_payload_type;
};

// The answer: sendonly media with Opus 111, PCMU 0, PCMA 8 and the offered
// H.264 types of packetization-mode 1 (42e01f first); the SCTP section with
// port 5000 and our max-message-size; a section we cannot serve is
// rejected with port 0 and left out of the bundle.
Result<SdpAnswer> write_sdp_answer(const SdpOffer& offer, const SdpAnswerParams& params);

}  // namespace korvanel::webrtc
