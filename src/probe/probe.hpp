#pragma once
// The console H.264 probe: lists the input media types that this
// machine's hardware H.264 encoder offers once it has an H.264 output
// type. It shares the encoder selection with the remote-desktop video
// path and nothing else.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "media/media_foundation.hpp"

namespace korvanel::probe {

inline constexpr const char* kUsage = "usage: korvanel-h264-input-types-probe [mft_selector]";

struct InputTypeEntry {
  std::uint32_t index = 0;
  std::string label;
  std::string subtype;
};

struct H264InputTypesReport {
  std::vector<InputTypeEntry> entries;
  std::string mft_clsid;
  std::string mft_friendly_name;
  std::optional<std::string> mft_selector;  // the argument as given
};

// "H264", "NV12", "RGB32", "ARGB32", "YUY2", else "unknown".
std::string input_type_label(const std::string& subtype);

nlohmann::ordered_json report_json(const H264InputTypesReport& report);

Result<H264InputTypesReport> probe_input_types(media::mf::Platform& platform, const std::optional<std::string>& selector);

// The whole program: arguments without the program name; answers the exit
// code (0 report, 1 failure, 2 usage).
int run_probe(media::mf::Platform& platform, const std::vector<std::string>& args, std::ostream& out,
              std::ostream& err);

}  // namespace korvanel::probe
