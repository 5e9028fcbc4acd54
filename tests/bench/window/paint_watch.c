// Watches the screen of an X display until a top-level window shows given colours at given
// points, then prints the CLOCK_MONOTONIC time in nanoseconds on standard output. This is the
// "shown" mark of the window benchmark: pixels on the screen, not a signal of the program.
//
// Usage: paint_watch [--timeout SECONDS] X,Y,RRGGBB...   (points relative to the window)
// Exit status 0 when seen, 1 on time-out, 2 on a usage error.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

struct Probe {
  int x, y;
  unsigned rgb;
};

static long long now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static int close_to(unsigned a, unsigned b) {
  for (int shift = 0; shift < 24; shift += 8) {
    int d = (int)((a >> shift) & 0xff) - (int)((b >> shift) & 0xff);
    if (d < -3 || d > 3) return 0;
  }
  return 1;
}

static int ignore_errors(Display* d, XErrorEvent* e) {
  (void)d;
  (void)e;
  return 0;  // a window that vanished between the query and the read
}

// True when some viewable top-level window of at least 400x300 shows every probe's colour.
static int seen(Display* dpy, Window root, const struct Probe* probes, int n) {
  Window r, parent, *kids = NULL;
  unsigned count = 0;
  if (!XQueryTree(dpy, root, &r, &parent, &kids, &count)) return 0;
  int ok = 0;
  for (unsigned i = 0; i < count && !ok; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy, kids[i], &a) || a.map_state != IsViewable) continue;
    if (a.width < 400 || a.height < 300) continue;
    ok = 1;
    for (int p = 0; p < n && ok; ++p) {
      XImage* img = XGetImage(dpy, kids[i], probes[p].x, probes[p].y, 1, 1, AllPlanes, ZPixmap);
      if (!img) {
        ok = 0;
        break;
      }
      unsigned long px = XGetPixel(img, 0, 0);
      XDestroyImage(img);
      ok = close_to((unsigned)px & 0xffffff, probes[p].rgb);
    }
  }
  if (kids) XFree(kids);
  return ok;
}

int main(int argc, char** argv) {
  double timeout = 30;
  struct Probe probes[16];
  int n = 0;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) {
      timeout = atof(argv[++i]);
    } else if (n < 16 && sscanf(argv[i], "%d,%d,%x", &probes[n].x, &probes[n].y, &probes[n].rgb) == 3) {
      ++n;
    } else {
      fprintf(stderr, "usage: paint_watch [--timeout SECONDS] X,Y,RRGGBB...\n");
      return 2;
    }
  }
  if (n == 0) return 2;
  Display* dpy = XOpenDisplay(NULL);
  if (!dpy) {
    fprintf(stderr, "paint_watch: cannot open the display\n");
    return 2;
  }
  XSetErrorHandler(ignore_errors);
  long long deadline = now_ns() + (long long)(timeout * 1e9);
  const struct timespec pause = {0, 2000000};  // 2 ms between looks
  while (now_ns() < deadline) {
    if (seen(dpy, DefaultRootWindow(dpy), probes, n)) {
      printf("%lld\n", now_ns());
      return 0;
    }
    nanosleep(&pause, NULL);
  }
  return 1;
}
