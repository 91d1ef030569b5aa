// Setting commands: one field of the record each, with their immediate effects.
#include "desktop/log/log.h"
#include "settings/reader.h"
#include "shortcut/command_args.h"
#include "shortcut/settings_commands.h"

#include <cmath>

namespace velmo_app_lib::shortcut {

using nlohmann::json;
using Value = nlohmann::ordered_json;
using settings::AppSettings;

namespace {

constexpr const char* kTarget = "velmo_app_lib::shortcut";
// Warnings logged through this target carry the name above; unknown enum names and a failed start
// at login end up here.
constinit desktop::log::Target logger{kTarget};

// Changes the stored record under the settings lock.
template <typename Change>
void update(SettingsCommandContext& ctx, Change&& change) {
  // The changes passed in capture locals by reference, and change_post_process_enabled_setting
  // reads a local its change filled as soon as this returns, so the change has to run before then
  // and must not be kept for later.
  ctx.settings.update(std::forward<Change>(change));
}

// A float setting's argument: a number within the f32 range. An infinity is refused, for the
// stored record could not keep it (JSON has no infinity).
std::expected<float, std::string> finite_f32_argument(std::string_view command,
                                                      std::string_view key, const json& call) {
  auto value = read_f32_argument(command, key, call);
  // isfinite turns down NaN as well as both infinities. The largest float is about 3.4e38, so if
  // reading 1e39 gives infinity it ends here as an error and the caller stores nothing.
  if (value && !std::isfinite(*value)) {
    // The message describes the argument as the call holds it, since the float has already lost
    // the number that was sent.
    return std::unexpected(
        argument_error(command, key,
                       fmt::format("invalid value: {}, expected a finite f32",
                                   settings::describe_json_value(call.at(std::string(key))))));
  }
  return value;
}

// An unknown name is no error for the page: the warning is logged, the fallback replaces whatever
// was stored, and the command still answers null. With a theme name that enum_from_name does not
// know, change_sound_theme_setting stores Marimba.
template <typename E>
E enum_or_fallback(const std::string& name, E fallback, const char* warning) {
  if (auto value = settings::enum_from_name<E>(name)) return *value;
  // The format text arrives as a parameter, which fmt cannot check at compile time, hence
  // fmt::runtime. Each `warning` needs one {} for the name; a malformed one would only show up
  // when a bad name comes in.
  logger().warn(fmt::runtime(warning), name);
  return fallback;
}

// A switch: reads `enabled`, stores it, answers null.
template <bool AppSettings::*Field>
CommandResult bool_setting(std::string_view command, SettingsCommandContext& ctx,
                           const json& call) {
  // A failed read returns before update, so a bad argument leaves the record as it was. The
  // commands below that take an argument keep the same order: argument first, then the write, then
  // side effects.
  auto enabled = args::required_bool(command, call, "enabled");
  if (!enabled) return std::unexpected(enabled.error());
  update(ctx, [&](AppSettings& s) { s.*Field = *enabled; });
  return Value(nullptr);
}

// A switch that the pages are told about: "settings-changed" {setting, value} after the write.
template <bool AppSettings::*Field>
CommandResult announced_bool_setting(std::string_view command, std::string_view setting,
                                     SettingsCommandContext& ctx, const json& call,
                                     const std::function<void(bool)>& after = {}) {
  auto enabled = args::required_bool(command, call, "enabled");
  if (!enabled) return std::unexpected(enabled.error());
  update(ctx, [&](AppSettings& s) { s.*Field = *enabled; });
  // Runs between the write and the event, so `after` finds the new value stored. It returns
  // nothing, so a failure inside it has to be dealt with there; an empty function, the default, is
  // skipped.
  if (after) after(*enabled);
  // For the debug switch turned on, the pages get {"setting": "debug_mode", "value": true}. The
  // outcome of the emit is dropped: the value is already stored, so an event that could not be
  // sent does not make the command fail.
  json payload = json::object();
  payload["setting"] = setting;
  payload["value"] = *enabled;
  (void)ctx.events.emit("settings-changed", payload);
  return Value(nullptr);
}

}  // namespace

CommandResult change_ptt_setting(SettingsCommandContext& ctx, const json& call) {
  return bool_setting<&AppSettings::push_to_talk>("change_ptt_setting", ctx, call);
}

CommandResult change_audio_feedback_setting(SettingsCommandContext& ctx, const json& call) {
  return bool_setting<&AppSettings::audio_feedback>("change_audio_feedback_setting", ctx, call);
}

CommandResult change_audio_feedback_volume_setting(SettingsCommandContext& ctx, const json& call) {
  auto volume = finite_f32_argument("change_audio_feedback_volume_setting", "volume", call);
  if (!volume) return std::unexpected(volume.error());
  update(ctx, [&](AppSettings& s) { s.audio_feedback_volume = *volume; });
  return Value(nullptr);
}

CommandResult change_sound_theme_setting(SettingsCommandContext& ctx, const json& call) {
  auto theme = args::required_string("change_sound_theme_setting", call, "theme");
  if (!theme) return std::unexpected(theme.error());
  const auto value = enum_or_fallback(*theme, settings::SoundTheme::Marimba,
                                      "Invalid sound theme '{}', defaulting to marimba");
  update(ctx, [&](AppSettings& s) { s.sound_theme = value; });
  return Value(nullptr);
}

CommandResult change_start_hidden_setting(SettingsCommandContext& ctx, const json& call) {
  return announced_bool_setting<&AppSettings::start_hidden>("change_start_hidden_setting",
                                                            "start_hidden", ctx, call);
}

// The setting records what was asked for, not whether the system took it: it is stored first, and
// a failing set_autostart is only logged, so the record keeps the new value and "settings-changed"
// still goes out.
CommandResult change_autostart_setting(SettingsCommandContext& ctx, const json& call) {
  return announced_bool_setting<&AppSettings::autostart_enabled>(
      "change_autostart_setting", "autostart_enabled", ctx, call, [&](bool enabled) {
        // The hook may be unset; then the command changes the record and sends the event without
        // touching start at login.
        if (!ctx.set_autostart) return;
        if (auto r = ctx.set_autostart(enabled); !r) {
          logger().warn("Failed to {} start at login: {}", enabled ? "enable" : "disable",
                        r.error());
        }
      });
}

CommandResult change_translate_to_english_setting(SettingsCommandContext& ctx, const json& call) {
  return bool_setting<&AppSettings::translate_to_english>("change_translate_to_english_setting",
                                                          ctx, call);
}

CommandResult change_debug_mode_setting(SettingsCommandContext& ctx, const json& call) {
  return announced_bool_setting<&AppSettings::debug_mode>("change_debug_mode_setting", "debug_mode",
                                                          ctx, call);
}

CommandResult change_word_correction_threshold_setting(SettingsCommandContext& ctx,
                                                       const json& call) {
  auto threshold =
      args::required_f64("change_word_correction_threshold_setting", call, "threshold");
  if (!threshold) return std::unexpected(threshold.error());
  update(ctx, [&](AppSettings& s) { s.word_correction_threshold = *threshold; });
  return Value(nullptr);
}

CommandResult change_paste_method_setting(SettingsCommandContext& ctx, const json& call) {
  auto method = args::required_string("change_paste_method_setting", call, "method");
  if (!method) return std::unexpected(method.error());
  const auto value = enum_or_fallback(*method, settings::PasteMethod::CtrlV,
                                      "Invalid paste method '{}', defaulting to ctrl_v");
  update(ctx, [&](AppSettings& s) { s.paste_method = value; });
  return Value(nullptr);
}

CommandResult change_selected_language_setting(SettingsCommandContext& ctx, const json& call) {
  auto language = args::required_string("change_selected_language_setting", call, "language");
  if (!language) return std::unexpected(language.error());
  update(ctx, [&](AppSettings& s) { s.selected_language = *language; });
  return Value(nullptr);
}

CommandResult change_overlay_position_setting(SettingsCommandContext& ctx, const json& call) {
  auto position = args::required_string("change_overlay_position_setting", call, "position");
  if (!position) return std::unexpected(position.error());
  const auto value = enum_or_fallback(*position, settings::OverlayPosition::Bottom,
                                      "Invalid overlay position '{}', defaulting to bottom");
  update(ctx, [&](AppSettings& s) { s.overlay_position = value; });
  // Must follow the write: the overlay takes no position as argument but places itself by the
  // current settings, so calling it earlier would use the old position. Outside the change, it
  // also runs without the settings lock held by update.
  ctx.overlay.update_overlay_position();
  return Value(nullptr);
}

CommandResult get_available_typing_tools(SettingsCommandContext&, const json&) {
  return Value::array({"auto"});
}

CommandResult change_typing_tool_setting(SettingsCommandContext& ctx, const json& call) {
  auto tool = args::required_string("change_typing_tool_setting", call, "tool");
  if (!tool) return std::unexpected(tool.error());
  // The name is checked against the TypingTool enum, not against the list
  // get_available_typing_tools answers, so extending one does not extend the other.
  const auto value = enum_or_fallback(*tool, settings::TypingTool::Auto,
                                      "Invalid typing tool '{}', defaulting to auto");
  update(ctx, [&](AppSettings& s) { s.typing_tool = value; });
  return Value(nullptr);
}

CommandResult change_external_script_path_setting(SettingsCommandContext& ctx, const json& call) {
  auto path = args::optional_string("change_external_script_path_setting", call, "path");
  if (!path) return std::unexpected(path.error());
  update(ctx, [&](AppSettings& s) { s.external_script_path = *path; });
  return Value(nullptr);
}

CommandResult change_clipboard_handling_setting(SettingsCommandContext& ctx, const json& call) {
  auto handling = args::required_string("change_clipboard_handling_setting", call, "handling");
  if (!handling) return std::unexpected(handling.error());
  const auto value = enum_or_fallback(*handling, settings::ClipboardHandling::DontModify,
                                      "Invalid clipboard handling '{}', defaulting to dont_modify");
  update(ctx, [&](AppSettings& s) { s.clipboard_handling = value; });
  return Value(nullptr);
}

CommandResult change_auto_submit_setting(SettingsCommandContext& ctx, const json& call) {
  return bool_setting<&AppSettings::auto_submit>("change_auto_submit_setting", ctx, call);
}

CommandResult change_auto_submit_key_setting(SettingsCommandContext& ctx, const json& call) {
  auto key = args::required_string("change_auto_submit_key_setting", call, "key");
  if (!key) return std::unexpected(key.error());
  const auto value = enum_or_fallback(*key, settings::AutoSubmitKey::Enter,
                                      "Invalid auto submit key '{}', defaulting to enter");
  update(ctx, [&](AppSettings& s) { s.auto_submit_key = value; });
  return Value(nullptr);
}

CommandResult change_post_process_enabled_setting(SettingsCommandContext& ctx, const json& call) {
  auto enabled = args::required_bool("change_post_process_enabled_setting", call, "enabled");
  if (!enabled) return std::unexpected(enabled.error());
  // Filled inside the change and used after it: the copy lets the shortcut back end be called once
  // the settings lock is released, with the binding that was stored when the flag changed.
  std::optional<settings::ShortcutBinding> post_process;
  update(ctx, [&](AppSettings& s) {
    s.post_process_enabled = *enabled;
    auto binding = s.bindings.find("transcribe_with_post_process");
    if (binding != s.bindings.end()) post_process = binding->second;
  });
  // Without a stored binding of that id there is no shortcut to switch, and the command ends with
  // just the flag changed. Otherwise the shortcut follows the flag at once, in line with
  // ShortcutSettings::startup_bindings, which includes this id only while the flag is on.
  if (!post_process) return Value(nullptr);
  // The outcome is dropped: registering twice or unregistering a shortcut that is not
  // registered is harmless here.
  if (*enabled) {
    (void)ctx.shortcuts.register_shortcut(*post_process);
  } else {
    (void)ctx.shortcuts.unregister_shortcut(*post_process);
  }
  return Value(nullptr);
}

CommandResult change_experimental_enabled_setting(SettingsCommandContext& ctx, const json& call) {
  return bool_setting<&AppSettings::experimental_enabled>("change_experimental_enabled_setting",
                                                          ctx, call);
}

CommandResult change_mute_while_recording_setting(SettingsCommandContext& ctx, const json& call) {
  return bool_setting<&AppSettings::mute_while_recording>("change_mute_while_recording_setting",
                                                          ctx, call);
}

CommandResult change_append_trailing_space_setting(SettingsCommandContext& ctx, const json& call) {
  return bool_setting<&AppSettings::append_trailing_space>("change_append_trailing_space_setting",
                                                           ctx, call);
}

CommandResult change_text_cleanup_setting(SettingsCommandContext& ctx, const json& call) {
  return bool_setting<&AppSettings::text_cleanup_enabled>("change_text_cleanup_setting", ctx, call);
}

CommandResult change_app_language_setting(SettingsCommandContext& ctx, const json& call) {
  auto language = args::required_string("change_app_language_setting", call, "language");
  if (!language) return std::unexpected(language.error());
  update(ctx, [&](AppSettings& s) { s.app_language = *language; });
  // The tray gets the language from the argument, so it does not depend on reading the record
  // again. The menu is rebuilt in its idle form, whatever form it had before.
  ctx.tray.update_tray_menu_idle(*language);
  return Value(nullptr);
}

// The flag stored here gates trigger_update_check. Turning it on sends "settings-changed" but not
// "check-for-updates".
CommandResult change_update_checks_setting(SettingsCommandContext& ctx, const json& call) {
  return announced_bool_setting<&AppSettings::update_checks_enabled>(
      "change_update_checks_setting", "update_checks_enabled", ctx, call);
}

// Applied to the tray at once but, unlike the switches built on announced_bool_setting, without a
// "settings-changed" event.
CommandResult change_show_tray_icon_setting(SettingsCommandContext& ctx, const json& call) {
  auto enabled = args::required_bool("change_show_tray_icon_setting", call, "enabled");
  if (!enabled) return std::unexpected(enabled.error());
  update(ctx, [&](AppSettings& s) { s.show_tray_icon = *enabled; });
  ctx.tray.set_tray_visibility(*enabled);
  return Value(nullptr);
}

CommandResult change_long_audio_model_setting(SettingsCommandContext& ctx, const json& call) {
  // The argument key is "modelId", not the name of the field, and it is optional: the result is
  // assigned even when no model was given, replacing the former one.
  auto model = args::optional_string("change_long_audio_model_setting", call, "modelId");
  if (!model) return std::unexpected(model.error());
  update(ctx, [&](AppSettings& s) { s.long_audio_model = *model; });
  return Value(nullptr);
}

// The number is taken as seconds, since it goes straight into long_audio_threshold_seconds: a
// threshold of 90 means a minute and a half. Infinity is refused, so it cannot stand for "no
// limit".
CommandResult change_long_audio_threshold_setting(SettingsCommandContext& ctx, const json& call) {
  auto threshold = finite_f32_argument("change_long_audio_threshold_setting", "threshold", call);
  if (!threshold) return std::unexpected(threshold.error());
  update(ctx, [&](AppSettings& s) { s.long_audio_threshold_seconds = *threshold; });
  return Value(nullptr);
}

CommandResult trigger_update_check(SettingsCommandContext& ctx, const json&) {
  // With update checks off, the command answers null just as after a sent event, so the caller
  // cannot tell the two apart.
  if (!ctx.settings.get_settings_without_secrets().update_checks_enabled) return Value(nullptr);
  // Here a failed emit is the command's error, unlike in announced_bool_setting: the event is all
  // this command does, so losing it means nothing happened.
  if (auto sent = ctx.events.emit("check-for-updates", nullptr); !sent) {
    return std::unexpected(sent.error());
  }
  return Value(nullptr);
}

}  // namespace velmo_app_lib::shortcut
