/*
 * Turns what an encoder returns into an H.264 Annex-B stream. to_annex_b tries these in order:
 * bytes that already hold a start code pass unchanged, then an exact walk of 4-byte big-endian
 * length prefixes, then the payload of the first "mdat" box, then a loose length walk. append_unit
 * writes each unit found after a 4-byte start code. avcc_to_annex_b extracts the SPS and PPS of an
 * avcC record, and with_parameter_sets puts them in front of an IDR access unit that lacks both,
 * using nal_types to read the unit types.
 */
#include "media/annexb.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

namespace korvanel::media {
namespace {

constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};

std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

void append_unit(Bytes& out, std::span<const std::uint8_t> unit) {
  out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
  out.insert(out.end(), unit.begin(), unit.end());
}

// Length-prefixed units rewritten with start codes; `exact` demands that
// the walk ends on the last byte and every unit is of type 1-23.
std::optional<Bytes> length_prefixed(std::span<const std::uint8_t> bytes, bool exact) {
  Bytes out;
  std::size_t at = 0;
  while (at + 4 <= bytes.size()) {
    const std::uint32_t length = be32(bytes, at);
    // A zero length or one past the remaining bytes ends the walk, and exact mode then rejects
    // because `at` falls short of the size. Example: 10 bytes whose prefix says 6 cover bytes
    // 4..9, so at becomes 10 and the walk is exact.
    if (length == 0 || length > bytes.size() - at - 4) break;
    const auto unit = bytes.subspan(at + 4, length);
    // The low five bits of the first header byte are the NAL type; the length check above
    // guarantees unit[0] exists.
    const int type = unit[0] & 0x1F;
    if (exact && (type < 1 || type > 23)) return std::nullopt;
    append_unit(out, unit);
    at += 4 + length;
  }
  if (exact && at != bytes.size()) return std::nullopt;
  return out;
}

std::optional<std::span<const std::uint8_t>> mdat_payload(std::span<const std::uint8_t> bytes) {
  std::size_t at = 0;
  while (at + 8 <= bytes.size()) {
    const std::uint32_t size = be32(bytes, at);
    // A size below the 8-byte box header cannot move the walk forward, so it stops.
    if (size < 8) break;
    // A box that claims more than the buffer holds is cut to the bytes present, so a truncated
    // mdat still gives its payload.
    const std::size_t available = std::min<std::size_t>(size, bytes.size() - at);
    if (std::memcmp(&bytes[at + 4], "mdat", 4) == 0) return bytes.subspan(at + 8, available - 8);
    at += size;
  }
  return std::nullopt;
}

}  // namespace

bool contains_start_code(std::span<const std::uint8_t> b) {
  for (std::size_t i = 0; i + 2 < b.size(); ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) return true;
  }
  return false;
}

Bytes to_annex_b(std::span<const std::uint8_t> bytes) {
  if (contains_start_code(bytes)) return Bytes(bytes.begin(), bytes.end());
  if (bytes.size() > 7) {
    if (auto units = length_prefixed(bytes, true)) return *units;
  }
  // The non-exact walk never returns nullopt, so dereferencing is sound here and on the next line.
  if (auto payload = mdat_payload(bytes)) return *length_prefixed(*payload, false);
  return *length_prefixed(bytes, false);
}

Bytes avcc_to_annex_b(std::span<const std::uint8_t> r) {
  if (r.size() <= 6 || r[0] != 1) return {};
  Bytes out;
  // Bytes 0-4 are the version, profile, compatibility, level and length-size fields; byte 5 holds
  // the SPS count in its low five bits.
  std::size_t at = 5;
  auto read_sets = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      if (at + 2 > r.size()) return false;
      // Each parameter set has a 2-byte big-endian length.
      const std::size_t length = (std::size_t{r[at]} << 8) | r[at + 1];
      at += 2;
      if (length > r.size() - at) return false;
      append_unit(out, r.subspan(at, length));
      at += length;
    }
    return true;
  };
  const std::size_t sps_count = r[at++] & 0x1F;
  if (!read_sets(sps_count)) return {};
  // The PPS count byte must follow the SPS list.
  if (at >= r.size()) return {};
  const std::size_t pps_count = r[at++];
  if (!read_sets(pps_count)) return {};
  return out;
}

Bytes find_avcc_parameter_sets(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t kType[] = {'a', 'v', 'c', 'C'};
  const auto it = std::search(bytes.begin(), bytes.end(), std::begin(kType), std::end(kType));
  if (it == bytes.end()) return {};
  // The four type bytes are skipped so the record starts at its version byte.
  return avcc_to_annex_b(bytes.subspan(static_cast<std::size_t>(it - bytes.begin()) + 4));
}

std::vector<int> nal_types(std::span<const std::uint8_t> b) {
  std::vector<int> types;
  for (std::size_t i = 0; i + 3 < b.size(); ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      types.push_back(b[i + 3] & 0x1F);
      // Together with the loop increment this jumps past the type byte. A 4-byte start code is
      // found through its last three bytes.
      i += 2;
    }
  }
  return types;
}

Bytes with_parameter_sets(Bytes access_unit, std::span<const std::uint8_t> parameter_sets) {
  if (parameter_sets.empty()) return access_unit;
  const auto types = nal_types(access_unit);
  const bool idr = std::ranges::find(types, 5) != types.end();
  const bool has_sets = std::ranges::find(types, 7) != types.end() || std::ranges::find(types, 8) != types.end();
  // Type 5 is an IDR slice; 7 and 8 are SPS and PPS.
  if (!idr || has_sets) return access_unit;
  Bytes out(parameter_sets.begin(), parameter_sets.end());
  out.insert(out.end(), access_unit.begin(), access_unit.end());
  return out;
}

}  // namespace korvanel::media
