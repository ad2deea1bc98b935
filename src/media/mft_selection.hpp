#pragma once
// Choosing a hardware H.264 encoder transform: enumeration, the selector,
// the vendor order and activation. The video path and the probe program
// share it, so both pick the same encoder with the same failure texts.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "media/media_foundation.hpp"

namespace korvanel::media {

// Trimmed, ASCII lower-cased; none when empty.
std::optional<std::string> normalise_selector(std::string_view raw);

struct ActivatedEncoder {
  std::unique_ptr<mf::Transform> transform;
  std::string friendly_name;
  std::string clsid;
};

// Enumerates, filters by the selector (or sorts by vendor rank without
// one) and activates the first candidate that works.
Result<ActivatedEncoder> select_hardware_encoder(mf::Platform& platform, const std::optional<std::string>& selector);

// An asynchronous transform must be unlocked before use; a transform whose
// async flag cannot be read is used as it is.
Status unlock_if_async(mf::Transform& transform, bool& is_async);

// A fresh media type with the H.264 output attributes, set on stream 0.
Status set_h264_output_type(mf::Platform& platform, mf::Transform& transform, std::uint32_t width,
                            std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate);

}  // namespace korvanel::media
