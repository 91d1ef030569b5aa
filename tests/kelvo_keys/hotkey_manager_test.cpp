/*
 * Drives a HotkeyManager with scripted key, button and modifier transitions and compares the
 * events it reports. The fixture builds the manager on a fake input source; tests queue
 * transitions, the manager's listener takes them on its own thread, and the events come back
 * through try_recv. Because that happens asynchronously, a test needs a way to know when all its
 * input has been handled. The fixture offers two: a sentinel hotkey tapped last, or a wait for a
 * known number of events.
 */
#include <gtest/gtest.h>

#include "fake_input_source.h"

namespace kelvo_keys {
namespace {

using testing::fake_factory;
using testing::FakeInput;

class HotkeyManagerTest : public ::testing::Test {
 protected:
  // The sentinel is registered first and so takes id 0, which is why the ids in the tests start at
  // 1. A fatal failure here keeps the test body from running with a null manager.
  void SetUp() override {
    auto m = HotkeyManager::create(fake_factory(in));
    ASSERT_TRUE(m.has_value());
    manager = std::move(*m);
    sentinel = reg("f19");
  }

  HotkeyId reg(std::string_view text) {
    auto id = manager->register_hotkey(*parse_hotkey(text));
    EXPECT_TRUE(id.has_value()) << text;
    return id.value_or(HotkeyId{});
  }

  // The reports that the queued input produced: a tap of the sentinel key marks their end.
  std::vector<HotkeyEvent> reports() {
    // Events arrive in input order, so once the sentinel's release is seen, everything queued
    // before it has been reported. F19 is registered without modifiers, so the tests must have
    // released theirs before calling this.
    in->key(Key::F19, true);
    in->key(Key::F19, false);
    std::vector<HotkeyEvent> out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      auto e = manager->try_recv();
      // try_recv does not wait, so an empty answer means sleeping briefly and asking again until
      // the deadline.
      if (!e) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      if (e->id == sentinel) {
        if (e->state == HotkeyState::Released) return out;
        continue;
      }
      out.push_back(*e);
    }
    ADD_FAILURE() << "no sentinel report";
    return out;
  }

  // The next n reports, for when the sentinel cannot mark the end (modifiers held).
  std::vector<HotkeyEvent> next(std::size_t n) {
    // May return fewer than n events when the five seconds run out, so callers check the size
    // before relying on it.
    std::vector<HotkeyEvent> out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
      if (auto e = manager->try_recv()) {
        out.push_back(*e);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return out;
  }

  // Declared before the manager and therefore destroyed after it. The fake source shares ownership
  // too, as its destructor still locks this object's mutex.
  std::shared_ptr<FakeInput> in = std::make_shared<FakeInput>();
  std::unique_ptr<HotkeyManager> manager;
  HotkeyId sentinel;
};

constexpr auto P = HotkeyState::Pressed;
constexpr auto R = HotkeyState::Released;

TEST_F(HotkeyManagerTest, OnePressAndOneReleasePerUse) {
  HotkeyId id = reg("ctrl+space");
  in->modifier(mods::CTRL_LEFT, true);
  in->key(Key::Space, true);
  in->key(Key::Space, true);  // auto-repeat
  in->key(Key::Space, false);
  in->key(Key::Space, true);             // again, Ctrl still held
  in->modifier(mods::CTRL_LEFT, false);  // Ctrl first: the release comes here
  in->key(Key::Space, false);
  in->modifier(mods::CTRL_LEFT, true);
  in->modifier(mods::SHIFT_RIGHT, true);
  in->key(Key::Space, true);  // ctrl+shift+space: nothing
  in->key(Key::Space, false);
  in->modifier(mods::SHIFT_RIGHT, false);
  in->modifier(mods::CTRL_LEFT, false);
  // Two uses give two pairs. The repeated press, the Space release after Ctrl had already ended
  // the second use, and the combination with Shift add nothing.
  EXPECT_EQ(reports(), (std::vector<HotkeyEvent>{{id, P}, {id, R}, {id, P}, {id, R}}));
}

TEST_F(HotkeyManagerTest, ModifierOnlyHotkeys) {
  HotkeyId either = reg("ctrl");
  in->modifier(mods::CTRL_LEFT, true);
  in->modifier(mods::CTRL_RIGHT, true);  // already active: nothing
  in->modifier(mods::CTRL_RIGHT, false);
  in->modifier(mods::CTRL_LEFT, false);
  in->modifier(mods::CTRL_RIGHT, true);
  in->modifier(mods::SHIFT_LEFT, true);   // ctrl+shift no longer matches "ctrl"
  in->modifier(mods::SHIFT_LEFT, false);  // any modifier release ends it
  in->modifier(mods::CTRL_RIGHT, false);
  // The first pair ends when the right Ctrl goes up, although the left is still down, and the left
  // one's later release reports nothing more.
  EXPECT_EQ(reports(),
            (std::vector<HotkeyEvent>{{either, P}, {either, R}, {either, P}, {either, R}}));
  // Left registered, "ctrl" would also answer to the right Ctrl and mix its events with those of
  // "rctrl".
  ASSERT_TRUE(manager->unregister(either).has_value());
  HotkeyId right = reg("rctrl");
  in->modifier(mods::CTRL_LEFT, true);
  in->modifier(mods::CTRL_LEFT, false);
  in->modifier(mods::CTRL_RIGHT, true);
  in->modifier(mods::CTRL_RIGHT, false);
  EXPECT_EQ(reports(), (std::vector<HotkeyEvent>{{right, P}, {right, R}}));
}

TEST_F(HotkeyManagerTest, RegistrationIdsAndErrors) {
  HotkeyId a = reg("ctrl+space");  // the sentinel took 0
  EXPECT_EQ(a.value, 1u);
  // Case, blanks and the long name make no difference: the text parses to the same hotkey, and the
  // message names the id that already holds it.
  auto twice = manager->register_hotkey(*parse_hotkey("Control + SPACE"));
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message(), "Hotkey already registered: Ctrl+Space (id: HotkeyId(1))");
  EXPECT_EQ(reg("lctrl+space").value, 2u);  // not equal to ctrl+space
  EXPECT_EQ(reg("ctrl+b").value, 3u);
  ASSERT_TRUE(manager->unregister(HotkeyId{2}).has_value());
  // Id 2 is free again but not handed out a second time; counting goes on from 3 to 4, so an old
  // id cannot come to mean a new hotkey.
  EXPECT_EQ(reg("ctrl+c").value, 4u);
  auto gone = manager->unregister(HotkeyId{2});
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "Hotkey with id HotkeyId(2) not found");
}

TEST_F(HotkeyManagerTest, BothMatchingHotkeysArePressedAndUnregisteringWhileHeldReleases) {
  HotkeyId any = reg("ctrl+a");
  HotkeyId left = reg("lctrl+a");
  in->modifier(mods::CTRL_LEFT, true);
  in->key(Key::A, true);
  // Ctrl is still held, so F19 would not match the sentinel; the two presses are counted instead.
  auto pressed = next(2);
  ASSERT_EQ(pressed.size(), 2u);
  // Which of the two is reported first is left open, so each is searched for.
  EXPECT_TRUE(std::find(pressed.begin(), pressed.end(), HotkeyEvent{any, P}) != pressed.end());
  EXPECT_TRUE(std::find(pressed.begin(), pressed.end(), HotkeyEvent{left, P}) != pressed.end());
  // Unregistered while held: its release is reported at once, or it would stay pressed.
  ASSERT_TRUE(manager->unregister(left).has_value());
  // One try_recv without a retry is enough, because the release is already queued when unregister
  // returns.
  EXPECT_EQ(manager->try_recv(), (HotkeyEvent{left, R}));
  in->key(Key::A, false);
  in->modifier(mods::CTRL_LEFT, false);
  EXPECT_EQ(reports(), (std::vector<HotkeyEvent>{{any, R}}));
  // The fake source writes the blocking list under this mutex, so it is read under it too.
  std::lock_guard lock(in->mutex);
  EXPECT_EQ(in->blocking.size(), 2u);  // the sentinel and ctrl+a remain held back
}

TEST(HotkeyManager, AListenerThatCannotStartFailsCreation) {
  auto in = std::make_shared<FakeInput>();
  // Set before create, since the source reads it when it is started.
  in->start_error = "no display";
  auto m = HotkeyManager::create(fake_factory(in));
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().kind, HotkeyError::Kind::ListenerFailed);
}

}  // namespace
}  // namespace kelvo_keys
