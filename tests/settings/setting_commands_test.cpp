/*
 * Runs the setting commands by name with JSON arguments against a fake environment, then checks
 * the answer, the stored record, the events sent and the calls that reached the tray, overlay and
 * shortcut fakes. The result of run is compared as a json value or an error, while env.stored()
 * gives the record in its stored JSON form and env.settings() gives it decoded. The command tables
 * build a new environment per row, so rows cannot influence one another; the follow-up tests keep
 * one environment and depend on the order of their steps. Member order needs run_text, because
 * nlohmann::json sorts object keys.
 */
#include "command_fakes.h"
#include "settings/json_forms.h"

#include <gtest/gtest.h>

#include <cmath>

namespace velmo_app_lib::shortcut {
namespace {

using nlohmann::json;
using settings::AppSettings;
using velmo_test::CommandEnv;

// A CommandEnv whose settings are read once during construction. That first read stores the
// defaults, so stored() already holds a full record to compare with before a test runs its first
// command.
struct SettingEnv : CommandEnv {
  SettingEnv() {
    // Has to be alive before the read below creates the defaults. It is a local of the
    // constructor, so it ends before the test body starts.
    velmo_test::UiLanguage language("en_US.UTF-8");
    (void)access->get_settings();
  }
};

// What a command call leaves in one field of the stored record.
struct FieldCase {
  const char* command;
  json args;
  const char* field;  // stored JSON name
  // Compared as json, where numbers are equal by value: an integer 1 and a stored 1.0 match.
  json stored;
};

// Runs each switch with false in its own environment and expects exactly one settings-changed
// event with the stored name of the setting and its new value. The setting name differs from the
// command name, so the table pairs them.
TEST(SettingCommands, ThreeSwitchesTellThePagesAndAutostartFollowsItsSetting) {
  struct Case {
    const char* command;
    const char* setting;
  };
  for (const auto& c : {Case{"change_start_hidden_setting", "start_hidden"},
                        Case{"change_autostart_setting", "autostart_enabled"},
                        Case{"change_debug_mode_setting", "debug_mode"}}) {
    SettingEnv env;
    std::vector<bool> autostart;
    // Records the request before failing. The has_value() check below therefore shows that a
    // failed autostart change does not turn the command's answer into an error.
    env.ctx.set_autostart = [&](bool on) -> std::expected<void, std::string> {
      autostart.push_back(on);
      return std::unexpected(std::string("no autostart folder"));  // logged, never fatal
    };
    auto r = env.run(c.command, {{"enabled", false}});
    ASSERT_TRUE(r.has_value()) << c.command;
    // Stops the test on a wrong count, because the next two lines index element 0.
    ASSERT_EQ(env.events.sent.size(), 1u) << c.command;
    EXPECT_EQ(env.events.sent[0].first, "settings-changed");
    EXPECT_EQ(env.events.sent[0].second, (json{{"setting", c.setting}, {"value", false}}));
    // The two switches that have nothing to do with autostart must leave the list empty;
    // change_autostart_setting must pass its value on once, as false.
    EXPECT_EQ(autostart, std::string_view(c.setting) == "autostart_enabled"
                             ? std::vector<bool>{false}
                             : std::vector<bool>{});
  }
}

// An unknown word is not an error: the command still answers null and stores the fallback of that
// field. Matching is exact, so "Top" becomes "bottom" although "top" is accepted, and "Bubble"
// becomes "marimba". For the two nullable fields an explicit null stores null, and for the script
// path a missing key does the same.
TEST(SettingCommands, EachSetterStoresItsValueOrTheFallback) {
  // Thresholds are stored without clamping, as -5 and 2 show. Numbers pass through a 32-bit float:
  // 0.25 and 0.5 are exact in binary and come back unchanged, while 3.4028235e38 lies just above
  // the largest float, rounds down to it and is stored as 3.4028234663852886e38.
  const FieldCase cases[] = {
      {"change_selected_language_setting",
       {{"language", "zh-Hans"}},
       "selected_language",
       "zh-Hans"},
      {"change_overlay_position_setting", {{"position", "top"}}, "overlay_position", "top"},
      {"change_overlay_position_setting", {{"position", "Top"}}, "overlay_position", "bottom"},
      {"change_overlay_position_setting", {{"position", "none"}}, "overlay_position", "none"},
      {"change_typing_tool_setting", {{"tool", "xdotool"}}, "typing_tool", "xdotool"},
      {"change_typing_tool_setting", {{"tool", ""}}, "typing_tool", "auto"},
      {"change_external_script_path_setting",
       {{"path", "/usr/bin/paste"}},
       "external_script_path",
       "/usr/bin/paste"},
      {"change_external_script_path_setting", {{"path", nullptr}}, "external_script_path", nullptr},
      {"change_external_script_path_setting", json::object(), "external_script_path", nullptr},
      {"change_clipboard_handling_setting",
       {{"handling", "copy_to_clipboard"}},
       "clipboard_handling",
       "copy_to_clipboard"},
      {"change_clipboard_handling_setting",
       {{"handling", "copy"}},
       "clipboard_handling",
       "dont_modify"},
      {"change_auto_submit_key_setting", {{"key", "cmd_enter"}}, "auto_submit_key", "cmd_enter"},
      {"change_auto_submit_key_setting", {{"key", "shift_enter"}}, "auto_submit_key", "enter"},
      {"change_auto_submit_setting", {{"enabled", true}}, "auto_submit", true},
      {"change_experimental_enabled_setting", {{"enabled", true}}, "experimental_enabled", true},
      {"change_mute_while_recording_setting", {{"enabled", true}}, "mute_while_recording", true},
      {"change_append_trailing_space_setting", {{"enabled", true}}, "append_trailing_space", true},
      {"change_text_cleanup_setting", {{"enabled", true}}, "text_cleanup_enabled", true},
      {"change_app_language_setting", {{"language", "de-DE"}}, "app_language", "de-DE"},
      {"change_update_checks_setting", {{"enabled", false}}, "update_checks_enabled", false},
      {"change_show_tray_icon_setting", {{"enabled", false}}, "show_tray_icon", false},
      {"change_long_audio_model_setting", {{"modelId", "large"}}, "long_audio_model", "large"},
      {"change_long_audio_model_setting", {{"modelId", nullptr}}, "long_audio_model", nullptr},
      {"change_long_audio_threshold_setting",
       {{"threshold", -5}},
       "long_audio_threshold_seconds",
       -5.0},
      {"change_long_audio_threshold_setting",
       {{"threshold", 0.25}},
       "long_audio_threshold_seconds",
       0.25},
      {"change_post_process_enabled_setting", {{"enabled", true}}, "post_process_enabled", true},
      {"change_ptt_setting", {{"enabled", false}}, "push_to_talk", false},
      {"change_audio_feedback_setting", {{"enabled", false}}, "audio_feedback", false},
      {"change_audio_feedback_volume_setting", {{"volume", 1}}, "audio_feedback_volume", 1.0},
      {"change_audio_feedback_volume_setting", {{"volume", 0.25}}, "audio_feedback_volume", 0.25},
      {"change_audio_feedback_volume_setting",
       {{"volume", 3.4028235e38}},  // rounds to the largest float
       "audio_feedback_volume",
       3.4028234663852886e38},
      {"change_sound_theme_setting", {{"theme", "marimba"}}, "sound_theme", "marimba"},
      {"change_sound_theme_setting", {{"theme", "Bubble"}}, "sound_theme", "marimba"},
      {"change_start_hidden_setting", {{"enabled", false}}, "start_hidden", false},
      {"change_autostart_setting", {{"enabled", false}}, "autostart_enabled", false},
      {"change_translate_to_english_setting", {{"enabled", true}}, "translate_to_english", true},
      {"change_debug_mode_setting", {{"enabled", true}}, "debug_mode", true},
      {"change_word_correction_threshold_setting",
       {{"threshold", 0.5}},
       "word_correction_threshold",
       0.5},
      {"change_word_correction_threshold_setting",
       {{"threshold", 2}},
       "word_correction_threshold",
       2.0},
      {"change_paste_method_setting", {{"method", "shift_insert"}}, "paste_method", "shift_insert"},
      {"change_paste_method_setting", {{"method", "paste"}}, "paste_method", "ctrl_v"},
  };
  for (const auto& c : cases) {
    SettingEnv env;
    // Gives both nullable fields a value first, so that a row expecting null shows that the
    // command cleared the field and did not merely find it empty.
    if (std::string_view(c.field) == "external_script_path" ||
        std::string_view(c.field) == "long_audio_model") {
      AppSettings s = env.settings();
      s.external_script_path = s.long_audio_model = "before";
      env.access->write_settings(s);
    }
    // The result holds either a json value or an error, and an error never equals a json value, so
    // this line also checks that the command succeeded.
    EXPECT_EQ(env.run(c.command, c.args), json(nullptr)) << c.command << " " << c.args.dump();
    EXPECT_EQ(env.stored()[c.field], c.stored) << c.command << " " << c.args.dump();
  }
}

// A rejected argument must leave no trace: the record stays equal to the one before the call, and
// no event, tray menu or overlay move is produced.
TEST(SettingCommands, ArgumentErrorsChangeNothing) {
  struct Case {
    const char* command;
    json args;
    const char* key;
    // The inner reason alone; argument_error combines it with the command and the key to form the
    // full error.
    std::string cause;
  };
  // Null is refused for the overlay position but accepted for the script path, which rejects only
  // values such as the number 3. Arguments that are null as a whole count as a missing key, not as
  // a wrong type. The volume -3.5e38 is finite as a double but lies beyond the float limit of
  // about -3.4028e38.
  const Case cases[] = {
      {"change_auto_submit_setting", json::object(), "enabled",
       "command change_auto_submit_setting missing required key enabled"},
      {"change_auto_submit_setting",
       {{"enabled", "yes"}},
       "enabled",
       "invalid type: string \"yes\", expected a boolean"},
      {"change_long_audio_threshold_setting",
       {{"threshold", "10"}},
       "threshold",
       "invalid type: string \"10\", expected f32"},
      // An infinity could not be stored (it would come back as null).
      {"change_long_audio_threshold_setting",
       {{"threshold", 1e40}},
       "threshold",
       "invalid value: floating point `1e+40`, expected a finite f32"},
      {"change_audio_feedback_volume_setting",
       {{"volume", -3.5e38}},
       "volume",
       "invalid value: floating point `-3.5e+38`, expected a finite f32"},
      {"change_overlay_position_setting",
       {{"position", nullptr}},
       "position",
       "invalid type: null, expected a string"},
      {"change_external_script_path_setting",
       {{"path", 3}},
       "path",
       "invalid type: integer `3`, expected a string"},
      {"change_selected_language_setting", json(nullptr), "language",
       "command change_selected_language_setting missing required key language"},
  };
  for (const auto& c : cases) {
    SettingEnv env;
    const json before = env.stored();
    // Compares the whole error, so a change in its wording or in the key it names fails here.
    EXPECT_EQ(env.run(c.command, c.args),
              DispatchResult(std::unexpected(argument_error(c.command, c.key, c.cause))))
        << c.command;
    EXPECT_EQ(env.stored(), before) << c.command;
    EXPECT_TRUE(env.events.sent.empty() && env.tray.menus.empty() && env.overlay.moves == 0);
  }
}

// Checks what commands do besides storing. The environment is shared from start to end, so the
// counts add up, and the event list has to be cleared before a step that counts anew.
TEST(SettingCommands, FollowUpSteps) {
  SettingEnv env;
  ASSERT_TRUE(env.run("change_overlay_position_setting", {{"position", "top"}}));
  EXPECT_EQ(env.overlay.moves, 1);
  ASSERT_TRUE(env.run("change_app_language_setting", {{"language", "de-DE"}}));
  EXPECT_EQ(env.tray.menus, std::vector<std::string>{"de-DE"});
  ASSERT_TRUE(env.run("change_show_tray_icon_setting", {{"enabled", false}}));
  EXPECT_EQ(env.tray.visibility, std::vector<bool>{false});

  env.events.fail = true;  // a lost event is not reported
  EXPECT_EQ(env.run("change_update_checks_setting", {{"enabled", false}}), json(nullptr));
  // One event in total also shows that the overlay, language and tray commands above sent none.
  // The fake records an event even when it reports failure.
  ASSERT_EQ(env.events.sent.size(), 1u);
  EXPECT_EQ(env.events.sent[0].first, "settings-changed");
  EXPECT_EQ(env.events.sent[0].second.dump(),
            R"({"setting":"update_checks_enabled","value":false})");

  // Update checks off: nothing is sent.
  env.events.fail = false;
  // Drops the event of the switch, so that an empty list after the trigger proves that the trigger
  // sent nothing.
  env.events.sent.clear();
  EXPECT_EQ(env.run("trigger_update_check", json::object()), json(nullptr));
  EXPECT_TRUE(env.events.sent.empty());
  ASSERT_TRUE(env.run("change_update_checks_setting", {{"enabled", true}}));
  // Turning the checks on sends its own settings-changed event, which would otherwise be counted
  // together with the one from the trigger.
  env.events.sent.clear();
  EXPECT_EQ(env.run("trigger_update_check", json::object()), json(nullptr));
  ASSERT_EQ(env.events.sent.size(), 1u);
  EXPECT_EQ(env.events.sent[0].first, "check-for-updates");
  EXPECT_TRUE(env.events.sent[0].second.is_null());
  env.events.fail = true;
  // Unlike the switch, which answers null although its event was lost, the trigger passes the
  // sender's error on as its own result.
  EXPECT_EQ(env.run("trigger_update_check", json::object()),
            DispatchResult(std::unexpected(std::string("no window"))));

  EXPECT_EQ(env.run("get_available_typing_tools", json::object()), json::array({"auto"}));
}

// The shortcut follows the switch: enabling registers ctrl+shift+space and disabling removes it.
// The stored setting changes even when there is nothing to register.
TEST(SettingCommands, PostProcessingSwitchRegistersItsShortcut) {
  SettingEnv env;
  EXPECT_EQ(env.run("change_post_process_enabled_setting", {{"enabled", true}}), json(nullptr));
  EXPECT_TRUE(env.shortcuts.framework.contains("ctrl+shift+space"));
  // A second registration fails inside and is not reported.
  EXPECT_EQ(env.run("change_post_process_enabled_setting", {{"enabled", true}}), json(nullptr));
  // One disable is enough after two enables, so registrations are not counted.
  EXPECT_EQ(env.run("change_post_process_enabled_setting", {{"enabled", false}}), json(nullptr));
  EXPECT_FALSE(env.shortcuts.framework.contains("ctrl+shift+space"));
  EXPECT_FALSE(env.settings().post_process_enabled);

  // Without its binding in the record the command has no shortcut to register. The switch is off
  // at this point, so the final check sees a real change to true.
  AppSettings s = env.settings();
  s.bindings.erase("transcribe_with_post_process");
  env.access->write_settings(s);
  // The steps above have already recorded calls, so the list must be emptied before its emptiness
  // can mean anything.
  env.shortcuts.calls.clear();
  EXPECT_EQ(env.run("change_post_process_enabled_setting", {{"enabled", true}}), json(nullptr));
  EXPECT_TRUE(env.shortcuts.calls.empty());
  EXPECT_TRUE(env.settings().post_process_enabled);
}

// The reader narrows a number to float without a range check: 1e40 becomes infinity and still
// counts as read. Refusing such a value is therefore up to the command, as the finite f32 errors
// in ArgumentErrorsChangeNothing show. The largest 64-bit integer has no exact float and rounds to
// 2 to the power of 64.
TEST(SettingCommands, ReadF32Argument) {
  const std::pair<json, float> cases[] = {
      {1, 1.0f},
      {-1, -1.0f},
      {0.25, 0.25f},
      {1e40, std::numeric_limits<float>::infinity()},
      {-1e40, -std::numeric_limits<float>::infinity()},
      {3.4028235e38, std::numeric_limits<float>::max()},
      {18446744073709551615ull, 18446744073709551615.0f},
  };
  for (const auto& [value, expected] : cases) {
    // The nested braces build the object {"k": value}, the same shape in which a command receives
    // its arguments.
    auto read = read_f32_argument("c", "k", {{"k", value}});
    ASSERT_TRUE(read.has_value()) << value.dump();
    EXPECT_EQ(*read, expected) << value.dump();
  }
  // Text is not parsed as a number, even when it spells one.
  EXPECT_FALSE(read_f32_argument("c", "k", {{"k", "0.5"}}).has_value());
  EXPECT_FALSE(read_f32_argument("c", "k", json::object()).has_value());
}

TEST(SettingCommands, GetAppSettingsAnswersTheIpcFormOfTheStoredRecord) {
  // Held for the whole test, because the defaults built by the commands and those built here for
  // comparison have to be made under the same language.
  velmo_test::UiLanguage language("en_US.UTF-8");
  CommandEnv env;  // fresh profile
  auto answer = env.run("get_app_settings", json::object());
  ASSERT_TRUE(answer.has_value());
  // Converting to json sorts the keys, so this compares content alone; the run_text checks further
  // down cover the order.
  EXPECT_EQ(*answer, json(settings::settings_to_ipc_json(settings::default_settings())));
  EXPECT_EQ(settings::serialize_app_settings(env.settings()),
            settings::serialize_app_settings(settings::default_settings()));
  EXPECT_EQ(env.run("get_default_settings", json::object()), *answer);
  // The exact text: declaration order, compact.
  EXPECT_EQ(env.run_text("get_app_settings", json::object()),
            settings::serialize_app_settings(settings::default_settings()));
  EXPECT_EQ(env.run_text("get_default_settings", json::object()),
            settings::serialize_app_settings(settings::default_settings()));
}

// The expected strings are written out by hand, so renaming, reordering or dropping a member of
// these results fails here.
TEST(SettingCommands, RecordResultsKeepTheirMemberOrderInTheIpcText) {
  velmo_test::UiLanguage language("en_US.UTF-8");
  CommandEnv env;
  // The model was not given and appears as null instead of being left out.
  EXPECT_EQ(env.run_text("add_post_process_action",
                         {{"key", 3}, {"name", "n"}, {"prompt", "p"}, {"providerId", "openai"}}),
            R"({"key":3,"name":"n","prompt":"p","model":null,"provider_id":"openai"})");
  // The id is built from the other two arguments: "openai" and "m" give "openai:m".
  EXPECT_EQ(env.run_text("add_saved_processing_model",
                         {{"providerId", "openai"}, {"modelId", "m"}, {"label", "L"}}),
            R"({"id":"openai:m","provider_id":"openai","model_id":"m","label":"L"})");
  // Only current_binding takes the new key; default_binding keeps ctrl+space in the answer.
  EXPECT_EQ(env.run_text("change_binding", {{"id", "transcribe"}, {"binding", "f9"}}),
            R"({"success":true,"binding":{"id":"transcribe","name":"Transcribe","description":)"
            R"("Converts your speech into text.","default_binding":"ctrl+space",)"
            R"("current_binding":"f9"},"error":null})");
  EXPECT_EQ(
      env.run_text("change_keyboard_implementation_setting", {{"implementation", "framework"}}),
      R"({"success":true,"reset_bindings":[]})");
  EXPECT_EQ(env.run_text("change_auto_submit_setting", {{"enabled", true}}), "null");
  // Errors have a text form too. The expectation passes the same argument_error through
  // serialize_app_settings, so both routes must write an error identically.
  EXPECT_EQ(env.run_text("change_auto_submit_setting", json::object()),
            settings::serialize_app_settings(std::unexpected(argument_error(
                "change_auto_submit_setting", "enabled",
                "command change_auto_submit_setting missing required key enabled"))));
}

}  // namespace
}  // namespace velmo_app_lib::shortcut
