// The X11 probe of the desktop tests (no tests of its own).
#include "x11_probe.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace velmo_test {
namespace {
Display* D(void* p) {
  return static_cast<Display*>(p);
}
}  // namespace

// Windows come and go while the tree is walked: X errors are expected and ignored.
int ignore_errors(Display*, XErrorEvent*) {
  return 0;
}

X11::X11() : dpy_(XOpenDisplay(nullptr)) {
  XSetErrorHandler(ignore_errors);
}
X11::~X11() {
  if (dpy_) XCloseDisplay(D(dpy_));
}

int X11::viewable_of(pid_t pid) {
  return count(DefaultRootWindow(D(dpy_)), pid);
}

std::vector<std::string> X11::atom_names(unsigned long w, const char* property) {
  std::vector<std::string> out;
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(D(dpy_), w, XInternAtom(D(dpy_), property, False), 0, 64, False, XA_ATOM,
                         &type, &format, &n, &after, &data) == Success &&
      data) {
    auto* a = reinterpret_cast<Atom*>(data);
    for (unsigned long i = 0; i < n; ++i) {
      if (char* name = XGetAtomName(D(dpy_), a[i])) {
        out.emplace_back(name);
        XFree(name);
      }
    }
    XFree(data);
  }
  return out;
}

std::vector<long> X11::numbers(unsigned long w, const char* property) {
  std::vector<long> out;
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(D(dpy_), w, XInternAtom(D(dpy_), property, False), 0, 64, False,
                         AnyPropertyType, &type, &format, &n, &after, &data) == Success &&
      data) {
    if (format == 32) {
      auto* v = reinterpret_cast<long*>(data);
      out.assign(v, v + n);
    }
    XFree(data);
  }
  return out;
}

std::optional<std::pair<int, int>> X11::min_size(unsigned long w) {
  XSizeHints hints{};
  long supplied = 0;
  if (!XGetWMNormalHints(D(dpy_), w, &hints, &supplied) || !(hints.flags & PMinSize)) {
    return std::nullopt;
  }
  return std::pair{hints.min_width, hints.min_height};
}

std::pair<int, int> X11::size(unsigned long w) {
  XWindowAttributes a{};
  XGetWindowAttributes(D(dpy_), w, &a);
  return {a.width, a.height};
}

std::pair<int, int> X11::origin(unsigned long w) {
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(D(dpy_), w, DefaultRootWindow(D(dpy_)), 0, 0, &x, &y, &child);
  return {x, y};
}

void X11::resize(unsigned long w, int width, int height) {
  XResizeWindow(D(dpy_), w, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XFlush(D(dpy_));
}

void X11::close_request(unsigned long w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(D(dpy_), "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(D(dpy_), "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(D(dpy_), w, False, NoEventMask, &e);
  XFlush(D(dpy_));
}

int X11::count(unsigned long w, pid_t pid) {
  int n = 0;
  Window root, parent, *children = nullptr;
  unsigned int nc = 0;
  if (!XQueryTree(D(dpy_), w, &root, &parent, &children, &nc)) return 0;
  for (unsigned i = 0; i < nc; ++i) {
    Atom type;
    int format;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(D(dpy_), children[i], XInternAtom(D(dpy_), "_NET_WM_PID", False), 0, 1,
                           False, XA_CARDINAL, &type, &format, &items, &after, &data) == Success &&
        data) {
      long p = *reinterpret_cast<long*>(data);
      XFree(data);
      XWindowAttributes a{};
      if (p == pid && XGetWindowAttributes(D(dpy_), children[i], &a) && a.map_state == IsViewable) {
        ++n;
      }
    }
    n += count(children[i], pid);
  }
  if (children) XFree(children);
  return n;
}

}  // namespace velmo_test
