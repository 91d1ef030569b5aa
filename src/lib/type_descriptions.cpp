/*
 * Fills a caller's map with one description per type, each reachable through the reference that
 * its describe function returns. Such a function lists the members and hands them to record or
 * enumeration, which pass describe a callback for building the body. Member shapes are themselves
 * deferred functions, so a nested type is described only while the body of its owner is being
 * built. The map is the shared state: a type whose key is already there gets its reference back
 * and is not built again. Keys include the source position of the declaring call, so moving a
 * declaration changes its hash.
 */
#include "lib/type_descriptions.h"

#include <fmt/format.h>

#include <functional>
#include <source_location>
#include <span>

#include "settings/settings.h"
#include "sonvek/transcription_result.h"

namespace velmo_app_lib {

// Defaulted here because comparing the vectors needs complete FieldDescription and
// VariantDescription types, which are only forward declared where TypeShape is defined. The
// comparison recurses through items and fields.
bool TypeShape::operator==(const TypeShape&) const = default;

// Each byte is xored in before the multiplication, and the product wraps modulo 2^64 as unsigned
// arithmetic does. Empty input returns the starting value unchanged.
std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  // Reading the bytes as unsigned keeps one above 0x7f in the low eight bits; a signed char would
  // be sign-extended and flip the upper bits of h too.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// The kind must be set explicitly, since a fresh TypeShape is a Tuple. In shapes of another kind
// the primitive member just keeps its String default and means nothing.
TypeShape primitive_shape(Primitive p) {
  TypeShape s;
  s.kind = TypeShape::Kind::Primitive;
  s.primitive = p;
  return s;
}

namespace {
// The order of items carries the meaning, so callers must pass it as the kind expects: for a Map,
// key first and value second.
TypeShape around(TypeShape::Kind kind, std::vector<TypeShape> items) {
  TypeShape s;
  s.kind = kind;
  s.items = std::move(items);
  return s;
}
}  // namespace

TypeShape list_shape(TypeShape element) {
  return around(TypeShape::Kind::List, {std::move(element)});
}

// Keys are fixed to String, so a map of booleans becomes items[0] = String and items[1] = Bool.
TypeShape string_map_shape(TypeShape value) {
  return around(TypeShape::Kind::Map, {primitive_shape(Primitive::String), std::move(value)});
}

TypeShape nullable_shape(TypeShape inner) {
  return around(TypeShape::Kind::Nullable, {std::move(inner)});
}

// With no elements the result equals a default-constructed TypeShape, because Tuple is the default
// kind.
TypeShape tuple_shape(std::vector<TypeShape> elements) {
  return around(TypeShape::Kind::Tuple, std::move(elements));
}

// Holds only the name and key of the target, not its body. This keeps shapes finite even when
// types refer to each other; a reader looks the body up in the map by key.
TypeShape reference_shape(TypeRef ref) {
  TypeShape s;
  s.kind = TypeShape::Kind::Reference;
  s.reference = std::move(ref);
  return s;
}

namespace {

using Map = TypeDescriptionMap;
using P = Primitive;

// Where a description is declared: the type, its module, its documentation, and the place of
// the describing routine in this file.
struct Declaration {
  // The module goes only into the key's hash, while name and doc are also stored in the finished
  // description.
  const char* name;
  const char* module;
  const char* doc = "";
};

// Cuts the path down to its last "src/", so the build directory stays out of the locations:
// "/work/src/lib/a.cpp" gives "src/lib/a.cpp". A path without that text, for example one with
// backslashes, is kept whole.
std::string source_file(const std::source_location& where) {
  std::string_view file = where.file_name();
  if (auto at = file.rfind("src/"); at != std::string_view::npos) file.remove_prefix(at);
  return std::string(file);
}

// The hashed text has the form name::module:line:column. Two types with the same name therefore
// still differ by module or position, and a line inserted above a declaration changes its hash but
// not its name.
TypeKey key_of(const Declaration& d, const std::source_location& where) {
  return TypeKey{
      d.name, fnv1a64(fmt::format("{}::{}:{}:{}", d.name, d.module, where.line(), where.column()))};
}

// Describes a type once: a placeholder ends recursion, the body is built depth-first.
TypeRef describe(Map& map, const Declaration& d, const std::source_location& where,
                 const std::function<TypeShape(Map&)>& body) {
  TypeKey key = key_of(d, where);
  // A placeholder counts as present too, so a type met again inside its own body returns its
  // reference at once instead of recursing forever.
  if (!map.contains(key)) {
    map.emplace(key, std::nullopt);
    // Nested types add their own entries to the same map during this call. The entry for this type
    // stays empty until the body is complete.
    TypeShape shape = body(map);
    // The body callbacks leave name and key unset, so they are filled in here for records and
    // enums alike.
    shape.name = d.name;
    shape.key = key;
    map[key] =
        TypeDescription{d.name, d.doc, key,
                        fmt::format("{}:{}:{}", source_file(where), where.line(), where.column()),
                        std::move(shape)};
  }
  // The reference is valid even while the entry is still a placeholder, because it carries the key
  // and not the description.
  return TypeRef{d.name, key};
}

// The shape is a function and not a finished TypeShape because the field list is built before
// describe runs. Evaluated at that point, nested types would enter the map ahead of their owner's
// placeholder, and a recursive type would never stop.
struct Field {
  const char* name;
  std::function<TypeShape(Map&)> shape;
  bool optional = false;
  const char* doc = "";
};

// The default argument is evaluated at the call, so where is the position inside the calling
// describe function. Capturing fields by reference works because describe runs the callback before
// it returns.
TypeRef record(Map& map, const Declaration& d, std::vector<Field> fields,
               std::source_location where = std::source_location::current()) {
  return describe(map, d, where, [&](Map& m) {
    TypeShape s;
    s.kind = TypeShape::Kind::Record;
    // Calling f.shape(m) may describe further types, so the member order here also sets the order
    // in which nested types are built.
    for (auto& f : fields)
      s.fields.push_back(FieldDescription{f.name, f.doc, f.shape(m), f.optional});
    return s;
  });
}

// The names are copied in the given order, so the span need only live for the duration of the
// call.
TypeRef enumeration(Map& map, const Declaration& d, std::span<const std::string_view> names,
                    std::source_location where = std::source_location::current()) {
  return describe(map, d, where, [&](Map&) {
    TypeShape s;
    s.kind = TypeShape::Kind::Enum;
    for (auto n : names)
      s.variants.push_back(VariantDescription{std::string(n)});
    return s;
  });
}

// Takes the value strings from EnumNames<E>. The position is passed on explicitly; otherwise every
// enum would be recorded at the enumeration call below.
template <class E>
TypeRef settings_enum(Map& map, const char* name,
                      std::source_location where = std::source_location::current()) {
  return enumeration(map, {name, "velmo_app_lib::settings"}, settings::EnumNames<E>::names, where);
}

// Field shapes.
std::function<TypeShape(Map&)> prim(P p) {
  return [p](Map&) { return primitive_shape(p); };
}
// Wraps a deferred shape in another. For example, nullable(ref(describe_gpu_info)) describes
// GpuInfo when run and yields a Nullable holding a Reference.
std::function<TypeShape(Map&)> nullable(std::function<TypeShape(Map&)> inner) {
  return [inner](Map& m) { return nullable_shape(inner(m)); };
}
std::function<TypeShape(Map&)> list(std::function<TypeShape(Map&)> inner) {
  return [inner](Map& m) { return list_shape(inner(m)); };
}
std::function<TypeShape(Map&)> string_map(std::function<TypeShape(Map&)> inner) {
  return [inner](Map& m) { return string_map_shape(inner(m)); };
}
// Running the returned function has a side effect: it adds the referenced type to the map if its
// key is not there yet.
std::function<TypeShape(Map&)> ref(TypeRef (*describe_fn)(Map&)) {
  return [describe_fn](Map& m) { return reference_shape(describe_fn(m)); };
}
// All enums described this way share one source position, the call inside the lambda, so within
// the settings module only the name keeps their keys apart. The closure stores the pointer, so
// name must outlive it, as a string literal does.
template <class E>
std::function<TypeShape(Map&)> settings_enum_ref(const char* name) {
  return [name](Map& m) { return reference_shape(settings_enum<E>(m, name)); };
}

// These are initialised dynamically, so the describe functions must not run from a static
// initialiser in another source file, where these could still be empty.
const auto kString = prim(P::String);
const auto kBool = prim(P::Bool);

// Nullable and optional are independent. The trailing true marks a member that may be left out,
// and models_endpoint may be either missing or null.
TypeRef describe_post_process_provider(Map& m) {
  return record(m, {"PostProcessProvider", "velmo_app_lib::settings"},
                {{"id", kString},
                 {"label", kString},
                 {"base_url", kString},
                 {"allow_base_url_edit", kBool, true},
                 {"models_endpoint", nullable(kString), true},
                 {"supports_structured_output", kBool, true}});
}

TypeRef describe_gpu_info(Map& m) {
  return record(m, {"GpuInfo", "velmo_app_lib::hardware"},
                {{"name", kString}, {"dedicated_vram_mb", prim(P::U64)}});
}

// The names are computed on the first call and kept, in the order of engine values 0 to 5. A
// further engine appears only once the array sizes and the loop bound are raised together.
TypeRef describe_engine_type(Map& m) {
  static const std::array<std::string_view, 6> names = [] {
    std::array<std::string_view, 6> out{};
    for (int i = 0; i < 6; ++i)
      out[i] = sonvek::engine_type_name(static_cast<sonvek::EngineType>(i));
    return out;
  }();
  return enumeration(m, {"EngineType", "velmo_app_lib::managers::model"}, names);
}

}  // namespace

// Used by both BindingResponse and AppSettings; whichever comes first builds it, and the other
// gets the same key.
TypeRef describe_shortcut_binding(Map& m) {
  return record(m, {"ShortcutBinding", "velmo_app_lib::settings"},
                {{"id", kString},
                 {"name", kString},
                 {"description", kString},
                 {"default_binding", kString},
                 {"current_binding", kString}});
}

// binding and error may be null but are not optional, so both members are expected to be present.
TypeRef describe_binding_response(Map& m) {
  return record(m, {"BindingResponse", "velmo_app_lib::shortcut"},
                {{"success", kBool},
                 {"binding", nullable(ref(describe_shortcut_binding))},
                 {"error", nullable(kString)}});
}

// The false before the member's text is needed because Field is initialised by position and doc
// comes after optional.
TypeRef describe_implementation_change_result(Map& m) {
  return record(m,
                {"ImplementationChangeResult", "velmo_app_lib::shortcut",
                 " Result of changing keyboard implementation"},
                {{"success", kBool},
                 {"reset_bindings", list(kString), false,
                  " List of binding IDs that were reset to defaults due to incompatibility"}});
}

TypeRef describe_llm_prompt(Map& m) {
  return record(m, {"LLMPrompt", "velmo_app_lib::settings"},
                {{"id", kString}, {"name", kString}, {"prompt", kString}});
}

TypeRef describe_post_process_action(Map& m) {
  return record(m, {"PostProcessAction", "velmo_app_lib::settings"},
                {{"key", prim(P::U8)},
                 {"name", kString},
                 {"prompt", kString},
                 {"model", nullable(kString), true},
                 {"provider_id", nullable(kString), true}});
}

TypeRef describe_saved_processing_model(Map& m) {
  return record(
      m, {"SavedProcessingModel", "velmo_app_lib::settings"},
      {{"id", kString}, {"provider_id", kString}, {"model_id", kString}, {"label", kString}});
}

TypeRef describe_hardware_profile(Map& m) {
  return record(m, {"HardwareProfile", "velmo_app_lib::hardware"},
                {{"total_ram_mb", prim(P::U64)}, {"gpu", nullable(ref(describe_gpu_info))}});
}

// Has its own function so that a direct call and the log_level member of AppSettings share one
// source position and thus one key. Using settings_enum_ref for that member would add a second
// LogLevel entry under another hash.
TypeRef describe_log_level(Map& m) {
  return settings_enum<settings::LogLevel>(m, "LogLevel");
}

TypeRef describe_model_unload_timeout(Map& m) {
  return settings_enum<settings::ModelUnloadTimeout>(m, "ModelUnloadTimeout");
}

// The members without opt are bindings, push_to_talk, audio_feedback and external_script_path; the
// last may be null but not missing. Nested types are built in member order, starting with
// ShortcutBinding and then SoundTheme.
TypeRef describe_app_settings(Map& m) {
  using namespace settings;
  const bool opt = true;
  return record(
      m, {"AppSettings", "velmo_app_lib::settings"},
      {{"bindings", string_map(ref(describe_shortcut_binding))},
       {"push_to_talk", kBool},
       {"audio_feedback", kBool},
       {"audio_feedback_volume", prim(P::F32), opt},
       {"sound_theme", settings_enum_ref<SoundTheme>("SoundTheme"), opt},
       {"start_hidden", kBool, opt},
       {"autostart_enabled", kBool, opt},
       {"update_checks_enabled", kBool, opt},
       {"selected_model", kString, opt},
       {"always_on_microphone", kBool, opt},
       {"selected_microphone", nullable(kString), opt},
       {"clamshell_microphone", nullable(kString), opt},
       {"selected_output_device", nullable(kString), opt},
       {"translate_to_english", kBool, opt},
       {"selected_language", kString, opt},
       {"overlay_position", settings_enum_ref<OverlayPosition>("OverlayPosition"), opt},
       {"debug_mode", kBool, opt},
       {"log_level", ref(describe_log_level), opt},
       {"custom_words", list(kString), opt},
       {"model_unload_timeout", ref(describe_model_unload_timeout), opt},
       {"word_correction_threshold", prim(P::F64), opt},
       {"history_limit", prim(P::Usize), opt},
       {"recording_retention_period",
        settings_enum_ref<RecordingRetentionPeriod>("RecordingRetentionPeriod"), opt},
       {"paste_method", settings_enum_ref<PasteMethod>("PasteMethod"), opt},
       {"clipboard_handling", settings_enum_ref<ClipboardHandling>("ClipboardHandling"), opt},
       {"auto_submit", kBool, opt},
       {"auto_submit_key", settings_enum_ref<AutoSubmitKey>("AutoSubmitKey"), opt},
       {"post_process_enabled", kBool, opt},
       {"post_process_provider_id", kString, opt},
       {"post_process_providers", list(ref(describe_post_process_provider)), opt},
       {"post_process_api_keys", string_map(kString), opt},
       {"post_process_models", string_map(kString), opt},
       {"post_process_prompts", list(ref(describe_llm_prompt)), opt},
       {"post_process_selected_prompt_id", nullable(kString), opt},
       {"text_cleanup_enabled", kBool, opt},
       {"mute_while_recording", kBool, opt},
       {"append_trailing_space", kBool, opt},
       {"app_language", kString, opt},
       {"experimental_enabled", kBool, opt},
       {"keyboard_implementation",
        settings_enum_ref<KeyboardImplementation>("KeyboardImplementation"), opt},
       {"show_tray_icon", kBool, opt},
       {"paste_delay_ms", prim(P::U64), opt},
       {"typing_tool", settings_enum_ref<TypingTool>("TypingTool"), opt},
       {"external_script_path", nullable(kString)},
       {"long_audio_model", nullable(kString), opt},
       {"long_audio_threshold_seconds", prim(P::F32), opt},
       {"gemini_api_key", nullable(kString), opt},
       {"gemini_model", kString, opt},
       {"post_process_actions", list(ref(describe_post_process_action)), opt},
       {"saved_processing_models", list(ref(describe_saved_processing_model)), opt}});
}

// url may be null but must be present, whereas expected_sha256 may also be missing.
TypeRef describe_model_info(Map& m) {
  return record(m, {"ModelInfo", "velmo_app_lib::managers::model"},
                {{"id", kString},
                 {"name", kString},
                 {"description", kString},
                 {"filename", kString},
                 {"url", nullable(kString)},
                 {"size_mb", prim(P::U64)},
                 {"is_downloaded", kBool},
                 {"is_downloading", kBool},
                 {"partial_size", prim(P::U64)},
                 {"is_directory", kBool},
                 {"engine_type", ref(describe_engine_type)},
                 {"accuracy_score", prim(P::F32)},
                 {"speed_score", prim(P::F32)},
                 {"supports_translation", kBool},
                 {"is_recommended", kBool},
                 {"supported_languages", list(kString)},
                 {"is_custom", kBool},
                 {"expected_sha256", nullable(kString), true}});
}

// The index is described as a string, so a reader must not expect a JSON number.
TypeRef describe_audio_device(Map& m) {
  return record(m, {"AudioDevice", "velmo_app_lib::commands::audio"},
                {{"index", kString}, {"name", kString}, {"is_default", kBool}});
}

TypeRef describe_custom_sounds(Map& m) {
  return record(m, {"CustomSounds", "velmo_app_lib::commands::audio"},
                {{"start", kBool}, {"stop", kBool}});
}

TypeRef describe_model_load_status(Map& m) {
  return record(m, {"ModelLoadStatus", "velmo_app_lib::commands::transcription"},
                {{"is_loaded", kBool}, {"current_model", nullable(kString)}});
}

// post_process_action_key has the same U8 type as the key of PostProcessAction, with null allowed
// in addition.
TypeRef describe_history_entry(Map& m) {
  return record(m, {"HistoryEntry", "velmo_app_lib::managers::history"},
                {{"id", prim(P::I64)},
                 {"file_name", kString},
                 {"timestamp", prim(P::I64)},
                 {"saved", kBool},
                 {"title", kString},
                 {"transcription_text", kString},
                 {"post_processed_text", nullable(kString)},
                 {"post_process_prompt", nullable(kString)},
                 {"post_process_action_key", nullable(prim(P::U8))}});
}

}  // namespace velmo_app_lib
