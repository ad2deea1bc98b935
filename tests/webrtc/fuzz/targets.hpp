#pragma once
// Fuzz targets for the parsers that read what a peer sends. Each is a
// libFuzzer entry point in its own file (fuzz_*.cpp) and is also run by
// webrtc_fuzz_test over seeds and their mutations, so CI exercises them
// with the sanitizers even where no libFuzzer toolchain is present.
#include <cstddef>
#include <cstdint>

namespace korvanel::webrtc::fuzz {

int stun(const std::uint8_t* data, std::size_t size);
int sdp(const std::uint8_t* data, std::size_t size);
int candidate(const std::uint8_t* data, std::size_t size);
int stack_datagram(const std::uint8_t* data, std::size_t size);
// The viewer's RTCP as our media feedback reads it.
int rtcp(const std::uint8_t* data, std::size_t size);
// DCEP opens and H.264 access units, whatever bytes they hold.
int media_packets(const std::uint8_t* data, std::size_t size);

}  // namespace korvanel::webrtc::fuzz
