/*
 * Turns stored JSON into settings and checks the two ways of reading it. The strict reader stops
 * at the first problem and returns its message, which the tests compare word for word. The lenient
 * reader replaces or drops just the unreadable value and returns the settings with a list of
 * issues, each a path and a message, failing only when there is no usable record. Both accept an
 * object or a positional array. Small helpers build a valid record and overlay one change, so each
 * case differs from a readable record by what it tests.
 */
#include "settings/reader.h"

#include "settings/json_forms.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <functional>

namespace velmo_app_lib::settings {
namespace {

using nlohmann::json;

// The smallest readable record plus `extra` members.
json minimal(json extra = json::object()) {
  // These three fields have no default when read, so a record without them is refused.
  json record = {{"bindings", json::object()}, {"push_to_talk", true}, {"audio_feedback", true}};
  // The update replaces whole members and does not merge nested objects. Passing bindings or
  // audio_feedback in extra therefore overwrites the value set above.
  record.update(extra);
  return record;
}

// Works on its own copy of base, so a shared record can be varied many times. The replacement is
// shallow: to change one API key, a case has to repeat the others it wants to keep.
json with(json base, const json& extra) {
  base.update(extra);
  return base;
}

// Builds a complete binding and lays the given fields over it. Fields that are left alone keep the
// values for "transcribe", including the id.
json binding(json fields) {
  json b = {{"id", "transcribe"},
            {"name", "Transcribe"},
            {"description", "d"},
            {"default_binding", "ctrl+space"},
            {"current_binding", "ctrl+space"}};
  // An argument written as {} arrives as null, not as an empty object, and update would throw on
  // it.
  if (fields.is_object()) b.update(fields);
  return b;
}

// The label appears only in failure output, while the error is compared as the full text.
struct RejectCase {
  const char* what;
  json value;
  const char* error;
};

TEST(SettingsReader, RejectsWithTheExactMessage) {
  // Provider and action hold just their required fields, so every optional one is left to its
  // default and a case needs to spell out only the field it breaks.
  const json provider = {{"id", "x"}, {"label", "X"}, {"base_url", "http://x"}};
  const json action = {{"key", 1}, {"name", "n"}, {"prompt", "p"}};
  // Object members are visited in byte order of their keys, and the first wrong value ends the
  // reading, so audio_feedback is reported before typing_tool. Missing fields are looked for
  // afterwards: {"app_language": 5} lacks all three required fields, yet the message is about the
  // 5. Arrays follow the same rule, so a bad second element is reported before the short length.
  // For floats, 0x1.ffffffp127 lies exactly halfway between the largest float and 2^128; it rounds
  // up out of range and is refused.
  const RejectCase cases[] = {
      {"empty object", json::object(), "missing field `bindings`"},
      {"only bindings", {{"bindings", json::object()}}, "missing field `push_to_talk`"},
      {"bindings and push_to_talk",
       {{"bindings", json::object()}, {"push_to_talk", true}},
       "missing field `audio_feedback`"},
      {"null record", nullptr, "invalid type: null, expected struct AppSettings"},
      {"string record", "x", "invalid type: string \"x\", expected struct AppSettings"},
      {"number record", 5, "invalid type: integer `5`, expected struct AppSettings"},
      {"empty array", json::array(),
       "invalid length 0, expected struct AppSettings with 50 elements"},
      {"array of two", json::array({json::object(), true}),
       "invalid length 2, expected struct AppSettings with 50 elements"},
      {"bad element before short length", json::array({json::object(), 1}),
       "invalid type: integer `1`, expected a boolean"},
      {"selected_model null", minimal({{"selected_model", nullptr}}),
       "invalid type: null, expected a string"},
      {"history_limit 2.5", minimal({{"history_limit", 2.5}}),
       "invalid type: floating point `2.5`, expected usize"},
      {"history_limit -1", minimal({{"history_limit", -1}}),
       "invalid value: integer `-1`, expected usize"},
      {"history_limit string", minimal({{"history_limit", "5"}}),
       "invalid type: string \"5\", expected usize"},
      {"paste_delay_ms 5.0", minimal({{"paste_delay_ms", 5.0}}),
       "invalid type: floating point `5.0`, expected u64"},
      {"paste_delay_ms -3", minimal({{"paste_delay_ms", -3}}),
       "invalid value: integer `-3`, expected u64"},
      {"push_to_talk 1", minimal({{"push_to_talk", 1}}),
       "invalid type: integer `1`, expected a boolean"},
      {"push_to_talk string", minimal({{"push_to_talk", "true"}}),
       "invalid type: string \"true\", expected a boolean"},
      {"wrong value wins over missing key",
       {{"app_language", 5}},
       "invalid type: integer `5`, expected a string"},
      {"first key in byte order decides", minimal({{"typing_tool", 3}, {"audio_feedback", "no"}}),
       "invalid type: string \"no\", expected a boolean"},
      {"array where a string is expected", minimal({{"selected_language", json::array()}}),
       "invalid type: sequence, expected a string"},
      {"volume as text", minimal({{"audio_feedback_volume", "loud"}}),
       "invalid type: string \"loud\", expected f32"},
      {"volume beyond the float range", minimal({{"audio_feedback_volume", 1e39}}),
       "invalid value: floating point `1e+39`, expected f32"},
      {"volume half an ulp beyond the largest float",
       minimal({{"audio_feedback_volume", 0x1.ffffffp127}}),
       "invalid value: floating point `3.4028235677973366e+38`, expected f32"},
      {"threshold as bool", minimal({{"word_correction_threshold", true}}),
       "invalid type: boolean `true`, expected f64"},
      {"escaped text in message", minimal({{"debug_mode", "a\"b\\c\n"}}),
       "invalid type: string \"a\\\"b\\\\c\\n\", expected a boolean"},
      // Nested records.
      {"binding without description",
       minimal({{"bindings",
                 {{"transcribe",
                   [] {
                     // Starts from a complete binding and removes one field. The lambda is needed
                     // because erase returns the number of removed members and not the object.
                     json b = binding({});
                     b.erase("description");
                     return b;
                   }()}}}}),
       "missing field `description`"},
      {"binding with null current",
       minimal({{"bindings", {{"t", binding({{"current_binding", nullptr}})}}}}),
       "invalid type: null, expected a string"},
      {"binding of four strings",
       minimal({{"bindings", {{"t", json::array({"a", "b", "c", "d"})}}}}),
       "invalid length 4, expected struct ShortcutBinding with 5 elements"},
      {"binding of six strings",
       minimal({{"bindings", {{"t", json::array({"a", "b", "c", "d", "e", "f"})}}}}),
       "invalid length 6, expected fewer elements in array"},
      {"bindings as array", minimal({{"bindings", json::array()}}),
       "invalid type: sequence, expected a map"},
      {"binding id and name wrong: id first",
       minimal({{"bindings", {{"t", binding({{"name", 5}, {"id", 7}})}}}}),
       "invalid type: integer `7`, expected a string"},
      {"binding as number", minimal({{"bindings", {{"t", 3}}}}),
       "invalid type: integer `3`, expected struct ShortcutBinding"},
      {"provider of two strings",
       minimal({{"post_process_providers", json::array({json::array({"a", "b"})})}}),
       "invalid length 2, expected struct PostProcessProvider with 6 elements"},
      {"provider flag 1",
       minimal({{"post_process_providers",
                 json::array({with(provider, {{"allow_base_url_edit", 1}}), provider})}}),
       "invalid type: integer `1`, expected a boolean"},
      {"providers as object", minimal({{"post_process_providers", json::object()}}),
       "invalid type: map, expected a sequence"},
      {"action key 256",
       minimal({{"post_process_actions", json::array({with(action, {{"key", 256}})})}}),
       "invalid value: integer `256`, expected u8"},
      {"action key -1",
       minimal({{"post_process_actions", json::array({with(action, {{"key", -1}})})}}),
       "invalid value: integer `-1`, expected u8"},
      {"action key 3.0",
       minimal({{"post_process_actions", json::array({with(action, {{"key", 3.0}})})}}),
       "invalid type: floating point `3.0`, expected u8"},
      {"action key string",
       minimal({{"post_process_actions", json::array({with(action, {{"key", "3"}})})}}),
       "invalid type: string \"3\", expected u8"},
      {"action without prompt",
       minimal({{"post_process_actions", json::array({{{"key", 1}, {"name", "n"}}})}}),
       "missing field `prompt`"},
      {"saved model without label",
       minimal({{"saved_processing_models",
                 json::array({{{"id", "a:b"}, {"provider_id", "a"}, {"model_id", "b"}}})}}),
       "missing field `label`"},
      {"saved model of three strings",
       minimal({{"saved_processing_models", json::array({json::array({"a", "b", "c"})})}}),
       "invalid length 3, expected struct SavedProcessingModel with 4 elements"},
      {"prompt of two strings",
       minimal({{"post_process_prompts", json::array({json::array({"a", "b"})})}}),
       "invalid length 2, expected struct LLMPrompt with 3 elements"},
      {"null api key", minimal({{"post_process_api_keys", {{"openai", nullptr}}}}),
       "invalid type: null, expected a string"},
      {"api keys as array", minimal({{"post_process_api_keys", json::array()}}),
       "invalid type: sequence, expected a map"},
      {"custom word number", minimal({{"custom_words", json::array({"a", 7})}}),
       "invalid type: integer `7`, expected a string"},
      {"custom words as string", minimal({{"custom_words", "a"}}),
       "invalid type: string \"a\", expected a sequence"},
      // Enums.
      {"unit value 1", minimal({{"overlay_position", {{"bottom", 1}}}}),
       "invalid type: integer `1`, expected unit"},
      {"empty enum object", minimal({{"overlay_position", json::object()}}),
       "invalid value: map, expected map with a single key"},
      {"two-key enum object",
       minimal({{"overlay_position", {{"top", nullptr}, {"bottom", nullptr}}}}),
       "invalid value: map, expected map with a single key"},
      {"enum case matters", minimal({{"overlay_position", "Bottom"}}),
       "unknown variant `Bottom`, expected one of `none`, `top`, `bottom`"},
      {"enum as number", minimal({{"overlay_position", 2}}),
       "invalid type: integer `2`, expected string or map"},
      {"two-name enum", minimal({{"sound_theme", "loud"}}),
       "unknown variant `loud`, expected `marimba` or `bubble`"},
      {"paste method case", minimal({{"paste_method", "Ctrl_V"}}),
       "unknown variant `Ctrl_V`, expected one of `ctrl_v`, `direct`, `none`, `shift_insert`, "
       "`ctrl_shift_v`, `external_script`"},
      {"underscore before digit", minimal({{"model_unload_timeout", "min_2"}}),
       "unknown variant `min_2`, expected one of `never`, `immediately`, `min2`, `min5`, `min10`, "
       "`min15`, `hour1`, `sec5`"},
      {"unknown name beats bad unit", minimal({{"typing_tool", {{"nope", 1}}}}),
       "unknown variant `nope`, expected one of `auto`, `wtype`, `kwtype`, `dotool`, `ydotool`, "
       "`xdotool`"},
      // Log level.
      {"log level 0", minimal({{"log_level", 0}}), "invalid value: integer `0`, expected 1-5"},
      {"log level 6", minimal({{"log_level", 6}}), "invalid value: integer `6`, expected 1-5"},
      {"log level -1", minimal({{"log_level", -1}}),
       "invalid type: integer `-1`, expected a string or integer representing log level"},
      {"log level 2.5", minimal({{"log_level", 2.5}}),
       "invalid type: floating point `2.5`, expected a string or integer representing log level"},
      {"log level unknown capitals", minimal({{"log_level", "LOUD"}}),
       "unknown variant `LOUD`, expected one of `trace`, `debug`, `info`, `warn`, `error`"},
      {"log level leading blank", minimal({{"log_level", " info"}}),
       "unknown variant ` info`, expected one of `trace`, `debug`, `info`, `warn`, `error`"},
      {"log level object", minimal({{"log_level", {{"info", nullptr}}}}),
       "invalid type: map, expected a string or integer representing log level"},
  };
  for (const auto& c : cases) {
    auto read = settings_from_json_value(c.value);
    // Reading error() is valid only on a failed result, so an unexpected success has to stop the
    // test here.
    ASSERT_FALSE(read.has_value()) << c.what;
    EXPECT_EQ(read.error(), c.error) << c.what;
  }
}

TEST(SettingsReader, TooLongArrayIsRejectedAfterItsFiftyFieldsRead) {
  velmo_test::UiLanguage language("en_US.UTF-8");
  // The array form is positional, so the members must be appended in the order of the record's
  // fields. The IPC form supplies them in that order, which the element at index 1, push_to_talk,
  // relies on below.
  json array = json::array();
  const auto ipc = settings_to_ipc_json(default_settings());
  for (const auto& [key, value] : ipc.items())
    array.push_back(json(value));
  // Must agree with the 50 elements named in the length messages above; a new settings field
  // changes both.
  ASSERT_EQ(array.size(), 50u);
  EXPECT_TRUE(settings_from_json_value(array).has_value());
  // One element too many: the 50 fields are all readable, so the surplus is what gets reported.
  array.push_back(1);
  EXPECT_EQ(settings_from_json_value(array).error(),
            "invalid length 51, expected fewer elements in array");
  // With a bad element and a surplus one together, the bad element wins, which shows that the
  // length is judged after the fields have been read.
  array[1] = "bad";
  EXPECT_EQ(settings_from_json_value(array).error(),
            "invalid type: string \"bad\", expected a boolean");
}

TEST(SettingsReader, MissingKeysTakeTheDefaultsAndUnknownKeysAreSkipped) {
  // A regional locale is used because the two language defaults treat it differently: the spoken
  // language keeps just "pt", while the interface language becomes "pt-BR".
  velmo_test::UiLanguage language("pt_BR.UTF-8");
  // The unknown members cover a list, a null and a nested object, so skipping has to work for
  // whatever shape a foreign value has.
  json record = minimal({{"push_to_talk", false},
                         {"unknown_list", json::array({1, 2})},
                         {"unknown_null", nullptr},
                         {"unknown_object", {{"a", {{"b", 1}}}}}});
  auto read = settings_from_json_value(record);
  ASSERT_TRUE(read.has_value()) << read.error();
  AppSettings expected = default_settings();
  // The record does contain bindings, as an empty object. A present value is taken as it is, so
  // the default bindings are not filled in.
  expected.bindings.clear();
  expected.push_to_talk = false;
  EXPECT_EQ(*read, expected);
  EXPECT_EQ(read->selected_language, "pt");
  EXPECT_EQ(read->app_language, "pt-BR");

  // The array form of the same three fields gives the same record.
  auto from_array = settings_from_json_value(json::array({json::object(), false, true}));
  // Three elements are enough although the record has 50 fields, because the required ones are the
  // first three positions and the others take defaults. Two elements fail in the table above.
  ASSERT_TRUE(from_array.has_value());
  EXPECT_EQ(*from_array, expected);
}

TEST(SettingsReader, AcceptsTheLenientValueForms) {
  // A provider in array form with its three required fields only; the remaining three take their
  // defaults.
  const json provider3 = json::array({"p", "P", "http://p"});
  // Forms that differ from what the settings writer would normally produce but must still be read:
  // whole numbers for floating point fields, an enum as an object with a single null member,
  // nested records as arrays, and unknown members inside a binding, here enabled. Lists keep empty
  // and repeated entries in their order.
  json record = minimal({
      {"audio_feedback_volume", 1},
      {"long_audio_threshold_seconds", 0.10000000149011612},
      {"word_correction_threshold", 2},
      {"history_limit", 18446744073709551615ull},
      {"selected_microphone", nullptr},
      {"clamshell_microphone", "Lid"},
      {"overlay_position", {{"top", nullptr}}},
      {"sound_theme", "marimba"},
      {"bindings",
       {{"transcribe", binding({{"id", "cancel"}, {"enabled", {1, 2}}})},
        {"arr", json::array({"a", "b", "c", "d", "e"})}}},
      {"post_process_providers",
       json::array(
           {provider3,
            {{"id", "q"}, {"label", "Q"}, {"base_url", "u"}, {"models_endpoint", nullptr}}})},
      {"post_process_actions",
       json::array({{{"key", 0}, {"name", "n"}, {"prompt", "p"}},
                    {{"key", 255}, {"name", "n"}, {"prompt", "p"}, {"model", "m"}}})},
      {"post_process_api_keys", {{"openai", ""}, {"mine", "k"}}},
      {"custom_words", json::array({"b", "", "b"})},
  });
  auto read = settings_from_json_value(record);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->audio_feedback_volume, 1.0f);
  // The stored number is 0.1f widened to a double, so narrowing it must give back exactly the same
  // float.
  EXPECT_EQ(read->long_audio_threshold_seconds, 0.1f);
  EXPECT_EQ(read->word_correction_threshold, 2.0);
  // The largest 64-bit unsigned value, which would be lost if the number passed through a signed
  // integer or a double.
  EXPECT_EQ(read->history_limit, 18446744073709551615ull);
  EXPECT_FALSE(read->selected_microphone.has_value());
  EXPECT_EQ(read->clamshell_microphone, "Lid");
  EXPECT_EQ(read->overlay_position, OverlayPosition::Top);
  EXPECT_EQ(read->sound_theme, SoundTheme::Marimba);
  // The map key and the id inside the binding are independent: the entry under "transcribe" keeps
  // the id "cancel".
  EXPECT_EQ(read->bindings.at("transcribe").id, "cancel");
  EXPECT_EQ(read->bindings.at("arr"), (ShortcutBinding{"a", "b", "c", "d", "e"}));
  ASSERT_EQ(read->post_process_providers.size(), 2u);
  // The omitted fields come out as false, no endpoint and false.
  EXPECT_EQ(read->post_process_providers[0],
            (PostProcessProvider{"p", "P", "http://p", false, std::nullopt, false}));
  // An explicit null reads the same as an absent member for an optional field.
  EXPECT_FALSE(read->post_process_providers[1].models_endpoint.has_value());
  // The reader takes the whole u8 range, 0 and 255 included. The limit of 1 to 9 belongs to the
  // command that adds actions, not to the stored form.
  EXPECT_EQ(read->post_process_actions[0].key, 0);
  EXPECT_EQ(read->post_process_actions[1].key, 255);
  EXPECT_FALSE(read->post_process_actions[0].model.has_value());
  EXPECT_FALSE(read->post_process_actions[0].provider_id.has_value());
  // The map contains just the entries that were stored; reading adds none for other providers.
  EXPECT_EQ(read->post_process_api_keys,
            (std::map<std::string, std::string>{{"mine", "k"}, {"openai", ""}}));
  EXPECT_EQ(read->custom_words, (std::vector<std::string>{"b", "", "b"}));
}

TEST(SettingsReader, LenientReadingCostsOnlyTheUnreadableValue) {
  velmo_test::UiLanguage language("en_US.UTF-8");
  // A user's record: everything below differs from the defaults and must survive.
  const json user = with(settings_to_json_value(default_settings()),
                         {{"push_to_talk", false},
                          {"selected_model", "small"},
                          {"history_limit", 9},
                          {"paste_method", "direct"},
                          {"custom_words", {"Velmo", "Kelvo"}},
                          {"post_process_api_keys", {{"openai", "sk-1"}, {"anthropic", "sk-2"}}}});
  // The strict reading of the unbroken record is the baseline, and every case below states its
  // outcome as a change to a copy of it.
  AppSettings kept = settings_from_json_value(user).value();
  // The changes are laid over the user's record, the issues must match in order and text, and the
  // function turns the baseline into the expected settings.
  struct Case {
    json changes;
    std::vector<SettingsReadIssue> issues;
    std::function<void(AppSettings&)> expect;  // what changes in `kept`
  };
  // How much is lost depends on where the bad value sits. A plain field returns to its default, an
  // entry in a list or map is dropped alone, and a container of the wrong type is replaced by the
  // default container. Issue paths name the entry, as in custom_words[0] or bindings.transcribe,
  // even when a field inside that entry is at fault. Bounds count bytes and include their limit:
  // 32 is read, 33 is not. A list that is too long keeps its first 10000 entries and gives a
  // single issue.
  const Case cases[] = {
      {{{"push_to_talk", "false"}},
       {{"push_to_talk", "invalid type: string \"false\", expected a boolean"}},
       [](AppSettings& s) { s.push_to_talk = true; }},
      {{{"paste_method", "Ctrl_V"}},
       {{"paste_method",
         "unknown variant `Ctrl_V`, expected one of `ctrl_v`, `direct`, `none`, `shift_insert`, "
         "`ctrl_shift_v`, `external_script`"}},
       [](AppSettings& s) { s.paste_method = PasteMethod::CtrlV; }},
      {{{"history_limit", -1}, {"selected_language", 5}},
       {{"history_limit", "invalid value: integer `-1`, expected usize"},
        {"selected_language", "invalid type: integer `5`, expected a string"}},
       [](AppSettings& s) {
         // Two bad values in one record are both reported and both fall back, so the reader
         // carries on after the first one.
         s.history_limit = 5;
         s.selected_language = default_selected_language();
       }},
      {{{"post_process_api_keys", {{"openai", nullptr}, {"anthropic", "sk-2"}}}},
       {{"post_process_api_keys.openai", "invalid type: null, expected a string"}},
       [](AppSettings& s) { s.post_process_api_keys.erase("openai"); }},
      {{{"post_process_api_keys", json::array()}},
       {{"post_process_api_keys", "invalid type: sequence, expected a map"}},
       [](AppSettings& s) { s.post_process_api_keys = default_post_process_api_keys(); }},
      {{{"custom_words", {1, "Kelvo"}}},
       {{"custom_words[0]", "invalid type: integer `1`, expected a string"}},
       [](AppSettings& s) { s.custom_words = {"Kelvo"}; }},
      {{{"bindings", {{"transcribe", binding({{"name", 5}})}, {"cancel", binding({})}}}},
       {{"bindings.transcribe", "invalid type: integer `5`, expected a string"}},
       [](AppSettings& s) {
         // The id is "transcribe" although the key is "cancel", because the binding helper fills
         // in that id and the reader does not compare the two.
         s.bindings = {{"cancel", ShortcutBinding{"transcribe", "Transcribe", "d", "ctrl+space",
                                                  "ctrl+space"}}};
       }},
      {{{"bindings", "none"}},
       {{"bindings", "invalid type: string \"none\", expected a map"}},
       [](AppSettings& s) { s.bindings = default_bindings(); }},
      // Values past their bounds are unreadable too; what is within them stays.
      {{{"selected_language", std::string(33, 'a')}, {"app_language", std::string(32, 'b')}},
       {{"selected_language", "invalid length 33, expected a text of at most 32 bytes"}},
       [](AppSettings& s) {
         // The value of 33 bytes returns to its default, while its neighbour with exactly 32 is
         // kept in the same record.
         s.selected_language = default_selected_language();
         s.app_language = std::string(32, 'b');
       }},
      {{{"custom_words", {"Kelvo", std::string(257, 'w'), std::string(256, 'v')}}},
       {{"custom_words[1]", "invalid length 257, expected a text of at most 256 bytes"}},
       [](AppSettings& s) {
         // The entry after the dropped one moves up. At 256 bytes it is just within the limit.
         s.custom_words = {"Kelvo", std::string(256, 'v')};
       }},
      {{{"custom_words", std::vector<std::string>(10001, "w")}},
       {{"custom_words", "invalid length 10001, expected a sequence of at most 10000 entries"}},
       [](AppSettings& s) { s.custom_words = std::vector<std::string>(10000, "w"); }},
      {{{"post_process_api_keys", {{"openai", std::string(16385, 'f')}, {"anthropic", "sk-2"}}}},
       {{"post_process_api_keys.openai",
         "invalid length 16385, expected a text of at most 16384 bytes"}},
       [](AppSettings& s) { s.post_process_api_keys.erase("openai"); }},
      {{{"gemini_api_key", std::string(16385, 'f')}},
       {{"gemini_api_key", "invalid length 16385, expected a text of at most 16384 bytes"}},
       [](AppSettings&) {}},
      {{{"external_script_path", std::string(4097, '/')}},
       {{"external_script_path", "invalid length 4097, expected a text of at most 4096 bytes"}},
       [](AppSettings& s) { s.external_script_path.reset(); }},
      {{{"post_process_prompts",
         {{{"id", "p1"}, {"name", "Short"}, {"prompt", std::string(65537, 'p')}},
          {{"id", "p2"}, {"name", "Kept"}, {"prompt", std::string(65536, 'p')}}}}},
       {{"post_process_prompts[0]",
         "invalid length 65537, expected a text of at most 65536 bytes"}},
       [](AppSettings& s) {
         // One text over its limit costs the entire prompt, its id and name included; the next
         // prompt, at exactly 65536 bytes, stays.
         s.post_process_prompts = {LLMPrompt{"p2", "Kept", std::string(65536, 'p')}};
       }},
  };
  for (const auto& c : cases) {
    // The changed member replaces the user's completely, which is why the API key cases list the
    // anthropic key again to show that it survives.
    const json stored = with(user, c.changes);
    // Confirms that the strict reader refuses the same input, so the case really exercises the
    // lenient path.
    EXPECT_FALSE(settings_from_json_value(stored).has_value()) << c.changes.dump();
    auto read = read_settings_leniently(stored);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->issues, c.issues) << c.changes.dump();
    // A fresh copy for each case keeps the baseline unchanged for the next one.
    AppSettings expected = kept;
    c.expect(expected);
    EXPECT_EQ(read->settings, expected) << c.changes.dump();
  }
  // A readable record reads as the strict reader reads it, without issues.
  auto clean = read_settings_leniently(user);
  ASSERT_TRUE(clean.has_value());
  EXPECT_TRUE(clean->issues.empty());
  EXPECT_EQ(clean->settings, kept);
  // The array form: element 2 (push_to_talk) unreadable.
  auto array = read_settings_leniently(json::array({json::object(), "no", false}));
  ASSERT_TRUE(array.has_value());
  // The issue is named after the field, not its position, so object and array forms report alike.
  EXPECT_EQ(array->issues,
            (std::vector<SettingsReadIssue>{
                {"push_to_talk", "invalid type: string \"no\", expected a boolean"}}));
  // The unreadable element gives way to the default, which is true here.
  EXPECT_TRUE(array->settings.push_to_talk);
  // The element after the bad one is still read from its own position and does not slide into the
  // gap.
  EXPECT_FALSE(array->settings.audio_feedback);
  // What cannot be read as a record at all still fails.
  const std::pair<json, std::string> whole[] = {
      {nullptr, "invalid type: null, expected struct AppSettings"},
      {json::object({{"bindings", json::object()}, {"audio_feedback", 1}}),
       "missing field `push_to_talk`"},
      {json::array({json::object(), true}),
       "invalid length 2, expected struct AppSettings with 50 elements"},
  };
  // The second record also has audio_feedback set to 1, which could be replaced on its own. The
  // missing push_to_talk decides, because a required field that is absent cannot be worked around.
  // The array of two fails for the same reason, reported as a length.
  for (const auto& [value, error] : whole)
    EXPECT_EQ(read_settings_leniently(value).error(), error) << value.dump();
}

TEST(SettingsReader, LogLevelsByNameAnyCaseAndByNumber) {
  // Level names match in any case, and the numbers run from 1 for trace to 5 for error, so 3 and
  // "INFO" mean the same.
  const std::pair<json, LogLevel> cases[] = {
      {"INFO", LogLevel::Info}, {"Info", LogLevel::Info},   {"info", LogLevel::Info},
      {3, LogLevel::Info},      {1, LogLevel::Trace},       {5, LogLevel::Error},
      {"WARN", LogLevel::Warn}, {"debug", LogLevel::Debug},
  };
  for (const auto& [value, level] : cases) {
    auto read = deserialize_log_level(value);
    ASSERT_TRUE(read.has_value()) << value.dump();
    EXPECT_EQ(*read, level) << value.dump();
  }
  // Unlike log levels, these names are matched exactly, so a capital letter is enough to be
  // refused.
  EXPECT_EQ(parse_model_unload_timeout("hour1").value(), ModelUnloadTimeout::Hour1);
  EXPECT_FALSE(parse_model_unload_timeout("Hour1").has_value());
}

}  // namespace
}  // namespace velmo_app_lib::settings
