// The X11 source against a real X server: keys and clicks injected with XTest reach the
// listener, and a blocking hotkey is swallowed while other keys reach the focused window.
#include <gtest/gtest.h>
// Xlib after gtest: its macros (None, Bool, ...) break gtest's names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <set>
#include <thread>

#include "kelvo_keys/kelvo_keys.h"

namespace kelvo_keys {
namespace {

class X11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr) << "run inside scripts/with-desktop";
  }
  void TearDown() override {
    if (dpy) XCloseDisplay(dpy);
  }
  void key(KeySym sym, bool down) {
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, sym), down, CurrentTime);
    XSync(dpy, False);
  }
  void tap(KeySym sym) {
    key(sym, true);
    key(sym, false);
  }
  void click(unsigned button) {
    XTestFakeButtonEvent(dpy, button, True, CurrentTime);
    XTestFakeButtonEvent(dpy, button, False, CurrentTime);
    XSync(dpy, False);
  }
  Display* dpy = nullptr;
};

std::vector<KeyEvent> collect(KeyboardListener& l, std::size_t n) {
  std::vector<KeyEvent> out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  KeyEvent e;
  while (out.size() < n && l.recv_until(deadline, e) == KeyboardListener::Receive::Event) {
    out.push_back(e);
  }
  return out;
}

TEST_F(X11Test, ListenerSeesKeysModifiersAndClicks) {
  auto l = KeyboardListener::create(nullptr);
  ASSERT_TRUE(l.has_value());
  // The listener connects on its own thread: tap a key until it reports one.
  bool connected = false;
  for (int i = 0; i < 100 && !connected; ++i) {
    tap(XK_F12);
    KeyEvent e;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    while ((*l)->recv_until(until, e) == KeyboardListener::Receive::Event) {
      if (e.key == Key::F12 && !e.is_key_down) connected = true;
    }
  }
  ASSERT_TRUE(connected);
  tap(XK_Return);
  tap(XK_KP_Enter);
  click(1);  // no modifier: not reported
  key(XK_Control_L, true);
  click(1);
  key(XK_Control_L, false);
  click(8);  // not the middle button: on the root window it opens the window manager's menu
  auto events = collect(**l, 10);
  std::string seen;
  for (const auto& e : events) {
    seen += (e.key ? std::string(key_name(*e.key)) : debug_modifiers(*e.changed_modifier)) +
            (e.is_key_down ? " down " : " up ") + debug_modifiers(e.modifiers) + "\n";
  }
  ASSERT_EQ(events.size(), 10u) << seen;
  EXPECT_EQ(events[0], (KeyEvent{std::nullopt, 0, true, Key::Return}));
  EXPECT_EQ(events[1], (KeyEvent{std::nullopt, 0, false, Key::Return}));
  EXPECT_EQ(events[2], (KeyEvent{std::nullopt, 0, true, Key::KeypadEnter}));
  EXPECT_EQ(events[3], (KeyEvent{std::nullopt, 0, false, Key::KeypadEnter}));
  EXPECT_EQ(events[4], (KeyEvent{mods::CTRL_LEFT, mods::CTRL_LEFT, true, std::nullopt}));
  EXPECT_EQ(events[5], (KeyEvent{std::nullopt, mods::CTRL_LEFT, true, Key::MouseLeft}));
  EXPECT_EQ(events[6], (KeyEvent{std::nullopt, mods::CTRL_LEFT, false, Key::MouseLeft}));
  EXPECT_EQ(events[7], (KeyEvent{mods::CTRL_LEFT, 0, false, std::nullopt}));
  EXPECT_EQ(events[8], (KeyEvent{std::nullopt, 0, true, Key::MouseX1}));
  EXPECT_EQ(events[9], (KeyEvent{std::nullopt, 0, false, Key::MouseX1}));
}

TEST_F(X11Test, RegisteredHotkeyIsSwallowedOthersReachTheFocusedWindow) {
  // A focused window that records the key presses it receives.
  Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 10, 10, 200, 100, 0, 0, 0);
  XSelectInput(dpy, w, KeyPressMask | StructureNotifyMask);
  XMapRaised(dpy, w);
  for (XEvent ev;;) {
    XNextEvent(dpy, &ev);
    if (ev.type == MapNotify) break;
  }
  // The window manager may move the focus after mapping: set it until it stays.
  for (int i = 0; i < 100; ++i) {
    XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
    XSync(dpy, False);
    Window focus;
    int revert;
    XGetInputFocus(dpy, &focus, &revert);
    if (focus == w) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Keys reach the window once the window manager is done with it: wait for a first one.
  bool warm = false;
  for (int i = 0; i < 100 && !warm; ++i) {
    tap(XK_a);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    while (!warm && std::chrono::steady_clock::now() < until) {
      while (XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type == KeyPress && XLookupKeysym(&ev.xkey, 0) == XK_a) warm = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ASSERT_TRUE(warm) << "the test window never got the keyboard";
  auto manager = HotkeyManager::create();
  ASSERT_TRUE(manager.has_value());
  auto id = (*manager)->register_hotkey(*parse_hotkey("ctrl+space"));
  ASSERT_TRUE(id.has_value());
  // Once a registered key is reported, the listener runs with both hotkeys held back.
  auto marker = (*manager)->register_hotkey(*parse_hotkey("f11"));
  ASSERT_TRUE(marker.has_value());
  bool ready = false;
  for (int i = 0; i < 100 && !ready; ++i) {
    tap(XK_F11);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    while (!ready && std::chrono::steady_clock::now() < until) {
      auto e = (*manager)->try_recv();
      if (e && e->id == *marker && e->state == HotkeyState::Released) ready = true;
      if (!e) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ASSERT_TRUE(ready);

  key(XK_Control_L, true);
  tap(XK_space);  // swallowed, reported
  tap(XK_c);      // not registered: reaches the window
  key(XK_Control_L, false);
  tap(XK_space);  // no Ctrl: reaches the window

  std::vector<HotkeyEvent> reports;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (reports.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    if (auto e = (*manager)->try_recv()) {
      reports.push_back(*e);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  EXPECT_EQ(reports,
            (std::vector<HotkeyEvent>{{*id, HotkeyState::Pressed}, {*id, HotkeyState::Released}}));

  std::vector<KeySym> received;
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (received.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type != KeyPress) continue;
      KeySym sym = XLookupKeysym(&ev.xkey, 0);
      // Marker taps made before the grabs were in place may also arrive.
      if (sym != XK_Control_L && sym != XK_F11 && sym != XK_a) received.push_back(sym);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(received, (std::vector<KeySym>{XK_c, XK_space}));
  XDestroyWindow(dpy, w);
}

}  // namespace
}  // namespace kelvo_keys
