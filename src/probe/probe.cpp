/*
 * Runs the console probe: it starts the media platform, picks a hardware H.264 encoder through the
 * shared selection, unlocks it if it is asynchronous, gives it a fixed H.264 output type, and then
 * collects its input types by index. The collected report is printed as indented JSON. The
 * platform is shut down on every return that follows a successful startup.
 */
#include "probe/probe.hpp"

#include <nlohmann/json.hpp>

#include "media/mft_selection.hpp"

namespace korvanel::probe {
namespace {

// The output type set before listing, 1080p at 60 fps and 10 Mbit/s; the input types reported are
// the ones offered for this output.
constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::uint32_t kFps = 60;
constexpr std::uint32_t kBitrate = 10'000'000;

}  // namespace

std::string input_type_label(const std::string& subtype) {
  namespace mf = media::mf;
  if (subtype == mf::kSubtypeH264) return "H264";
  if (subtype == mf::kSubtypeNV12) return "NV12";
  if (subtype == mf::kSubtypeRGB32) return "RGB32";
  if (subtype == mf::kSubtypeARGB32) return "ARGB32";
  if (subtype == mf::kSubtypeYUY2) return "YUY2";
  return "unknown";
}

// Keys keep their insertion order; "ok" is always true because only a successful report gets here,
// and mftSelector is null when no selector was given.
nlohmann::ordered_json report_json(const H264InputTypesReport& r) {
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const auto& e : r.entries) entries.push_back({{"index", e.index}, {"label", e.label}, {"subtype", e.subtype}});
  return {{"entries", entries},
          {"mftClsid", r.mft_clsid},
          {"mftFriendlyName", r.mft_friendly_name},
          {"mftSelector", r.mft_selector ? nlohmann::ordered_json(*r.mft_selector) : nlohmann::ordered_json()},
          {"ok", true}};
}

Result<H264InputTypesReport> probe_input_types(media::mf::Platform& platform, const std::optional<std::string>& selector) {
  if (auto started = platform.startup(); !started) return fail(started.error());
  // Declared only after startup succeeded, so shutdown runs exactly when startup did, failures
  // included.
  struct Shutdown {
    media::mf::Platform* platform;
    ~Shutdown() { platform->shutdown(); }
  } shutdown{&platform};

  auto chosen = media::select_hardware_encoder(platform, selector);
  if (!chosen) return fail(chosen.error());
  bool async = false;
  if (auto unlocked = media::unlock_if_async(*chosen->transform, async); !unlocked) return fail(unlocked.error());
  if (auto out = media::set_h264_output_type(platform, *chosen->transform, kWidth, kHeight, kFps, kBitrate); !out) {
    return fail(out.error());
  }
  H264InputTypesReport report{.mft_clsid = chosen->clsid, .mft_friendly_name = chosen->friendly_name,
                              .mft_selector = selector};
  // Only kNoMoreTypes ends the walk; any other error fails the whole probe, so no partial list is
  // printed.
  for (std::uint32_t index = 0;; ++index) {
    auto type = chosen->transform->input_available_type(index);
    if (!type) {
      if (type.error().code == media::mf::kNoMoreTypes) break;
      return fail("MFT GetInputAvailableType failed: " + type.error().text());
    }
    auto subtype = (*type)->get_guid(media::mf::kSubtype);
    if (!subtype) return fail("MFT input type GetGUID(MF_MT_SUBTYPE) failed: " + subtype.error().text());
    report.entries.push_back({index, input_type_label(*subtype), *subtype});
  }
  return report;
}

int run_probe(media::mf::Platform& platform, const std::vector<std::string>& args, std::ostream& out,
              std::ostream& err) {
  // More than one argument prints the usage line and gives exit code 2.
  if (args.size() > 1) {
    err << kUsage << "\n";
    return 2;
  }
  const std::optional<std::string> selector = args.empty() ? std::nullopt : std::optional<std::string>(args[0]);
  auto report = probe_input_types(platform, selector);
  if (!report) {
    err << report.error() << "\n";
    return 1;
  }
  // Stays "{}" if dumping throws, and the exit code is still 0.
  std::string text = "{}";
  try {
    text = report_json(*report).dump(2);
  } catch (const nlohmann::json::exception&) {
    // Text that is not UTF-8 cannot be written as JSON; the fixed text
    // stands in for the report then.
  }
  out << text << "\n";
  return 0;
}

}  // namespace korvanel::probe
