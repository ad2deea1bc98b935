/*
 * Reads and writes ICE candidate attribute lines and computes candidate priorities.
 * parse_candidate trims the line, strips an optional "a=" and the "candidate:" prefix, and splits
 * the rest on whitespace. A cursor then consumes the fixed fields in order: foundation, component,
 * protocol, priority, address, port, "typ" and type. After those it loops over name/value
 * extension pairs. Numeric fields go through parse_unsigned with each field's own ceiling, and
 * each error names its field. format_candidate writes the fields back in the same order, without
 * "a=" and without the extensions the parser skipped.
 */
#include "webrtc/candidate.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "base/utf8.hpp"

namespace korvanel::webrtc {
namespace {

// Splits on runs of ASCII whitespace and drops empty tokens, so leading, trailing and doubled
// spaces are ignored; an empty or all-space input yields no tokens. The views point into s, so
// they are only valid while the caller's string lives.
std::vector<std::string_view> tokens(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

// Accepts only ASCII digits, with no sign or spaces, and allows leading zeros. The check runs
// before the multiply, so v never exceeds max. With max 65535 and "65536", v is 6553 before the
// last digit and (65535 - 6) / 10 is 6552, so it fails. "65535" passes because 6553 is not above
// (65535 - 5) / 10.
Result<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    if (v > (max - std::uint64_t(c - '0')) / 10) return fail("number too large to fit in target type");
    v = v * 10 + std::uint64_t(c - '0');
  }
  return v;
}

std::string_view candidate_type_name(CandidateType type) {
  switch (type) {
    case CandidateType::Host: return "host";
    case CandidateType::Srflx: return "srflx";
    case CandidateType::Prflx: return "prflx";
    case CandidateType::Relay: return "relay";
  }
  // Only reached for a value outside the four enumerators.
  return "host";
}

Result<IceCandidate> parse_candidate(std::string_view line) {
  std::string_view s = trim_ascii(line);
  if (s.starts_with("a=")) s.remove_prefix(2);
  constexpr std::string_view kPrefix = "candidate:";
  // Checked after the optional "a=" is removed, so both forms parse; the prefix match is
  // case-sensitive.
  if (!s.starts_with(kPrefix)) return fail("missing 'candidate:' prefix");
  auto t = tokens(s.substr(kPrefix.size()));
  IceCandidate c;
  std::size_t i = 0;
  // Cursor over the tokens: each call hands out the next one, or nullopt at the end, which each
  // field turns into its own "missing ..." error.
  auto next = [&]() -> std::optional<std::string_view> {
    if (i >= t.size()) return std::nullopt;
    return t[i++];
  };
  auto foundation = next();
  if (!foundation) return fail("missing foundation");
  c.foundation = std::string(*foundation);

  auto component = next();
  if (!component) return fail("missing component id");
  auto comp = parse_unsigned(*component, 0xFFFF);
  if (!comp) return fail("bad component id: " + comp.error());
  c.component = std::uint16_t(*comp);

  auto protocol = next();
  if (!protocol) return fail("missing protocol");
  // Compared after lower-casing, so "UDP" is accepted and stored as "udp".
  c.protocol = lower_ascii(*protocol);
  if (c.protocol != "udp" && c.protocol != "tcp" && c.protocol != "ssltcp" && c.protocol != "tls")
    return fail("invalid protocol");

  auto priority = next();
  if (!priority) return fail("missing priority");
  auto prio = parse_unsigned(*priority, 0xFFFFFFFF);
  if (!prio) return fail("bad priority: " + prio.error());
  c.priority = std::uint32_t(*prio);

  auto address = next();
  if (!address) return fail("missing address");
  auto ip = IpAddress::parse(*address);
  if (!ip) return fail("bad address: " + ip.error());
  c.address.ip = *ip;

  auto port = next();
  if (!port) return fail("missing port");
  auto p = parse_unsigned(*port, 0xFFFF);
  if (!p) return fail("bad port: " + p.error());
  c.address.port = std::uint16_t(*p);

  auto typ = next();
  if (!typ) return fail("missing 'typ' token");
  if (*typ != "typ") return fail("expected 'typ', got '" + std::string(*typ) + "'");
  auto type = next();
  if (!type) return fail("missing candidate type");
  if (*type == "host") c.type = CandidateType::Host;
  else if (*type == "srflx") c.type = CandidateType::Srflx;
  else if (*type == "prflx") c.type = CandidateType::Prflx;
  else if (*type == "relay") c.type = CandidateType::Relay;
  else return fail("unsupported candidate type '" + std::string(*type) + "'");

  // raddr and rport are collected separately and only combined after the loop, so they may come in
  // either order, and a later repeat overwrites an earlier one.
  std::optional<IpAddress> raddr;
  std::optional<std::uint16_t> rport;
  while (auto name = next()) {
    if (*name == "raddr") {
      auto v = next();
      if (!v) return fail("missing raddr value");
      auto a = IpAddress::parse(*v);
      if (!a) return fail("bad raddr: " + a.error());
      raddr = *a;
    } else if (*name == "rport") {
      auto v = next();
      if (!v) return fail("missing rport value");
      auto n = parse_unsigned(*v, 0xFFFF);
      if (!n) return fail("bad rport: " + n.error());
      rport = std::uint16_t(*n);
    } else if (*name == "ufrag") {
      auto v = next();
      if (!v) return fail("missing ufrag value");
      c.ufrag = std::string(*v);
    } else {
      // Unknown names are taken to carry one value, which is skipped with them; a trailing name
      // with no value just ends the loop.
      next();  // an extension we do not use, with its value
    }
  }
  // If only one of raddr or rport was given, related stays empty.
  if (raddr && rport) c.related = Endpoint{*raddr, *rport};
  return c;
}

std::string format_candidate(const IceCandidate& c) {
  std::string out = "candidate:" + c.foundation + " " + std::to_string(c.component) + " " + c.protocol + " " +
                    std::to_string(c.priority) + " " + c.address.ip.to_string() + " " +
                    std::to_string(c.address.port) + " typ " + std::string(candidate_type_name(c.type));
  if (c.related) out += " raddr " + c.related->ip.to_string() + " rport " + std::to_string(c.related->port);
  if (c.ufrag) out += " ufrag " + *c.ufrag;
  return out;
}

std::uint32_t candidate_priority(CandidateType type, std::uint16_t local_preference, std::uint16_t component) {
  std::uint32_t type_pref = 0;
  switch (type) {
    case CandidateType::Host: type_pref = 126; break;
    case CandidateType::Prflx: type_pref = 110; break;
    case CandidateType::Srflx: type_pref = 100; break;
    case CandidateType::Relay: type_pref = 0; break;
  }
  // Type preference fills the top 8 bits, local preference the middle 16, and 256 minus the
  // component the low 8. For Host, 65535 and component 1: 126<<24 is 2113929216, 65535<<8 is
  // 16776960, and adding 255 gives 2130706431.
  return (type_pref << 24) | (std::uint32_t(local_preference) << 8) | (256u - component);
}

}  // namespace korvanel::webrtc
