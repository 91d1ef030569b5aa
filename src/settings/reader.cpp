/*
 * Reads settings records out of JSON trees and words the errors for values that do not fit. Tables
 * of Field entries pair each member's name with its reader, and read_record walks such a table for
 * an object or an array. settings_from_json_value is strict and stops at the first bad value;
 * read_settings_leniently goes on, notes each problem as an issue and fills in fallbacks, failing
 * only when the record's outer shape is wrong. Both share kSettingsFields, whose order decides
 * array positions, the required fields and the index constants. Strings are moved out of the tree,
 * so a value is spent once it has been read.
 */
#include "settings/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "settings/limits.h"

namespace velmo_app_lib::settings {

using nlohmann::json;

namespace {

using Status = std::expected<void, std::string>;

// Used in error texts, where a float must not look like an integer: 2.0 prints as "2" and gets
// ".0" added, while 1e+20 already has an "e" and stays as it is. NaN and infinities leave early
// because they would otherwise get the suffix too.
std::string shortest_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, written.ptr);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// Keeps an error message on one line and its quotes unambiguous. The loop variable is unsigned so
// that bytes from 0x80 up do not turn negative and pass for control characters; they are copied
// unchanged, which leaves UTF-8 sequences whole.
std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// For a value of an acceptable kind but outside its range; invalid_type_error is for the wrong
// kind.
std::string invalid_value_error(const json& found, std::string_view expecting) {
  return fmt::format("invalid value: {}, expected {}", describe_json_value(found), expecting);
}

std::string invalid_length_error(std::size_t count, std::string_view expecting) {
  return fmt::format("invalid length {}, expected {}", count, expecting);
}

std::string missing_field_error(std::string_view field) {
  return fmt::format("missing field `{}`", field);
}

// ---- scalar readers ----

ReadResult<bool> read_bool(json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return std::unexpected(invalid_type_error(v, "a boolean"));
}

// Moves the text out of the tree instead of copying it, so the caller must not use the value's
// content after success. On failure the value is untouched and can still be described.
ReadResult<std::string> read_string(json& v) {
  if (v.is_string()) return std::move(v.get_ref<std::string&>());
  return std::unexpected(invalid_type_error(v, "a string"));
}

// Null is a successful read of an empty optional, which differs from an error. A caller sees two
// layers: whether the read worked, then whether there is a text.
ReadResult<std::optional<std::string>> read_optional_string(json& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (v.is_string()) return std::optional<std::string>(std::move(v.get_ref<std::string&>()));
  return std::unexpected(invalid_type_error(v, "a string"));
}

// A text of at most `Max` bytes.
template <std::size_t Max>
ReadResult<std::string> read_text(json& v) {
  auto text = read_string(v);
  // The bound counts bytes, not characters, and is inclusive: with Max 32, a text of 32 bytes
  // passes and one of 33 is refused.
  if (text && text->size() > Max) return std::unexpected(text_too_long_error(text->size(), Max));
  return text;
}

template <std::size_t Max>
ReadResult<std::optional<std::string>> read_optional_text(json& v) {
  auto text = read_optional_string(v);
  // The three tests peel the layers in order: the read succeeded, a text is present, and it is too
  // long. Null therefore passes whatever Max is.
  if (text && *text && (*text)->size() > Max) {
    return std::unexpected(text_too_long_error((*text)->size(), Max));
  }
  return text;
}

// The unsigned test has to come first, because is_number_integer is also true for unsigned values,
// and one above the signed range would be misread as int64. Integers beyond 2^53 may be rounded to
// the nearest double.
ReadResult<double> number_as_double(json& v, std::string_view expecting) {
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  if (v.is_number_float()) return v.get<double>();
  return std::unexpected(invalid_type_error(v, expecting));
}

// Integers need no range check: even the largest 64-bit one, about 1.8e19, is far inside the float
// range, though it may be rounded.
ReadResult<float> read_f32(json& v) {
  if (v.is_number_unsigned()) return static_cast<float>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<float>(v.get<std::int64_t>());
  if (v.is_number_float()) {
    // Beyond the float range (from FLT_MAX plus half an ulp on) there is no f32 to give, and an
    // infinity would be stored as null.
    const double d = v.get<double>();
    // FLT_MAX is 0x1.fffffep127, so doubles slightly above it still round down to it, while the
    // bound itself would round to infinity. Writing the test as a negated "less than" also refuses
    // NaN, for which every comparison is false.
    if (!(std::fabs(d) < 0x1.ffffffp127)) {
      return std::unexpected(invalid_value_error(v, "f32"));
    }
    return static_cast<float>(d);
  }
  return std::unexpected(invalid_type_error(v, "f32"));
}

ReadResult<double> read_f64(json& v) {
  return number_as_double(v, "f64");
}

// Accepts an integer whether the tree holds it signed or unsigned, but no float, not even 5.0. The
// name in `expecting` serves the error text only; the limit comes from `max`.
ReadResult<std::uint64_t> read_unsigned(json& v, std::string_view expecting, std::uint64_t max) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > max) return std::unexpected(invalid_value_error(v, expecting));
    return n;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    // The negative test must precede the cast, which would turn -1 into the largest unsigned
    // value.
    if (n < 0 || static_cast<std::uint64_t>(n) > max) {
      return std::unexpected(invalid_value_error(v, expecting));
    }
    return static_cast<std::uint64_t>(n);
  }
  return std::unexpected(invalid_type_error(v, expecting));
}

ReadResult<std::uint64_t> read_usize(json& v) {
  return read_unsigned(v, "usize", std::numeric_limits<std::uint64_t>::max());
}
ReadResult<std::uint64_t> read_u64(json& v) {
  return read_unsigned(v, "u64", std::numeric_limits<std::uint64_t>::max());
}
ReadResult<std::uint8_t> read_u8(json& v) {
  // The limit of 255 makes the narrowing below lossless: 256 is refused as an invalid value
  // instead of wrapping to 0.
  auto n = read_unsigned(v, "u8", 255);
  if (!n) return std::unexpected(std::move(n.error()));
  return static_cast<std::uint8_t>(*n);
}

// All or nothing: the first bad element ends the read, and its error carries no index. Elements
// are moved into `one`, so after a failure part of the list is already spent. lenient_list is the
// variant that carries on.
template <typename T, typename F>
ReadResult<std::vector<T>> read_list(json& v, F&& one) {
  if (!v.is_array()) return std::unexpected(invalid_type_error(v, "a sequence"));
  std::vector<T> items;
  items.reserve(v.size());
  for (auto& element : v) {
    auto item = one(std::move(element));
    if (!item) return std::unexpected(std::move(item.error()));
    items.push_back(std::move(*item));
  }
  return items;
}

// ---- records ----

template <typename R>
struct Field {
  std::string_view name;
  Status (*read)(json&, R&);
};

// Writes the target only on success. A field that fails keeps its earlier value, and the lenient
// reader relies on this to leave the member initialisers in place.
template <typename T>
Status assign(ReadResult<T>&& result, T& target) {
  if (!result) return std::unexpected(std::move(result.error()));
  target = std::move(*result);
  return {};
}

// Makes the JSON key from the member's own name, so renaming a member also changes the key that is
// read. The reader argument must be a callable taking json&, and it may not contain a comma
// outside parentheses, since the preprocessor would split it.
#define VELMO_FIELD(R, member, reader)                                             \
  Field<R> {                                                                       \
#member, [](json & v, R & r) -> Status { return assign(reader(v), r.member); } \
  }

// Reads a record from an object (entries in ascending key order, unknown keys skipped) or an
// array (fields in declaration order). The first `required` fields must be present. Reports
// which fields were given through `given`.
template <typename R, std::size_t N>
Status read_record(json& value, R& record, const std::array<Field<R>, N>& fields,
                   std::size_t required, std::string_view struct_name, std::array<bool, N>& given) {
  // The flags start clear whatever the caller passed in; on success they tell absent fields from
  // given ones, which the record's values alone cannot show.
  given.fill(false);
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string& key = it.key();
      std::size_t i = 0;
      while (i < N && fields[i].name != key)
        ++i;
      if (i == N) continue;
      if (given[i]) return std::unexpected(fmt::format("duplicate field `{}`", key));
      // A bad value returns at once, so it is reported ahead of a missing required field, which is
      // looked for only after the loop.
      if (auto read = fields[i].read(it.value(), record); !read) return read;
      given[i] = true;
    }
    // The first gap in declaration order is the one reported, whatever the order of the object's
    // keys.
    for (std::size_t i = 0; i < required; ++i) {
      if (!given[i]) return std::unexpected(missing_field_error(fields[i].name));
    }
    return {};
  }
  if (value.is_array()) {
    const std::size_t count = value.size();
    // Position alone picks the field here. A list shorter than N is accepted once it covers the
    // required fields, and the rest keep their initialisers.
    for (std::size_t i = 0; i < count && i < N; ++i) {
      if (auto read = fields[i].read(value[i], record); !read) return read;
      given[i] = true;
    }
    // Checked after the elements, so a bad element wins over a bad length. Two elements for the
    // settings give "invalid length 2, expected struct AppSettings with 50 elements".
    if (count < required) {
      return std::unexpected(
          invalid_length_error(count, fmt::format("struct {} with {} elements", struct_name, N)));
    }
    if (count > N) return std::unexpected(invalid_length_error(count, "fewer elements in array"));
    return {};
  }
  return std::unexpected(invalid_type_error(value, fmt::format("struct {}", struct_name)));
}

// For records whose optional members have fixed fallbacks: R{} sets them and the read overwrites
// those that are given. The flags are dropped because no computed fallback follows.
template <typename R, std::size_t N>
ReadResult<R> read_simple_record(json& value, const std::array<Field<R>, N>& fields,
                                 std::size_t required, std::string_view struct_name) {
  R record{};
  std::array<bool, N> given{};
  if (auto read = read_record(value, record, fields, required, struct_name, given); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return record;
}

// The row order is part of the format, since it gives the positions in the array form. The
// required fields must form the front of the table, because read_record takes their number as a
// count from the start.
const std::array<Field<ShortcutBinding>, 5> kBindingFields{
    VELMO_FIELD(ShortcutBinding, id, read_text<limits::kIdentifier>),
    VELMO_FIELD(ShortcutBinding, name, read_text<limits::kName>),
    VELMO_FIELD(ShortcutBinding, description, read_text<limits::kText>),
    VELMO_FIELD(ShortcutBinding, default_binding, read_text<limits::kBinding>),
    VELMO_FIELD(ShortcutBinding, current_binding, read_text<limits::kBinding>),
};

const std::array<Field<LLMPrompt>, 3> kPromptFields{
    VELMO_FIELD(LLMPrompt, id, read_text<limits::kIdentifier>),
    VELMO_FIELD(LLMPrompt, name, read_text<limits::kName>),
    VELMO_FIELD(LLMPrompt, prompt, read_text<limits::kPrompt>),
};

// The first three rows are required by read_post_process_provider; a new optional field therefore
// belongs after them, and at the end if array positions are to stay valid.
const std::array<Field<PostProcessProvider>, 6> kProviderFields{
    VELMO_FIELD(PostProcessProvider, id, read_text<limits::kIdentifier>),
    VELMO_FIELD(PostProcessProvider, label, read_text<limits::kName>),
    VELMO_FIELD(PostProcessProvider, base_url, read_text<limits::kUrl>),
    VELMO_FIELD(PostProcessProvider, allow_base_url_edit, read_bool),
    VELMO_FIELD(PostProcessProvider, models_endpoint, read_optional_text<limits::kUrl>),
    VELMO_FIELD(PostProcessProvider, supports_structured_output, read_bool),
};

// The key, name and prompt are required. The model and provider id may be absent or null.
const std::array<Field<PostProcessAction>, 5> kActionFields{
    VELMO_FIELD(PostProcessAction, key, read_u8),
    VELMO_FIELD(PostProcessAction, name, read_text<limits::kName>),
    VELMO_FIELD(PostProcessAction, prompt, read_text<limits::kPrompt>),
    VELMO_FIELD(PostProcessAction, model, read_optional_text<limits::kName>),
    VELMO_FIELD(PostProcessAction, provider_id, read_optional_text<limits::kIdentifier>),
};

// The id joins the other two ids with a colon, so its bound is their sum plus one: 256 + 1 + 1024
// = 1281 bytes.
const std::array<Field<SavedProcessingModel>, 4> kSavedModelFields{
    VELMO_FIELD(SavedProcessingModel, id, read_text<limits::kSavedModelId>),
    VELMO_FIELD(SavedProcessingModel, provider_id, read_text<limits::kIdentifier>),
    VELMO_FIELD(SavedProcessingModel, model_id, read_text<limits::kName>),
    VELMO_FIELD(SavedProcessingModel, label, read_text<limits::kName>),
};

// Adapts a reader that takes its value by copy or move to the json& signature of Field. The move
// avoids copying the whole subtree.
ReadResult<std::map<std::string, ShortcutBinding>> bindings_field(json& v) {
  return read_bindings(std::move(v));
}
// The count is checked before any element is read: 10000 words pass, 10001 are refused outright. A
// value that is no array goes on to read_list, which words the type error.
ReadResult<std::vector<std::string>> words_field(json& v) {
  if (v.is_array() && v.size() > limits::kWords) {
    return std::unexpected(list_too_long_error(v.size(), limits::kWords));
  }
  return read_list<std::string>(v, [](json e) { return read_text<limits::kWord>(e); });
}
// Max bounds the values; keys are taken as they are. One bad value fails the whole map.
template <std::size_t Max>
ReadResult<std::map<std::string, std::string>> text_map_field(json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type_error(v, "a map"));
  std::map<std::string, std::string> map;
  for (auto it = v.begin(); it != v.end(); ++it) {
    auto text = read_text<Max>(it.value());
    if (!text) return std::unexpected(std::move(text.error()));
    map.emplace(it.key(), std::move(*text));
  }
  return map;
}
ReadResult<std::vector<PostProcessProvider>> providers_field(json& v) {
  return read_list<PostProcessProvider>(v, read_post_process_provider);
}
ReadResult<std::vector<LLMPrompt>> prompts_field(json& v) {
  if (v.is_array() && v.size() > limits::kPrompts) {
    return std::unexpected(list_too_long_error(v.size(), limits::kPrompts));
  }
  return read_list<LLMPrompt>(v, read_llm_prompt);
}
ReadResult<std::vector<PostProcessAction>> actions_field(json& v) {
  return read_list<PostProcessAction>(v, read_post_process_action);
}
ReadResult<std::vector<SavedProcessingModel>> saved_models_field(json& v) {
  if (v.is_array() && v.size() > limits::kSavedModels) {
    return std::unexpected(list_too_long_error(v.size(), limits::kSavedModels));
  }
  return read_list<SavedProcessingModel>(v, read_saved_processing_model);
}
// Gives read_enum the json& signature for each enum type in the table below.
template <typename E>
ReadResult<E> enum_field(json& v) {
  return read_enum<E>(std::move(v));
}
// The log level has its own adapter because it may also be a number, which read_enum refuses.
ReadResult<LogLevel> log_level_field(json& v) {
  return deserialize_log_level(std::move(v));
}

// The 50 fields in declaration order; the first three are required.
const std::array<Field<AppSettings>, 50> kSettingsFields{
    VELMO_FIELD(AppSettings, bindings, bindings_field),
    VELMO_FIELD(AppSettings, push_to_talk, read_bool),
    VELMO_FIELD(AppSettings, audio_feedback, read_bool),
    VELMO_FIELD(AppSettings, audio_feedback_volume, read_f32),
    VELMO_FIELD(AppSettings, sound_theme, enum_field<SoundTheme>),
    VELMO_FIELD(AppSettings, start_hidden, read_bool),
    VELMO_FIELD(AppSettings, autostart_enabled, read_bool),
    VELMO_FIELD(AppSettings, update_checks_enabled, read_bool),
    VELMO_FIELD(AppSettings, selected_model, read_text<limits::kIdentifier>),
    VELMO_FIELD(AppSettings, always_on_microphone, read_bool),
    VELMO_FIELD(AppSettings, selected_microphone, read_optional_text<limits::kName>),
    VELMO_FIELD(AppSettings, clamshell_microphone, read_optional_text<limits::kName>),
    VELMO_FIELD(AppSettings, selected_output_device, read_optional_text<limits::kName>),
    VELMO_FIELD(AppSettings, translate_to_english, read_bool),
    VELMO_FIELD(AppSettings, selected_language, read_text<limits::kLanguageCode>),
    VELMO_FIELD(AppSettings, overlay_position, enum_field<OverlayPosition>),
    VELMO_FIELD(AppSettings, debug_mode, read_bool),
    VELMO_FIELD(AppSettings, log_level, log_level_field),
    VELMO_FIELD(AppSettings, custom_words, words_field),
    VELMO_FIELD(AppSettings, model_unload_timeout, enum_field<ModelUnloadTimeout>),
    VELMO_FIELD(AppSettings, word_correction_threshold, read_f64),
    VELMO_FIELD(AppSettings, history_limit, read_usize),
    VELMO_FIELD(AppSettings, recording_retention_period, enum_field<RecordingRetentionPeriod>),
    VELMO_FIELD(AppSettings, paste_method, enum_field<PasteMethod>),
    VELMO_FIELD(AppSettings, clipboard_handling, enum_field<ClipboardHandling>),
    VELMO_FIELD(AppSettings, auto_submit, read_bool),
    VELMO_FIELD(AppSettings, auto_submit_key, enum_field<AutoSubmitKey>),
    VELMO_FIELD(AppSettings, post_process_enabled, read_bool),
    VELMO_FIELD(AppSettings, post_process_provider_id, read_text<limits::kIdentifier>),
    VELMO_FIELD(AppSettings, post_process_providers, providers_field),
    VELMO_FIELD(AppSettings, post_process_api_keys, text_map_field<limits::kStoredSecret>),
    VELMO_FIELD(AppSettings, post_process_models, text_map_field<limits::kName>),
    VELMO_FIELD(AppSettings, post_process_prompts, prompts_field),
    VELMO_FIELD(AppSettings, post_process_selected_prompt_id,
                read_optional_text<limits::kIdentifier>),
    VELMO_FIELD(AppSettings, text_cleanup_enabled, read_bool),
    VELMO_FIELD(AppSettings, mute_while_recording, read_bool),
    VELMO_FIELD(AppSettings, append_trailing_space, read_bool),
    VELMO_FIELD(AppSettings, app_language, read_text<limits::kLanguageCode>),
    VELMO_FIELD(AppSettings, experimental_enabled, read_bool),
    VELMO_FIELD(AppSettings, keyboard_implementation, enum_field<KeyboardImplementation>),
    VELMO_FIELD(AppSettings, show_tray_icon, read_bool),
    VELMO_FIELD(AppSettings, paste_delay_ms, read_u64),
    VELMO_FIELD(AppSettings, typing_tool, enum_field<TypingTool>),
    VELMO_FIELD(AppSettings, external_script_path, read_optional_text<limits::kPath>),
    VELMO_FIELD(AppSettings, long_audio_model, read_optional_text<limits::kIdentifier>),
    VELMO_FIELD(AppSettings, long_audio_threshold_seconds, read_f32),
    VELMO_FIELD(AppSettings, gemini_api_key, read_optional_text<limits::kStoredSecret>),
    VELMO_FIELD(AppSettings, gemini_model, read_text<limits::kName>),
    VELMO_FIELD(AppSettings, post_process_actions, actions_field),
    VELMO_FIELD(AppSettings, saved_processing_models, saved_models_field),
};

#undef VELMO_FIELD

// Indexes of the fields whose fallback is computed, and of the maps and lists.
constexpr std::size_t kBindings = 0;
// These are zero-based rows of kSettingsFields: custom_words is the nineteenth, hence 18.
// Inserting or moving a row shifts those after it, and the constants must follow, or the wrong
// member would get a special case or fallback.
constexpr std::size_t kCustomWords = 18;
constexpr std::size_t kActions = 48;
constexpr std::size_t kSavedModels = 49;
constexpr std::size_t kSelectedLanguage = 14;
constexpr std::size_t kProviders = 29;
constexpr std::size_t kApiKeys = 30;
constexpr std::size_t kModels = 31;
constexpr std::size_t kPrompts = 32;
constexpr std::size_t kAppLanguage = 37;

}  // namespace

// Names the value for the "invalid type" and "invalid value" texts. Scalars are shown with their
// content, but lists and maps only by kind, which keeps messages about large subtrees short.
std::string describe_json_value(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", shortest_double(v.get<double>()));
    case json::value_t::string:
      return "string " + quote_text(v.get_ref<const std::string&>());
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    // Reached by the remaining kinds, binary and discarded values.
    default:
      return "bytes";
  }
}

std::string text_too_long_error(std::size_t size, std::size_t max) {
  return fmt::format("invalid length {}, expected a text of at most {} bytes", size, max);
}

std::string list_too_long_error(std::size_t count, std::size_t max) {
  return fmt::format("invalid length {}, expected a sequence of at most {} entries", count, max);
}

std::string invalid_type_error(const json& found, std::string_view expecting) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(found), expecting);
}

// Two names read as "`a` or `b`"; any other number gives "one of `a`, `b`, `c`". The rejected text
// is inserted without escaping, unlike in describe_json_value.
std::string unknown_variant_error(std::string_view text, std::span<const std::string_view> names) {
  std::string list;
  if (names.size() == 2) {
    list = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    list = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) list += ", ";
      list += fmt::format("`{}`", names[i]);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", text, list);
}

// Each entry is stored under the object's key, whatever id the binding itself carries. The first
// bad binding fails the whole map; the lenient reader goes through lenient_map instead.
ReadResult<std::map<std::string, ShortcutBinding>> read_bindings(json value) {
  if (!value.is_object()) return std::unexpected(invalid_type_error(value, "a map"));
  std::map<std::string, ShortcutBinding> bindings;
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto binding = read_shortcut_binding(std::move(it.value()));
    if (!binding) return std::unexpected(std::move(binding.error()));
    bindings.emplace(it.key(), std::move(*binding));
  }
  return bindings;
}

// The number passed here and in the four functions below is how many leading table rows must be
// present. A binding needs all five of its fields.
ReadResult<ShortcutBinding> read_shortcut_binding(json value) {
  return read_simple_record(value, kBindingFields, 5, "ShortcutBinding");
}
ReadResult<LLMPrompt> read_llm_prompt(json value) {
  return read_simple_record(value, kPromptFields, 3, "LLMPrompt");
}
// Three of six: the flag for editing the address, the models endpoint and the structured output
// flag may be left out.
ReadResult<PostProcessProvider> read_post_process_provider(json value) {
  return read_simple_record(value, kProviderFields, 3, "PostProcessProvider");
}
ReadResult<PostProcessAction> read_post_process_action(json value) {
  return read_simple_record(value, kActionFields, 3, "PostProcessAction");
}
ReadResult<SavedProcessingModel> read_saved_processing_model(json value) {
  return read_simple_record(value, kSavedModelFields, 4, "SavedProcessingModel");
}

// Puts no limit on the number or size of entries, unlike words_field.
ReadResult<std::vector<std::string>> read_string_list(json value) {
  return read_list<std::string>(value, [](json element) { return read_string(element); });
}

// Same shape as text_map_field but without a size limit on the texts.
ReadResult<std::map<std::string, std::string>> read_string_map(json value) {
  if (!value.is_object()) return std::unexpected(invalid_type_error(value, "a map"));
  std::map<std::string, std::string> map;
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto text = read_string(it.value());
    if (!text) return std::unexpected(std::move(text.error()));
    map.emplace(it.key(), std::move(*text));
  }
  return map;
}

// Accepts a variant as a text or as an object with that name as its single key and null as the
// value, so "x" and {"x": null} mean the same. The template is defined in this file alone, so
// other files depend on the instantiations below.
template <typename E>
ReadResult<E> read_enum(json value) {
  std::string name;
  json* unit = nullptr;
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (value.is_object()) {
    if (value.size() != 1) {
      return std::unexpected(invalid_value_error(value, "map with a single key"));
    }
    name = value.begin().key();
    // Points into `value`, which is this function's own parameter and lives until the return.
    unit = &value.begin().value();
  } else {
    return std::unexpected(invalid_type_error(value, "string or map"));
  }
  auto matched = enum_from_name<E>(name);
  // The name is judged before the content: an object with an unknown name and a bad value reports
  // the unknown variant. With a known name, {"x": 1} gives "invalid type: integer `1`, expected
  // unit".
  if (!matched) return std::unexpected(unknown_variant_error(name, EnumNames<E>::names));
  if (unit != nullptr && !unit->is_null()) {
    return std::unexpected(invalid_type_error(*unit, "unit"));
  }
  return *matched;
}

// Each enum read through read_enum outside this file needs its line here, or the program fails to
// link. LogLevel is left out because deserialize_log_level handles it.
template ReadResult<SoundTheme> read_enum<SoundTheme>(json);
template ReadResult<OverlayPosition> read_enum<OverlayPosition>(json);
template ReadResult<ModelUnloadTimeout> read_enum<ModelUnloadTimeout>(json);
template ReadResult<RecordingRetentionPeriod> read_enum<RecordingRetentionPeriod>(json);
template ReadResult<PasteMethod> read_enum<PasteMethod>(json);
template ReadResult<ClipboardHandling> read_enum<ClipboardHandling>(json);
template ReadResult<AutoSubmitKey> read_enum<AutoSubmitKey>(json);
template ReadResult<KeyboardImplementation> read_enum<KeyboardImplementation>(json);
template ReadResult<TypingTool> read_enum<TypingTool>(json);

ReadResult<LogLevel> parse_log_level(std::string_view text) {
  // Only ASCII letters can lower-case into a level name.
  std::string lowered(text);
  // Makes the lookup ignore case: "DEBUG" is looked up as "debug". The arithmetic avoids tolower,
  // which depends on the locale. The error further down quotes the text as given, not the lowered
  // copy.
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (auto level = enum_from_name<LogLevel>(lowered)) return *level;
  return std::unexpected(unknown_variant_error(text, EnumNames<LogLevel>::names));
}

ReadResult<LogLevel> deserialize_log_level(json value) {
  if (value.is_string()) return parse_log_level(value.get_ref<const std::string&>());
  // A non-negative integer, whether held signed or unsigned.
  if (value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
    // Numbers 1 to 5 map to enumerator values 0 to 4, so the enum's numbering must keep this
    // order. Zero is an invalid value, while a negative number fails the condition above and ends
    // as an invalid type.
    const auto n = value.get<std::uint64_t>();
    if (n < 1 || n > 5) return std::unexpected(invalid_value_error(value, "1-5"));
    return static_cast<LogLevel>(n - 1);
  }
  return std::unexpected(invalid_type_error(value, "a string or integer representing log level"));
}

// For a bare text instead of a JSON value. The text is looked up without lower-casing, unlike a
// log level.
ReadResult<ModelUnloadTimeout> parse_model_unload_timeout(std::string_view text) {
  if (auto timeout = enum_from_name<ModelUnloadTimeout>(text)) return *timeout;
  return std::unexpected(unknown_variant_error(text, EnumNames<ModelUnloadTimeout>::names));
}

namespace {

using Issues = std::vector<SettingsReadIssue>;

// A list read element by element; a bad element is left out. None when the value is no list.
template <typename T, typename F>
std::optional<std::vector<T>> lenient_list(json& v, F&& one, std::string_view field,
                                           Issues& issues) {
  // Returns before touching the value, so the caller can still describe it in its type error.
  if (!v.is_array()) return std::nullopt;
  std::vector<T> items;
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto item = one(std::move(v[i]));
    if (!item) {
      // The index is the element's place in the incoming list, not in the result: if element 1 of
      // three is bad, the issue says [1] and the result holds two items.
      issues.push_back({fmt::format("{}[{}]", field, i), std::move(item.error())});
      continue;
    }
    items.push_back(std::move(*item));
  }
  return items;
}

// A map read entry by entry; a bad entry is left out. None when the value is no object.
template <typename T, typename F>
std::optional<std::map<std::string, T>> lenient_map(json& v, F&& one, std::string_view field,
                                                    Issues& issues) {
  // As in lenient_list, a value of the wrong kind is left intact for the caller's message.
  if (!v.is_object()) return std::nullopt;
  std::map<std::string, T> map;
  for (auto it = v.begin(); it != v.end(); ++it) {
    auto entry = one(std::move(it.value()));
    if (!entry) {
      // Only the entry's value was moved away, so the key is still there to form a path such as
      // "post_process_models.x".
      issues.push_back({fmt::format("{}.{}", field, it.key()), std::move(entry.error())});
      continue;
    }
    map.emplace(it.key(), std::move(*entry));
  }
  return map;
}

// Reads field `i` of the record from `v`; false when the value was unreadable as a whole.
bool read_field_leniently(std::size_t i, json& v, AppSettings& r, Issues& issues) {
  const std::string_view name = kSettingsFields[i].name;
  // Turns an empty result into one issue for the whole field. A list or map whose entries were all
  // bad still counts as read, so it ends up empty and does not get the fallback.
  auto collection = [&](auto result, auto& target, std::string_view expecting) {
    if (!result) {
      issues.push_back({std::string(name), invalid_type_error(v, expecting)});
      return false;
    }
    target = std::move(*result);
    return true;
  };
  // Returns the entry reader for one bound. The limit is a run-time value here, so a single lambda
  // type serves both words and map values.
  auto bounded_entry = [](std::size_t max) {
    return [max](json e) -> ReadResult<std::string> {
      auto text = read_string(e);
      if (text && text->size() > max)
        return std::unexpected(text_too_long_error(text->size(), max));
      return text;
    };
  };
  // Entries of a list past its bound are left out.
  auto trim = [&](std::size_t bound) {
    // A value that is no array is left for `collection` to report. With 10003 words, one issue is
    // noted, the last three are erased and the first 10000 are still read; the field does not
    // count as unreadable.
    if (!v.is_array() || v.size() <= bound) return;
    issues.push_back({std::string(name), list_too_long_error(v.size(), bound)});
    v.erase(v.begin() + static_cast<std::ptrdiff_t>(bound), v.end());
  };
  // The cases are the maps and lists, which can be saved entry by entry. The other fields have
  // nothing to salvage and use the strict reader of their row.
  switch (i) {
    case kBindings:
      return collection(lenient_map<ShortcutBinding>(v, read_shortcut_binding, name, issues),
                        r.bindings, "a map");
    case kCustomWords: {
      // Must run before the read, so that the surplus causes one issue and not further ones for
      // bad entries in it.
      trim(limits::kWords);
      return collection(lenient_list<std::string>(v, bounded_entry(limits::kWord), name, issues),
                        r.custom_words, "a sequence");
    }
    case kProviders:
      return collection(
          lenient_list<PostProcessProvider>(v, read_post_process_provider, name, issues),
          r.post_process_providers, "a sequence");
    case kApiKeys:
      return collection(
          lenient_map<std::string>(v, bounded_entry(limits::kStoredSecret), name, issues),
          r.post_process_api_keys, "a map");
    case kModels:
      return collection(lenient_map<std::string>(v, bounded_entry(limits::kName), name, issues),
                        r.post_process_models, "a map");
    case kPrompts:
      trim(limits::kPrompts);
      return collection(lenient_list<LLMPrompt>(v, read_llm_prompt, name, issues),
                        r.post_process_prompts, "a sequence");
    case kActions:
      return collection(lenient_list<PostProcessAction>(v, read_post_process_action, name, issues),
                        r.post_process_actions, "a sequence");
    case kSavedModels:
      trim(limits::kSavedModels);
      return collection(
          lenient_list<SavedProcessingModel>(v, read_saved_processing_model, name, issues),
          r.saved_processing_models, "a sequence");
    default:
      // On failure the member keeps its initialiser, because assign writes only on success. The
      // false result lets the caller apply a computed fallback where there is one.
      if (auto read = kSettingsFields[i].read(v, r); !read) {
        issues.push_back({std::string(name), std::move(read.error())});
        return false;
      }
      return true;
  }
}

}  // namespace

// Problems inside a field become issues, but these still fail the whole read: a value that is
// neither object nor array, one of the first three keys missing, or an array with fewer than 3 or
// more than 50 elements.
ReadResult<LenientSettingsRead> read_settings_leniently(json value) {
  if (!value.is_object() && !value.is_array()) {
    return std::unexpected(invalid_type_error(value, "struct AppSettings"));
  }
  LenientSettingsRead out;
  AppSettings& record = out.settings;  // member initialisers are the fixed fallbacks
  std::array<bool, 50> given{};        // a key was present
  std::array<bool, 50> read{};         // and its value was read
  // The two flags differ for a value that is present but unreadable. Such a required field passes
  // the presence test and is then repaired, whereas an absent one is an error.
  auto visit = [&](std::size_t i, json& v) {
    given[i] = true;
    read[i] = read_field_leniently(i, v, record, out.issues);
  };
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      // Unknown keys are skipped without an issue.
      const auto field = std::find_if(kSettingsFields.begin(), kSettingsFields.end(),
                                      [&](const auto& f) { return f.name == it.key(); });
      if (field != kSettingsFields.end())
        visit(static_cast<std::size_t>(field - kSettingsFields.begin()), it.value());
    }
    // Looks at `given`, not `read`: "push_to_talk": 7 is present, so it leads to an issue and a
    // fallback instead of this error.
    for (std::size_t i = 0; i < 3; ++i) {
      if (!given[i]) return std::unexpected(missing_field_error(kSettingsFields[i].name));
    }
  } else {
    const std::size_t count = value.size();
    for (std::size_t i = 0; i < count && i < kSettingsFields.size(); ++i)
      visit(i, value[i]);
    if (count < 3) {
      return std::unexpected(invalid_length_error(count, "struct AppSettings with 50 elements"));
    }
    if (count > kSettingsFields.size()) {
      return std::unexpected(invalid_length_error(count, "fewer elements in array"));
    }
  }
  // The required fields have no fallback of their own: an unreadable one takes the default's.
  const AppSettings defaults = read[0] && read[1] && read[2] ? AppSettings{} : default_settings();
  // When all three were read, `defaults` is a plain AppSettings{} that these lines do not use, so
  // default_settings() is called only when needed.
  if (!read[0]) record.bindings = defaults.bindings;
  if (!read[1]) record.push_to_talk = defaults.push_to_talk;
  if (!read[2]) record.audio_feedback = defaults.audio_feedback;
  // These fallbacks are computed by functions and so cannot be left to the member initialisers.
  // Testing `read` covers absent and unreadable values alike. A provider list given as a number
  // becomes the default list, but an empty array was read and stays empty.
  if (!read[kSelectedLanguage]) record.selected_language = default_selected_language();
  if (!read[kProviders]) record.post_process_providers = default_post_process_providers();
  if (!read[kApiKeys]) record.post_process_api_keys = default_post_process_api_keys();
  if (!read[kModels]) record.post_process_models = default_post_process_models();
  if (!read[kPrompts]) record.post_process_prompts = default_post_process_prompts();
  if (!read[kAppLanguage]) record.app_language = default_app_language();
  return out;
}

// Fails on the first unreadable field with that field's error alone, and returns no partly filled
// record.
ReadResult<AppSettings> settings_from_json_value(json value) {
  if (!value.is_object() && !value.is_array()) {
    return std::unexpected(invalid_type_error(value, "struct AppSettings"));
  }
  AppSettings record;  // member initialisers are the fixed fallbacks
  std::array<bool, 50> given{};
  if (auto read = read_record(value, record, kSettingsFields, 3, "AppSettings", given); !read) {
    return std::unexpected(std::move(read.error()));
  }
  // Here `given` is enough, because an unreadable value has already returned above. It also covers
  // short arrays: one of 20 elements fills rows 0 to 19, so the language at 14 is kept while the
  // providers at 29 and the other later rows listed here get their defaults.
  if (!given[kSelectedLanguage]) record.selected_language = default_selected_language();
  if (!given[kProviders]) record.post_process_providers = default_post_process_providers();
  if (!given[kApiKeys]) record.post_process_api_keys = default_post_process_api_keys();
  if (!given[kModels]) record.post_process_models = default_post_process_models();
  if (!given[kPrompts]) record.post_process_prompts = default_post_process_prompts();
  if (!given[kAppLanguage]) record.app_language = default_app_language();
  return record;
}

}  // namespace velmo_app_lib::settings
