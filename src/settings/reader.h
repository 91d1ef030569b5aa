// Reading a stored settings record: lenient about keys, strict about values. Every error is one
// text without position ("missing field `bindings`", "invalid type: null, expected a string").
#pragma once

#include "settings/settings.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace velmo_app_lib::settings {

template <typename T>
using ReadResult = std::expected<T, std::string>;

// The whole record, in its object form or its array form (fields in declaration order).
ReadResult<AppSettings> settings_from_json_value(nlohmann::json value);

// One stored value that could not be read: the field (with the map key or list position of an
// entry, "post_process_api_keys.openai", "custom_words[2]") and the reader's text for it.
struct SettingsReadIssue {
  std::string field;
  std::string error;
  bool operator==(const SettingsReadIssue&) const = default;
};
struct LenientSettingsRead {
  AppSettings settings;
  std::vector<SettingsReadIssue> issues;  // in the order met
};

// Reads the record as settings_from_json_value does, except that a value that cannot be read
// costs only itself: a field takes its fallback (for the three required fields, the default
// record's value), and an entry of a map or a list is left out. Fails only where the record as a
// whole cannot be read: a value that is neither an object nor an array, a required key that is
// missing, an array of the wrong length.
ReadResult<LenientSettingsRead> read_settings_leniently(nlohmann::json value);

// The readers of the nested values, each consuming its JSON value.
ReadResult<std::map<std::string, ShortcutBinding>> read_bindings(nlohmann::json value);
ReadResult<ShortcutBinding> read_shortcut_binding(nlohmann::json value);
ReadResult<LLMPrompt> read_llm_prompt(nlohmann::json value);
ReadResult<PostProcessProvider> read_post_process_provider(nlohmann::json value);
ReadResult<PostProcessAction> read_post_process_action(nlohmann::json value);
ReadResult<SavedProcessingModel> read_saved_processing_model(nlohmann::json value);
ReadResult<std::vector<std::string>> read_string_list(nlohmann::json value);
ReadResult<std::map<std::string, std::string>> read_string_map(nlohmann::json value);

// An enum from its name or from a single-key object {"name": null}; not for LogLevel.
template <typename E>
ReadResult<E> read_enum(nlohmann::json value);

ReadResult<LogLevel> deserialize_log_level(nlohmann::json value);
ReadResult<LogLevel> parse_log_level(std::string_view text);
ReadResult<ModelUnloadTimeout> parse_model_unload_timeout(std::string_view text);

// How a message describes a JSON value: "null", "boolean `true`", "integer `-1`",
// "floating point `2.5`", "string \"x\"", "sequence", "map".
std::string describe_json_value(const nlohmann::json& value);
// "invalid type: <found>, expected <expecting>".
std::string invalid_type_error(const nlohmann::json& found, std::string_view expecting);
// The reasons a text or a list is longer than its bound (settings/limits.h).
std::string text_too_long_error(std::size_t size, std::size_t max);
std::string list_too_long_error(std::size_t count, std::size_t max);
// "unknown variant `<text>`, expected <names>".
std::string unknown_variant_error(std::string_view text, std::span<const std::string_view> names);

}  // namespace velmo_app_lib::settings
