// The end-to-end viewer run's eyes on two X servers, for $DISPLAY:
//   screen_probe paint   puts the harness's pattern (red left half, blue
//                        right half) over the screen and holds it until
//                        standard input closes;
//   screen_probe count   reads the screen's pixels and prints one JSON line
//                        {"width","height","red","blue","redMeanX","blueMeanX"}:
//                        how many pixels are clearly red or blue and where
//                        they sit on average (-1 when there are none);
//   screen_probe dump    writes the screen as a binary PPM (P6) to standard
//                        output, for a screenshot of what the X server shows.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unistd.h>

void* paint_root();
void close_display(void* display);

namespace {

int paint() {
  void* painted = paint_root();
  if (!painted) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  std::printf("painted\n");
  std::fflush(stdout);
  char buffer[64];
  while (read(0, buffer, sizeof buffer) > 0) {
  }
  close_display(painted);
  return 0;
}

// JPEG and scaling blur the pattern's edges: only clear colours count.
bool clearly(std::uint32_t major, std::uint32_t minor1, std::uint32_t minor2) {
  return major >= 170 && minor1 <= 90 && minor2 <= 90;
}

int count(bool dump) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  const int screen = DefaultScreen(d);
  const int w = DisplayWidth(d, screen), h = DisplayHeight(d, screen);
  XImage* image = XGetImage(d, RootWindow(d, screen), 0, 0, w, h, AllPlanes, ZPixmap);
  if (!image) {
    std::fprintf(stderr, "cannot read the screen\n");
    XCloseDisplay(d);
    return 1;
  }
  std::uint64_t red = 0, blue = 0, red_x = 0, blue_x = 0;
  if (dump) std::printf("P6\n%d %d\n255\n", w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      const std::uint32_t r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
      if (dump) {
        std::putchar(static_cast<int>(r));
        std::putchar(static_cast<int>(g));
        std::putchar(static_cast<int>(b));
        continue;
      }
      if (clearly(r, g, b)) {
        ++red;
        red_x += static_cast<std::uint64_t>(x);
      } else if (clearly(b, r, g)) {
        ++blue;
        blue_x += static_cast<std::uint64_t>(x);
      }
    }
  }
  XDestroyImage(image);
  XCloseDisplay(d);
  if (dump) return 0;
  std::printf("{\"width\":%d,\"height\":%d,\"red\":%llu,\"blue\":%llu,\"redMeanX\":%lld,\"blueMeanX\":%lld}\n", w, h,
              static_cast<unsigned long long>(red), static_cast<unsigned long long>(blue),
              red ? static_cast<long long>(red_x / red) : -1LL, blue ? static_cast<long long>(blue_x / blue) : -1LL);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "paint") == 0) return paint();
  if (argc == 2 && std::strcmp(argv[1], "count") == 0) return count(false);
  if (argc == 2 && std::strcmp(argv[1], "dump") == 0) return count(true);
  std::fprintf(stderr, "usage: screen_probe paint|count|dump\n");
  return 2;
}
