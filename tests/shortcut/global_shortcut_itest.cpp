// The X11 global-shortcut service against a real X server.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "desktop/global_shortcut/global_shortcut.h"
#include "support/wakeups.h"
// Xlib last: its macros clash with gtest's names.
#include "desktop/x11_key_grab/key_grab.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace desktop::global_shortcut {
namespace {

// Shared by the test thread and the service thread that runs the handlers. mutex guards states: a
// handler locks, appends and notifies, and the test locks again before it reads.
struct Seen {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<ShortcutState> states;
  // The condition is also checked before sleeping, so states that arrived before the call count.
  // Gives false after five seconds. More than n states also satisfy it, so an exact count needs a
  // comparison afterwards.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return states.size() >= n; });
  }
};

// The fake event goes through the X server like a real key, so another connection's grab can catch
// it. XSync waits until the server has processed the request, which keeps successive events in
// order.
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
  // The server's key state outlives this connection, so each key pressed is released again; a
  // modifier left down would change the combinations of later tests.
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
  // A second connection counts as another client even within one process. The server gives a key
  // and modifier combination on a window to one client at a time and refuses the next.
  XGrabKey(other, j, ControlMask | Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync,
           GrabModeAsync);
  // Without this the grab could still wait in Xlib's output buffer, and the service would get the
  // combination first.
  XSync(other, False);
  auto taken = service->register_shortcut(*parse_shortcut("ctrl+alt+j"), [](auto&&...) {});
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error(), "\"ctrl+alt+j\" is already taken by another application");
  EXPECT_FALSE(service->is_registered(*parse_shortcut("ctrl+alt+j")));
  XCloseDisplay(other);

  // The handler refers to seen and s, which are destroyed before service, so it is unregistered
  // while they still exist. A second unregister of the same shortcut is an error.
  EXPECT_TRUE(service->unregister(s).has_value());
  EXPECT_FALSE(service->unregister(s).has_value());
  XCloseDisplay(dpy);
}

TEST(X11GlobalShortcuts, TheIdleServiceSleepsUntilAKeyOrARequestComes) {
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr) << "run inside scripts/with-desktop";
  auto service = make_x11_global_shortcuts(nullptr);
  Seen seen;
  auto s = *parse_shortcut("ctrl+alt+y");
  ASSERT_TRUE(service
                  ->register_shortcut(s,
                                      [&](const Shortcut&, ShortcutState st) {
                                        std::lock_guard lock(seen.mutex);
                                        seen.states.push_back(st);
                                        seen.cv.notify_all();
                                      })
                  .has_value());
  // Read after the registration was answered, so its own wake-ups stay out of the measured second.
  const long before = velmo_test::process_wakeups().switches;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // A service thread that looked every 100 ms would have woken ten times.
  EXPECT_LT(velmo_test::process_wakeups().switches - before, 5);
  key(dpy, XK_Control_L, true);
  key(dpy, XK_Alt_L, true);
  key(dpy, XK_y, true);
  key(dpy, XK_y, false);
  key(dpy, XK_Alt_L, false);
  key(dpy, XK_Control_L, false);
  EXPECT_TRUE(seen.wait_for(2));
  // The handler refers to seen, which was declared after service and would be destroyed before it,
  // so the service ends here first.
  service.reset();
  XCloseDisplay(dpy);
}

TEST(X11GlobalShortcuts, ARegistrationThatTimedOutLeavesNoGrabBehind) {
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr) << "run inside scripts/with-desktop";
  // Handing a press to the main loop can stall the service thread; here the test holds it.
  std::mutex m;
  std::condition_variable cv;
  bool held = false, release = false;
  // Blocks its caller until the test sets release, then runs f with m still held. release stays
  // true, so later events pass straight through.
  auto post = [&](std::function<void()> f) {
    std::unique_lock lock(m);
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    f();
  };
  // The 300 ms reply limit lets the second registration give up while post still blocks.
  auto service = make_x11_global_shortcuts(post, std::chrono::milliseconds(300));
  auto stall = *parse_shortcut("ctrl+alt+h");
  ASSERT_TRUE(service->register_shortcut(stall, [](auto&&...) {}).has_value());
  key(dpy, XK_Control_L, true);
  key(dpy, XK_Alt_L, true);
  key(dpy, XK_h, true);
  {
    std::unique_lock lock(m);
    // Once held is set, the service thread is inside post and can't answer. Sending the next
    // registration earlier could let it succeed in time.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return held; }));
  }
  auto late = *parse_shortcut("ctrl+alt+g");
  auto r = service->register_shortcut(late, [](auto&&...) {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "the display server did not answer");
  EXPECT_FALSE(service->is_registered(late));
  {
    // Set under m, so the change can't fall between the waiter's check of release and its going to
    // sleep, where the notification would be lost.
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  key(dpy, XK_h, false);
  key(dpy, XK_Alt_L, false);
  key(dpy, XK_Control_L, false);
  // Requests are served in order: once this one is answered, the late one was handled too.
  auto after = *parse_shortcut("ctrl+alt+f");
  ASSERT_TRUE(service->register_shortcut(after, [](auto&&...) {}).has_value());

  // The late grab was undone: another client can take ctrl+alt+g.
  KeyCode g = XKeysymToKeycode(dpy, XK_g);
  // Success means that the service's connection no longer holds the combination, since the server
  // would refuse a second client.
  EXPECT_TRUE(desktop::x11::grab_key(dpy, DefaultRootWindow(dpy), g, ControlMask | Mod1Mask, false,
                                     GrabModeAsync));
  desktop::x11::ungrab_key(dpy, DefaultRootWindow(dpy), g, ControlMask | Mod1Mask);
  XSync(dpy, False);
  service.reset();
  XCloseDisplay(dpy);
}

}  // namespace
}  // namespace desktop::global_shortcut
