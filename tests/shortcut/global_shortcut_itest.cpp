// The X11 global-shortcut service against a real X server.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "desktop/global_shortcut/global_shortcut.h"
// Xlib last: its macros clash with gtest's names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace desktop::global_shortcut {
namespace {

struct Seen {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<ShortcutState> states;
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return states.size() >= n; });
  }
};

void key(Display* dpy, KeySym sym, bool down) {
  XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, sym), down, CurrentTime);
  XSync(dpy, False);
}

TEST(X11GlobalShortcuts, DeliversPressAndReleaseAndReportsAConflict) {
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr) << "run inside scripts/with-desktop";
  auto service = make_x11_global_shortcuts(nullptr);  // handlers run on the service thread
  Seen seen;
  auto s = *parse_shortcut("ctrl+alt+k");
  ASSERT_TRUE(service
                  ->register_shortcut(s,
                                      [&](const Shortcut& got, ShortcutState st) {
                                        EXPECT_EQ(got, s);
                                        std::lock_guard lock(seen.mutex);
                                        seen.states.push_back(st);
                                        seen.cv.notify_all();
                                      })
                  .has_value());
  EXPECT_TRUE(service->is_registered(s));
  key(dpy, XK_Control_L, true);
  key(dpy, XK_Alt_L, true);
  key(dpy, XK_k, true);
  key(dpy, XK_k, true);  // a repeat is not a second use
  key(dpy, XK_k, false);
  key(dpy, XK_Alt_L, false);
  key(dpy, XK_Control_L, false);
  ASSERT_TRUE(seen.wait_for(2));
  {
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.states,
              (std::vector<ShortcutState>{ShortcutState::Pressed, ShortcutState::Released}));
  }

  // Another client holds ctrl+alt+j: registering it fails and leaves nothing behind.
  Display* other = XOpenDisplay(nullptr);
  KeyCode j = XKeysymToKeycode(other, XK_j);
  XGrabKey(other, j, ControlMask | Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync,
           GrabModeAsync);
  XSync(other, False);
  auto taken = service->register_shortcut(*parse_shortcut("ctrl+alt+j"), [](auto&&...) {});
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error(), "\"ctrl+alt+j\" is already taken by another application");
  EXPECT_FALSE(service->is_registered(*parse_shortcut("ctrl+alt+j")));
  XCloseDisplay(other);

  EXPECT_TRUE(service->unregister(s).has_value());
  EXPECT_FALSE(service->unregister(s).has_value());
  XCloseDisplay(dpy);
}

}  // namespace
}  // namespace desktop::global_shortcut
