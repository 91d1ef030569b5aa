/*
 * Drives KelvoKeysBackend with a fake input source and checks what reaches the application. Key
 * events put into the source are matched on the manager's thread and come out through on_shortcut,
 * or through emit while a capture runs, into a Recorder. The test therefore waits for the Recorder
 * to fill before it compares. Registrations are commands answered by that same manager thread, so
 * a handler that blocks it delays them. A successful init must come before try_state gives a state
 * or a capture can start.
 */
#include "shortcut/kelvo_keys.h"

#include <gtest/gtest.h>

#include <future>

#include "kelvo_keys/fake_input_source.h"
#include "support/wakeups.h"

namespace velmo_app_lib::shortcut {
namespace {

using kelvo_keys::Key;
using kelvo_keys::KeyEvent;
using kelvo_keys::testing::FakeInput;
namespace mods = kelvo_keys::mods;

TEST(KelvoKeysEventPayload, ModifierWordsAndHotkeyText) {
  struct Case {
    KeyEvent event;
    const char* json;
  };
  // The modifiers list names a modifier only when its side-neutral flag is set: CTRL gives "ctrl",
  // while CTRL_LEFT leaves the list empty and shows only in hotkey_string as "ctrl_left". FN is
  // the reverse: it is listed but left out of the text, so OPT with FN and Space gives
  // "alt+space". The dumps are compared as text, so the order of the JSON fields matters too.
  const Case cases[] = {
      {{std::nullopt, mods::CTRL_LEFT, true, Key::A},
       R"({"modifiers":[],"key":"a","is_key_down":true,"hotkey_string":"ctrl_left+a"})"},
      {{std::nullopt, mods::CTRL, true, Key::A},
       R"({"modifiers":["ctrl"],"key":"a","is_key_down":true,"hotkey_string":"ctrl+a"})"},
      {{mods::OPT_RIGHT, mods::OPT_RIGHT, true, std::nullopt},
       R"({"modifiers":[],"key":null,"is_key_down":true,"hotkey_string":"alt_right"})"},
      {{std::nullopt, mods::SHIFT_LEFT | mods::CMD_RIGHT, true, Key::F5},
       R"({"modifiers":[],"key":"f5","is_key_down":true,"hotkey_string":"shift_left+super_right+f5"})"},
      {{mods::CTRL_LEFT, 0, false, std::nullopt},
       R"({"modifiers":[],"key":null,"is_key_down":false,"hotkey_string":""})"},
      {{std::nullopt, mods::OPT | mods::FN, false, Key::Space},
       R"({"modifiers":["alt","fn"],"key":"space","is_key_down":false,"hotkey_string":"alt+space"})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kelvo_keys_event_payload(c.event).dump(), c.json);
}

// Collects results from the backend's callbacks and supplies its settings. mutex guards both lists
// and settings, because callbacks and the test use them from different threads.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> shortcuts;  // "binding|shortcut|pressed"
  std::vector<std::string> emitted;    // payload dumps
  ShortcutSettings settings;

  // Checks every 2 ms and gives false after five seconds. The lock is dropped before each sleep so
  // that callbacks can append. list must be one of this object's own vectors, as only those are
  // guarded by mutex.
  bool wait_for(std::size_t n, std::vector<std::string>& list) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex);
        if (list.size() >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
};

class KelvoKeysBackendTest : public ::testing::Test {
 protected:
  KelvoKeysContext context(std::function<void(const std::string&)> on_press = nullptr) {
    KelvoKeysContext c;
    // Each callback holds its own reference to the Recorder, so the Recorder lives as long as the
    // callbacks do.
    c.load_settings = [r = rec] {
      std::lock_guard lock(r->mutex);
      return r->settings;
    };
    c.on_shortcut = [r = rec, on_press](const std::string& b, const std::string& s, bool p) {
      {
        std::lock_guard lock(r->mutex);
        r->shortcuts.push_back(b + "|" + s + "|" + (p ? "down" : "up"));
      }
      // Called after the entry is recorded and with the mutex released: a handler may block here
      // while the test waits on the Recorder, and holding the lock would stall that wait.
      if (on_press && p) on_press(b);
    };
    c.emit = [r = rec](const std::string& name,
                       const nlohmann::ordered_json& payload) -> std::expected<void, std::string> {
      std::lock_guard lock(r->mutex);
      r->emitted.push_back(name + " " + payload.dump());
      return {};
    };
    c.input_source = kelvo_keys::testing::fake_factory(in);
    return c;
  }

  // With these settings init registers only "transcribe": "cancel" is left out, the
  // post-processing binding is skipped while that feature is off, and "foo" is not among
  // default_ids.
  void SetUp() override {
    rec->settings.kelvo_keys = true;
    rec->settings.bindings = {{"cancel", "escape"},
                              {"transcribe", "ctrl+space"},
                              {"transcribe_with_post_process", "ctrl+shift+space"},
                              {"foo", "ctrl+alt+f"}};  // stored, but no default binding
    rec->settings.default_ids = {"cancel", "transcribe", "transcribe_with_post_process"};
  }

  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<FakeInput> in = std::make_shared<FakeInput>();
};

TEST_F(KelvoKeysBackendTest, InitRegistersTheDictationBindingsAndPressesReachTheHandler) {
  KelvoKeysBackend backend(context());
  ASSERT_TRUE(backend.init().has_value());
  auto state = backend.try_state();
  ASSERT_NE(state, nullptr);
  in->modifier(mods::CTRL_LEFT, true);
  in->modifier(mods::SHIFT_LEFT, true);
  in->key(Key::Space, true);  // ctrl+shift+space: post-processing is off, not registered
  in->key(Key::Space, false);
  in->modifier(mods::SHIFT_LEFT, false);
  // The left Ctrl key satisfies the side-neutral "ctrl" in the binding, and the shortcut is
  // reported in its stored form, "ctrl+space".
  in->key(Key::Space, true);
  in->key(Key::Space, false);
  in->modifier(mods::CTRL_LEFT, false);
  ASSERT_TRUE(rec->wait_for(2, rec->shortcuts));
  {
    std::lock_guard lock(rec->mutex);
    EXPECT_EQ(rec->shortcuts,
              (std::vector<std::string>{"transcribe|ctrl+space|down", "transcribe|ctrl+space|up"}));
  }
  // Neither "cancel" nor the stored "foo" holds its combination.
  EXPECT_TRUE(state->register_shortcut("other", "ctrl+alt+f").has_value());
  EXPECT_TRUE(state->register_shortcut("another", "escape").has_value());
}

TEST_F(KelvoKeysBackendTest, ARegistrationThatTimedOutNeverTakesEffectLater) {
  // The manager thread is busy in the handler of a press while a registration waits.
  std::promise<void> gate;
  // Shared, because the handler is copied and runs on more than one press. Once the gate is set,
  // the future stays ready and later presses don't block.
  std::shared_future<void> open = gate.get_future().share();
  auto ctx = context([open](const std::string&) { open.wait(); });
  ctx.reply_timeout = std::chrono::milliseconds(100);
  KelvoKeysBackend backend(std::move(ctx));
  ASSERT_TRUE(backend.init().has_value());
  auto state = backend.try_state();
  in->modifier(mods::CTRL_LEFT, true);
  in->key(Key::Space, true);
  // The entry is written just before the handler waits on the gate, so from here the manager
  // thread can't serve a registration.
  ASSERT_TRUE(rec->wait_for(1, rec->shortcuts));
  // Run late, this command would replace the binding's ctrl+space with alt+r, which the last two
  // registrations would reveal.
  auto late = state->register_shortcut("transcribe", "alt+r");
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), "Failed to receive register response");
  gate.set_value();
  in->key(Key::Space, false);
  in->modifier(mods::CTRL_LEFT, false);
  // The second entry is the release, so the manager thread has left the blocked handler.
  ASSERT_TRUE(rec->wait_for(2, rec->shortcuts));
  // Commands are served in order: once this one is answered, the late one would have run.
  ASSERT_TRUE(state->unregister_shortcut("never_registered").has_value());
  // "transcribe" kept ctrl+space; alt+r was never taken.
  EXPECT_TRUE(state->register_shortcut("other", "alt+r").has_value());
  EXPECT_FALSE(state->register_shortcut("another", "ctrl+space").has_value());
}

TEST_F(KelvoKeysBackendTest, RegistrationAnswers) {
  KelvoKeysBackend backend(context());
  ASSERT_TRUE(backend.init().has_value());
  auto state = backend.try_state();
  auto taken = state->register_shortcut("transcribe_with_post_process", "Control + Space");
  ASSERT_FALSE(taken.has_value());
  // The text is normalised before the comparison: "Control + Space" collides with "ctrl+space".
  // HotkeyId(0) is the one hotkey that init registered, for "transcribe".
  EXPECT_EQ(taken.error(),
            "Failed to register hotkey: Hotkey already registered: Ctrl+Space (id: HotkeyId(0))");
  auto bad = state->register_shortcut("cancel", "ctrl+nokey");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "Failed to parse hotkey 'ctrl+nokey': Unknown key: nokey");
  EXPECT_TRUE(state->unregister_shortcut("never_registered").has_value());
  // The same binding again: the same shortcut stands, a new one replaces the old.
  EXPECT_TRUE(state->register_shortcut("transcribe", "ctrl+space").has_value());
  EXPECT_TRUE(state->register_shortcut("transcribe", "alt+r").has_value());
  // Works only because the step before gave up ctrl+space when "transcribe" moved to alt+r.
  EXPECT_TRUE(state->register_shortcut("cancel", "ctrl+space").has_value());
  EXPECT_TRUE(state->unregister_shortcut("transcribe").has_value());
  // Unregistering a binding that holds nothing succeeds, so callers may repeat it.
  EXPECT_TRUE(state->unregister_shortcut("transcribe").has_value());
}

TEST_F(KelvoKeysBackendTest, TheHandlerCanRegisterFromTheManagerThread) {
  // The handler reads state from the manager thread, so it is assigned before the first key is
  // sent. state and registered are declared before backend and therefore outlive it.
  std::shared_ptr<KelvoKeysState> state;
  std::atomic<bool> registered{false};
  KelvoKeysBackend backend(context([&](const std::string&) {
    // This runs on the thread that serves registrations. Queuing the command and waiting for a
    // reply would make the thread wait for itself.
    registered = state->register_shortcut("cancel", "escape").has_value();
  }));
  ASSERT_TRUE(backend.init().has_value());
  state = backend.try_state();
  in->modifier(mods::CTRL_RIGHT, true);
  in->key(Key::Space, true);
  ASSERT_TRUE(rec->wait_for(1, rec->shortcuts));
  in->key(Key::Space, false);
  in->modifier(mods::CTRL_RIGHT, false);
  in->key(Key::Escape, true);
  in->key(Key::Escape, false);
  // Four entries: ctrl+space down and up, then escape down and up, so index 2 is the press of
  // "cancel". By then the first handler call has returned and registered holds its result.
  ASSERT_TRUE(rec->wait_for(4, rec->shortcuts));
  EXPECT_TRUE(registered.load());
  std::lock_guard lock(rec->mutex);
  EXPECT_EQ(rec->shortcuts[2], "cancel|escape|down");
}

TEST_F(KelvoKeysBackendTest, AFailedEngineStartIsReportedLeavesNoStateAndCanBeRetried) {
  in->start_error = "no display";
  KelvoKeysBackend backend(context());
  auto first = backend.init();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(),
            "Failed to create HotkeyManager: Failed to start the key listener: no display");
  EXPECT_EQ(backend.try_state(), nullptr);
  // The same backend object is used again, so the failed init must not leave it marked as started.
  in->start_error.clear();
  ASSERT_TRUE(backend.init().has_value());
  ASSERT_NE(backend.try_state(), nullptr);
  EXPECT_TRUE(backend.try_state()->register_shortcut("cancel", "escape").has_value());
}

TEST_F(KelvoKeysBackendTest, CaptureModeReportsEveryKey) {
  KelvoKeysBackend backend(context());
  auto not_active = backend.start_kelvo_keys_recording("transcribe");
  ASSERT_FALSE(not_active.has_value());
  EXPECT_EQ(not_active.error(), "KelvoKeysState not initialized");
  ASSERT_TRUE(backend.init().has_value());
  ASSERT_TRUE(backend.start_kelvo_keys_recording("transcribe").has_value());
  auto twice = backend.start_kelvo_keys_recording("transcribe");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error(), "Already recording");
  in->modifier(mods::CTRL_LEFT, true);
  in->key(Key::A, true);
  // The modifier alone is the first report and the A key the second, hence emitted[1] below.
  ASSERT_TRUE(rec->wait_for(2, rec->emitted));
  EXPECT_TRUE(backend.stop_kelvo_keys_recording().has_value());
  // Stopping when no capture runs is not an error, unlike starting twice.
  EXPECT_TRUE(backend.stop_kelvo_keys_recording().has_value());
  {
    std::lock_guard lock(rec->mutex);
    EXPECT_EQ(
        rec->emitted[1],
        R"(kelvo-keys-event {"modifiers":[],"key":"a","is_key_down":true,"hotkey_string":"ctrl_left+a"})");
    // The backend reads the settings again on each capture call, so a change after init decides
    // the next answer. The write takes the mutex that load_settings locks.
    rec->settings.kelvo_keys = false;
  }
  auto framework = backend.stop_kelvo_keys_recording();
  ASSERT_FALSE(framework.has_value());
  EXPECT_EQ(framework.error(), "kelvo-keys is not the active keyboard implementation");
}

TEST_F(KelvoKeysBackendTest, UnregisteringAHeldBindingReportsItsRelease) {
  KelvoKeysBackend backend(context());
  ASSERT_TRUE(backend.init().has_value());
  in->modifier(mods::CTRL_LEFT, true);
  in->key(Key::Space, true);
  ASSERT_TRUE(rec->wait_for(1, rec->shortcuts));
  // The keys are still down, so no release event will come from the input. Without the reported
  // release the handler would be left with a press that never ends.
  ASSERT_TRUE(backend.try_state()->unregister_shortcut("transcribe").has_value());
  ASSERT_TRUE(rec->wait_for(2, rec->shortcuts));
  std::lock_guard lock(rec->mutex);
  EXPECT_EQ(rec->shortcuts,
            (std::vector<std::string>{"transcribe|ctrl+space|down", "transcribe|ctrl+space|up"}));
}

TEST_F(KelvoKeysBackendTest, CaptureSessionsComeAndGoWithoutLeavingThreadsOrLoops) {
  KelvoKeysBackend backend(context());
  ASSERT_TRUE(backend.init().has_value());
  ASSERT_TRUE(backend.start_kelvo_keys_recording("transcribe").has_value());
  // Counted with one capture running. The loop ends in the same state, so the numbers must be
  // equal; a thread left behind by each stop would add twenty.
  const int threads = velmo_test::process_wakeups().threads;
  // Quick stops and starts, as a page that reopens the capture does.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(backend.stop_kelvo_keys_recording().has_value());
    ASSERT_TRUE(backend.start_kelvo_keys_recording("transcribe").has_value());
  }
  EXPECT_EQ(velmo_test::process_wakeups().threads, threads);
  in->key(Key::B, true);
  ASSERT_TRUE(rec->wait_for(1, rec->emitted));
  // A loop left over from an earlier session would report the same key again, so input is drained
  // before the count is checked.
  in->drain();
  std::lock_guard lock(rec->mutex);
  EXPECT_EQ(rec->emitted.size(), 1u) << "one key, one report";
}

TEST_F(KelvoKeysBackendTest, TheIdleEngineSleepsUntilInputArrives) {
  KelvoKeysBackend backend(context());
  ASSERT_TRUE(backend.init().has_value());
  ASSERT_TRUE(backend.start_kelvo_keys_recording("transcribe").has_value());
  in->drain();
  // Taken after init, the capture start and the drain, so that start-up work does not count
  // against the limit of 10.
  const long before = velmo_test::process_wakeups().switches;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Polling every 10 ms would make well over a hundred wake-ups in this time.
  EXPECT_LT(velmo_test::process_wakeups().switches - before, 10);
  // And a press still arrives.
  in->modifier(mods::CTRL_LEFT, true);
  in->key(Key::Space, true);
  ASSERT_TRUE(rec->wait_for(1, rec->shortcuts));
}

}  // namespace
}  // namespace velmo_app_lib::shortcut
