/*
 * Builds the table through which a dispatcher finds a settings command by name and runs it in one
 * of three result forms. Each command is written once, returning ordered JSON; the two templates
 * wrap it for callers that want a plain JSON value or finished text, and the macro ties the name
 * and the three function pointers together. Arguments and errors pass through the wrappers
 * unchanged.
 */
#include "settings/json_forms.h"
#include "shortcut/settings_commands.h"

#include <array>

namespace velmo_app_lib::shortcut {
namespace {

// The command is a template parameter, not a runtime argument, so each instantiation is an
// ordinary function whose address fits the stateless pointer in `SettingsCommandEntry`.
template <SettingsCommand F>
DispatchResult as_json(SettingsCommandContext& ctx, const nlohmann::json& args) {
  auto result = F(ctx, args);
  if (!result) return std::unexpected(std::move(result.error()));
  // Converting to the plain type sorts object keys: members written as "name", "id" come out as
  // "id", "name". Parentheses matter here, since braces could wrap the value in a one-element
  // array.
  return nlohmann::json(*result);
}

// Serializes straight from the ordered result; going through `as_json` first would lose the member
// order.
template <SettingsCommand F>
TextResult as_text(SettingsCommandContext& ctx, const nlohmann::json& args) {
  auto result = F(ctx, args);
  if (!result) return std::unexpected(std::move(result.error()));
  return settings::ipc_text(*result);
}

}  // namespace

// The returned span points into a static array built on the first call, so it stays valid after
// the call and callers may keep it.
std::span<const SettingsCommandEntry> settings_command_table() {
// The order follows the fields of `SettingsCommandEntry`. For example, `change_ptt_setting` yields
// the text "change_ptt_setting", its `as_json` and `as_text` instantiations, and the function
// itself. The looked-up name is therefore the function's own name, and renaming a function renames
// the command for its callers.
#define VELMO_COMMAND(name)                            \
  SettingsCommandEntry {                               \
#name, &as_json < &name>, &as_text < &name>, &name \
  }
  // The array's length is deduced from the entries, so a new command needs just its declaration in
  // the header and a line here. Nothing checks for a repeated or forgotten entry.
  static const std::array kTable{
      VELMO_COMMAND(get_app_settings),
      VELMO_COMMAND(get_default_settings),
      VELMO_COMMAND(change_binding),
      VELMO_COMMAND(reset_binding),
      VELMO_COMMAND(suspend_binding),
      VELMO_COMMAND(resume_binding),
      VELMO_COMMAND(change_keyboard_implementation_setting),
      VELMO_COMMAND(get_keyboard_implementation),
      VELMO_COMMAND(start_kelvo_keys_recording),
      VELMO_COMMAND(stop_kelvo_keys_recording),
      VELMO_COMMAND(change_ptt_setting),
      VELMO_COMMAND(change_audio_feedback_setting),
      VELMO_COMMAND(change_audio_feedback_volume_setting),
      VELMO_COMMAND(change_sound_theme_setting),
      VELMO_COMMAND(change_start_hidden_setting),
      VELMO_COMMAND(change_autostart_setting),
      VELMO_COMMAND(change_translate_to_english_setting),
      VELMO_COMMAND(change_debug_mode_setting),
      VELMO_COMMAND(change_word_correction_threshold_setting),
      VELMO_COMMAND(change_paste_method_setting),
      VELMO_COMMAND(change_selected_language_setting),
      VELMO_COMMAND(change_overlay_position_setting),
      VELMO_COMMAND(get_available_typing_tools),
      VELMO_COMMAND(change_typing_tool_setting),
      VELMO_COMMAND(change_external_script_path_setting),
      VELMO_COMMAND(change_clipboard_handling_setting),
      VELMO_COMMAND(change_auto_submit_setting),
      VELMO_COMMAND(change_auto_submit_key_setting),
      VELMO_COMMAND(change_post_process_enabled_setting),
      VELMO_COMMAND(change_experimental_enabled_setting),
      VELMO_COMMAND(change_mute_while_recording_setting),
      VELMO_COMMAND(change_append_trailing_space_setting),
      VELMO_COMMAND(change_text_cleanup_setting),
      VELMO_COMMAND(change_app_language_setting),
      VELMO_COMMAND(change_update_checks_setting),
      VELMO_COMMAND(change_show_tray_icon_setting),
      VELMO_COMMAND(change_long_audio_model_setting),
      VELMO_COMMAND(change_long_audio_threshold_setting),
      VELMO_COMMAND(trigger_update_check),
      VELMO_COMMAND(change_post_process_base_url_setting),
      VELMO_COMMAND(change_post_process_api_key_setting),
      VELMO_COMMAND(change_post_process_model_setting),
      VELMO_COMMAND(set_post_process_provider),
      VELMO_COMMAND(add_post_process_prompt),
      VELMO_COMMAND(update_post_process_prompt),
      VELMO_COMMAND(delete_post_process_prompt),
      VELMO_COMMAND(set_post_process_selected_prompt),
      VELMO_COMMAND(add_post_process_action),
      VELMO_COMMAND(update_post_process_action),
      VELMO_COMMAND(delete_post_process_action),
      VELMO_COMMAND(add_saved_processing_model),
      VELMO_COMMAND(delete_saved_processing_model),
      VELMO_COMMAND(update_custom_words),
      VELMO_COMMAND(change_gemini_api_key_setting),
      VELMO_COMMAND(change_gemini_model_setting),
  };
#undef VELMO_COMMAND
  return kTable;
}

}  // namespace velmo_app_lib::shortcut
