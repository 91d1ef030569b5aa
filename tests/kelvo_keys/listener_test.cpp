/*
 * Feeds scripted input through a fake source into a KeyboardListener and checks which events come
 * out, which presses are swallowed and how a failed start surfaces. The FakeInput is shared
 * between the test and the factory given to create, so a test can go on driving it once the
 * listener exists. Input goes in first, drain follows, and only then are events or recorded
 * decisions read. Fields of the fake that are touched directly after that are guarded by its
 * mutex.
 */
#include <gtest/gtest.h>

#include "fake_input_source.h"

namespace kelvo_keys {
namespace {

using testing::fake_factory;
using testing::FakeInput;

// Returns fewer than n events when the deadline passes or the receive ends in another way, so
// callers assert the size before they index.
std::vector<KeyEvent> take(KeyboardListener& l, std::size_t n) {
  std::vector<KeyEvent> out;
  // Set once, so the five seconds cover all the receives together and do not restart with each
  // event.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  KeyEvent e;
  while (out.size() < n && l.recv_until(deadline, e) == KeyboardListener::Receive::Event) {
    out.push_back(e);
  }
  return out;
}

TEST(KeyboardListener, ReportsModifierChangesOnceAndClicksOnlyWithAModifier) {
  auto in = std::make_shared<FakeInput>();
  auto l = KeyboardListener::create(nullptr, fake_factory(in));
  ASSERT_TRUE(l.has_value());
  in->modifier(mods::SHIFT_LEFT, false);  // held before we started: nothing
  in->button(Key::MouseLeft, true);       // no modifier held: nothing
  in->button(Key::MouseLeft, false);
  in->button(Key::MouseMiddle, true);  // always reported
  in->modifier(mods::CTRL_LEFT, true);
  in->modifier(mods::CTRL_LEFT, true);  // repeat: nothing
  in->button(Key::MouseRight, true);
  in->key(Key::Return, true);
  in->modifier(mods::CTRL_LEFT, false);
  in->drain();
  auto events = take(**l, 5);
  ASSERT_EQ(events.size(), 5u);
  // The fields are the changed modifier, the modifiers held, the down flag and the key. A modifier
  // event has no key, and a key or button event has no changed modifier.
  EXPECT_EQ(events[0], (KeyEvent{std::nullopt, 0, true, Key::MouseMiddle}));
  EXPECT_EQ(events[1], (KeyEvent{mods::CTRL_LEFT, mods::CTRL_LEFT, true, std::nullopt}));
  EXPECT_EQ(events[2], (KeyEvent{std::nullopt, mods::CTRL_LEFT, true, Key::MouseRight}));
  EXPECT_EQ(events[3], (KeyEvent{std::nullopt, mods::CTRL_LEFT, true, Key::Return}));
  // The held set is the one after the change: CTRL_LEFT on the press above, 0 on this release.
  EXPECT_EQ(events[4], (KeyEvent{mods::CTRL_LEFT, 0, false, std::nullopt}));
  EXPECT_FALSE((*l)->try_recv().has_value());
}

TEST(KeyboardListener, ConsumesHeldBackPressesOnlyWhileTheHotkeyMatches) {
  auto in = std::make_shared<FakeInput>();
  auto blocking = std::make_shared<BlockingHotkeys>();
  {
    std::lock_guard lock(blocking->mutex);
    blocking->hotkeys.insert(*parse_hotkey("ctrl+space"));
    // Moved under the same lock as the set, and before create, so the listener starts with the
    // hotkey in place.
    blocking->generation++;
  }
  auto l = KeyboardListener::create(blocking, fake_factory(in));
  ASSERT_TRUE(l.has_value());
  in->modifier(mods::CTRL_RIGHT, true);
  in->key(Key::Space, true, /*held_back=*/true);  // consumed
  in->key(Key::Space, true, true);                // repeat: consumed
  in->modifier(mods::SHIFT_LEFT, true);
  in->key(Key::Space, true, true);  // ctrl+shift+space: passed on
  in->modifier(mods::SHIFT_LEFT, false);
  in->modifier(mods::CTRL_RIGHT, false);
  in->key(Key::Space, true, true);  // no ctrl: passed on
  in->drain();
  std::lock_guard lock(in->mutex);
  // One decision for each of the four held-back presses; the modifier changes add none. The hotkey
  // names no side, so the right Ctrl matches here and the left one below.
  EXPECT_EQ(in->decisions, (std::vector<bool>{true, true, false, false}));
  ASSERT_EQ(in->blocking.size(), 1u);
  EXPECT_EQ(in->blocking[0], *parse_hotkey("ctrl+space"));
  EXPECT_TRUE(should_block(blocking.get(), mods::CTRL_LEFT, Key::Space));
  EXPECT_FALSE(should_block(nullptr, mods::CTRL_LEFT, Key::Space));
}

TEST(KeyboardListener, ModifierOnlyHotkeysBlockModifierChanges) {
  auto blocking = std::make_shared<BlockingHotkeys>();
  blocking->hotkeys.insert(*parse_hotkey("ctrl+shift"));
  EXPECT_FALSE(should_block(blocking.get(), mods::CTRL_LEFT, std::nullopt));
  // The held modifiers must cover the whole hotkey, and a key pressed with them makes it a
  // different combination.
  EXPECT_TRUE(should_block(blocking.get(), mods::CTRL_LEFT | mods::SHIFT_LEFT, std::nullopt));
  EXPECT_FALSE(should_block(blocking.get(), mods::CTRL_LEFT | mods::SHIFT_LEFT, Key::A));
}

TEST(KeyboardListener, ReportsAMissedModifierReleaseFromTheServerState) {
  auto in = std::make_shared<FakeInput>();
  auto l = KeyboardListener::create(nullptr, fake_factory(in));
  ASSERT_TRUE(l.has_value());
  in->modifier(mods::CTRL_LEFT, true);
  in->modifier(mods::OPT_LEFT, true);
  in->drain();
  {
    std::lock_guard lock(in->mutex);
    in->server_held = mods::OPT_LEFT;  // the Ctrl release never came
  }
  auto events = take(**l, 3);
  ASSERT_EQ(events.size(), 3u);
  // The listener held Ctrl and Option while the server holds Option alone, so the difference,
  // Ctrl, is reported as released with Option still down.
  EXPECT_EQ(events[2], (KeyEvent{mods::CTRL_LEFT, mods::OPT_LEFT, false, std::nullopt}));
}

TEST(KeyboardListener, AFailedStartIsReportedToTheCreator) {
  auto in = std::make_shared<FakeInput>();
  in->start_error = "no display";
  auto l = KeyboardListener::create(nullptr, fake_factory(in));
  ASSERT_FALSE(l.has_value());
  // The source's own text follows a fixed prefix, and create returns it in place of a listener.
  EXPECT_EQ(l.error().message(), "Failed to start the key listener: no display");
}

}  // namespace
}  // namespace kelvo_keys
