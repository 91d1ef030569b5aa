// The shared X11 key grabs and their error trap against a real X server. The process's own X
// error handler (GDK installs one) must keep receiving every error that is not a trap's.
#include <gtest/gtest.h>

#include <atomic>

// Xlib last: its macros clash with gtest's names.
#include "desktop/x11_key_grab/key_grab.h"

#include <X11/keysym.h>

namespace desktop::x11 {
namespace {

std::atomic<int> g_seen_elsewhere{0};
int count_error(Display*, XErrorEvent*) {
  ++g_seen_elsewhere;
  return 0;
}

// A request that fails with BadWindow.
void bad_request(Display* dpy) {
  XMapWindow(dpy, static_cast<Window>(0x7ffffff0));
}

TEST(X11ErrorTrap, CatchesOnlyItsOwnDisplaysErrorsFromItsOwnRequests) {
  Display* a = XOpenDisplay(nullptr);
  Display* b = XOpenDisplay(nullptr);
  ASSERT_NE(a, nullptr) << "run inside scripts/with-desktop";
  ASSERT_NE(b, nullptr);
  XSetErrorHandler(count_error);  // as the process had before any trap

  bad_request(a);  // sent before the trap, answered during it
  // b's request serials run ahead of a's, so b's error below has a serial that a's trap would
  // own: only the display tells them apart.
  while (NextRequest(b) < NextRequest(a) + 10)
    XNoOp(b);
  { ErrorTrap earlier(b); }  // b's errors pass the same hook as a's
  {
    ErrorTrap trap(a);
    bad_request(a);
    bad_request(a);
    const unsigned long b_serial = NextRequest(b);
    ASSERT_GE(b_serial, NextRequest(a));
    bad_request(b);  // another display's error is not the trap's
    XSync(b, False);
    EXPECT_EQ(trap.finish(BadWindow), 2u);
    EXPECT_EQ(trap.finish(BadAccess), 0u);
  }
  EXPECT_EQ(g_seen_elsewhere.load(), 2);
  bad_request(a);  // after the trap
  XSync(a, False);
  EXPECT_EQ(g_seen_elsewhere.load(), 3);
  XCloseDisplay(b);
  XCloseDisplay(a);
}

TEST(X11KeyGrab, ARefusedGrabRollsBackEveryVariant) {
  Display* ours = XOpenDisplay(nullptr);
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(ours, nullptr) << "run inside scripts/with-desktop";
  Window root = DefaultRootWindow(ours);
  KeyCode u = XKeysymToKeycode(ours, XK_u);
  const unsigned mask = ControlMask | Mod1Mask;

  // Another client holds only the Num Lock variant: ours is refused as a whole.
  XGrabKey(other, u, mask | Mod2Mask, DefaultRootWindow(other), False, GrabModeAsync,
           GrabModeAsync);
  XSync(other, False);
  EXPECT_FALSE(grab_key(ours, root, u, mask, false, GrabModeAsync));
  XUngrabKey(other, u, mask | Mod2Mask, DefaultRootWindow(other));
  XSync(other, False);
  // None of our variants stayed: the other client can now take all four.
  EXPECT_TRUE(grab_key(other, DefaultRootWindow(other), u, mask, false, GrabModeAsync));
  EXPECT_FALSE(grab_key(ours, root, u, mask, false, GrabModeAsync));
  ungrab_key(other, DefaultRootWindow(other), u, mask);
  XSync(other, False);
  EXPECT_TRUE(grab_key(ours, root, u, mask, false, GrabModeAsync));
  ungrab_key(ours, root, u, mask);
  XSync(ours, False);
  XCloseDisplay(other);
  XCloseDisplay(ours);
}

}  // namespace
}  // namespace desktop::x11
