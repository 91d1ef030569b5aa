// The X errors of the shortcut threads' grabs against GDK's error traps on the main thread: each
// thread's trap gets its own display's errors whatever GDK does with Xlib's one process-wide
// handler, and an error nobody traps never ends the process.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "desktop/global_shortcut/global_shortcut.h"
#include "kelvo_keys/kelvo_keys.h"
// GDK and Xlib last: their macros clash with gtest's names.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <X11/keysym.h>

namespace desktop::global_shortcut {
namespace {

using namespace std::chrono_literals;

// A request that fails with BadWindow.
void bad_request(Display* dpy) {
  XMapWindow(dpy, static_cast<Window>(0x7ffffff0));
}

TEST(X11Errors, TakenKeysAreRefusedWhileTheMainThreadPushesAndPopsGdkTraps) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "run inside scripts/with-desktop";
  GdkDisplay* gdk = gdk_display_get_default();
  Display* main_dpy = gdk_x11_display_get_xdisplay(gdk);
  // Another program holds four combinations.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  const KeySym taken[] = {XK_q, XK_w, XK_e, XK_r};
  for (KeySym k : taken) {
    XGrabKey(other, XKeysymToKeycode(other, k), ControlMask | Mod1Mask, DefaultRootWindow(other),
             False, GrabModeAsync, GrabModeAsync);
  }
  XSync(other, False);

  // The shortcut threads start their first grabs while a GDK trap is pushed.
  gdk_x11_display_error_trap_push(gdk);
  auto service = make_x11_global_shortcuts(nullptr);
  auto first = service->register_shortcut(*parse_shortcut("ctrl+alt+q"), [](auto&&...) {});
  auto manager = kelvo_keys::HotkeyManager::create();
  ASSERT_TRUE(manager.has_value()) << manager.error().message();
  EXPECT_EQ(gdk_x11_display_error_trap_pop(gdk), 0);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), "\"ctrl+alt+q\" is already taken by another application");

  std::atomic<bool> stop{false};
  std::atomic<int> refused{0}, wrongly_granted{0};
  std::vector<std::thread> threads;
  for (const char* text : {"ctrl+alt+q", "ctrl+alt+w"}) {
    threads.emplace_back([&, text] {
      const auto s = *parse_shortcut(text);
      while (!stop) {
        if (auto r = service->register_shortcut(s, [](auto&&...) {}); r) {
          ++wrongly_granted;
          (void)service->unregister(s);
        } else {
          ++refused;
        }
      }
    });
  }
  threads.emplace_back([&] {
    // The hotkey engine grabs on its own listener thread; a refusal is only observed there.
    const auto e = *kelvo_keys::parse_hotkey("ctrl+alt+e");
    const auto r = *kelvo_keys::parse_hotkey("ctrl+alt+r");
    while (!stop) {
      auto a = (*manager)->register_hotkey(e);
      auto b = (*manager)->register_hotkey(r);
      if (a) (void)(*manager)->unregister(*a);
      if (b) (void)(*manager)->unregister(*b);
    }
  });

  // Meanwhile GDK's traps come and go on the main thread and still get their own errors.
  int gdk_traps = 0, gdk_errors = 0;
  const auto end = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < end) {
    gdk_x11_display_error_trap_push(gdk);
    if (gdk_traps % 2 == 0) bad_request(main_dpy);
    XSync(main_dpy, False);
    if (gdk_x11_display_error_trap_pop(gdk) == BadWindow) ++gdk_errors;
    ++gdk_traps;
  }
  stop = true;
  for (auto& t : threads)
    t.join();
  EXPECT_GT(refused.load(), 10);
  EXPECT_EQ(wrongly_granted.load(), 0);
  EXPECT_EQ(gdk_errors, (gdk_traps + 1) / 2);

  // An error that no trap claims goes to the process's handler (GDK's), which does not end the
  // process for another display's error.
  Display* untrapped = XOpenDisplay(nullptr);
  bad_request(untrapped);
  XSync(untrapped, False);
  XCloseDisplay(untrapped);

  manager->reset();
  service.reset();
  XCloseDisplay(other);
}

}  // namespace
}  // namespace desktop::global_shortcut
