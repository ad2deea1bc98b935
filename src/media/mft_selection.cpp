/*
 * Picks and prepares a hardware H.264 encoder transform. select_hardware_encoder enumerates
 * activations, records each as a display string, keeps those matching a lower-cased substring
 * selector or otherwise orders them by vendor rank, and activates candidates in turn until one
 * succeeds, folding every listed encoder and every failure into its error texts. unlock_if_async
 * and set_h264_output_type then act on the chosen transform.
 */
#include "media/mft_selection.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <functional>

#include "base/utf8.hpp"
#include "media/hardware_state.hpp"

namespace korvanel::media {
namespace {

constexpr const char* kUnknown = "<unknown>";

// One enumerated activation with its names; an unreadable name or clsid is replaced by
// "<unknown>".
struct Candidate {
  std::string friendly_name;
  std::string clsid;
  std::unique_ptr<mf::Activation> activation;
  std::string display() const { return fmt::format("{} [{}]", friendly_name, clsid); }
};

std::string joined_or_none(const std::vector<std::string>& items) {
  // Example: {"A [x]", "B [y]"} gives "A [x] | B [y]".
  return items.empty() ? std::string("<none>") : fmt::format("{}", fmt::join(items, " | "));
}

}  // namespace

std::optional<std::string> normalise_selector(std::string_view raw) {
  const std::string_view trimmed = trim_utf8(raw);
  // Whitespace-only input gives none, so it applies no filter.
  if (trimmed.empty()) return std::nullopt;
  return lower_ascii(trimmed);
}

Result<ActivatedEncoder> select_hardware_encoder(mf::Platform& platform, const std::optional<std::string>& raw) {
  auto listed = platform.enumerate_h264_encoders();
  if (!listed) return fail("MFTEnumEx(H264 hardware encoder) failed: " + listed.error().text());
  // An empty list is its own failure, distinct from a selector that matches nothing.
  if (listed->empty()) return fail("No hardware H.264 MFT encoder was enumerated.");
  const auto selector = raw ? normalise_selector(*raw) : std::nullopt;

  std::vector<std::string> available;
  std::vector<Candidate> kept;
  for (auto& activation : *listed) {
    // Null activations are skipped and do not appear in the available list.
    if (!activation) continue;
    auto name = activation->friendly_name();
    auto clsid = activation->clsid();
    Candidate c{name ? *name : kUnknown, clsid ? *clsid : kUnknown, std::move(activation)};
    // Every listed encoder is recorded for the error texts, including those the selector rejects.
    available.push_back(c.display());
    // The match is a case-insensitive substring test on either the friendly name or the clsid;
    // selector "abc" keeps a name "XABCY".
    if (selector && lower_ascii(c.friendly_name).find(*selector) == std::string::npos &&
        lower_ascii(c.clsid).find(*selector) == std::string::npos) {
      continue;
    }
    kept.push_back(std::move(c));
  }
  if (selector && kept.empty()) {
    return fail(fmt::format("No enumerated hardware H.264 MFT matched selector '{}'. Available encoders: {}", *selector,
                            joined_or_none(available)));
  }
  // With a selector the enumeration order is kept; without one a stable sort puts lower ranks
  // first and keeps enumeration order among equal ranks.
  if (!selector) sort_by_vendor_rank(kept, [](const Candidate& c) -> const std::string& { return c.friendly_name; });

  std::vector<std::string> attempts;
  // The first successful activation returns at once; later candidates are not activated.
  for (auto& c : kept) {
    auto transform = c.activation->activate();
    if (transform) return ActivatedEncoder{std::move(*transform), c.friendly_name, c.clsid};
    // Each failure is recorded with the candidate's display string and error text.
    attempts.push_back(fmt::format("{}: {}", c.display(), transform.error().text()));
  }
  return fail(fmt::format(
      "IMFActivate::ActivateObject<IMFTransform> failed for enumerated hardware encoders: {}. Available encoders: {}",
      attempts.empty() ? std::string("no activation attempts were made") : fmt::format("{}", fmt::join(attempts, " | ")),
      joined_or_none(available)));
}

Status unlock_if_async(mf::Transform& transform, bool& is_async) {
  auto async = transform.is_async();
  // An unreadable async flag counts as synchronous: is_async stays false and the call succeeds.
  is_async = async && *async;
  if (!is_async) return {};
  if (auto unlocked = transform.unlock_async(); !unlocked) {
    return fail("Failed to unlock async H.264 MFT: " + unlocked.error().text());
  }
  return {};
}

Status set_h264_output_type(mf::Platform& platform, mf::Transform& transform, std::uint32_t width,
                            std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate) {
  auto type = platform.create_media_type();
  if (!type) return fail("MFCreateMediaType(output) failed: " + type.error().text());
  // Frame size packs width high and height low, so 1280x720 gives (1280 << 32) | 720; frame rate
  // is fps over 1.
  mf::MediaType& t = **type;
  // Set in table order; the first failure stops the rest.
  const std::function<mf::MfStatus()> steps[] = {
      [&] { return t.set_guid(mf::kMajorType, mf::kVideoMajorType); },
      [&] { return t.set_guid(mf::kSubtype, mf::kSubtypeH264); },
      [&] { return t.set_uint64(mf::kFrameSize, mf::pack_pair(width, height)); },
      [&] { return t.set_uint64(mf::kFrameRate, mf::pack_pair(fps, 1)); },
      [&] { return t.set_uint32(mf::kAvgBitrate, bitrate); },
      [&] { return t.set_uint32(mf::kInterlaceMode, mf::kProgressive); },
      [&] { return t.set_uint32(mf::kMpeg2Profile, mf::kH264Main); },
  };
  for (const auto& step : steps) {
    if (auto set = step(); !set) return fail("Failed to configure MFT output media type: " + set.error().text());
  }
  // The type reaches the transform only after every attribute was set.
  if (auto set = transform.set_output_type(t); !set) return fail("MFT SetOutputType(H264) failed: " + set.error().text());
  return {};
}

}  // namespace korvanel::media
