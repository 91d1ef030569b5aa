/*
 * Checks the rules for shortcut text, the registration of bindings with a global shortcut service,
 * and the choice between that service and the KelvoKeys hook. An in-memory service takes the place
 * of the desktop's, and tests look into it to see which registrations got through. Settings reach
 * the dispatching code as a callback over a local object, so a change to that object in the middle
 * of a test switches the back end for the calls that follow.
 */
#include "shortcut/framework_impl.h"

#include <gtest/gtest.h>

#include <map>

namespace velmo_app_lib::shortcut {
namespace {

namespace gs = desktop::global_shortcut;

// Keeps one handler per shortcut id, so different spellings that parse to the same id share an
// entry.
class FakeService : public gs::GlobalShortcutService {
 public:
  bool is_registered(const gs::Shortcut& s) override { return handlers.contains(s.id); }
  std::expected<void, std::string> register_shortcut(const gs::Shortcut& s,
                                                     gs::Handler h) override {
    // A non-empty text is both the switch and the message: the registration fails with it and
    // nothing is stored.
    if (!refuse.empty()) return std::unexpected(refuse);
    // Replaces an existing handler without complaint, so the "already in use" error expected below
    // has to come from FrameworkShortcuts.
    handlers[s.id] = std::move(h);
    return {};
  }
  std::expected<void, std::string> unregister(const gs::Shortcut& s) override {
    // erase returns how many entries it removed; zero means that this id was not registered.
    if (handlers.erase(s.id) == 0) return std::unexpected(std::string("not registered"));
    return {};
  }
  // The text must parse and its shortcut must be registered: the result is dereferenced unchecked,
  // and at() throws for an unknown id.
  void fire(std::string_view text, gs::ShortcutState state) {
    auto s = *gs::parse_shortcut(text);
    handlers.at(s.id)(s, state);
  }
  std::map<std::uint32_t, gs::Handler> handlers;
  std::string refuse;
};

TEST(ValidateShortcut, FrameworkAndHookRules) {
  // Pairs a shortcut with its expected error; nullptr means that the text is accepted. Case and
  // spaces around the parts do not matter.
  const std::pair<const char*, const char*> framework[] = {
      {"", "Shortcut cannot be empty"},
      {"   ", "Shortcut cannot be empty"},
      {"ctrl+shift",
       "X11 shortcuts must include a main key (letter, number, F-key, etc.) in addition to "
       "modifiers"},
      {"Ctrl + Alt",
       "X11 shortcuts must include a main key (letter, number, F-key, etc.) in addition to "
       "modifiers"},
      {"fn+f1", "The 'fn' key is not supported by X11 global shortcuts"},
      {"FUNCTION+a", "The 'fn' key is not supported by X11 global shortcuts"},
      {"CTRL + A", nullptr},
      {"ctrl+", nullptr},  // the empty part counts as the key; the service refuses it later
  };
  for (const auto& [text, error] : framework) {
    auto r = validate_shortcut(text, false);
    if (error == nullptr) {
      EXPECT_TRUE(r.has_value()) << text;
    } else {
      // Stops the test on an unexpected success, because reading error() of a result that holds a
      // value is undefined.
      ASSERT_FALSE(r.has_value()) << text;
      EXPECT_EQ(r.error(), error) << text;
    }
  }
  EXPECT_EQ(validate_shortcut("  ", true).error(), "Shortcut cannot be empty");
  EXPECT_EQ(validate_shortcut("ctrl+nokey", true).error(),
            "Invalid shortcut for KelvoKeys: Unknown key: nokey");
  // A modifier alone is enough under the hook rules, whereas the framework rules above reject
  // "ctrl+shift" for lack of a main key.
  EXPECT_TRUE(validate_shortcut("rctrl", true).has_value());
}

TEST(FrameworkShortcuts, RegistrationErrorsAndEvents) {
  FakeService service;
  std::vector<std::string> events;
  FrameworkShortcuts fw(service, [&](const std::string& b, const std::string& s, bool p) {
    events.push_back(b + " " + s + (p ? " down" : " up"));
  });
  // Registered as "Ctrl + Space", yet the events below carry "ctrl+space": the callback gets the
  // normalised text.
  ASSERT_TRUE(fw.register_framework_shortcut({"transcribe", "Ctrl + Space"}).has_value());
  // Another binding and another spelling, but the same shortcut, so it is refused and "transcribe"
  // keeps it.
  auto dup = fw.register_framework_shortcut({"transcribe_with_post_process", "ctrl+space"});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error(), "Shortcut 'ctrl+space' is already in use");
  // Passes validate_shortcut, as the table above shows, and fails one step later, when the text is
  // parsed.
  auto empty_key = fw.register_framework_shortcut({"cancel", "ctrl+"});
  ASSERT_FALSE(empty_key.has_value());
  EXPECT_EQ(empty_key.error(), "Failed to parse shortcut 'ctrl+': Couldn't parse an empty key");
  // Blocks new registrations from here on; the handler already stored for "transcribe" stays and
  // serves the two events below.
  service.refuse = "taken";
  EXPECT_EQ(fw.register_framework_shortcut({"cancel", "escape"}).error(),
            "Couldn't register shortcut 'escape': taken");
  service.fire("ctrl+space", gs::ShortcutState::Pressed);
  service.fire("ctrl+space", gs::ShortcutState::Released);
  EXPECT_EQ(events,
            (std::vector<std::string>{"transcribe ctrl+space down", "transcribe ctrl+space up"}));
  EXPECT_TRUE(fw.unregister_framework_shortcut({"transcribe", "ctrl+space"}).has_value());
  // The second removal gets as far as the service, whose "not registered" is wrapped in the
  // message.
  EXPECT_EQ(fw.unregister_framework_shortcut({"transcribe", "ctrl+space"}).error(),
            "Failed to unregister shortcut 'ctrl+space': not registered");
  // Fails at parsing, so the message has its own wording and the service is not involved.
  EXPECT_EQ(fw.unregister_framework_shortcut({"transcribe", "ctrl+nokey"}).error(),
            "Failed to parse shortcut 'ctrl+nokey' for unregistration: Couldn't identify "
            "\"nokey\" as a valid key");
}

TEST(FrameworkShortcuts, InitRegistersTheDictationBindings) {
  for (bool post_process : {false, true}) {
    FakeService service;
    FrameworkShortcuts fw(service, nullptr);
    ShortcutSettings settings;
    settings.post_process_enabled = post_process;
    settings.bindings = {{"cancel", "escape"},
                         {"transcribe", "ctrl+space"},
                         {"transcribe_with_post_process", "ctrl+shift+space"},
                         {"foo", "ctrl+alt+f"}};  // stored, but no default binding
    settings.default_ids = {"cancel", "transcribe", "transcribe_with_post_process"};
    fw.init_framework_shortcuts(settings);
    // "transcribe" is registered in both runs and the post-process binding just when that setting
    // is on. "cancel" is left out although it is a default, and "foo" because it is not one.
    EXPECT_EQ(service.handlers.size(), post_process ? 2u : 1u);
    EXPECT_TRUE(service.is_registered(*gs::parse_shortcut("ctrl+space")));
    EXPECT_FALSE(service.is_registered(*gs::parse_shortcut("escape")));
    EXPECT_FALSE(service.is_registered(*gs::parse_shortcut("ctrl+alt+f")));
  }
  FakeService service;
  FrameworkShortcuts fw(service, nullptr);
  ShortcutSettings broken;
  broken.post_process_enabled = true;
  // "ctrl+shift" has no main key and fails, while "alt+r" must still be registered: one bad
  // binding does not stop the others.
  broken.bindings = {{"transcribe", "ctrl+shift"}, {"transcribe_with_post_process", "alt+r"}};
  broken.default_ids = {"transcribe", "transcribe_with_post_process"};
  fw.init_framework_shortcuts(broken);
  EXPECT_EQ(service.handlers.size(), 1u);
}

TEST(ServiceShortcutText, ParsesAndRenders) {
  // Modifiers come out in a fixed order, ctrl before shift, whatever the order and case of the
  // input.
  EXPECT_EQ(gs::shortcut_text(*gs::parse_shortcut("Shift + CTRL + space")), "ctrl+shift+space");
  EXPECT_EQ(gs::shortcut_text(*gs::parse_shortcut("super+f12")), "super+f12");
  EXPECT_EQ(gs::shortcut_text(*gs::parse_shortcut("alt+KeyA")), "alt+a");
  // The refused forms are two main keys, a modifier without a main key, and a function key number
  // that is too high.
  EXPECT_FALSE(gs::parse_shortcut("ctrl+a+b").has_value());
  EXPECT_FALSE(gs::parse_shortcut("ctrl").has_value());
  EXPECT_FALSE(gs::parse_shortcut("f25").has_value());
}

}  // namespace
}  // namespace velmo_app_lib::shortcut

#include "kelvo_keys/fake_input_source.h"
#include "shortcut/mod.h"

namespace velmo_app_lib::shortcut {
namespace {

TEST(Shortcuts, DispatchByBackEndAndTheCancelTask) {
  FakeService service;
  FrameworkShortcuts fw(service, nullptr);
  KelvoKeysBackend hook(KelvoKeysContext{});
  ShortcutSettings settings;
  settings.bindings = {{"transcribe", "ctrl+space"}, {"cancel", "escape"}};
  // The callback returns the local settings as they are at the time of the call, which is what
  // lets the assignment to kelvo_keys below redirect later calls.
  Shortcuts shortcuts({[&] { return settings; }, &fw, &hook, nullptr});

  ASSERT_TRUE(shortcuts.register_shortcut({"transcribe", "ctrl+space"}).has_value());
  // Checked right after the call, so the registration has to be finished by the time this returns.
  shortcuts.register_cancel_shortcut();
  EXPECT_TRUE(service.is_registered(*gs::parse_shortcut("escape")));
  shortcuts.unregister_cancel_shortcut();
  EXPECT_FALSE(service.is_registered(*gs::parse_shortcut("escape")));
  // "action_1" is not among the stored bindings; its shortcut comes from the argument.
  shortcuts.register_action_shortcut({"action_1", "ctrl+1"});
  EXPECT_TRUE(service.is_registered(*gs::parse_shortcut("ctrl+1")));
  shortcuts.unregister_action_shortcut({"action_1", "ctrl+1"});
  EXPECT_FALSE(service.is_registered(*gs::parse_shortcut("ctrl+1")));

  settings.kelvo_keys = true;  // the hook back end was never started
  // The framework service is still available, but the error comes from the hook: these calls do
  // not fall back to the other back end.
  EXPECT_EQ(shortcuts.register_shortcut({"transcribe", "ctrl+space"}).error(),
            "KelvoKeysState not initialized");
  EXPECT_EQ(shortcuts.unregister_shortcut({"transcribe", "ctrl+space"}).error(),
            "KelvoKeysState not initialized");
  shortcuts.register_cancel_shortcut();  // nothing to do without a state
}

TEST(InitializeBackEnd, AHookEngineThatCannotStartLeavesTheFrameworkShortcutsInItsPlace) {
  for (bool engine_starts : {true, false}) {
    SCOPED_TRACE(engine_starts ? "the engine starts" : "the engine cannot start");
    FakeService service;
    FrameworkShortcuts fw(service, nullptr);
    auto input = std::make_shared<kelvo_keys::testing::FakeInput>();
    // Set before the back end is initialised, so the engine meets the error on its first start.
    if (!engine_starts) input->start_error = "no display";
    ShortcutSettings settings;
    settings.kelvo_keys = true;
    settings.bindings = {{"cancel", "escape"}, {"transcribe", "ctrl+space"}};
    settings.default_ids = {"cancel", "transcribe"};
    KelvoKeysContext context;
    context.load_settings = [&] { return settings; };
    context.input_source = kelvo_keys::testing::fake_factory(input);
    KelvoKeysBackend hook(std::move(context));
    int stored = 0;
    // The last callback is for a failed start and records the switch to the framework. Clearing
    // kelvo_keys there makes both settings callbacks report the new choice from then on.
    initialize_back_end(
        hook, fw, [&] { return settings; },
        [&] {
          ++stored;
          settings.kelvo_keys = false;
        });
    EXPECT_EQ(stored, engine_starts ? 0 : 1);
    EXPECT_EQ(hook.try_state() != nullptr, engine_starts);
    // Either way "transcribe" has a shortcut: with the hook, or with the framework service.
    EXPECT_EQ(service.is_registered(*gs::parse_shortcut("ctrl+space")), !engine_starts);
    if (engine_starts) {
      // A different id with the same keys is rejected, which shows that "transcribe" already holds
      // "ctrl+space" in the hook.
      EXPECT_FALSE(hook.try_state()->register_shortcut("other", "ctrl+space").has_value());
    }
  }
}

}  // namespace
}  // namespace velmo_app_lib::shortcut
