// Draws the wall clock in milliseconds as a bar code along the top of
// $DISPLAY, over a grey screen-sized window, for the glass-to-glass
// benchmark: a viewer decodes the bars from the received video and compares
// them with its own clock.
//
// The code is kGlassCells cells across the screen's width: 32 bits of the
// time (ms mod 2^32, most significant first), then 8 check bits (the sum of
// its four bytes xor 0xa5). White is 1, black is 0. Each redraw is one
// XCopyArea from a pixmap, so a capture sees the old code or the new one,
// never half of each. Runs until killed; prints "drawing WxH" once mapped.
#include <X11/Xlib.h>

#include <cstdint>
#include <cstdio>
#include <ctime>

namespace {

constexpr int kGlassCells = 40;
constexpr int kBarHeight = 48;

std::uint64_t now_ms() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return std::uint64_t(t.tv_sec) * 1000 + std::uint64_t(t.tv_nsec) / 1'000'000;
}

std::uint64_t encode(std::uint32_t ms) {
  std::uint32_t check = ((ms >> 24) + (ms >> 16) + (ms >> 8) + ms) & 0xff;
  return (std::uint64_t(ms) << 8) | (check ^ 0xa5);
}

}  // namespace

int main() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "glass_clock: cannot open $DISPLAY\n");
    return 1;
  }
  int screen = DefaultScreen(d);
  Window root = RootWindow(d, screen);
  int w = DisplayWidth(d, screen), h = DisplayHeight(d, screen);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = 0x808080;
  Window win = XCreateWindow(d, root, 0, 0, unsigned(w), unsigned(h), 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWBackPixel, &attrs);
  XMapRaised(d, win);
  Pixmap bar = XCreatePixmap(d, win, unsigned(w), kBarHeight, unsigned(DefaultDepth(d, screen)));
  GC gc = XCreateGC(d, win, 0, nullptr);
  XSync(d, False);
  std::printf("drawing %dx%d\n", w, h);
  std::fflush(stdout);

  int cell = w / kGlassCells;
  std::uint64_t last = 0;
  XRectangle ones[kGlassCells];
  for (;;) {
    std::uint64_t ms = now_ms();
    if (ms != last) {
      last = ms;
      std::uint64_t code = encode(std::uint32_t(ms));
      int n = 0;
      for (int i = 0; i < kGlassCells; ++i)
        if ((code >> (kGlassCells - 1 - i)) & 1)
          ones[n++] = XRectangle{short(i * cell), 0, (unsigned short)cell, (unsigned short)kBarHeight};
      XSetForeground(d, gc, 0x000000);
      XFillRectangle(d, bar, gc, 0, 0, unsigned(w), kBarHeight);
      XSetForeground(d, gc, 0xffffff);
      XFillRectangles(d, bar, gc, ones, n);
      XCopyArea(d, bar, win, gc, 0, 0, unsigned(w), kBarHeight, 0, 0);
      // Round trip: the time drawn is on the screen before the next one.
      XSync(d, False);
    }
    timespec pause{0, 500'000};
    nanosleep(&pause, nullptr);
  }
}
