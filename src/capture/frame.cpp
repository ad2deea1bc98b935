/*
 * Turns raw BGRA captures into frames of the size the video asks for, and holds small policy
 * helpers shared by capture: environment switches, backend order and error codes. video_frame_size
 * picks an even target size within max_width. ScaleMap records which source column and row each
 * output pixel samples, and scale_into walks those rows through the shared RowPool, which splits a
 * frame's rows between the calling thread and up to three detached workers. finish_video_frame and
 * finish_wgc_frame return the pixels unscaled when the size already fits, and go through
 * scale_bgra otherwise, which checks sizes before allocating.
 */
#include "capture/frame.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include "base/utf8.hpp"

namespace korvanel::capture {
namespace {

// Caps width*height at 2^30, checked in 64 bits before the factor of 4 for bytes is applied.
constexpr std::uint64_t kMaxFramePixels = 1ull << 30;

// A few threads that fill the rows of one frame at a time. Rows are handed
// out one by one through a counter, so a slow thread never holds up more
// than its current row. Never destroyed: a frame may still be scaled while
// the process exits.
class RowPool {
 public:
  static RowPool& instance() {
    static auto* pool = new RowPool();
    return *pool;
  }

  void run(std::uint32_t rows, const std::function<void(std::uint32_t)>& fill) {
    // Small frames are not worth waking anybody for.
    if (rows < 64 || workers_ == 0) {
      for (std::uint32_t y = 0; y < rows; ++y) fill(y);
      return;
    }
    // Only one frame uses the pool at a time; other callers block here until the running job
    // finishes.
    std::lock_guard one_job(job_mutex_);
    {
      std::lock_guard lock(mutex_);
      // fill_ points at the caller's function. That function outlives the job because run waits
      // for busy_ to reach zero before returning.
      fill_ = &fill;
      rows_ = rows;
      next_.store(0);
      busy_ = workers_;
      // Bumping the generation is what wakes the workers. Each worker remembers the last
      // generation it served, so it joins every job exactly once.
      ++generation_;
    }
    wake_.notify_all();
    // The caller takes rows too, so the job progresses even before any worker wakes.
    work();
    std::unique_lock lock(mutex_);
    // Every worker must pass through work and decrement busy_, even one that wakes after all rows
    // are taken.
    done_.wait(lock, [&] { return busy_ == 0; });
    fill_ = nullptr;
  }

 private:
  RowPool() {
    // hardware_concurrency may return 0, hence the floor of 1. One core is left for the caller,
    // with at most 3 workers: 8 cores give 3, 2 give 1, and 1 gives none.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    workers_ = std::min(3u, cores - 1);
    for (unsigned i = 0; i < workers_; ++i) std::thread([this] { serve(); }).detach();
  }

  void work() {
    // fetch_add hands each row to exactly one thread. The counter runs past rows_, and that only
    // ends the loop.
    for (std::uint32_t y = next_.fetch_add(1); y < rows_; y = next_.fetch_add(1)) (*fill_)(y);
  }

  void serve() {
    std::uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return generation_ != seen; });
        seen = generation_;
      }
      work();
      std::lock_guard lock(mutex_);
      // The last worker to finish wakes run.
      if (--busy_ == 0) done_.notify_one();
    }
  }

  std::mutex job_mutex_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  const std::function<void(std::uint32_t)>* fill_ = nullptr;
  std::uint32_t rows_ = 0;
  std::atomic<std::uint32_t> next_{0};
  unsigned workers_ = 0;
  unsigned busy_ = 0;
  std::uint64_t generation_ = 0;
};

std::uint32_t even(std::uint32_t v) {
  // Odd sizes drop by one (1081 gives 1080), but 1 and 3 both give 2, so a nonzero size never
  // becomes 0. Zero stays 0.
  if (v == 1 || v == 3) return 2;
  return v % 2 == 1 ? v - 1 : v;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// One output row from one source row: pixel x from source column
// columns[x], or from 2x when there is no list (an exact halving). All in
// parameters, which the stores through bytes cannot alias: the loop keeps
// them in registers instead of reloading them for every pixel.
void scale_row(const std::uint8_t* in, const std::uint32_t* columns, std::uint32_t width, std::uint32_t set_bits,
               std::uint8_t* out) {
  // Whole pixels through memcpy: the rows of a shared-memory image promise
  // no alignment beyond 4 bytes.
  std::uint32_t pixel;
  // In the exact-halving case, source pixel 2x starts at byte 8x. set_bits is ORed into each
  // pixel; scale_bgra passes 0.
  if (columns == nullptr) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::memcpy(&pixel, in + 8 * static_cast<std::size_t>(x), 4);
      pixel |= set_bits;
      std::memcpy(out + 4 * static_cast<std::size_t>(x), &pixel, 4);
    }
    return;
  }
  for (std::uint32_t x = 0; x < width; ++x) {
    std::memcpy(&pixel, in + 4 * static_cast<std::size_t>(columns[x]), 4);
    pixel |= set_bits;
    std::memcpy(out + 4 * static_cast<std::size_t>(x), &pixel, 4);
  }
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> video_frame_size(std::uint32_t width, std::uint32_t height,
                                                         std::optional<std::uint32_t> max_width) {
  // Example: 1920x1080 with max 1280 gives h = round(1080*1280/1920) = 720, so 1280x720. Without a
  // limit the size only gets evened, so 1921x1081 gives 1920x1080. A limit above the width never
  // enlarges, and a limit below 3 becomes 2.
  std::uint32_t limit = max_width.value_or(width);
  if (limit < 3) limit = 2;
  std::uint32_t w = width, h = height;
  if (limit < width) {
    const double scaled = std::round(static_cast<double>(height) * (static_cast<double>(limit) / width));
    // The clamp keeps the conversion from double to uint32 defined.
    const double held = std::clamp(scaled, 0.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
    h = static_cast<std::uint32_t>(held);
    if (h < 3) h = 2;
    w = limit;
  }
  return {even(w), even(h)};
}

ScaleMap::ScaleMap(std::uint32_t width, std::uint32_t height, std::uint32_t new_width, std::uint32_t new_height)
    : width(width), height(height), columns(new_width), rows(new_height) {
  if (width == 0 || height == 0) return;
  for (std::uint32_t i = 0; i < new_width; ++i) {
    // Each entry is floor(i*width/new_width), capped at width-1. Example: 1920 to 1280 gives 0, 1,
    // 3, 4, … With a zero source size, every entry stays 0.
    columns[i] = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(width - 1, static_cast<std::uint64_t>(i) * width / new_width));
  }
  for (std::uint32_t j = 0; j < new_height; ++j) {
    rows[j] = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(height - 1, static_cast<std::uint64_t>(j) * height / new_height));
  }
}

std::pair<std::uint32_t, std::uint32_t> ScaleMap::showing(const std::vector<std::uint32_t>& axis, std::int64_t from,
                                                          std::int64_t to) {
  const auto first_at = [&](std::int64_t v) {
    return static_cast<std::uint32_t>(
        std::lower_bound(axis.begin(), axis.end(), v, [](std::uint32_t a, std::int64_t b) { return a < b; }) -
        axis.begin());
  };
  // Because the axis never decreases, outputs [first, second) are exactly those sampling a source
  // index in [from, to). An empty range gives {0, 0}.
  if (to <= from) return {0, 0};
  return {first_at(from), first_at(to)};
}

void scale_into(const std::uint8_t* source, std::size_t stride, const ScaleMap& map, std::uint8_t* out,
                std::uint32_t set_bits) {
  const auto new_width = static_cast<std::uint32_t>(map.columns.size());
  const auto new_height = static_cast<std::uint32_t>(map.rows.size());
  if (new_width == 0 || new_height == 0 || map.width == 0 || map.height == 0) return;
  const std::size_t target_row = static_cast<std::size_t>(new_width) * 4;
  // When the source width is exactly twice the output, columns[i] would be 2i, so the list is
  // skipped. Rows still come from map.rows.
  const std::uint32_t* columns = map.width == 2 * new_width ? nullptr : map.columns.data();
  RowPool::instance().run(new_height, [&](std::uint32_t y) {
    // Source rows are addressed through stride, so padded rows work.
    scale_row(source + map.rows[y] * stride, columns, new_width, set_bits, out + y * target_row);
  });
}

Result<CaptureFrame> scale_bgra(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> pixels,
                                std::string label, std::uint32_t new_width, std::uint32_t new_height,
                                std::string_view context) {
  // Both sizes are checked before anything is allocated, and the input must be exactly
  // width*height*4 bytes.
  if (static_cast<std::uint64_t>(width) * height >= kMaxFramePixels) {
    return fail(fmt::format("BGRA frame dimensions overflow for {}", context));
  }
  const std::size_t expected = static_cast<std::size_t>(width) * height * 4;
  if (pixels.size() != expected) {
    return fail(fmt::format("Invalid BGRA frame size for {}: expected {} bytes, got {}", context, expected,
                            pixels.size()));
  }
  if (static_cast<std::uint64_t>(new_width) * new_height >= kMaxFramePixels) {
    return fail(fmt::format("Resized BGRA dimensions overflow for {}", context));
  }
  CaptureFrame out;
  out.width = new_width;
  out.height = new_height;
  out.label = std::move(label);
  out.pixels.resize(static_cast<std::size_t>(new_width) * new_height * 4);
  // A zero size on either side returns a frame whose buffer is zero-filled or empty, without
  // scaling.
  if (new_width == 0 || new_height == 0 || width == 0 || height == 0) return out;
  scale_into(pixels.data(), static_cast<std::size_t>(width) * 4, ScaleMap(width, height, new_width, new_height),
             out.pixels.data(), 0);
  return out;
}

Result<CaptureFrame> finish_video_frame(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> pixels,
                                        std::string label, std::optional<std::uint32_t> max_width,
                                        std::string_view context) {
  const auto [w, h] = video_frame_size(width, height, max_width);
  // The pixels move through without a copy. The screen_* fields stay default here, and the frame
  // overload below fills them.
  if (w == width && h == height) return CaptureFrame{std::move(pixels), std::move(label), width, height};
  return scale_bgra(width, height, pixels, std::move(label), w, h, context);
}

Result<CaptureFrame> finish_video_frame(CaptureFrame frame, std::optional<std::uint32_t> max_width,
                                        std::string_view context) {
  auto done = finish_video_frame(frame.width, frame.height, std::move(frame.pixels), std::move(frame.label), max_width,
                                 context);
  // Scaling keeps only size and label, so the screen geometry is copied back; on error nothing is
  // copied.
  if (done) {
    done->screen_left = frame.screen_left;
    done->screen_top = frame.screen_top;
    done->screen_width = frame.screen_width;
    done->screen_height = frame.screen_height;
  }
  return done;
}

Result<CaptureFrame> finish_wgc_frame(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> pixels,
                                      std::string label, std::optional<std::uint32_t> max_width,
                                      std::string_view context) {
  const auto [w, h] = video_frame_size(width, height, max_width);
  if (w == width && h == height) {
    // The span is borrowed, so even an unscaled frame needs its own copy.
    return CaptureFrame{std::vector<std::uint8_t>(pixels.begin(), pixels.end()), std::move(label), width, height};
  }
  return scale_bgra(width, height, pixels, std::move(label), w, h, context);
}

bool env_switch_on(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return false;
  const std::string v = lower_ascii(trim_utf8(value));
  // Matches trimmed, case-insensitive 1, true, yes or on. Anything else, including an unset
  // variable, counts as off.
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

std::vector<CaptureBackend> capture_backend_order() {
  // Forcing WGC leaves no DXGI fallback. A DXGI alias in the backend variable puts DXGI first, and
  // any other value keeps WGC first.
  if (env_switch_on(kForceWgcVariable)) return {CaptureBackend::Wgc};
  if (const char* value = std::getenv(kMonitorBackendVariable)) {
    const std::string v = lower_ascii(trim_utf8(value));
    if (v == "dxgi" || v == "dda" || v == "desktop_duplication" || v == "duplication") {
      return {CaptureBackend::Dxgi, CaptureBackend::Wgc};
    }
  }
  return {CaptureBackend::Wgc, CaptureBackend::Dxgi};
}

const char* backend_label(CaptureBackend backend) {
  return backend == CaptureBackend::Wgc ? "monitor_wgc" : "monitor_dxgi";
}

std::string capture_error_code(std::string_view error) {
  const std::string text = lower_ascii(error);
  // Known phrases map to fixed codes, matched on the lower-cased text.
  if (contains(text, "did not yield a frame yet") || contains(text, "timeout")) return "dxgi_no_frame";
  if (contains(text, "access lost")) return "dxgi_access_lost";
  if (contains(text, "failed to resolve dxgi monitor") || contains(text, "invalid monitor id")) {
    return "dxgi_monitor_lookup";
  }
  if (contains(text, "initialize dxgi duplication")) return "dxgi_init";
  if (contains(text, "map dxgi frame buffer")) return "dxgi_map";
  if (contains(text, "desktop duplication") || contains(text, "dxgi duplication failed")) return "dxgi_duplication";
  // Otherwise builds a slug: letters and digits are kept, whitespace, '-', '/' and ':' become '_',
  // and other characters are dropped. Example: "Connection refused: X server" gives
  // "connection_refused__x_server" here.
  std::string kept;
  for (const char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      kept.push_back(c);
    } else if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '-' || c == '/' || c == ':') {
      kept.push_back('_');
    }
  }
  std::string joined;
  std::size_t start = 0;
  // Runs of '_' collapse and leading or trailing ones go. The loop reaches the segment after the
  // last '_', because find's npos is cut to size, so the example ends as
  // "connection_refused_x_server".
  while (start <= kept.size()) {
    const std::size_t end = std::min(kept.find('_', start), kept.size());
    if (end > start) {
      if (!joined.empty()) joined.push_back('_');
      joined.append(kept, start, end - start);
    }
    start = end + 1;
  }
  // At most 32 characters, cut without regard to word boundaries.
  if (joined.size() > 32) joined.resize(32);
  return joined;
}

bool is_wgc_no_frame_error(std::string_view error) {
  // Matches case-sensitively, unlike capture_error_code, so "WGC" must appear in upper case.
  return contains(error, "WGC") && contains(error, "did not yield a frame yet");
}

}  // namespace korvanel::capture
