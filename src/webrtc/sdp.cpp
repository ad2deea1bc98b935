/*
 * Reads a viewer's SDP offer into an SdpOffer and writes the answer to it. parse_sdp_offer gathers
 * session-level attributes into a scratch SdpMedia, lets each section inherit ICE credentials,
 * fingerprint and setup from it when the section leaves them empty, then checks the lead bundled
 * section and every live bundled section against each other. write_sdp_answer walks the offered
 * sections in order and accepts at most one video, one audio and one SCTP data section, rejecting
 * the rest with port 0. The ICE candidates go only into the first accepted section, and the BUNDLE
 * group lists only the accepted mids.
 */
#include "webrtc/sdp.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "webrtc/candidate.hpp"

namespace korvanel::webrtc {
namespace {

// Empty pieces are dropped, so "a,,b" gives "a" and "b", a leading or trailing separator adds
// nothing, and empty input gives an empty vector; `start <= size` lets the piece after the last
// separator be taken.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find(sep, start);
    if (end == std::string_view::npos) end = s.size();
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Only numbers up to 127 count as RTP payload types; anything else, such as "webrtc-datachannel",
// gives nothing.
std::optional<int> payload_type(std::string_view s) {
  auto v = parse_unsigned(s, 127);
  if (!v) return std::nullopt;
  return int(*v);
}

// Only types listed on the m-line have codecs, so an rtpmap, fmtp or rtcp-fb for any other type is
// ignored by its caller.
SdpCodec* codec(SdpMedia& m, int pt) {
  for (auto& c : m.codecs)
    if (c.payload_type == pt) return &c;
  return nullptr;
}

// One attribute line of a media section or of the session.
void read_attribute(std::string_view name, std::string_view value, SdpMedia& m) {
  // With no space, head is the whole value and rest is empty; "sha-256 AB:CD" gives head "sha-256"
  // and rest "AB:CD".
  auto first_space = value.find(' ');
  std::string_view head = value.substr(0, first_space);
  std::string_view rest = first_space == std::string_view::npos ? "" : value.substr(first_space + 1);
  if (name == "mid") m.mid = value;
  else if (name == "ice-ufrag") m.ice_ufrag = value;
  else if (name == "ice-pwd") m.ice_pwd = value;
  else if (name == "setup") m.setup = lower_ascii(value);
  else if (name == "fingerprint") {
    m.fingerprint_algorithm = lower_ascii(head);
    m.fingerprint = rest;
  } else if (name == "rtcp-mux") m.rtcp_mux = true;
  else if (name == "rtcp-rsize") m.rtcp_rsize = true;
  else if (name == "sendrecv" || name == "sendonly" || name == "recvonly" || name == "inactive") m.direction = name;
  else if (name == "candidate") m.candidates.push_back("candidate:" + std::string(value));
  else if (name == "sctp-port") {
    if (auto v = parse_unsigned(value, 0xFFFF)) m.sctp_port = std::uint16_t(*v);
  } else if (name == "max-message-size") {
    if (auto v = parse_unsigned(value, UINT64_MAX)) m.max_message_size = *v;
  } else if (name == "extmap") {
    // "3/sendrecv urn:x ext" gives id 3 from before the slash and the URI "urn:x", dropping
    // anything after it.
    auto id = parse_unsigned(head.substr(0, head.find('/')), 255);
    if (id) m.extmap[int(*id)] = std::string(rest.substr(0, rest.find(' ')));
  } else if (name == "rtpmap") {
    auto pt = payload_type(head);
    SdpCodec* c = pt ? codec(m, *pt) : nullptr;
    if (!c) return;
    // "opus/48000/2" gives name opus, clock rate 48000 and 2 channels; a part that does not parse
    // leaves that field as it was.
    auto parts = split(rest, '/');
    if (parts.empty()) return;
    c->name = parts[0];
    if (parts.size() > 1)
      if (auto r = parse_unsigned(parts[1], 1000000)) c->clock_rate = int(*r);
    if (parts.size() > 2)
      if (auto ch = parse_unsigned(parts[2], 255)) c->channels = int(*ch);
  } else if (name == "fmtp") {
    auto pt = payload_type(head);
    if (SdpCodec* c = pt ? codec(m, *pt) : nullptr) c->fmtp = rest;
  } else if (name == "rtcp-fb") {
    auto pt = payload_type(head);
    if (SdpCodec* c = pt ? codec(m, *pt) : nullptr) c->feedback.emplace_back(rest);
  }
}

// The key must be passed in lower case, since only the parameter name is lowered; the value comes
// back lowered, and empty when the key is absent. For "level-asymmetry-allowed=1;
// packetization-mode=1" and key packetization-mode the result is "1".
std::string fmtp_value(std::string_view fmtp, std::string_view key) {
  for (auto part : split(fmtp, ';')) {
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    auto eq = part.find('=');
    if (eq != std::string_view::npos && lower_ascii(part.substr(0, eq)) == key) return lower_ascii(part.substr(eq + 1));
  }
  return {};
}

// 32 bytes are 64 hex digits and 31 colons, 95 characters, with a colon at each position 2, 5, 8
// and so on.
bool is_hex_fingerprint(std::string_view s) {
  // 32 bytes as "XX:" pairs.
  if (s.size() != 32 * 3 - 1) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i % 3 == 2) {
      if (s[i] != ':') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}

// Fingerprints are compared and stored in upper case, so hex written in either case matches.
std::string upper(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  return out;
}

}  // namespace

std::size_t SdpOffer::candidate_count() const {
  std::size_t n = 0;
  for (const auto& m : media) n += m.candidates.size();
  return n;
}

Result<SdpOffer> parse_sdp_offer(std::string_view text) {
  SdpOffer offer;
  SdpMedia session;  // session-level attributes, inherited by every section
  SdpMedia* current = &session;
  bool saw_version = false;
  // A trailing '\r' is removed, so CRLF and bare LF both work, and blank lines are skipped.
  for (auto raw : split(text, '\n')) {
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=') return fail("Invalid SDP line: " + std::string(line.substr(0, 80)));
    char kind = line[0];
    std::string_view value = line.substr(2);
    if (kind == 'v') {
      saw_version = true;
    } else if (kind == 'm') {
      auto parts = split(value, ' ');
      if (parts.size() < 3) return fail("Invalid SDP media line: " + std::string(value.substr(0, 80)));
      SdpMedia m;
      m.kind = parts[0];
      // A port written as "9/2" keeps only the part before the slash.
      auto port = parse_unsigned(parts[1].substr(0, parts[1].find('/')), 0xFFFF);
      if (!port) return fail("Invalid SDP media port: " + std::string(parts[1]));
      m.port = std::uint16_t(*port);
      m.protocol = parts[2];
      for (std::size_t i = 3; i < parts.size(); ++i) {
        m.formats.emplace_back(parts[i]);
        // Every format stays in `formats` for echoing in a rejection, but only payload types get a
        // codec entry for the attributes that follow.
        if (auto pt = payload_type(parts[i])) m.codecs.push_back({.payload_type = *pt});
      }
      offer.media.push_back(std::move(m));
      // `current` is reset to the new last element after each push_back, so it is not left
      // pointing into storage the vector may have reallocated.
      current = &offer.media.back();
    } else if (kind == 'a') {
      auto colon = value.find(':');
      std::string_view name = value.substr(0, colon);
      std::string_view attr = colon == std::string_view::npos ? "" : value.substr(colon + 1);
      // group and ice-lite count only at session level, and only the first BUNDLE group is kept.
      if (current == &session && name == "group") {
        auto parts = split(attr, ' ');
        if (!parts.empty() && parts[0] == "BUNDLE" && offer.bundle.empty())
          for (std::size_t i = 1; i < parts.size(); ++i) offer.bundle.emplace_back(parts[i]);
      } else if (current == &session && name == "ice-lite") {
        offer.ice_lite = true;
      } else {
        read_attribute(name, attr, *current);
      }
    }
  }
  if (!saw_version) return fail("Invalid SDP: missing v= line");
  if (offer.media.empty()) return fail("SDP offer has no media sections");

  // The algorithm is inherited together with the fingerprint, so a section never pairs its own
  // algorithm with the session's value.
  for (auto& m : offer.media) {
    if (m.ice_ufrag.empty()) m.ice_ufrag = session.ice_ufrag;
    if (m.ice_pwd.empty()) m.ice_pwd = session.ice_pwd;
    if (m.fingerprint.empty()) {
      m.fingerprint = session.fingerprint;
      m.fingerprint_algorithm = session.fingerprint_algorithm;
    }
    if (m.setup.empty()) m.setup = session.setup;
  }

  // The bundle's transport is the first bundled section (or the first
  // section when the offer does not bundle).
  const SdpMedia* lead = &offer.media.front();
  // A BUNDLE group naming a mid no section has is refused rather than falling back to the first
  // section.
  if (!offer.bundle.empty()) {
    auto it = std::ranges::find_if(offer.media, [&](const SdpMedia& m) { return m.mid == offer.bundle.front(); });
    if (it == offer.media.end()) return fail("SDP BUNDLE group names an unknown mid");
    lead = &*it;
  }
  if (lead->ice_ufrag.empty() || lead->ice_pwd.empty()) return fail("SDP offer carries no ICE credentials");
  if (lead->fingerprint_algorithm != "sha-256" || !is_hex_fingerprint(lead->fingerprint))
    return fail("SDP offer carries no sha-256 fingerprint");
  // Sections outside the bundle or with port 0 are skipped; without a bundle nothing is compared,
  // since `bundled` is then always false.
  for (const auto& m : offer.media) {
    bool bundled = std::ranges::find(offer.bundle, m.mid) != offer.bundle.end();
    if (!bundled || m.port == 0) continue;
    if (m.ice_ufrag != lead->ice_ufrag || m.ice_pwd != lead->ice_pwd ||
        upper(m.fingerprint) != upper(lead->fingerprint))
      return fail("SDP offer's bundled sections disagree about ICE credentials or fingerprint");
  }
  offer.ice_ufrag = lead->ice_ufrag;
  offer.ice_pwd = lead->ice_pwd;
  offer.fingerprint = upper(lead->fingerprint);
  // An offer without a=setup is treated as actpass.
  offer.setup = lead->setup.empty() ? "actpass" : lead->setup;
  if (offer.setup != "actpass" && offer.setup != "active" && offer.setup != "passive")
    return fail("SDP offer has an unknown DTLS setup role '" + offer.setup + "'");
  return offer;
}

// Only when the offer says active is the viewer the DTLS client, making us the server; actpass and
// passive make us the client.
bool answer_is_dtls_client(const SdpOffer& offer) { return offer.setup != "active"; }

namespace {

std::string answer_direction(std::string_view offered) {
  // We only send; a viewer that only sends leaves nothing to do.
  if (offered == "recvonly" || offered == "sendrecv") return "sendonly";
  return "inactive";
}

// Only H.264 at 90 kHz with packetization-mode 1 is taken; the stable partition moves profile
// 42e01f types first and keeps offer order within each group, so 102 (42001f) then 108 (42e01f)
// becomes 108, 102.
std::vector<const SdpCodec*> choose_video(const SdpMedia& m) {
  std::vector<const SdpCodec*> picked;
  for (const auto& c : m.codecs) {
    if (lower_ascii(c.name) != "h264" || c.clock_rate != 90000) continue;
    if (fmtp_value(c.fmtp, "packetization-mode") != "1") continue;
    picked.push_back(&c);
  }
  std::ranges::stable_partition(picked, [](const SdpCodec* c) {
    return fmtp_value(c->fmtp, "profile-level-id").starts_with("42e01f");
  });
  return picked;
}

// The order comes from `wants`, not from the offer, and each name must sit on its listed payload
// type: opus offered on 109 is not picked.
std::vector<const SdpCodec*> choose_audio(const SdpMedia& m) {
  std::vector<const SdpCodec*> picked;
  struct Want {
    int pt;
    const char* name;
    int rate;
  } wants[] = {{111, "opus", 48000}, {0, "pcmu", 8000}, {8, "pcma", 8000}};
  for (const auto& w : wants)
    for (const auto& c : m.codecs)
      if (c.payload_type == w.pt && lower_ascii(c.name) == w.name && c.clock_rate == w.rate) picked.push_back(&c);
  return picked;
}

void write_transport(std::string& out, const SdpAnswerParams& p, const std::string& setup) {
  out += fmt::format("a=ice-ufrag:{}\r\na=ice-pwd:{}\r\na=ice-options:trickle\r\n", p.ice_ufrag, p.ice_pwd);
  out += fmt::format("a=fingerprint:sha-256 {}\r\na=setup:{}\r\n", p.fingerprint, setup);
}

}  // namespace

Result<SdpAnswer> write_sdp_answer(const SdpOffer& offer, const SdpAnswerParams& p) {
  SdpAnswer answer;
  // Our a=setup is always concrete, never actpass.
  std::string setup = answer_is_dtls_client(offer) ? "active" : "passive";
  std::vector<std::string> accepted;
  std::string sections;
  bool candidates_written = false;
  for (const auto& m : offer.media) {
    // Without a BUNDLE group every section counts as bundled.
    bool bundled = offer.bundle.empty() || std::ranges::find(offer.bundle, m.mid) != offer.bundle.end();
    std::vector<const SdpCodec*> codecs;
    bool usable = bundled && m.port != 0;
    bool is_data = m.kind == "application" && m.protocol.find("SCTP") != std::string::npos;
    if (m.kind == "video" && usable) codecs = choose_video(m);
    if (m.kind == "audio" && usable) codecs = choose_audio(m);
    // A media section with no codec we can send is rejected, which also keeps codecs.front() below
    // from running on an empty list.
    if ((m.kind == "video" || m.kind == "audio") && codecs.empty()) usable = false;
    if (!is_data && m.kind != "video" && m.kind != "audio") usable = false;
    // The first usable section of each kind wins; later ones of the same kind are rejected.
    if (m.kind == "video" && usable && answer.video_mid) usable = false;
    if (m.kind == "audio" && usable && answer.audio_mid) usable = false;
    if (is_data && usable && answer.data_mid) usable = false;

    if (!usable) {
      // A rejected section echoes the offered kind, protocol and first format with port 0 and
      // stays inactive.
      std::string first = m.formats.empty() ? "0" : m.formats.front();
      sections += fmt::format("m={} 0 {} {}\r\nc=IN IP4 0.0.0.0\r\n", m.kind, m.protocol, first);
      if (!m.mid.empty()) sections += fmt::format("a=mid:{}\r\n", m.mid);
      sections += "a=inactive\r\n";
      continue;
    }
    accepted.push_back(m.mid);
    if (is_data) {
      sections += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n";
    } else {
      std::string pts;
      for (const auto* c : codecs) pts += " " + std::to_string(c->payload_type);
      sections += fmt::format("m={} 9 UDP/TLS/RTP/SAVPF{}\r\nc=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\n", m.kind, pts);
    }
    // All accepted sections share one transport, so the candidates appear once, in the first of
    // them.
    if (!candidates_written) {
      for (const auto& c : p.candidates) sections += "a=" + c + "\r\n";
      if (!p.candidates.empty()) sections += "a=end-of-candidates\r\n";
      candidates_written = true;
    }
    write_transport(sections, p, setup);
    sections += fmt::format("a=mid:{}\r\n", m.mid);
    if (is_data) {
      // The SCTP port is always 5000, whatever a=sctp-port the offer gave.
      sections += fmt::format("a=sctp-port:5000\r\na=max-message-size:{}\r\n", p.max_message_size);
      answer.data_mid = m.mid;
      continue;
    }
    // Only the sdes:mid extension is echoed, under the id the offer gave it.
    for (const auto& [id, uri] : m.extmap)
      if (uri == "urn:ietf:params:rtp-hdrext:sdes:mid") sections += fmt::format("a=extmap:{} {}\r\n", id, uri);
    sections += "a=" + answer_direction(m.direction) + "\r\n";
    std::uint32_t ssrc = m.kind == "video" ? p.video_ssrc : p.audio_ssrc;
    std::string track = p.stream_id + "-" + m.kind;
    sections += fmt::format("a=msid:{} {}\r\n", p.stream_id, track);
    sections += "a=rtcp-mux\r\n";
    if (m.rtcp_rsize) sections += "a=rtcp-rsize\r\n";
    for (const auto* c : codecs) {
      sections += fmt::format("a=rtpmap:{} {}/{}", c->payload_type, c->name, c->clock_rate);
      if (c->channels) sections += fmt::format("/{}", *c->channels);
      sections += "\r\n";
      // Only nack, nack pli and ccm fir feedback are echoed; other offered values are dropped.
      for (const auto& fb : c->feedback)
        if (fb == "nack" || fb == "nack pli" || fb == "ccm fir")
          sections += fmt::format("a=rtcp-fb:{} {}\r\n", c->payload_type, fb);
      if (!c->fmtp.empty()) sections += fmt::format("a=fmtp:{} {}\r\n", c->payload_type, c->fmtp);
    }
    sections += fmt::format("a=ssrc:{} cname:{}\r\na=ssrc:{} msid:{} {}\r\n", ssrc, p.cname, ssrc, p.stream_id, track);
    if (m.kind == "video") {
      answer.video_mid = m.mid;
      // The first codec is the preferred one from choose_video or choose_audio.
      answer.video_payload_type = codecs.front()->payload_type;
    } else {
      answer.audio_mid = m.mid;
      answer.audio_payload_type = codecs.front()->payload_type;
    }
  }
  if (accepted.empty()) return fail("SDP offer has no section we can answer");
  std::string out = fmt::format("v=0\r\no=- {} 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n", p.session_id);
  // The group appears only when the offer bundled, and lists accepted mids in offer order.
  if (!offer.bundle.empty()) {
    out += "a=group:BUNDLE";
    for (const auto& mid : accepted) out += " " + mid;
    out += "\r\n";
  }
  out += fmt::format("a=msid-semantic: WMS {}\r\n", p.stream_id);
  answer.sdp = out + sections;
  return answer;
}

}  // namespace korvanel::webrtc
