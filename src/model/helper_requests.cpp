#include "model/helper_requests.hpp"

#include <algorithm>

namespace korvanel::model {

PreviewSettings PreviewRequest::resolved() const {
  const auto size = resolve_preview_size(max_width, quality, kDefaultSize);
  const auto interval =
      interval_ms ? std::clamp(*interval_ms, kPreviewMinIntervalMs, kPreviewMaxIntervalMs) : kDefaultIntervalMs;
  return {.max_width = size.max_width, .quality = size.quality, .interval_ms = interval};
}

}  // namespace korvanel::model
