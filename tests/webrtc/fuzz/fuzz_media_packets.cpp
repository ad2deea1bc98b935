// libFuzzer entry point (built with clang and -fsanitize=fuzzer).
#include "webrtc/fuzz/targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, unsigned long size) {
  return korvanel::webrtc::fuzz::media_packets(data, size);
}
