// The X11 probe of the desktop tests (no tests of its own).
#include "x11_probe.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace velmo_test {
namespace {
// The class keeps its connection as void* so that its header needs no Xlib type; calls into Xlib
// go through this cast.
Display* D(void* p) {
  return static_cast<Display*>(p);
}
}  // namespace

// Windows come and go while the tree is walked: X errors are expected and ignored.
int ignore_errors(Display*, XErrorEvent*) {
  // Xlib's default handler would print the error and end the process. With this one installed, the
  // failing call reports failure through its return value, which the methods below turn into empty
  // or zero results.
  return 0;
}

// A null name makes Xlib use the DISPLAY variable. If the connection fails dpy_ is null, so check
// ok() before calling anything else.
X11::X11() : dpy_(XOpenDisplay(nullptr)) {
  // The handler belongs to the process, not to this connection, so it also covers other displays
  // opened here.
  XSetErrorHandler(ignore_errors);
}
X11::X11(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
  XSetErrorHandler(ignore_errors);
}
X11::~X11() {
  if (dpy_) XCloseDisplay(D(dpy_));
}

int X11::viewable_of(pid_t pid) {
  return static_cast<int>(viewable_windows_of(pid).size());
}

std::vector<unsigned long> X11::viewable_windows_of(pid_t pid) {
  std::vector<unsigned long> out;
  // The walk starts with the children of the root; the root window itself is not tested.
  collect(DefaultRootWindow(D(dpy_)), pid, out);
  return out;
}

// Returns names in the order the property stores them. The list is empty if the property is
// missing, is not of type ATOM or the window has gone.
std::vector<std::string> X11::atom_names(unsigned long w, const char* property) {
  std::vector<std::string> out;
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  // The length counts 32-bit units, so at most the first 64 atoms are read.
  if (XGetWindowProperty(D(dpy_), w, XInternAtom(D(dpy_), property, False), 0, 64, False, XA_ATOM,
                         &type, &format, &n, &after, &data) == Success &&
      data) {
    auto* a = reinterpret_cast<Atom*>(data);
    for (unsigned long i = 0; i < n; ++i) {
      // An atom the server does not know gives null and is skipped.
      if (char* name = XGetAtomName(D(dpy_), a[i])) {
        out.emplace_back(name);
        XFree(name);
      }
    }
    XFree(data);
  }
  return out;
}

// Reads at most 64 items. A property in 8-bit or 16-bit format gives an empty list, the same as a
// missing one.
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
      // Xlib hands 32-bit items over as an array of long, even where long has 64 bits, so reading
      // them as int would split each value.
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
  // Hints may exist without a minimum size; only the PMinSize flag says that the two fields were
  // filled in.
  if (!XGetWMNormalHints(D(dpy_), w, &hints, &supplied) || !(hints.flags & PMinSize)) {
    return std::nullopt;
  }
  return std::pair{hints.min_width, hints.min_height};
}

std::pair<int, int> X11::size(unsigned long w) {
  // Zeroed first, so a window that has gone reports 0 by 0.
  XWindowAttributes a{};
  XGetWindowAttributes(D(dpy_), w, &a);
  return {a.width, a.height};
}

std::pair<int, int> X11::origin(unsigned long w) {
  int x = 0, y = 0;
  Window child;
  // Translates the window's own (0, 0) into root coordinates, which takes in the offset of any
  // frame it was placed in.
  XTranslateCoordinates(D(dpy_), w, DefaultRootWindow(D(dpy_)), 0, 0, &x, &y, &child);
  return {x, y};
}

void X11::resize(unsigned long w, int width, int height) {
  XResizeWindow(D(dpy_), w, static_cast<unsigned>(width), static_cast<unsigned>(height));
  // Sends the request without waiting for it to take effect, so the new size may show only later.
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
  // With an empty event mask the server delivers the event to the client that created the window.
  // That client decides what to do, so the window may remain.
  XSendEvent(D(dpy_), w, False, NoEventMask, &e);
  XFlush(D(dpy_));
}

unsigned long X11::make_window(int x, int y, int width, int height, const char* title) {
  Display* d = D(dpy_);
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                                 static_cast<unsigned>(height), 0, 0, 0x336699);
  XStoreName(d, w, title);
  XSizeHints hints{};
  // Marks the position as chosen, so that a window manager has reason to keep it. The hints must
  // be set before mapping, when it reads them.
  hints.flags = USPosition | PPosition;
  hints.x = x;
  hints.y = y;
  XSetWMNormalHints(d, w, &hints);
  XMapRaised(d, w);
  // Waits until the server has processed the requests, so the window exists there when the id is
  // returned.
  XSync(d, False);
  return w;
}

void X11::activate(unsigned long w) {
  Display* d = D(dpy_);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = 2;  // from a pager: always honoured
  e.xclient.data.l[1] = CurrentTime;
  // The message goes to the root window with the two substructure masks, because that is where a
  // window manager listens; the window concerned is named inside the event.
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XSync(d, False);
}

// Climbs parent by parent until the parent is the root. For a client window inside a frame that
// gives the frame. The result is 0 for the root itself, for 0, and for a window that vanishes on
// the way.
unsigned long X11::toplevel_of(unsigned long w) {
  Display* d = D(dpy_);
  Window root = DefaultRootWindow(d);
  Window current = w;
  while (current && current != root) {
    Window r, parent, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, current, &r, &parent, &children, &n)) return 0;
    // The query also allocates a list of children, which is not needed here but has to be freed.
    if (children) XFree(children);
    if (parent == root) return current;
    current = parent;
  }
  return 0;
}

unsigned long X11::focused_toplevel() {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(D(dpy_), &focus, &revert);
  // Both values are special focus states and not windows, so there is nothing to climb from.
  if (focus == PointerRoot || focus == 0) return 0;
  return toplevel_of(focus);
}

// XQueryTree lists children from bottom to top, so the index is the position: with children a, b,
// c, the topmost c gives 2. Only direct children of the root can match, so pass a window obtained
// from toplevel_of or focused_toplevel.
int X11::stacking_position(unsigned long toplevel) {
  Display* d = D(dpy_);
  Window r, parent, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &r, &parent, &children, &n)) return -1;
  int at = -1;
  for (unsigned i = 0; i < n; ++i) {
    if (children[i] == toplevel) at = static_cast<int>(i);
  }
  if (children) XFree(children);
  return at;
}

bool X11::composited() {
  Display* d = D(dpy_);
  // By convention a compositing manager owns a selection named after its screen, "_NET_WM_CM_S0"
  // for screen 0.
  auto name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
  return XGetSelectionOwner(d, XInternAtom(d, name.c_str(), False)) != 0;
}

bool X11::managed() {
  // Only the presence of the property counts; the window it names is not checked.
  return !numbers(DefaultRootWindow(D(dpy_)), "_NET_SUPPORTING_WM_CHECK").empty();
}

// Gives 0 for a window that no longer exists.
int X11::depth(unsigned long w) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(D(dpy_), w, &a)) return 0;
  return a.depth;
}

bool X11::viewable(unsigned long w) {
  XWindowAttributes a{};
  // IsViewable requires every ancestor to be mapped as well, so a mapped window in a hidden frame
  // does not count.
  return XGetWindowAttributes(D(dpy_), w, &a) && a.map_state == IsViewable;
}

unsigned long X11::pixel(int x, int y) {
  Display* d = D(dpy_);
  XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
  // Coordinates off the screen make the request fail and give 0, which is also the value of a
  // black pixel.
  if (!image) return 0;
  unsigned long p = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  // Drops any bits above the 24 colour bits, such as an alpha byte.
  return p & 0xffffff;
}

// Walks depth first, testing each child before descending into it. It descends whether or not the
// child matched, since a client window may lie inside a frame that carries no process id.
void X11::collect(unsigned long w, pid_t pid, std::vector<unsigned long>& out) {
  Window root, parent, *children = nullptr;
  unsigned int nc = 0;
  // A window that vanished during the walk ends only its own branch.
  if (!XQueryTree(D(dpy_), w, &root, &parent, &children, &nc)) return;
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
        out.push_back(children[i]);
      }
    }
    collect(children[i], pid, out);
  }
  if (children) XFree(children);
}

}  // namespace velmo_test
