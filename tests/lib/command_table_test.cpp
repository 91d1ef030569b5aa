/*
 * Checks the native command table against the JSON table used by the pages, then sends good and
 * bad arguments through a CommandDispatcher, then checks the descriptions of the types that the
 * commands refer to. Dispatchers here get an executor that runs each task inline, so the answer is
 * there before the call returns. No state is registered in them, so a body that runs gives itself
 * away by its "state not managed" answer, which separates refused arguments from accepted ones.
 * Type descriptions collect in a TypeDescriptionMap that is passed from call to call, so later
 * calls find what earlier ones added.
 */
#include "lib/command_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "desktop/core/state_registry.h"
#include "lib/lib.h"

namespace velmo_app_lib {
namespace {

using nlohmann::json;

// Gives the spelling used in the pages' "kind" field. The switch has no default, so a compiler can
// warn about an enumerator that is not handled; the "?" equals none of the three spellings.
std::string kind_name(AnswerKind k) {
  switch (k) {
    case AnswerKind::Fallible:
      return "fallible";
    case AnswerKind::Plain:
      return "plain";
    case AnswerKind::None:
      return "none";
  }
  return "?";
}

// Rows are compared by position, so a command moved in one table must be moved in the other as
// well.
TEST(CommandTable, AgreesWithThePagesTableInNamesOrderArgumentsAndKind) {
  std::ifstream in(VELMO_FRONTEND_COMMANDS);
  ASSERT_TRUE(in) << VELMO_FRONTEND_COMMANDS;
  const json pages = json::parse(in);
  const auto& native = command_table();
  // Has to stop the test on a mismatch, because the loop uses the same index for both tables.
  ASSERT_EQ(native.size(), pages.size());
  for (std::size_t i = 0; i < native.size(); ++i) {
    const auto& row = native[i];
    SCOPED_TRACE(fmt::format("row {} ({})", i + 1, row.name));
    EXPECT_EQ(row.name, pages[i]["name"].get<std::string>());
    std::vector<std::string> keys;
    for (const auto& a : row.args)
      keys.push_back(camel_case(a.name));
    // The native names use underscores and the pages use camel case: provider_id is compared as
    // providerId. Comparing whole vectors also checks the number and order of the arguments.
    EXPECT_EQ(keys, pages[i]["args"].get<std::vector<std::string>>());
    EXPECT_EQ(kind_name(row.answer), pages[i]["kind"].get<std::string>());
  }
}

TEST(CommandTable, HoldsEachOfTheCommandsOnceAndRegistersEveryOne) {
  const auto& table = command_table();
  EXPECT_EQ(table.size(), 112u);
  std::set<std::string_view> names;
  int sync = 0;
  for (const auto& row : table) {
    // insert reports false in second when the name is already there, which is how a duplicate row
    // shows up.
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    EXPECT_TRUE(static_cast<bool>(row.body)) << row.name;
    // The comparison adds 1 or 0. With 112 rows and 89 synchronous ones, 23 run another way, and
    // changing how a command runs means changing this count.
    sync += row.runs == CommandKind::Sync;
  }
  EXPECT_EQ(sync, 89);
  desktop::StateRegistry registry;
  CommandDispatcher dispatcher(registry, [](std::function<void()> task) { task(); });
  register_commands(dispatcher);
  for (const auto& row : table)
    EXPECT_TRUE(dispatcher.contains(row.name)) << row.name;
  // Every row was found above and the names are unique, so equal sizes mean that nothing outside
  // the table was registered.
  EXPECT_EQ(dispatcher.names().size(), table.size());
}

// Underscores are dropped and the character after one is raised, except at the start, where
// nothing is raised, and at the end, where nothing follows. So "__model_id" keeps its small m and
// raises only the i, giving "modelId", and a digit stays as it is, as in "min2".
TEST(CommandTable, CamelCaseKeys) {
  EXPECT_EQ(camel_case("provider_id"), "providerId");
  EXPECT_EQ(camel_case("always_on"), "alwaysOn");
  EXPECT_EQ(camel_case("lang_code"), "langCode");
  EXPECT_EQ(camel_case("id"), "id");
  EXPECT_EQ(camel_case("_id"), "id");
  EXPECT_EQ(camel_case("__model_id"), "modelId");
  EXPECT_EQ(camel_case("model__id_"), "modelId");
  EXPECT_EQ(camel_case("min_2"), "min2");
}

// A call through the dispatcher the bridge uses, answered at once (asynchronous bodies run
// inline).
struct Answer {
  bool ok = false;
  json value;
};

// Sends one request and returns its outcome. If no answer comes, the expectation below fails and
// the caller gets ok as false with a null value.
Answer invoke(CommandDispatcher& dispatcher, std::string_view name, json args, bool bytes = false) {
  Answer answer;
  bool answered = false;
  // The callback writes to locals of this function by reference, so it may run only while this
  // call is active. That holds because the executors used here finish each task before returning.
  auto responder = std::make_shared<desktop::Responder>(std::string(name), [&](bool ok, json v) {
    answer = {ok, std::move(v)};
    answered = true;
  });
  desktop::InvokeRequest request{std::string(name), std::move(args), bytes, "main", "", nullptr};
  EXPECT_TRUE(dispatcher.handle_invoke(request, responder)) << name;
  // Drops this function's hold on the responder before the flag is checked, while the variables
  // its callback writes to still exist.
  responder.reset();
  EXPECT_TRUE(answered) << name;
  return answer;
}

// For each argument shape: a value of the right type, one of the wrong type, and the reason
// the wrong one is refused with.
struct ShapeCase {
  TypeShape shape;
  json valid;
  // Not necessarily another JSON type: for U8 it is 256, an integer that does not fit.
  json wrong;
  // Only the tail of the message; the test puts the argument and command names in front.
  std::string reason;
};

// The two reference shapes need their types described first, and that adds them to the caller's
// map.
std::vector<ShapeCase> shape_cases(TypeDescriptionMap& types) {
  const auto p = [](Primitive k) { return primitive_shape(k); };
  // There are two forms of refusal. "invalid type" is for a JSON value of the wrong kind, such as
  // 1.5 for i64. "invalid value" is for an integer out of range, such as 256 for u8 or -1 for
  // usize, which is reported as u64. A nullable string is refused with the words of the string
  // inside it.
  return {
      {p(Primitive::String), "x", 5, "invalid type: integer `5`, expected a string"},
      {p(Primitive::Bool), true, "yes", "invalid type: string \"yes\", expected a boolean"},
      {p(Primitive::F32), 0.5, "x", "invalid type: string \"x\", expected f32"},
      {p(Primitive::F64), 0.5, json::array(), "invalid type: sequence, expected f64"},
      {p(Primitive::U8), 1, 256, "invalid value: integer `256`, expected u8"},
      {p(Primitive::I64), 1, 1.5, "invalid type: floating point `1.5`, expected i64"},
      {p(Primitive::Usize), 5, -1, "invalid value: integer `-1`, expected u64"},
      {nullable_shape(p(Primitive::String)), "x", false,
       "invalid type: boolean `false`, expected a string"},
      {list_shape(p(Primitive::String)), json::array({"a"}), json::object(),
       "invalid type: map, expected a sequence"},
      {reference_shape(describe_log_level(types)), "info", true,
       "invalid type: boolean `true`, expected a string or integer representing log level"},
      {reference_shape(describe_model_unload_timeout(types)), "min5", 5,
       "invalid type: integer `5`, expected a ModelUnloadTimeout name"},
  };
}

// For each command with arguments, builds an object in which all of them are right, then spoils
// one at a time, so the error has to name exactly that one.
TEST(CommandTable, EveryArgumentErrorHasTheOneTextAndTheBodyDoesNotRun) {
  // No state is registered: a body that ran would answer "state not managed ...".
  desktop::StateRegistry registry;
  CommandDispatcher dispatcher(registry, [](std::function<void()> task) { task(); });
  register_commands(dispatcher);
  TypeDescriptionMap types;
  const auto shapes = shape_cases(types);
  int with_arguments = 0;
  for (const auto& row : command_table()) {
    if (row.args.empty()) continue;
    ++with_arguments;
    const std::string name(row.name);
    SCOPED_TRACE(name);
    // Points into shapes, which is const and outlives the loop, so the pointers stay valid. Entry
    // i belongs to argument i of the row.
    std::vector<const ShapeCase*> cases;
    json valid = json::object();
    for (const auto& arg : row.args) {
      const auto shape = arg.shape(types);
      auto it = std::find_if(shapes.begin(), shapes.end(),
                             [&](const ShapeCase& c) { return c.shape == shape; });
      // An argument of a shape that has no case ends the whole test here, so a new argument type
      // needs a row in shape_cases.
      ASSERT_NE(it, shapes.end()) << arg.name;
      cases.push_back(&*it);
      valid[camel_case(arg.name)] = it->valid;
    }
    auto prefix = [&](std::string_view key) {
      return fmt::format("invalid args `{}` for command `{}`: ", key, name);
    };
    // A missing required argument, with or without an object; an optional one may be absent.
    for (std::size_t i = 0; i < row.args.size(); ++i) {
      const std::string key = camel_case(row.args[i].name);
      json without = valid;
      without.erase(key);
      const auto a = invoke(dispatcher, name, without);
      // Leaving out an optional argument may still end in an error, from a later argument or from
      // the missing state. The only thing checked is that it is not the missing-key error.
      if (cases[i]->shape.kind == TypeShape::Kind::Nullable) {
        EXPECT_NE(a.value,
                  prefix(key) + fmt::format("command {} missing required key {}", name, key));
        continue;
      }
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.value,
                prefix(key) + fmt::format("command {} missing required key {}", name, key));
      // An array or null has no keys at all, so the first argument is the one reported, just as
      // when it alone is left out. The check is not reached when the first argument is nullable,
      // because of the continue above.
      if (i == 0) {
        EXPECT_EQ(invoke(dispatcher, name, json::array()).value, a.value);
        EXPECT_EQ(invoke(dispatcher, name, nullptr).value, a.value);
      }
    }
    // Each argument of the wrong type, the others right.
    for (std::size_t i = 0; i < row.args.size(); ++i) {
      const std::string key = camel_case(row.args[i].name);
      json wrong = valid;
      // A string argument `id` given 5 is answered with the prefix for `id` and then "invalid
      // type: integer `5`, expected a string".
      wrong[key] = cases[i]->wrong;
      const auto a = invoke(dispatcher, name, wrong);
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.value, prefix(key) + cases[i]->reason);
    }
    // A byte payload names the first argument.
    const std::string first = camel_case(row.args[0].name);
    // The object is empty too, yet the byte flag decides: the text speaks of a bytes payload and
    // not of a missing key.
    EXPECT_EQ(invoke(dispatcher, name, json::object(), true).value,
              prefix(first) + fmt::format("command {} expected a value for key {} but the IPC "
                                          "call used a bytes payload",
                                          name, first));
  }
  // Guards against rows being skipped unnoticed: 71 of the 112 commands take arguments, and the
  // other 41 leave the loop at its first line.
  EXPECT_EQ(with_arguments, 71);
}

// Texts and lists past their bounds are refused in the same form; at the bound they pass.
TEST(CommandTable, TextsAndListsHaveBounds) {
  desktop::StateRegistry registry;
  CommandDispatcher dispatcher(registry, [](std::function<void()> task) { task(); });
  register_commands(dispatcher);
  struct Case {
    std::string command;
    std::string key;  // the bounded argument
    // The remaining arguments, all acceptable, so that only the bounded one can cause a refusal.
    json others;
    std::size_t bound;
    // When set, bound counts entries; otherwise it counts bytes.
    bool list = false;
  };
  // One byte per character, so n is also the length that the error reports.
  const auto text = [](std::size_t n) { return std::string(n, 'a'); };
  const json none = json::object();
  // A command with two bounded arguments has a row for each, with the other one given in others.
  const Case cases[] = {
      {"change_selected_language_setting", "language", none, 32},
      {"change_app_language_setting", "language", none, 32},
      {"load_translation_model", "langCode", none, 32},
      {"change_post_process_api_key_setting", "apiKey", {{"providerId", "openai"}}, 4096},
      {"change_gemini_api_key_setting", "apiKey", none, 4096},
      {"add_post_process_prompt", "prompt", {{"name", "n"}}, 65536},
      {"add_post_process_prompt", "name", {{"prompt", "p"}}, 1024},
      {"change_post_process_base_url_setting", "baseUrl", {{"providerId", "custom"}}, 2048},
      {"change_external_script_path_setting", "path", none, 4096},
      {"change_binding", "binding", {{"id", "transcribe"}}, 256},
      {"change_binding", "id", {{"binding", "ctrl+space"}}, 1281},
      {"delete_saved_processing_model", "id", none, 1281},
      {"add_saved_processing_model", "modelId", {{"providerId", "p"}, {"label", "l"}}, 256},
      {"set_selected_microphone", "deviceName", none, 1024},
      {"change_paste_method_setting", "method", none, 4096},
      {"update_custom_words", "words", none, 10000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.key);
    json over = c.others;
    json at = c.others;
    if (c.list) {
      // The words are one letter long, so only their number can break a bound: 10001 entries are
      // refused and 10000 pass.
      over[c.key] = json(std::vector<std::string>(c.bound + 1, "w"));
      at[c.key] = json(std::vector<std::string>(c.bound, "w"));
    } else {
      // With a bound of 32 this is 33 bytes, and the answer ends in "invalid length 33, expected a
      // text of at most 32 bytes".
      over[c.key] = text(c.bound + 1);
      at[c.key] = text(c.bound);
    }
    const std::string prefix =
        fmt::format("invalid args `{}` for command `{}`: ", c.key, c.command);
    EXPECT_EQ(invoke(dispatcher, c.command, over).value,
              prefix + fmt::format("invalid length {}, expected {} at most {} {}", c.bound + 1,
                                   c.list ? "a sequence of" : "a text of", c.bound,
                                   c.list ? "entries" : "bytes"));
    // At the bound the arguments are read and the body runs (and meets the missing state).
    EXPECT_TRUE(invoke(dispatcher, c.command, at)
                    .value.get<std::string>()
                    .starts_with("state not managed"));
  }
  // Each word of the list is bounded too.
  EXPECT_EQ(invoke(dispatcher, "update_custom_words", {{"words", {"a", text(257)}}}).value,
            "invalid args `words` for command `update_custom_words`: invalid length 257, "
            "expected a text of at most 256 bytes");
}

TEST(CommandCatalogue, DescribesEachReferencedTypeOnce) {
  TypeDescriptionMap types;
  const auto catalogue = build_command_list(types);
  ASSERT_EQ(catalogue.size(), 112u);
  std::vector<std::string> names;
  for (const auto& [key, description] : types) {
    // Stops the test before an empty optional is dereferenced below.
    ASSERT_TRUE(description.has_value()) << key.name << " left as a placeholder";
    // The key is held in the map, in the description and in its body, and the three must agree.
    EXPECT_EQ(description->key, key);
    EXPECT_EQ(description->body.key, key);
    names.push_back(key.name);
  }
  // The names are gathered in the map's own order, so this list also fixes that order: by name,
  // with capitals before small letters, which puts LLMPrompt ahead of LogLevel.
  EXPECT_EQ(names, (std::vector<std::string>{"AppSettings",
                                             "AudioDevice",
                                             "AutoSubmitKey",
                                             "BindingResponse",
                                             "ClipboardHandling",
                                             "CustomSounds",
                                             "EngineType",
                                             "GpuInfo",
                                             "HardwareProfile",
                                             "HistoryEntry",
                                             "ImplementationChangeResult",
                                             "KeyboardImplementation",
                                             "LLMPrompt",
                                             "LogLevel",
                                             "ModelInfo",
                                             "ModelLoadStatus",
                                             "ModelUnloadTimeout",
                                             "OverlayPosition",
                                             "PasteMethod",
                                             "PostProcessAction",
                                             "PostProcessProvider",
                                             "RecordingRetentionPeriod",
                                             "SavedProcessingModel",
                                             "ShortcutBinding",
                                             "SoundTheme",
                                             "TypingTool"}));
  // One entry reached from two commands, and both hold equal references.
  EXPECT_EQ(catalogue[0].value, catalogue[1].value);
  EXPECT_EQ(catalogue[0].value.reference->name, "BindingResponse");
  // Optional arguments are nullable; fallible answers carry a text error.
  const auto& action = catalogue[31];
  // The entry is taken by position, so a command inserted before it moves it. This stops the test
  // before args[3] is read from some other command.
  ASSERT_EQ(action.name, "add_post_process_action");
  EXPECT_EQ(action.args[3].second, nullable_shape(primitive_shape(Primitive::String)));
  EXPECT_EQ(action.error, primitive_shape(Primitive::String));
  EXPECT_EQ(catalogue[53].name, "cancel_operation");
  // An empty tuple stands for an answer without a value.
  EXPECT_EQ(catalogue[53].value, tuple_shape());
  // The text keeps the space at the start of each line.
  EXPECT_EQ(catalogue[37].doc,
            " Temporarily unregister a binding while the user is editing it in the UI.\n"
            " This avoids firing the action while keys are being recorded.");
}

TEST(CommandCatalogue, AppSettingsBringsItsSixteenTypes) {
  TypeDescriptionMap types;
  const TypeRef settings = describe_app_settings(types);
  // The map was empty before, so the 16 include AppSettings itself along with the types reached
  // through its fields.
  EXPECT_EQ(types.size(), 16u);
  const auto& body = types.at(settings.key)->body;
  ASSERT_EQ(body.fields.size(), 50u);
  EXPECT_EQ(body.fields.front().name, "bindings");
  EXPECT_EQ(body.fields.back().name, "saved_processing_models");
  int required = 0;
  for (const auto& f : body.fields)
    required += !f.optional;
  // The other 46 of the 50 fields may be left out; a new field that is not optional changes this
  // number.
  EXPECT_EQ(required, 4) << "bindings, push_to_talk, audio_feedback, external_script_path";
  // Describing it again adds nothing and gives the same reference.
  EXPECT_EQ(describe_app_settings(types), settings);
  EXPECT_EQ(types.size(), 16u);
  const auto& timeout = types.at(describe_model_unload_timeout(types).key)->body;
  std::vector<std::string> variants;
  for (const auto& v : timeout.variants)
    variants.push_back(v.name);
  // Variants keep an order of their own and are not sorted: sec5 comes last.
  EXPECT_EQ(variants, (std::vector<std::string>{"never", "immediately", "min2", "min5", "min10",
                                                "min15", "hour1", "sec5"}));
}

TEST(CommandCatalogue, KeysHashNameModuleAndPlace) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
  // In FNV-1a the byte is XORed into the hash before the multiplication by the prime; the opposite
  // order gives a different value for "a".
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  TypeDescriptionMap types;
  describe_hardware_profile(types);
  for (const auto& [key, d] : types) {
    // Compared only up to the colon, so edits within that file do not matter, while moving the
    // descriptions to another file does.
    EXPECT_TRUE(d->location.starts_with("src/lib/type_descriptions.cpp:")) << d->location;
    EXPECT_NE(key.hash, 0u);
  }
}

}  // namespace
}  // namespace velmo_app_lib
