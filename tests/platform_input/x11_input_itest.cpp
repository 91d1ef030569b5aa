// The XTest simulator against the test display: typed text of any script arrives exactly in a
// focused window, the key map comes back as it was, held modifiers do not leak into the text.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "platform/input_simulator.h"
#include "support/paste_target_client.h"
#include "support/real_timers.h"
// Xlib last: its macros clash with gtest's names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace velmo_app_lib::platform {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<KeySym> keyboard_map(Display* dpy) {
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(dpy, &min, &max);
  KeySym* syms = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min), max - min + 1, &per);
  std::vector<KeySym> out(syms, syms + (max - min + 1) * per);
  XFree(syms);
  return out;
}

bool key_down(Display* dpy, KeySym sym) {
  char keys[32];
  XQueryKeymap(dpy, keys);
  const KeyCode kc = XKeysymToKeycode(dpy, sym);
  return (keys[kc / 8] & (1 << (kc % 8))) != 0;
}

class X11Input : public ::testing::Test {
 protected:
  void SetUp() override {
    dpy_ = XOpenDisplay(nullptr);
    ASSERT_NE(dpy_, nullptr) << "run inside scripts/with-desktop";
    auto sim = make_x11_input_simulator({dpy_});
    ASSERT_TRUE(sim.has_value()) << sim.error();
    sim_ = *sim;
    ASSERT_TRUE(target_.ready());
  }
  void TearDown() override {
    sim_.reset();
    if (dpy_) XCloseDisplay(dpy_);
  }
  SimResult type(const std::string& text) {
    std::optional<SimResult> result;
    sim_->type_text(text, timers_.timer(), [&](SimResult r) { result = r; });
    timers_.run();
    return result.value_or(std::unexpected(std::string("never finished")));
  }

  Display* dpy_ = nullptr;
  std::shared_ptr<InputSimulator> sim_;
  velmo_test::PasteTarget target_;
  velmo_test::RealTimers timers_;
};

TEST_F(X11Input, TextOfAnyScriptArrivesExactlyAndTheKeyMapIsRestored) {
  const auto before = keyboard_map(dpy_);
  // More distinct characters that the keyboard lacks than Xvfb has spare key codes.
  const std::string text = "Hello, Wörld! 1+1=2 (ok) ~ÆØÅ€£¥©®±µ¶¼½¾ÀÁÂÃÇÈÉÊËÌÍÎÏ\nπ ж 中文 😀\tend";
  ASSERT_TRUE(type(text).has_value());
  EXPECT_EQ(target_.wait_for_text(text), text);
  EXPECT_EQ(keyboard_map(dpy_), before);
}

TEST_F(X11Input, HeldModifiersAreOutOfTheWayWhileTypingAndBackAfterwards) {
  XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, XK_Shift_L), True, CurrentTime);
  XSync(dpy_, False);
  auto held = sim_->release_held_modifiers();
  EXPECT_FALSE(key_down(dpy_, XK_Shift_L));
  ASSERT_TRUE(type("abc").has_value());
  sim_->restore_held_modifiers(held);
  EXPECT_TRUE(key_down(dpy_, XK_Shift_L));
  XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, XK_Shift_L), False, CurrentTime);
  XSync(dpy_, False);
  EXPECT_EQ(target_.wait_for_text("abc"), "abc");
}

TEST_F(X11Input, NamedKeysReachTheWindow) {
  for (SimKey k : {SimKey::Control, SimKey::Return}) {
    ASSERT_TRUE(sim_->press(k).has_value());
  }
  for (SimKey k : {SimKey::Return, SimKey::Control}) {
    ASSERT_TRUE(sim_->release(k).has_value());
  }
  ASSERT_TRUE(sim_->press(SimKey::Meta).has_value());
  ASSERT_TRUE(sim_->press(SimKey::Return).has_value());
  ASSERT_TRUE(sim_->release(SimKey::Return).has_value());
  ASSERT_TRUE(sim_->release(SimKey::Meta).has_value());
  nlohmann::json keys;
  for (int i = 0; i < 100; ++i) {
    keys = target_.ask("keys");
    if (keys.size() >= 4) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(keys, nlohmann::json({"Control_L", "ctrl+Return", "Super_L", "super+Return"}));
}

}  // namespace
}  // namespace velmo_app_lib::platform
