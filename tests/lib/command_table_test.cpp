#include "lib/command_table.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "desktop/core/state_registry.h"
#include "lib/lib.h"

namespace velmo_app_lib {
namespace {

using nlohmann::json;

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

TEST(CommandTable, AgreesWithThePagesTableInNamesOrderArgumentsAndKind) {
  std::ifstream in(VELMO_FRONTEND_COMMANDS);
  ASSERT_TRUE(in) << VELMO_FRONTEND_COMMANDS;
  const json pages = json::parse(in);
  const auto& native = command_table();
  ASSERT_EQ(native.size(), pages.size());
  for (std::size_t i = 0; i < native.size(); ++i) {
    const auto& row = native[i];
    SCOPED_TRACE(fmt::format("row {} ({})", i + 1, row.name));
    EXPECT_EQ(row.name, pages[i]["name"].get<std::string>());
    std::vector<std::string> keys;
    for (const auto& a : row.args)
      keys.push_back(camel_case(a.name));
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
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    EXPECT_TRUE(static_cast<bool>(row.body)) << row.name;
    sync += row.runs == CommandKind::Sync;
  }
  EXPECT_EQ(sync, 89);
  desktop::StateRegistry registry;
  CommandDispatcher dispatcher(registry, [](std::function<void()> task) { task(); });
  register_commands(dispatcher);
  for (const auto& row : table)
    EXPECT_TRUE(dispatcher.contains(row.name)) << row.name;
  EXPECT_EQ(dispatcher.names().size(), table.size());
}

TEST(CommandTable, CamelCaseKeys) {
  EXPECT_EQ(camel_case("provider_id"), "providerId");
  EXPECT_EQ(camel_case("always_on"), "alwaysOn");
  EXPECT_EQ(camel_case("lang_code"), "langCode");
  EXPECT_EQ(camel_case("id"), "id");
}

TEST(CommandCatalogue, DescribesEachReferencedTypeOnce) {
  TypeDescriptionMap types;
  const auto catalogue = build_command_list(types);
  ASSERT_EQ(catalogue.size(), 112u);
  std::vector<std::string> names;
  for (const auto& [key, description] : types) {
    ASSERT_TRUE(description.has_value()) << key.name << " left as a placeholder";
    EXPECT_EQ(description->key, key);
    EXPECT_EQ(description->body.key, key);
    names.push_back(key.name);
  }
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
  ASSERT_EQ(action.name, "add_post_process_action");
  EXPECT_EQ(action.args[3].second, nullable_shape(primitive_shape(Primitive::String)));
  EXPECT_EQ(action.error, primitive_shape(Primitive::String));
  EXPECT_EQ(catalogue[53].name, "cancel_operation");
  EXPECT_EQ(catalogue[53].value, tuple_shape());
  EXPECT_EQ(catalogue[37].doc,
            " Temporarily unregister a binding while the user is editing it in the UI.\n"
            " This avoids firing the action while keys are being recorded.");
}

TEST(CommandCatalogue, AppSettingsBringsItsSixteenTypes) {
  TypeDescriptionMap types;
  const TypeRef settings = describe_app_settings(types);
  EXPECT_EQ(types.size(), 16u);
  const auto& body = types.at(settings.key)->body;
  ASSERT_EQ(body.fields.size(), 50u);
  EXPECT_EQ(body.fields.front().name, "bindings");
  EXPECT_EQ(body.fields.back().name, "saved_processing_models");
  int required = 0;
  for (const auto& f : body.fields)
    required += !f.optional;
  EXPECT_EQ(required, 4) << "bindings, push_to_talk, audio_feedback, external_script_path";
  // Describing it again adds nothing and gives the same reference.
  EXPECT_EQ(describe_app_settings(types), settings);
  EXPECT_EQ(types.size(), 16u);
  const auto& timeout = types.at(describe_model_unload_timeout(types).key)->body;
  std::vector<std::string> variants;
  for (const auto& v : timeout.variants)
    variants.push_back(v.name);
  EXPECT_EQ(variants, (std::vector<std::string>{"never", "immediately", "min2", "min5", "min10",
                                                "min15", "hour1", "sec5"}));
}

TEST(CommandCatalogue, KeysHashNameModuleAndPlace) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  TypeDescriptionMap types;
  describe_hardware_profile(types);
  for (const auto& [key, d] : types) {
    EXPECT_TRUE(d->location.starts_with("src/lib/type_descriptions.cpp:")) << d->location;
    EXPECT_NE(key.hash, 0u);
  }
}

}  // namespace
}  // namespace velmo_app_lib
