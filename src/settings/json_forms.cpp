/*
 * Turns the settings record and its smaller records into JSON trees, and ordered trees into text.
 * The builders are templates on the tree type J: nlohmann::json keeps an object's members sorted
 * by key, while nlohmann::ordered_json keeps them in the order of assignment, so one body serves
 * both forms. record_json assembles the whole record from the smaller builders and passes Form on
 * to the 32-bit floats, whose number may differ between the forms. The public functions at the end
 * choose J and Form.
 */
#include "settings/json_forms.h"

#include <charconv>
#include <cmath>

namespace velmo_app_lib::settings {
namespace {

// Chosen together with J by the two public callers: Stored goes with the sorted tree, Ipc with the
// ordered one.
enum class Form { Stored, Ipc };

// The double whose shortest text is the shortest text of the 32-bit float: 0.1f -> 0.1.
double shortest_f32_as_double(float value) {
  // Widening 0.1f directly would give the double 0.10000000149011612. to_chars writes the shortest
  // digits that still identify the float, here 0.1, and parsing those as a double gives 0.1.
  // f32_value has ruled out infinities and NaN before this runs, and 64 bytes hold the shortest
  // text of any float.
  char buffer[64];
  auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  double result = 0.0;
  // The text has no terminating zero; written.ptr marks its end.
  std::from_chars(buffer, written.ptr, result);
  return result;
}

// JSON has no number for an infinity or NaN, so the tree already holds null for them. The stored
// form's cast is exact: narrowing the double again gives the same float.
template <typename J>
J f32_value(float value, Form form) {
  if (!std::isfinite(value)) return J(nullptr);
  return J(form == Form::Ipc ? shortest_f32_as_double(value) : static_cast<double>(value));
}

template <typename J>
J f64_value(double value) {
  if (!std::isfinite(value)) return J(nullptr);
  return J(value);
}

// An empty optional becomes an explicit null, so the member is present either way.
// read_optional_string turns that null back into an empty optional.
template <typename J>
J optional_value(const std::optional<std::string>& value) {
  if (!value) return J(nullptr);
  return J(*value);
}

// The members are assigned in the order of kBindingFields in reader.cpp, and in an ordered tree
// this is the order the text shows. Keep the two in step when a member is added.
template <typename J>
J binding_json(const ShortcutBinding& b) {
  J j = J::object();
  j["id"] = b.id;
  j["name"] = b.name;
  j["description"] = b.description;
  j["default_binding"] = b.default_binding;
  j["current_binding"] = b.current_binding;
  return j;
}

template <typename J>
J prompt_json(const LLMPrompt& p) {
  J j = J::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["prompt"] = p.prompt;
  return j;
}

template <typename J>
J provider_json(const PostProcessProvider& p) {
  J j = J::object();
  j["id"] = p.id;
  j["label"] = p.label;
  j["base_url"] = p.base_url;
  j["allow_base_url_edit"] = p.allow_base_url_edit;
  j["models_endpoint"] = optional_value<J>(p.models_endpoint);
  j["supports_structured_output"] = p.supports_structured_output;
  return j;
}

// The key goes in as an unsigned number, the kind read_u8 takes back. A missing model or provider
// id shows as null.
template <typename J>
J action_json(const PostProcessAction& a) {
  J j = J::object();
  j["key"] = static_cast<std::uint64_t>(a.key);
  j["name"] = a.name;
  j["prompt"] = a.prompt;
  j["model"] = optional_value<J>(a.model);
  j["provider_id"] = optional_value<J>(a.provider_id);
  return j;
}

template <typename J>
J saved_model_json(const SavedProcessingModel& m) {
  J j = J::object();
  j["id"] = m.id;
  j["provider_id"] = m.provider_id;
  j["model_id"] = m.model_id;
  j["label"] = m.label;
  return j;
}

// Starting from J::array() makes an empty list come out as [], where a default-made J would be
// null.
template <typename J, typename T, typename F>
J list_json(const std::vector<T>& items, F&& one) {
  J j = J::array();
  for (const auto& item : items)
    j.push_back(one(item));
  return j;
}

// As with lists, an empty map comes out as {} and not as null.
template <typename J>
J string_map_json(const std::map<std::string, std::string>& map) {
  J j = J::object();
  for (const auto& [key, value] : map)
    j[key] = value;
  return j;
}

template <typename J, typename E>
J enum_json(E value) {
  return J(std::string(enum_name(value)));
}

// Each name assigned here must equal the name in kSettingsFields, or the reader would skip the
// member as unknown. The sequence matters for the ordered tree alone; the sorted tree gives the
// same result in any order.
template <typename J>
J record_json(const AppSettings& s, Form form) {
  J j = J::object();
  // The source is a sorted map, so the bindings appear by ascending id even in the ordered tree.
  J bindings = J::object();
  for (const auto& [id, binding] : s.bindings)
    bindings[id] = binding_json<J>(binding);
  j["bindings"] = std::move(bindings);
  j["push_to_talk"] = s.push_to_talk;
  j["audio_feedback"] = s.audio_feedback;
  j["audio_feedback_volume"] = f32_value<J>(s.audio_feedback_volume, form);
  j["sound_theme"] = enum_json<J>(s.sound_theme);
  j["start_hidden"] = s.start_hidden;
  j["autostart_enabled"] = s.autostart_enabled;
  j["update_checks_enabled"] = s.update_checks_enabled;
  j["selected_model"] = s.selected_model;
  j["always_on_microphone"] = s.always_on_microphone;
  j["selected_microphone"] = optional_value<J>(s.selected_microphone);
  j["clamshell_microphone"] = optional_value<J>(s.clamshell_microphone);
  j["selected_output_device"] = optional_value<J>(s.selected_output_device);
  j["translate_to_english"] = s.translate_to_english;
  j["selected_language"] = s.selected_language;
  j["overlay_position"] = enum_json<J>(s.overlay_position);
  j["debug_mode"] = s.debug_mode;
  j["log_level"] = enum_json<J>(s.log_level);
  j["custom_words"] = list_json<J>(s.custom_words, [](const std::string& w) { return J(w); });
  j["model_unload_timeout"] = enum_json<J>(s.model_unload_timeout);
  j["word_correction_threshold"] = f64_value<J>(s.word_correction_threshold);
  j["history_limit"] = s.history_limit;
  j["recording_retention_period"] = enum_json<J>(s.recording_retention_period);
  j["paste_method"] = enum_json<J>(s.paste_method);
  j["clipboard_handling"] = enum_json<J>(s.clipboard_handling);
  j["auto_submit"] = s.auto_submit;
  j["auto_submit_key"] = enum_json<J>(s.auto_submit_key);
  j["post_process_enabled"] = s.post_process_enabled;
  j["post_process_provider_id"] = s.post_process_provider_id;
  j["post_process_providers"] = list_json<J>(s.post_process_providers, provider_json<J>);
  j["post_process_api_keys"] = string_map_json<J>(s.post_process_api_keys);
  j["post_process_models"] = string_map_json<J>(s.post_process_models);
  j["post_process_prompts"] = list_json<J>(s.post_process_prompts, prompt_json<J>);
  j["post_process_selected_prompt_id"] = optional_value<J>(s.post_process_selected_prompt_id);
  j["text_cleanup_enabled"] = s.text_cleanup_enabled;
  j["mute_while_recording"] = s.mute_while_recording;
  j["append_trailing_space"] = s.append_trailing_space;
  j["app_language"] = s.app_language;
  j["experimental_enabled"] = s.experimental_enabled;
  j["keyboard_implementation"] = enum_json<J>(s.keyboard_implementation);
  j["show_tray_icon"] = s.show_tray_icon;
  j["paste_delay_ms"] = s.paste_delay_ms;
  j["typing_tool"] = enum_json<J>(s.typing_tool);
  j["external_script_path"] = optional_value<J>(s.external_script_path);
  j["long_audio_model"] = optional_value<J>(s.long_audio_model);
  j["long_audio_threshold_seconds"] = f32_value<J>(s.long_audio_threshold_seconds, form);
  j["gemini_api_key"] = optional_value<J>(s.gemini_api_key);
  j["gemini_model"] = s.gemini_model;
  j["post_process_actions"] = list_json<J>(s.post_process_actions, action_json<J>);
  j["saved_processing_models"] = list_json<J>(s.saved_processing_models, saved_model_json<J>);
  return j;
}

}  // namespace

nlohmann::json settings_to_json_value(const AppSettings& settings) {
  return record_json<nlohmann::json>(settings, Form::Stored);
}

nlohmann::ordered_json settings_to_ipc_json(const AppSettings& settings) {
  return record_json<nlohmann::ordered_json>(settings, Form::Ipc);
}

nlohmann::ordered_json to_ipc_json(const ShortcutBinding& binding) {
  return binding_json<nlohmann::ordered_json>(binding);
}
nlohmann::ordered_json to_ipc_json(const LLMPrompt& prompt) {
  return prompt_json<nlohmann::ordered_json>(prompt);
}
nlohmann::ordered_json to_ipc_json(const PostProcessAction& action) {
  return action_json<nlohmann::ordered_json>(action);
}
nlohmann::ordered_json to_ipc_json(const SavedProcessingModel& model) {
  return saved_model_json<nlohmann::ordered_json>(model);
}

std::string ipc_text(const nlohmann::ordered_json& value) {
  // An indent of -1 gives the compact form, and false leaves non-ASCII characters unescaped. With
  // the replace handler a broken UTF-8 sequence becomes U+FFFD; the default handler would throw.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string serialize_app_settings(const AppSettings& settings) {
  return ipc_text(settings_to_ipc_json(settings));
}

// Lets a command hand on its result without unpacking it: the error branch never touches the
// record.
std::expected<std::string, std::string> serialize_app_settings(
    const std::expected<AppSettings, std::string>& outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return serialize_app_settings(*outcome);
}

}  // namespace velmo_app_lib::settings
