/*
 * Runs the shortcut commands by name against fake back ends and a settings store, then compares
 * the answer with what the back ends hold, what was stored and which events went out. BindingEnv
 * puts the store and the framework fake in agreement before a test begins. A command can fail in
 * two ways here: as an error text in place of a value, or as a value whose "success" is false. The
 * tests tell these apart because they compare whole answers.
 */
#include "command_fakes.h"
#include "settings/json_forms.h"

#include <gtest/gtest.h>

namespace velmo_app_lib::shortcut {
namespace {

using nlohmann::json;
using settings::KeyboardImplementation;
using velmo_test::CommandEnv;

// Starts from the default record and replaces current_binding alone, so name, description and
// default shortcut must also match in the answer. The id has to be a default one, since at()
// throws otherwise.
json binding_json(const std::string& id, const std::string& current) {
  auto b = settings::default_bindings().at(id);
  b.current_binding = current;
  return json(settings::to_ipc_json(b));
}

// Starts with the default shortcuts registered with the framework service.
struct BindingEnv : CommandEnv {
  // The language guard is local to the constructor, so the first read of the settings happens
  // under en_US whatever the machine's locale is.
  BindingEnv() {
    velmo_test::UiLanguage language("en_US.UTF-8");
    (void)access->get_settings();
    // Filled directly rather than through register_framework_shortcut. The two texts are the
    // current bindings of "transcribe" and "transcribe_with_post_process" in the defaults.
    shortcuts.framework = {"ctrl+space", "ctrl+shift+space"};
    // Tests that expect no back end call rely on an empty log at this point.
    shortcuts.calls.clear();
  }
};

TEST(BindingCommands, ChangeBinding) {
  struct Case {
    const char* what;
    json args;
    // std::unexpected stands for a command that returned an error; a json value with "success"
    // false is an answer the command gave normally.
    DispatchResult expected;
    std::set<std::string> registered_after;
    std::optional<std::string> stored_after;  // current_binding of "transcribe"
  };
  const std::set<std::string> before = {"ctrl+space", "ctrl+shift+space"};
  // The cases pin the order of steps. A blank binding gets a text other than the fake validator's
  // "Shortcut cannot be empty", so it is caught before validation. "fn+space" fails validation
  // while ctrl+space is still registered. "ctrl+shift+space" passes validation, ctrl+space is
  // unregistered, and then registration fails because the other binding holds that text, which
  // leaves one shortcut held and the store unchanged.
  const Case cases[] = {
      {"blank",
       {{"id", "transcribe"}, {"binding", "   "}},
       std::unexpected(std::string("Binding cannot be empty")),
       before,
       "ctrl+space"},
      {"unknown id",
       {{"id", "x"}, {"binding", "f1"}},
       json({{"success", false},
             {"binding", nullptr},
             {"error", "Binding with id 'x' not found in defaults"}}),
       before,
       "ctrl+space"},
      {"refused by the validator leaves the old shortcut registered",
       {{"id", "transcribe"}, {"binding", "fn+space"}},
       std::unexpected(std::string("fn is not supported")),
       before,
       "ctrl+space"},
      {"refused by the back end",
       {{"id", "transcribe"}, {"binding", "ctrl+shift+space"}},
       json({{"success", false},
             {"binding", nullptr},
             {"error",
              "Failed to register shortcut: Shortcut 'ctrl+shift+space' is already in use"}}),
       {"ctrl+shift+space"},
       "ctrl+space"},
      {"trailing blank kept",
       {{"id", "transcribe"}, {"binding", "ctrl+space "}},
       json({{"success", true},
             {"binding", binding_json("transcribe", "ctrl+space ")},
             {"error", nullptr}}),
       {"ctrl+space ", "ctrl+shift+space"},
       "ctrl+space "},
      {"missing key",
       {{"id", "transcribe"}},
       std::unexpected(argument_error("change_binding", "binding",
                                      "command change_binding missing required key binding")),
       before,
       "ctrl+space"},
      {"wrong type",
       {{"id", 5}, {"binding", "f1"}},
       std::unexpected(
           argument_error("change_binding", "id", "invalid type: integer `5`, expected a string")),
       before,
       "ctrl+space"},
  };
  for (const auto& c : cases) {
    // A new environment for each case keeps one case's registrations and writes out of the next.
    BindingEnv env;
    const json stored_before = env.stored();
    auto result = env.run("change_binding", c.args);
    EXPECT_EQ(result, c.expected) << c.what;
    EXPECT_EQ(env.shortcuts.framework, c.registered_after) << c.what;
    EXPECT_EQ(env.settings().bindings.at("transcribe").current_binding, c.stored_after) << c.what;
    // The first test guards the second: an error result has no value to dereference.
    if (!result || !(*result)["success"].get<bool>()) {
      EXPECT_EQ(env.stored(), stored_before) << c.what << ": a failed command writes nothing";
    }
  }
}

TEST(BindingCommands, CancelIsStoredWithoutValidationOrRegistration) {
  BindingEnv env;
  // The fake validator refuses texts starting with "fn+" for the framework, so success here shows
  // that it was not asked.
  auto result = env.run("change_binding", {{"id", "cancel"}, {"binding", "fn+anything"}});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ((*result)["success"], true);
  EXPECT_EQ((*result)["binding"]["current_binding"], "fn+anything");
  // The fake logs validation, registration and unregistration before doing anything else, so an
  // empty log rules out even a refused attempt.
  EXPECT_TRUE(env.shortcuts.calls.empty());
  EXPECT_EQ(env.settings().bindings.at("cancel").current_binding, "fn+anything");
}

TEST(BindingCommands, ABindingMissingFromTheStoreIsCreatedFromTheDefaults) {
  BindingEnv env;
  auto s = env.settings();
  s.bindings.erase("transcribe");
  // settings() returns a copy, so the erased entry reaches the store only through this write.
  env.access->write_settings(s);
  auto result = env.run("change_binding", {{"id", "transcribe"}, {"binding", "f9"}});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ((*result)["binding"], binding_json("transcribe", "f9"));
  EXPECT_EQ(env.settings().bindings.at("transcribe").current_binding, "f9");
}

TEST(BindingCommands, ResetSuspendAndResume) {
  BindingEnv env;
  // Moves the registration from ctrl+space to f9, so that the reset has something to undo in both
  // the store and the back end.
  ASSERT_TRUE(env.run("change_binding", {{"id", "transcribe"}, {"binding", "f9"}}));
  auto reset = env.run("reset_binding", {{"id", "transcribe"}});
  ASSERT_TRUE(reset.has_value());
  EXPECT_EQ((*reset)["binding"], binding_json("transcribe", "ctrl+space"));
  EXPECT_EQ(env.shortcuts.framework, (std::set<std::string>{"ctrl+space", "ctrl+shift+space"}));

  // Taken after the reset; the comparison at the end shows that suspending and resuming change
  // registrations and leave the stored settings alone.
  const json stored = env.stored();
  EXPECT_EQ(env.run("suspend_binding", {{"id", "transcribe"}}), json(nullptr));
  EXPECT_EQ(env.shortcuts.framework, std::set<std::string>{"ctrl+shift+space"});
  // The second suspend finds ctrl+space already gone, and the back end's message comes through
  // unchanged. The second resume below does the same with the "already in use" message.
  EXPECT_EQ(env.run("suspend_binding", {{"id", "transcribe"}}),
            DispatchResult(std::unexpected(
                std::string("Failed to unregister shortcut 'ctrl+space': not registered"))));
  EXPECT_EQ(env.run("resume_binding", {{"id", "transcribe"}}), json(nullptr));
  EXPECT_EQ(
      env.run("resume_binding", {{"id", "transcribe"}}),
      DispatchResult(std::unexpected(std::string("Shortcut 'ctrl+space' is already in use"))));
  // An unknown id is answered like a success, with null, by both suspend and resume.
  EXPECT_EQ(env.run("suspend_binding", {{"id", "nope"}}), json(nullptr));
  EXPECT_EQ(env.run("resume_binding", {{"id", "nope"}}), json(nullptr));
  EXPECT_EQ(env.stored(), stored);
}

TEST(BindingCommands, SwitchingKeyboardImplementation) {
  // Same value: nothing happens.
  {
    BindingEnv env;
    const json stored = env.stored();
    EXPECT_EQ(env.run("change_keyboard_implementation_setting", {{"implementation", "framework"}}),
              json({{"success", true}, {"reset_bindings", json::array()}}));
    EXPECT_EQ(env.stored(), stored);
    EXPECT_TRUE(env.events.sent.empty());
    EXPECT_TRUE(env.shortcuts.calls.empty());
  }
  // First switch to the hook back end starts it and answers at once.
  {
    BindingEnv env;
    EXPECT_EQ(env.run("change_keyboard_implementation_setting", {{"implementation", "kelvo_keys"}}),
              json({{"success", true}, {"reset_bindings", json::array()}}));
    EXPECT_EQ(env.settings().keyboard_implementation, KeyboardImplementation::KelvoKeys);
    EXPECT_TRUE(env.shortcuts.started);
    EXPECT_TRUE(env.events.sent.empty());
    EXPECT_TRUE(env.shortcuts.framework.empty());  // unregistered from the old back end
    // As the last log entry, the start comes after the framework shortcuts were unregistered, and
    // no registration call follows it.
    EXPECT_EQ(env.shortcuts.calls.back(), "init kelvo_keys");
    EXPECT_EQ(env.run("get_keyboard_implementation", json::object()), json("kelvo_keys"));
  }
  // Back to the framework with an incompatible shortcut: reset, event, written.
  for (bool post_process : {false, true}) {
    BindingEnv env;
    // Set directly, so the hook back end accepts unregistration without an "init" call.
    env.shortcuts.started = true;
    auto s = env.settings();
    s.keyboard_implementation = KeyboardImplementation::KelvoKeys;
    // Decides whether "transcribe_with_post_process" takes part in the switch. When false, its
    // "fn+x" is neither reset nor registered although the framework would refuse it.
    s.post_process_enabled = post_process;
    s.bindings.at("transcribe").current_binding = "fn+space";
    s.bindings.at("transcribe_with_post_process").current_binding = "fn+x";
    env.access->write_settings(s);
    env.shortcuts.framework.clear();
    // Matches the stored "transcribe" binding. The other id is absent in both rounds, which the
    // fake tolerates because unregistering an id it does not hold succeeds.
    env.shortcuts.kelvo = {{"transcribe", "fn+space"}};
    env.shortcuts.calls.clear();

    auto result =
        env.run("change_keyboard_implementation_setting", {{"implementation", "Framework!"}});
    // The order counts, because JSON arrays compare element by element.
    const json reset = post_process ? json::array({"transcribe", "transcribe_with_post_process"})
                                    : json::array({"transcribe"});
    EXPECT_EQ(result, json({{"success", true}, {"reset_bindings", reset}})) << post_process;
    const auto after = env.settings();
    EXPECT_EQ(after.keyboard_implementation, KeyboardImplementation::Framework);
    EXPECT_EQ(after.bindings.at("transcribe").current_binding, "ctrl+space");
    EXPECT_EQ(after.bindings.at("transcribe_with_post_process").current_binding,
              post_process ? "ctrl+shift+space" : "fn+x");
    EXPECT_TRUE(env.shortcuts.kelvo.empty());
    // With post-processing on, both defaults end up registered; with it off, only ctrl+space,
    // since the set was cleared above.
    const std::set<std::string> held = post_process
                                           ? std::set<std::string>{"ctrl+space", "ctrl+shift+space"}
                                           : std::set<std::string>{"ctrl+space"};
    EXPECT_EQ(env.shortcuts.framework, held);
    ASSERT_EQ(env.events.sent.size(), 1u);
    EXPECT_EQ(env.events.sent[0].first, "settings-changed");
    EXPECT_EQ(env.events.sent[0].second.dump(), json({{"setting", "keyboard_implementation"},
                                                      {"value", "Framework!"},
                                                      {"reset_bindings", reset}})
                                                    .dump());
    EXPECT_EQ(env.run("get_keyboard_implementation", json::object()), json("framework"));
  }
}

// Walks the start command through its refusals in turn: wrong implementation in the settings, back
// end not started, listener not created, already recording.
TEST(BindingCommands, ShortcutCapture) {
  BindingEnv env;
  const DispatchResult not_active =
      std::unexpected(std::string("kelvo-keys is not the active keyboard implementation"));
  EXPECT_EQ(env.run("start_kelvo_keys_recording", {{"bindingId", "transcribe"}}), not_active);
  EXPECT_EQ(env.run("stop_kelvo_keys_recording", json::object()), not_active);

  auto s = env.settings();
  s.keyboard_implementation = KeyboardImplementation::KelvoKeys;
  // Writing the setting directly skips the switch command, so the back end stays unstarted and the
  // next refusal can be reached.
  env.access->write_settings(s);
  const DispatchResult no_state = std::unexpected(std::string("KelvoKeysState not initialized"));
  EXPECT_EQ(env.run("start_kelvo_keys_recording", {{"bindingId", "transcribe"}}), no_state);

  env.shortcuts.started = true;
  auto& capture = env.shortcuts.capture;
  capture.fail_install = true;
  EXPECT_EQ(env.run("start_kelvo_keys_recording", {{"bindingId", "transcribe"}}),
            DispatchResult(std::unexpected(std::string("Failed to create keyboard listener: no"))));
  // A failed install must leave recording off, or the next start would be answered with "Already
  // recording".
  EXPECT_FALSE(capture.recording_flag);
  capture.fail_install = false;

  EXPECT_EQ(env.run("start_kelvo_keys_recording", {{"bindingId", "transcribe"}}), json(nullptr));
  EXPECT_TRUE(capture.recording_flag && capture.loop_running && capture.listener);
  EXPECT_EQ(capture.binding_id, "transcribe");
  EXPECT_EQ(env.run("start_kelvo_keys_recording", {{"bindingId", "cancel"}}),
            DispatchResult(std::unexpected(std::string("Already recording"))));
  EXPECT_EQ(env.run("stop_kelvo_keys_recording", json::object()), json(nullptr));
  EXPECT_FALSE(capture.recording_flag || capture.loop_running || capture.listener);
  EXPECT_FALSE(capture.binding_id.has_value());
  // Stopping when nothing is being recorded succeeds too.
  EXPECT_EQ(env.run("stop_kelvo_keys_recording", json::object()), json(nullptr));
  EXPECT_EQ(env.run("start_kelvo_keys_recording", {{"bindingId", "cancel"}}), json(nullptr));
  // One listener for "transcribe" and one for "cancel"; the failed install and the refused second
  // start add none.
  EXPECT_EQ(capture.listeners_created, 2);
  // Recording is still on from the start for "cancel", so getting the argument error instead of
  // "Already recording" shows that arguments are checked first.
  EXPECT_EQ(env.run("start_kelvo_keys_recording", json::object()),
            DispatchResult(std::unexpected(argument_error(
                "start_kelvo_keys_recording", "bindingId",
                "command start_kelvo_keys_recording missing required key bindingId"))));
}

}  // namespace
}  // namespace velmo_app_lib::shortcut
