#pragma once
// What hardware encoders hand back, made into H.264 Annex-B: start-coded
// bytes pass, length-prefixed NAL units and MP4 "mdat" payloads are
// rewritten, and the parameter sets of an "avcC" record are extracted.
#include <cstdint>
#include <span>
#include <vector>

namespace korvanel::media {

using Bytes = std::vector<std::uint8_t>;

bool contains_start_code(std::span<const std::uint8_t> bytes);
// The first rule that applies: start codes kept; an exact walk of 4-byte
// length-prefixed NAL units of types 1-23; the first "mdat" box of an MP4
// box walk; else length-prefixed units as far as they go.
Bytes to_annex_b(std::span<const std::uint8_t> bytes);
// Every SPS and PPS of an AVC decoder configuration record, each after a
// 4-byte start code; empty for a record that is not version 1 or is cut.
Bytes avcc_to_annex_b(std::span<const std::uint8_t> record);
// The record that follows the first "avcC" box type in `bytes`.
Bytes find_avcc_parameter_sets(std::span<const std::uint8_t> bytes);
// NAL unit types of an Annex-B stream, in order.
std::vector<int> nal_types(std::span<const std::uint8_t> annex_b);
// The parameter sets put in front of an access unit with an IDR slice that
// carries neither SPS nor PPS.
Bytes with_parameter_sets(Bytes access_unit, std::span<const std::uint8_t> parameter_sets);

}  // namespace korvanel::media
