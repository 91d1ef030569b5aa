// The settings record AppSettings, its nested records, its enums and the default record.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo_app_lib::settings {

// One configurable global shortcut.
struct ShortcutBinding {
  std::string id;
  std::string name;
  std::string description;
  std::string default_binding;
  std::string current_binding;

  bool operator==(const ShortcutBinding&) const = default;
};

// One post-processing prompt; "${output}" marks where the transcription goes.
struct LLMPrompt {
  std::string id;
  std::string name;
  std::string prompt;

  bool operator==(const LLMPrompt&) const = default;
};

// One language-model service.
struct PostProcessProvider {
  std::string id;
  std::string label;
  std::string base_url;
  bool allow_base_url_edit = false;
  std::optional<std::string> models_endpoint;
  bool supports_structured_output = false;

  bool operator==(const PostProcessProvider&) const = default;
};

// One numbered action, chosen with the digit `key` while recording.
struct PostProcessAction {
  std::uint8_t key = 0;
  std::string name;
  std::string prompt;
  std::optional<std::string> model;
  std::optional<std::string> provider_id;

  bool operator==(const PostProcessAction&) const = default;
};

// One saved provider and model pair; id is "<provider_id>:<model_id>".
struct SavedProcessingModel {
  std::string id;
  std::string provider_id;
  std::string model_id;
  std::string label;

  bool operator==(const SavedProcessingModel&) const = default;
};

enum class SoundTheme : std::uint8_t { Marimba, Bubble };
enum class OverlayPosition : std::uint8_t { None, Top, Bottom };
enum class LogLevel : std::uint8_t { Trace, Debug, Info, Warn, Error };
enum class ModelUnloadTimeout : std::uint8_t {
  Never,
  Immediately,
  Min2,
  Min5,
  Min10,
  Min15,
  Hour1,
  Sec5
};
enum class RecordingRetentionPeriod : std::uint8_t { Never, PreserveLimit, Days3, Weeks2, Months3 };
enum class PasteMethod : std::uint8_t {
  CtrlV,
  Direct,
  None,
  ShiftInsert,
  CtrlShiftV,
  ExternalScript
};
enum class ClipboardHandling : std::uint8_t { DontModify, CopyToClipboard };
enum class AutoSubmitKey : std::uint8_t { Enter, CtrlEnter, CmdEnter };
enum class KeyboardImplementation : std::uint8_t { Framework, KelvoKeys };
enum class TypingTool : std::uint8_t { Auto, Wtype, Kwtype, Dotool, Ydotool, Xdotool };

// The JSON names of each enum, in index order.
template <typename E>
struct EnumNames;

#define VELMO_ENUM_NAMES(E, N, ...)                                      \
  template <>                                                            \
  struct EnumNames<E> {                                                  \
    static constexpr std::array<std::string_view, N> names{__VA_ARGS__}; \
  };

VELMO_ENUM_NAMES(SoundTheme, 2, "marimba", "bubble")
VELMO_ENUM_NAMES(OverlayPosition, 3, "none", "top", "bottom")
VELMO_ENUM_NAMES(LogLevel, 5, "trace", "debug", "info", "warn", "error")
VELMO_ENUM_NAMES(ModelUnloadTimeout, 8, "never", "immediately", "min2", "min5", "min10", "min15",
                 "hour1", "sec5")
VELMO_ENUM_NAMES(RecordingRetentionPeriod, 5, "never", "preserve_limit", "days3", "weeks2",
                 "months3")
VELMO_ENUM_NAMES(PasteMethod, 6, "ctrl_v", "direct", "none", "shift_insert", "ctrl_shift_v",
                 "external_script")
VELMO_ENUM_NAMES(ClipboardHandling, 2, "dont_modify", "copy_to_clipboard")
VELMO_ENUM_NAMES(AutoSubmitKey, 3, "enter", "ctrl_enter", "cmd_enter")
VELMO_ENUM_NAMES(KeyboardImplementation, 2, "framework", "kelvo_keys")
VELMO_ENUM_NAMES(TypingTool, 6, "auto", "wtype", "kwtype", "dotool", "ydotool", "xdotool")

#undef VELMO_ENUM_NAMES

template <typename E>
constexpr std::string_view enum_name(E value) {
  return EnumNames<E>::names[static_cast<std::size_t>(value)];
}

// The value whose JSON name is exactly `name` (case-sensitive, no trimming).
template <typename E>
constexpr std::optional<E> enum_from_name(std::string_view name) {
  const auto& names = EnumNames<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

// The settings record; the member order is the declaration order of the IPC form.
struct AppSettings {
  std::map<std::string, ShortcutBinding> bindings;
  bool push_to_talk = true;
  bool audio_feedback = true;
  float audio_feedback_volume = 0.1f;
  SoundTheme sound_theme = SoundTheme::Bubble;
  bool start_hidden = true;
  bool autostart_enabled = true;
  bool update_checks_enabled = true;
  std::string selected_model;
  bool always_on_microphone = false;
  // The capture device's stable name (a description stored earlier is replaced once matched).
  std::optional<std::string> selected_microphone;
  std::optional<std::string> clamshell_microphone;
  std::optional<std::string> selected_output_device;
  bool translate_to_english = false;
  std::string selected_language;
  OverlayPosition overlay_position = OverlayPosition::Bottom;
  bool debug_mode = false;
  LogLevel log_level = LogLevel::Info;
  std::vector<std::string> custom_words;
  ModelUnloadTimeout model_unload_timeout = ModelUnloadTimeout::Never;
  double word_correction_threshold = 0.18;
  std::uint64_t history_limit = 5;
  RecordingRetentionPeriod recording_retention_period = RecordingRetentionPeriod::PreserveLimit;
  PasteMethod paste_method = PasteMethod::CtrlV;
  ClipboardHandling clipboard_handling = ClipboardHandling::DontModify;
  bool auto_submit = false;
  AutoSubmitKey auto_submit_key = AutoSubmitKey::Enter;
  bool post_process_enabled = false;
  std::string post_process_provider_id = "openai";
  std::vector<PostProcessProvider> post_process_providers;
  std::map<std::string, std::string> post_process_api_keys;
  std::map<std::string, std::string> post_process_models;
  std::vector<LLMPrompt> post_process_prompts;
  std::optional<std::string> post_process_selected_prompt_id;
  bool text_cleanup_enabled = false;
  bool mute_while_recording = false;
  bool append_trailing_space = false;
  std::string app_language;
  bool experimental_enabled = false;
  KeyboardImplementation keyboard_implementation = KeyboardImplementation::Framework;
  bool show_tray_icon = true;
  std::uint64_t paste_delay_ms = 60;
  TypingTool typing_tool = TypingTool::Auto;
  std::optional<std::string> external_script_path;
  std::optional<std::string> long_audio_model;
  float long_audio_threshold_seconds = 10.0f;
  std::optional<std::string> gemini_api_key;
  std::string gemini_model = "gemini-2.5-flash";
  std::vector<PostProcessAction> post_process_actions;
  std::vector<SavedProcessingModel> saved_processing_models;

  AppSettings clone() const { return *this; }
  bool operator==(const AppSettings&) const = default;
};

// The user's preferred UI languages, most preferred first, as language names ("pt_BR", "de").
// Reads LANGUAGE (a ":" list), LC_ALL, LC_MESSAGES and LANG; encodings and modifiers are cut
// off and "C"/"POSIX" count as no language.
std::vector<std::string> preferred_ui_languages();

// The language defaults computed from a first preferred UI language (none: "en").
std::string selected_language_from(const std::optional<std::string>& first_ui_language);
std::string app_language_from(const std::optional<std::string>& first_ui_language);

std::string default_selected_language();
std::string default_app_language();
std::map<std::string, ShortcutBinding> default_bindings();
std::vector<PostProcessProvider> default_post_process_providers();
std::vector<LLMPrompt> default_post_process_prompts();
std::map<std::string, std::string> default_post_process_api_keys();
std::map<std::string, std::string> default_post_process_models();

// A new record holding every default.
AppSettings default_settings();

}  // namespace velmo_app_lib::settings
