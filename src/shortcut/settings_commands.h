// The IPC commands that change the settings: shortcut bindings and the keyboard implementation,
// the single setting switches, and the post-processing configuration. Each command takes the
// context it uses and the call's JSON argument object (camelCase keys) and answers its JSON
// result (null when it has none) or its error text.
#pragma once

#include "settings/settings_store.h"
#include "shortcut/settings_services.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace velmo_app_lib::shortcut {

struct SettingsCommandContext {
  settings::SettingsAccess& settings;
  ShortcutService& shortcuts;
  TrayControl& tray;
  OverlayControl& overlay;
  EventSink& events;
  // Milliseconds since the Unix epoch (system clock).
  std::function<std::int64_t()> now_ms;
  // Brings the start-at-login entry in line with the setting; none: nothing to align.
  std::function<std::expected<void, std::string>(bool enabled)> set_autostart;
};

// A command's own result keeps the member order of its records (the IPC form).
using CommandResult = std::expected<nlohmann::ordered_json, std::string>;
using SettingsCommand = CommandResult (*)(SettingsCommandContext&, const nlohmann::json& args);
// The same result as a plain JSON value, for a dispatcher that takes nlohmann::json.
using DispatchResult = std::expected<nlohmann::json, std::string>;
// The same result as its compact IPC text, member order kept.
using TextResult = std::expected<std::string, std::string>;

struct SettingsCommandEntry {
  std::string_view name;
  DispatchResult (*run)(SettingsCommandContext&, const nlohmann::json& args);
  TextResult (*run_ipc_text)(SettingsCommandContext&, const nlohmann::json& args);
  SettingsCommand run_ordered;
};

// Every command of this file by name, for the dispatcher.
std::span<const SettingsCommandEntry> settings_command_table();

// The framework's argument error: names the key and the command, then gives the cause
// ("command {} missing required key {}" for a missing key).
std::string argument_error(std::string_view command, std::string_view key, std::string_view cause);

// The stored bindings map at this moment.
std::map<std::string, settings::ShortcutBinding> get_bindings(settings::SettingsAccess& access);

// A JSON number as the nearest 32-bit float (beyond the range: an infinity of that sign).
std::expected<float, std::string> read_f32_argument(std::string_view command, std::string_view key,
                                                    const nlohmann::json& args);

// ---- settings record ----
CommandResult get_app_settings(SettingsCommandContext& ctx, const nlohmann::json& args);
CommandResult get_default_settings(SettingsCommandContext& ctx, const nlohmann::json& args);

// ---- shortcut bindings ----
CommandResult change_binding(SettingsCommandContext& ctx, const nlohmann::json& args);
CommandResult reset_binding(SettingsCommandContext& ctx, const nlohmann::json& args);
CommandResult suspend_binding(SettingsCommandContext& ctx, const nlohmann::json& args);
CommandResult resume_binding(SettingsCommandContext& ctx, const nlohmann::json& args);
CommandResult change_keyboard_implementation_setting(SettingsCommandContext& ctx,
                                                     const nlohmann::json& args);
CommandResult get_keyboard_implementation(SettingsCommandContext& ctx, const nlohmann::json& args);
CommandResult start_kelvo_keys_recording(SettingsCommandContext& ctx, const nlohmann::json& args);
CommandResult stop_kelvo_keys_recording(SettingsCommandContext& ctx, const nlohmann::json& args);

// ---- single settings ----
CommandResult change_ptt_setting(SettingsCommandContext& ctx, const nlohmann::json& args);
CommandResult change_audio_feedback_setting(SettingsCommandContext& ctx,
                                            const nlohmann::json& args);
CommandResult change_audio_feedback_volume_setting(SettingsCommandContext& ctx,
                                                   const nlohmann::json& args);
CommandResult change_sound_theme_setting(SettingsCommandContext& ctx, const nlohmann::json& args);
CommandResult change_start_hidden_setting(SettingsCommandContext& ctx, const nlohmann::json& args);
CommandResult change_autostart_setting(SettingsCommandContext& ctx, const nlohmann::json& args);
CommandResult change_translate_to_english_setting(SettingsCommandContext& ctx,
                                                  const nlohmann::json& args);
CommandResult change_debug_mode_setting(SettingsCommandContext& ctx, const nlohmann::json& args);
CommandResult change_word_correction_threshold_setting(SettingsCommandContext& ctx,
                                                       const nlohmann::json& args);
CommandResult change_paste_method_setting(SettingsCommandContext& ctx, const nlohmann::json& args);
CommandResult change_selected_language_setting(SettingsCommandContext& ctx,
                                               const nlohmann::json& args);
CommandResult change_overlay_position_setting(SettingsCommandContext& ctx,
                                              const nlohmann::json& args);
CommandResult get_available_typing_tools(SettingsCommandContext& ctx, const nlohmann::json& args);
CommandResult change_typing_tool_setting(SettingsCommandContext& ctx, const nlohmann::json& args);
CommandResult change_external_script_path_setting(SettingsCommandContext& ctx,
                                                  const nlohmann::json& args);
CommandResult change_clipboard_handling_setting(SettingsCommandContext& ctx,
                                                const nlohmann::json& args);
CommandResult change_auto_submit_setting(SettingsCommandContext& ctx, const nlohmann::json& args);
CommandResult change_auto_submit_key_setting(SettingsCommandContext& ctx,
                                             const nlohmann::json& args);
CommandResult change_post_process_enabled_setting(SettingsCommandContext& ctx,
                                                  const nlohmann::json& args);
CommandResult change_experimental_enabled_setting(SettingsCommandContext& ctx,
                                                  const nlohmann::json& args);
CommandResult change_mute_while_recording_setting(SettingsCommandContext& ctx,
                                                  const nlohmann::json& args);
CommandResult change_append_trailing_space_setting(SettingsCommandContext& ctx,
                                                   const nlohmann::json& args);
CommandResult change_text_cleanup_setting(SettingsCommandContext& ctx, const nlohmann::json& args);
CommandResult change_app_language_setting(SettingsCommandContext& ctx, const nlohmann::json& args);
CommandResult change_update_checks_setting(SettingsCommandContext& ctx, const nlohmann::json& args);
CommandResult change_show_tray_icon_setting(SettingsCommandContext& ctx,
                                            const nlohmann::json& args);
CommandResult change_long_audio_model_setting(SettingsCommandContext& ctx,
                                              const nlohmann::json& args);
CommandResult change_long_audio_threshold_setting(SettingsCommandContext& ctx,
                                                  const nlohmann::json& args);
CommandResult trigger_update_check(SettingsCommandContext& ctx, const nlohmann::json& args);

// ---- post-processing configuration ----
CommandResult change_post_process_base_url_setting(SettingsCommandContext& ctx,
                                                   const nlohmann::json& args);
CommandResult change_post_process_api_key_setting(SettingsCommandContext& ctx,
                                                  const nlohmann::json& args);
CommandResult change_post_process_model_setting(SettingsCommandContext& ctx,
                                                const nlohmann::json& args);
CommandResult set_post_process_provider(SettingsCommandContext& ctx, const nlohmann::json& args);
CommandResult add_post_process_prompt(SettingsCommandContext& ctx, const nlohmann::json& args);
CommandResult update_post_process_prompt(SettingsCommandContext& ctx, const nlohmann::json& args);
CommandResult delete_post_process_prompt(SettingsCommandContext& ctx, const nlohmann::json& args);
CommandResult set_post_process_selected_prompt(SettingsCommandContext& ctx,
                                               const nlohmann::json& args);
CommandResult add_post_process_action(SettingsCommandContext& ctx, const nlohmann::json& args);
CommandResult update_post_process_action(SettingsCommandContext& ctx, const nlohmann::json& args);
CommandResult delete_post_process_action(SettingsCommandContext& ctx, const nlohmann::json& args);
CommandResult add_saved_processing_model(SettingsCommandContext& ctx, const nlohmann::json& args);
CommandResult delete_saved_processing_model(SettingsCommandContext& ctx,
                                            const nlohmann::json& args);
CommandResult update_custom_words(SettingsCommandContext& ctx, const nlohmann::json& args);
CommandResult change_gemini_api_key_setting(SettingsCommandContext& ctx,
                                            const nlohmann::json& args);
CommandResult change_gemini_model_setting(SettingsCommandContext& ctx, const nlohmann::json& args);

}  // namespace velmo_app_lib::shortcut
