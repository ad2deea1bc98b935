// The remote-desktop video path against its references, in one run:
//   - BGRA to I420 at 1280x720 (goal: at most 2 ms) against a plain loop;
//   - our encode call against OpenH264 driven directly on the same frames
//     (goal: at most 1.05x);
//   - the whole capture-to-H.264 worker under Xvfb at 1280x720/30 and
//     1600x900/12 against gst-launch's ximagesrc ! videoconvert !
//     openh264enc on the same moving screen and bitrate (goal: at least its
//     frames per second at no more of its CPU).
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wels/codec_api.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/process.hpp"
#include "media/encode_worker.hpp"
#include "media/software_encoder.hpp"
#include "media/yuv.hpp"
#include "os/xvfb_display.hpp"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>

using namespace korvanel;
using namespace korvanel::media;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Adds user and system time with the microseconds summed before dividing, so 1 s + 500000 us user
// and 0 s + 700000 us system gives 1 + 0 + 1200000 / 1e6 = 2.2 s.
double cpu_seconds(const rusage& r) {
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Builds a BGRA frame in which t moves the text bands down by 2 rows and the box right by 9 pixels
// per step. The box's left edge wraps with modulo w, so at t = 3 it covers x 28..146 and y
// 201..319.
std::vector<std::uint8_t> screen(std::uint32_t w, std::uint32_t h, int t) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
      // Of every 18 rows, 11 are a text band, and within those rows 5 of every 11 pixels along a
      // diagonal pattern are dark.
      const bool glyph = ((y + 2 * t) % 18) < 11 && ((x * 7 + y * 3 + t) % 11) < 5;
      const bool box = x > static_cast<std::uint32_t>(t * 9) % w && x < static_cast<std::uint32_t>(t * 9) % w + 120 &&
                       y > 200 && y < 320;
      // Bytes go in B, G, R, A order, so the background is slightly less red than blue and green,
      // and the box is orange-brown.
      p[0] = glyph ? 30 : box ? 200 : 245;
      p[1] = glyph ? 30 : box ? 120 : 245;
      p[2] = glyph ? 30 : box ? 40 : 240;
      p[3] = 255;
    }
  }
  return px;
}

// BT.601 studio range, one pixel at a time: what the conversion would
// cost without libyuv's vector code.
void plain_i420(const std::vector<std::uint8_t>& bgra, std::uint32_t w, std::uint32_t h, I420Frame& out) {
  // Each chroma plane gets a quarter of the luma size, which needs even w and h: 1280x720 gives
  // 921600 luma bytes and 230400 each for u and v.
  out.y.resize(static_cast<std::size_t>(w) * h);
  out.u.resize(out.y.size() / 4);
  out.v.resize(out.y.size() / 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t* p = &bgra[(static_cast<std::size_t>(y) * w + x) * 4];
      // The pixel is promoted to int. White (255, 255, 255) gives (220 * 255 + 128) / 256 + 16 =
      // 219 + 16 = 235.
      out.y[y * w + x] = static_cast<std::uint8_t>((66 * p[2] + 129 * p[1] + 25 * p[0] + 128) / 256 + 16);
      // Chroma comes from the top-left pixel of each 2x2 block only, with no averaging.
      if (x % 2 == 0 && y % 2 == 0) {
        const std::size_t c = (y / 2) * (w / 2) + x / 2;
        // Intermediate values can be negative and integer division truncates toward zero. White
        // gives (0 + 128) / 256 + 128 = 128 for both u and v.
        out.u[c] = static_cast<std::uint8_t>((-38 * p[2] - 74 * p[1] + 112 * p[0] + 128) / 256 + 128);
        out.v[c] = static_cast<std::uint8_t>((112 * p[2] - 94 * p[1] - 18 * p[0] + 128) / 256 + 128);
      }
    }
  }
}

void conversion_bench() {
  constexpr std::uint32_t w = 1280, h = 720;
  const auto bgra = screen(w, h, 3);
  constexpr int kRuns = 200;
  auto start = Clock::now();
  for (int i = 0; i < kRuns; ++i) {
    // A failed conversion aborts the run, so the timing never averages over failures.
    auto f = bgra_to_i420(bgra, w, h);
    if (!f) std::abort();
  }
  const double ours = ms_since(start) / kRuns;
  I420Frame plain;
  start = Clock::now();
  // The slow loop runs kRuns / 10 = 20 times and is averaged over the same count.
  for (int i = 0; i < kRuns / 10; ++i) plain_i420(bgra, w, h, plain);
  const double reference = ms_since(start) / (kRuns / 10);
  std::printf("BGRA->I420 1280x720: %.3f ms per frame (goal <= 2 ms); plain loop %.3f ms\n", ours, reference);
}

// OpenH264 driven directly with the same settings, as the reference.
double raw_openh264_ms(const std::vector<I420Frame>& frames, std::uint32_t w, std::uint32_t h, int bitrate, float fps) {
  ISVCEncoder* e = nullptr;
  WelsCreateSVCEncoder(&e);
  int quiet = WELS_LOG_QUIET;
  e->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  SEncParamExt p;
  e->GetDefaultParams(&p);
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.iPicWidth = static_cast<int>(w);
  p.iPicHeight = static_cast<int>(h);
  p.iRCMode = RC_BITRATE_MODE;
  p.iTargetBitrate = bitrate;
  p.fMaxFrameRate = fps;
  p.iSpatialLayerNum = 1;
  p.iTemporalLayerNum = 1;
  // The intra period is counted in frames: 2 * 30 = 60 at 30 fps, a key frame every two seconds of
  // input.
  p.uiIntraPeriod = static_cast<unsigned>(2 * fps);
  p.iComplexityMode = MEDIUM_COMPLEXITY;
  p.iMinQp = 0;
  p.iMaxQp = 51;
  p.bEnableFrameSkip = true;
  p.bEnableSceneChangeDetect = true;
  p.bEnableAdaptiveQuant = true;
  p.bEnableBackgroundDetection = true;
  p.bEnableDenoise = false;
  p.bEnableLongTermReference = false;
  p.iLtrMarkPeriod = 30;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.iLoopFilterDisableIdc = 0;
  // The thread count comes from openh264_thread_count given the machine's core count.
  p.iMultipleThreadIdc = openh264_thread_count(std::thread::hardware_concurrency());
  SSpatialLayerConfig& layer = p.sSpatialLayers[0];
  layer.iVideoWidth = p.iPicWidth;
  layer.iVideoHeight = p.iPicHeight;
  layer.fFrameRate = fps;
  layer.iSpatialBitrate = bitrate;
  layer.iMaxSpatialBitrate = bitrate;
  layer.uiProfileIdc = PRO_BASELINE;
  layer.uiLevelIdc = LEVEL_UNKNOWN;
  layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  layer.sSliceArgument.uiSliceNum = 1;
  if (e->InitializeExt(&p) != 0) std::abort();
  int format = videoFormatI420;
  // The input format is set after InitializeExt succeeds, before any frame is encoded.
  e->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
  // Only the EncodeFrame loop is timed; creating, configuring and destroying the encoder are left
  // out of the per-frame figure.
  const auto start = Clock::now();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SSourcePicture pic{};
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = static_cast<int>(w);
    pic.iPicHeight = static_cast<int>(h);
    pic.iStride[0] = static_cast<int>(w);
    pic.iStride[1] = pic.iStride[2] = static_cast<int>(w / 2);
    pic.pData[0] = const_cast<unsigned char*>(frames[i].y.data());
    pic.pData[1] = const_cast<unsigned char*>(frames[i].u.data());
    pic.pData[2] = const_cast<unsigned char*>(frames[i].v.data());
    // Timestamps are in milliseconds: frame 45 at 30 fps gives 45 * 1000 / 30 = 1500.
    pic.uiTimeStamp = static_cast<long long>(i * 1000 / fps);
    SFrameBSInfo info{};
    if (e->EncodeFrame(&pic, &info) != cmResultSuccess) std::abort();
  }
  const double ms = ms_since(start) / frames.size();
  e->Uninitialize();
  WelsDestroySVCEncoder(e);
  return ms;
}

double our_encode_ms(const std::vector<I420Frame>& frames, std::uint32_t w, std::uint32_t h) {
  // The 3 Mbit/s and 30 fps match what encode_call_bench passes to the direct OpenH264 run.
  auto encoder = SoftwareH264Encoder::create({.width = w, .height = h, .bitrate = 3'000'000, .fps = 30});
  if (!encoder) std::abort();
  const auto start = Clock::now();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // Timestamps step by a flat 33 ms, close to the reference's 1000 / 30; frame 90 is at 2970
    // against its 3000.
    if (!(*encoder)->encode(frames[i], static_cast<std::int64_t>(i) * 33)) std::abort();
  }
  return ms_since(start) / frames.size();
}

void encode_call_bench() {
  constexpr std::uint32_t w = 1280, h = 720;
  constexpr int kFrames = 90;
  std::vector<I420Frame> frames;
  // All 90 frames are converted up front, so neither timed side pays for conversion.
  for (int i = 0; i < kFrames; ++i) frames.push_back(*bgra_to_i420(screen(w, h, i), w, h));
  // Alternating rounds, so neither side gets the warm caches alone.
  double ours = 0, reference = 0;
  // Each side's three per-frame averages are summed and divided by 3, and the ratio of the sums
  // equals the ratio of the means.
  for (int round = 0; round < 3; ++round) {
    reference += raw_openh264_ms(frames, w, h, 3'000'000, 30);
    ours += our_encode_ms(frames, w, h);
  }
  std::printf("Encode call 1280x720 3 Mbit/s: ours %.2f ms per frame, OpenH264 alone %.2f ms (ratio %.3f, goal <= 1.05)\n",
              ours / 3, reference / 3, ours / reference);
}

// A screen that keeps changing: scrolling text lines and a moving box,
// drawn by a child process so its work is not counted as ours.
pid_t start_painter(const std::string& display, int w, int h) {
  // Flushing before fork keeps buffered output from being written a second time by the child.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  // The parent gets the child's pid back. The child never returns: it paints until it is killed or
  // its display goes away.
  if (pid != 0) return pid;
  // The server goes away under the painter at the end: leave quietly.
  XSetIOErrorHandler([](Display*) -> int { ::_exit(0); });
  Display* d = XOpenDisplay(display.c_str());
  if (!d) ::_exit(1);
  const int s = DefaultScreen(d);
  Window win = XCreateSimpleWindow(d, RootWindow(d, s), 0, 0, w, h, 0, 0, WhitePixel(d, s));
  XMapWindow(d, win);
  GC gc = XCreateGC(d, win, 0, nullptr);
  // Each pass repaints the whole window white, then draws text shifted up by t % 14 pixels with
  // line numbers one higher, then the box 12 pixels further right, wrapping at w. A 16 ms sleep
  // keeps it under about 60 passes a second.
  for (int t = 0;; ++t) {
    XSetForeground(d, gc, WhitePixel(d, s));
    XFillRectangle(d, win, gc, 0, 0, w, h);
    XSetForeground(d, gc, BlackPixel(d, s));
    for (int line = 0; line < h / 14; ++line) {
      const std::string text = "line " + std::to_string(line + t) + ": the quick brown fox jumps over the lazy dog 0123456789";
      XDrawString(d, win, gc, 10, 14 * line - (t % 14) + 14, text.c_str(), static_cast<int>(text.size()));
    }
    XSetForeground(d, gc, 0x3366cc);
    XFillRectangle(d, win, gc, (t * 12) % w, h / 2, 160, 120);
    XFlush(d);
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
}

struct Run {
  double fps = 0;
  double encoded_fps = 0;  // frames that came out with bytes
  // CPU seconds over wall seconds times 100, so a process using several threads can go past 100.
  double cpu_percent = 0;
};

Run our_worker(int w, std::uint32_t fps, std::uint32_t bitrate, double seconds) {
  auto commands = make_channel<EncoderCommand>();
  auto events = make_channel<EncoderEvent>();
  // Frames captured and given to the encoder: the rate control may skip
  // some, which then carry no bytes.
  std::atomic<int> captured{0};
  EncodeWorkerDeps deps = default_encode_worker_deps();
  // The wrapped capture counts every call before delegating. The worker thread calls it, hence the
  // atomic counter.
  deps.capture = [&](const VideoTarget& target, std::uint32_t max_width) {
    ++captured;
    return capture_video_target(target, max_width);
  };
  rusage before{}, after{};
  // RUSAGE_SELF covers every thread of this process, this polling loop included. The painter is a
  // separate process and is not counted.
  getrusage(RUSAGE_SELF, &before);
  const auto start = Clock::now();
  std::thread worker = start_encode_worker(
      {VideoTarget::desktop(), {.target_fps = fps, .target_bitrate = bitrate, .capture_max_width = static_cast<std::uint32_t>(w), .manual = true},
       commands, events},
      deps);
  int frames = 0;
  double capture_ms = 0, encode_ms = 0, pipeline_ms = 0;
  while (ms_since(start) < seconds * 1000) {
    // The 100 ms receive timeout lets the loop check its deadline even when no events come.
    auto e = events->receive_for(std::chrono::milliseconds(100));
    if (!e) continue;
    if (auto* f = std::get_if<encoder_event::EncodedFrame>(&*e)) {
      ++frames;
      capture_ms += f->capture_ms;
      encode_ms += f->encode_ms;
      pipeline_ms += f->pipeline_ms;
    }
  }
  // Stop is sent before join, and the wall time is read after join, so the worker's shutdown
  // counts toward it.
  commands->send(encoder_command::Stop{});
  worker.join();
  const double wall = ms_since(start) / 1000;
  getrusage(RUSAGE_SELF, &after);
  if (frames > 0) {
    std::printf("  (ours per frame: capture %.1f ms, encode %.1f ms, pipeline %.1f ms)\n", capture_ms / frames,
                encode_ms / frames, pipeline_ms / frames);
  }
  // fps counts captures, including frames the rate control skipped; encoded_fps counts only frames
  // that came out as events.
  return {captured / wall, frames / wall, 100 * (cpu_seconds(after) - cpu_seconds(before)) / wall};
}

std::optional<Run> gstreamer(const std::string& display, std::uint32_t fps, std::uint32_t bitrate, double seconds) {
  const auto gst = find_program("gst-launch-1.0");
  if (!gst) return std::nullopt;
  // gst-launch stops after fps * seconds buffers: 30 * 10 = 300 for the first mode.
  const int buffers = static_cast<int>(fps * seconds);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("DISPLAY", display.c_str(), 1);
    const std::string num = "num-buffers=" + std::to_string(buffers);
    const std::string caps = "video/x-raw,framerate=" + std::to_string(fps) + "/1";
    const std::string rate = "bitrate=" + std::to_string(bitrate);
    ::freopen("/dev/null", "w", stdout);
    ::execl(gst->c_str(), "gst-launch-1.0", "-q", "ximagesrc", "use-damage=false", num.c_str(), "!", caps.c_str(), "!",
            "videoconvert", "!", "openh264enc", "usage-type=screen", "rate-control=bitrate", rate.c_str(), "!",
            "fakesink", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The clock starts after fork, so gst-launch's start-up is inside its wall time.
  const auto start = Clock::now();
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const double wall = ms_since(start) / 1000;
  // A signal or a nonzero exit, including 127 from a failed execl, makes the result nullopt.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  // Both frame rates are buffers over wall time, since this path has no per-frame events to count.
  return Run{buffers / wall, buffers / wall, 100 * cpu_seconds(usage) / wall};
}

void pipeline_bench() {
  struct Mode {
    int w, h;
    std::uint32_t fps, bitrate;
  };
  for (const Mode m : {Mode{1280, 720, 30, 3'000'000}, Mode{1600, 900, 12, 4'000'000}}) {
    std::fflush(nullptr);
    // The geometry string reads like "1280x720x24", matching the mode.
    korvanel::testing::XvfbDisplay xvfb(std::to_string(m.w) + "x" + std::to_string(m.h) + "x24");
    if (!xvfb.started()) {
      std::printf("Capture-to-H.264: no Xvfb (%s)\n", xvfb.problem().c_str());
      // Returning here skips every remaining mode, not only this one.
      return;
    }
    ::setenv("DISPLAY", xvfb.name().c_str(), 1);
    ::setenv(kHardwareEncoderVariable, "off", 1);
    const pid_t painter = start_painter(xvfb.name(), m.w, m.h);
    // The half second gives the painter time to map its window and start drawing before capture
    // begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Ours runs first and gst-launch second, one after the other on the same painted screen.
    const Run ours = our_worker(m.w, m.fps, m.bitrate, 10);
    const auto gst = gstreamer(xvfb.name(), m.fps, m.bitrate, 10);
    ::kill(painter, SIGKILL);
    ::waitpid(painter, nullptr, 0);
    std::printf("Capture-to-H.264 %dx%d/%u at %u bit/s: ours %.1f fps (%.1f with bytes) at %.0f%% CPU", m.w, m.h,
                m.fps, m.bitrate, ours.fps, ours.encoded_fps, ours.cpu_percent);
    if (gst) {
      std::printf("; gst-launch ximagesrc ! videoconvert ! openh264enc %.1f fps at %.0f%% CPU\n", gst->fps,
                  gst->cpu_percent);
    } else {
      std::printf("; gst-launch not available (scripts/install-deps --bench)\n");
    }
  }
}

}  // namespace

int main() {
  // The three benches run in this order: conversion, then the encode call, then the whole pipeline
  // under Xvfb.
  conversion_bench();
  encode_call_bench();
  pipeline_bench();
  return 0;
}
