// The probe program built over the fake Media Foundation, so its whole run
// (choice, output type, input listing, report, exit codes) is tested as a
// subprocess. KORVANEL_TEST_PROBE_SCENARIO picks what the fake offers.
#include <cstdlib>
#include <iostream>

#include "media/fake_media.hpp"
#include "probe/probe.hpp"

using namespace korvanel::media;

int main(int argc, char** argv) {
  testing::FakePlatform platform;
  const std::string scenario = std::getenv("KORVANEL_TEST_PROBE_SCENARIO") ? std::getenv("KORVANEL_TEST_PROBE_SCENARIO") : "";
  // Entries are kept by reference while the next ones are added.
  platform.encoders.reserve(8);
  const auto add = [&](const char* name, const char* clsid) -> testing::FakeEncoderEntry& {
    platform.encoders.push_back({.name = std::string(name), .clsid = std::string(clsid)});
    return platform.encoders.back();
  };
  if (scenario == "vendors" || scenario == "all_fail") {
    auto& intel = add("Intel Quick Sync Video H.264 Encoder MFT", "4BE8D3C0-0515-4A37-AD55-E4BAE19AF471");
    auto& nvidia = add("NVIDIA H.264 Encoder MFT", "60F44560-5A20-4857-BFEF-D29773CB8040");
    auto& ms = add("Microsoft H264 Video Encoder MFT", "6CA50344-051A-4DED-9779-A43305165E35");
    nvidia.script->async = true;
    nvidia.script->input_subtypes = {mf::kSubtypeNV12, mf::kSubtypeARGB32, "00000000-1111-2222-3333-444444444444"};
    intel.script->input_subtypes = {};
    if (scenario == "all_fail") {
      for (auto* e : {&intel, &nvidia, &ms}) e->activation_error = mf::Error{0x80004005, "Unspecified error"};
    }
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  return korvanel::probe::run_probe(platform, args, std::cout, std::cerr);
}
