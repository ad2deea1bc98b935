// The pattern the session harness puts on $DISPLAY: a window over the whole
// screen, red on the left half and blue on the right.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

void* paint_root() {

  Display* d = XOpenDisplay(nullptr);
  if (!d) return nullptr;
  int screen = DefaultScreen(d);
  Window root = RootWindow(d, screen);
  int w = DisplayWidth(d, screen), h = DisplayHeight(d, screen);
  GC gc = XCreateGC(d, root, 0, nullptr);
  Window win = XCreateSimpleWindow(d, root, 0, 0, w, h, 0, 0, 0);
  XSetWindowAttributes attrs;
  attrs.override_redirect = True;
  XChangeWindowAttributes(d, win, CWOverrideRedirect, &attrs);
  XMapRaised(d, win);
  XSync(d, False);
  XSetForeground(d, gc, 0xff0000);
  XFillRectangle(d, win, gc, 0, 0, w / 2, h);
  XSetForeground(d, gc, 0x0000ff);
  XFillRectangle(d, win, gc, w / 2, 0, w - w / 2, h);
  XSync(d, False);
  return d;
}

void close_display(void* display) { XCloseDisplay(static_cast<Display*>(display)); }



// Two monitors side by side over the screen, the left (primary) one 5/8 of
// its width, so frames tell them apart; the server keeps them while the
// returned connection lives.
void* define_two_monitors() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return nullptr;
  int screen = DefaultScreen(d);
  int w = DisplayWidth(d, screen), h = DisplayHeight(d, screen);
  const char* names[2] = {"LEFT", "RIGHT"};
  for (int i = 0; i < 2; ++i) {
    XRRMonitorInfo* m = XRRAllocateMonitor(d, 0);
    m->name = XInternAtom(d, names[i], False);
    m->primary = i == 0;
    m->automatic = False;
    m->x = i == 0 ? 0 : w * 5 / 8;
    m->y = 0;
    m->width = i == 0 ? w * 5 / 8 : w - w * 5 / 8;
    m->height = h;
    m->mwidth = 300;
    m->mheight = 200;
    XRRSetMonitor(d, RootWindow(d, screen), m);
    XFree(m);
  }
  XSync(d, False);
  return d;
}
