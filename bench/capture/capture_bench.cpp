// Screen copies and JPEG encodes on a private 1920x1080 X server, each
// beside its reference measured in the same run:
//   - the kept shared-memory copy against ffmpeg's x11grab at 120 frames/s
//     (when ffmpeg is installed) and against plain XGetImage;
//   - the remote-desktop frame at a 1600 limit against the bare copy;
//   - BGRA to JPEG (full size at 85, the 1600 preview at 70) against
//     libjpeg-turbo alone on the same pixels, size and quality.
#include <turbojpeg.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <regex>
#include <string>

#include "base/process.hpp"
#include "capture/frame_source.hpp"
#include "capture/image.hpp"
#include "os/xvfb_display.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace korvanel;
using Clock = std::chrono::steady_clock;

// Calls per second of `work` over about `seconds`.
double rate(const std::function<void()>& work, double seconds = 3.0) {
  work();  // warm up
  int calls = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  do {
    work();
    ++calls;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < seconds);
  return calls / elapsed;
}

// Something to look at: bands of colour and a grid, so the JPEG has edges.
void paint(Display* d) {
  const Window root = DefaultRootWindow(d);
  XSetWindowAttributes a{};
  a.override_redirect = True;
  const Window w = XCreateWindow(d, root, 0, 0, 1920, 1080, 0, CopyFromParent, InputOutput, CopyFromParent,
                                 CWOverrideRedirect, &a);
  XMapWindow(d, w);
  GC gc = XCreateGC(d, w, 0, nullptr);
  for (int i = 0; i < 64; ++i) {
    XSetForeground(d, gc, static_cast<unsigned long>((i * 0x3F1F7) & 0xFFFFFF));
    XFillRectangle(d, w, gc, (i % 8) * 240, (i / 8) * 135, 240, 135);
  }
  XSetForeground(d, gc, 0xFFFFFF);
  for (int x = 0; x < 1920; x += 37) XDrawLine(d, w, gc, x, 0, x, 1080);
  for (int y = 0; y < 1080; y += 29) XDrawLine(d, w, gc, 0, y, 1920, y);
  XFreeGC(d, gc);
  XSync(d, False);
}

// Frames per second ffmpeg's x11grab reaches there in five seconds.
std::optional<double> ffmpeg_rate(const std::string& display) {
  const auto ffmpeg = find_program("ffmpeg");
  if (!ffmpeg) return std::nullopt;
  ProcessOptions o;
  o.argv = {ffmpeg->string(), "-hide_banner", "-nostdin", "-f", "x11grab", "-framerate", "120", "-video_size",
            "1920x1080", "-i", display, "-t", "5", "-f", "null", "-"};
  o.timeout = std::chrono::seconds(60);
  const auto start = Clock::now();
  auto run = run_process(o);
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  if (!run || !run->success()) return std::nullopt;
  // The last progress line: "frame=  600 fps=120 ...".
  std::smatch m;
  std::string text = run->stderr_text;
  std::optional<double> frames;
  static const std::regex frame_re(R"(frame=\s*(\d+))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), frame_re); it != std::sregex_iterator(); ++it) {
    frames = std::stod((*it)[1]);
  }
  if (!frames) return std::nullopt;
  (void)wall;
  return *frames / 5.0;
}

double jpeg_turbo_rate(const capture::CaptureFrame& f, int quality) {
  tjhandle h = tjInitCompress();
  const double r = rate([&] {
    unsigned char* out = nullptr;
    unsigned long size = 0;
    tjCompress2(h, f.pixels.data(), static_cast<int>(f.width), 0, static_cast<int>(f.height), TJPF_BGRX, &out, &size,
                TJSAMP_420, quality, TJFLAG_FASTDCT);
    tjFree(out);
  });
  tjDestroy(h);
  return r;
}

}  // namespace

int main() {
  testing::XvfbDisplay xvfb("1920x1080x24");
  if (!xvfb.started()) {
    std::fprintf(stderr, "capture bench: %s\n", xvfb.problem().c_str());
    return 1;
  }
  setenv("DISPLAY", xvfb.name().c_str(), 1);
  Display* d = XOpenDisplay(xvfb.name().c_str());
  paint(d);

  const double shm = rate([] { (void)capture::gdi_capture_rect(0, 0, 1920, 1080); });
  const double xgetimage = rate([d] {
    XImage* image = XGetImage(d, DefaultRootWindow(d), 0, 0, 1920, 1080, AllPlanes, ZPixmap);
    if (image) XDestroyImage(image);
  });
  const auto ffmpeg = ffmpeg_rate(xvfb.name());
  std::printf("X11 copy 1920x1080 (kept XShm image): %.1f frames/s\n", shm);
  std::printf("  XGetImage alone:                    %.1f frames/s\n", xgetimage);
  if (ffmpeg) {
    std::printf("  ffmpeg x11grab -framerate 120:      %.1f frames/s  (ours %.2fx)\n", *ffmpeg, shm / *ffmpeg);
  } else {
    std::printf("  ffmpeg x11grab: not installed (scripts/install-deps --bench)\n");
  }

  const double bare_ms = 1000.0 / shm;
  const double video = rate([] { (void)capture::video_capture_frame(1600); });
  std::printf("video_capture_frame(1600): %.2f ms/frame; bare copy %.2f ms (%.2fx)\n", 1000.0 / video, bare_ms,
              shm / video);

  auto full = capture::gdi_desktop_frame(std::nullopt);
  auto preview = capture::gdi_desktop_frame(1600);
  if (!full || !preview) {
    std::fprintf(stderr, "capture bench: no frame\n");
    return 1;
  }
  struct Case {
    const char* what;
    const capture::CaptureFrame* frame;
    int quality;
  };
  for (const auto& c : {Case{"capture_screen 1920x1080 q85", &*full, 85},
                        Case{"preview 1600x900 q70", &*preview, 70}}) {
    const double ours = rate([&] {
      (void)capture::encode_jpeg_bgra(c.frame->pixels, c.frame->width, c.frame->height, std::nullopt, c.quality);
    });
    const double alone = jpeg_turbo_rate(*c.frame, c.quality);
    std::printf("BGRA to JPEG, %s: %.2f ms; libjpeg-turbo alone %.2f ms (%.2fx)\n", c.what, 1000.0 / ours,
                1000.0 / alone, alone / ours);
  }
  XCloseDisplay(d);
  return 0;
}
