/*
 * Runs translation commands by name against a real Manager and compares the JSON values and error
 * texts they return word for word. Each test gets a fixture with its own temporary model folder,
 * and a command passes from call() through the dispatcher to the manager. Models are put on disk
 * as fixture folders before a load, so a load succeeds without a download. The client factory
 * throws, which turns an attempted download into an error and also counts it.
 */
#include "commands/translation.h"

#include <gtest/gtest.h>

#include "../../managers/translation/test_support.h"

namespace velmo_app_lib::commands::translation {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The order of the members matters: models is built from dir, and manager is built from models and
// captures this to reach clients. Destruction runs backwards, so the manager is gone before dir is
// destroyed.
struct CommandsTest : ::testing::Test {
  velmo_test::TempDir dir;
  fs::path models = dir.path() / "translation_models";
  int clients = 0;
  Manager manager{models,
                  [this]() -> std::unique_ptr<managers::translation::TranslationHttpClient> {
                    // Counted before the throw, so an attempt that fails still shows up in
                    // clients.
                    ++clients;
                    throw std::runtime_error("no network in this test");
                  },
                  "https://models.test"};

  CommandResult call(const std::string& name, const json& args = json::object()) {
    return dispatch_translation_command(manager, name, args);
  }
};

TEST_F(CommandsTest, TableHoldsSixCommandsWithTheirKind) {
  const auto& t = translation_commands();
  ASSERT_EQ(t.size(), 6u);
  // The size of six together with these two and the four lookups below fixes the whole table: an
  // extra or renamed command fails the test.
  EXPECT_TRUE(t.at("load_translation_model").asynchronous);
  EXPECT_TRUE(t.at("delete_translation_model").asynchronous);
  for (const char* sync : {"unload_translation_model", "is_translation_model_loaded",
                           "get_translation_language", "get_supported_translation_languages"}) {
    EXPECT_FALSE(t.at(sync).asynchronous) << sync;
  }
}

TEST_F(CommandsTest, SupportedLanguagesAsCompactUtf8Pairs) {
  auto r = call("get_supported_translation_languages");
  ASSERT_TRUE(r);
  EXPECT_EQ(
      r->dump(),
      "[[\"fr\",\"Français\"],[\"de\",\"Deutsch\"],[\"es\",\"Español\"],[\"it\",\"Italiano\"],"
      "[\"ru\",\"Русский\"],[\"zh\",\"中文\"],[\"ja\",\"日本語\"],[\"ar\",\"العربية\"],"
      "[\"nl\",\"Nederlands\"],[\"ko\",\"한국어\"],[\"pt\",\"Português\"],"
      "[\"en-fr\",\"English → Français\"]]");
  velmo_test::install_fixture_model(models / "fr");
  ASSERT_TRUE(call("load_translation_model", {{"langCode", "fr"}}));
  // A loaded model must not change the list, so the second answer is compared with the first.
  EXPECT_EQ(call("get_supported_translation_languages")->dump(), r->dump());
}

TEST_F(CommandsTest, LoadQueryUnload) {
  EXPECT_EQ(*call("get_translation_language"), json(nullptr));
  EXPECT_EQ(*call("is_translation_model_loaded"), json(false));
  // Unloading with nothing loaded is a success with null, not an error.
  EXPECT_EQ(*call("unload_translation_model"), json(nullptr));
  velmo_test::install_fixture_model(models / "de");
  auto r = call("load_translation_model", {{"langCode", "de"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, json(nullptr));
  EXPECT_EQ(*call("get_translation_language"), json("de"));
  EXPECT_EQ(*call("is_translation_model_loaded"), json(true));
  EXPECT_EQ(*call("unload_translation_model"), json(nullptr));
  EXPECT_EQ(*call("is_translation_model_loaded"), json(false));
}

TEST_F(CommandsTest, ErrorTexts) {
  struct Case {
    std::string name;
    json args;
    std::string error;
  };
  // The start of the text tells which step failed: bad arguments name the key and the command, a
  // refused language code names the failed action, and an exception from the client factory
  // becomes "Task failed".
  const Case cases[] = {
      {"load_translation_model",
       {{"langCode", "en_US"}},
       "Failed to load translation model: Unsupported translation language: en_US"},
      {"load_translation_model", json::object(),
       "invalid args `langCode` for command `load_translation_model`: command "
       "load_translation_model missing required key langCode"},
      {"load_translation_model",
       {{"langCode", 3}},
       "invalid args `langCode` for command `load_translation_model`: invalid type: integer `3`, "
       "expected a string"},
      {"delete_translation_model",
       {{"langCode", ".."}},
       "Failed to delete translation model: Unsupported translation language: .."},
      {"delete_translation_model",
       {{"langCode", ""}},
       "Failed to delete translation model: Unsupported translation language: "},
      {"delete_translation_model",
       {{"langCode", nullptr}},
       "invalid args `langCode` for command `delete_translation_model`: invalid type: null, "
       "expected a string"},
      // The download's client cannot be made: the blocking body ends abnormally.
      {"load_translation_model", {{"langCode", "fr"}}, "Task failed: no network in this test"},
  };
  for (const auto& c : cases) {
    auto r = call(c.name, c.args);
    ASSERT_FALSE(r) << c.name << " " << c.args.dump();
    EXPECT_EQ(r.error(), c.error);
  }
  // Just the last case, a supported code with no model on disk, gets as far as asking for a
  // client.
  EXPECT_EQ(clients, 1);
  EXPECT_FALSE(call("no_such_command"));
}

TEST_F(CommandsTest, DeleteAlwaysUnloadsAndRemovesTheFolder) {
  velmo_test::install_fixture_model(models / "fr");
  velmo_test::install_fixture_model(models / "es");
  ASSERT_TRUE(call("load_translation_model", {{"langCode", "fr"}}));
  // An unsupported code unloads nothing.
  ASSERT_FALSE(call("delete_translation_model", {{"langCode", "fr/.."}}));
  // Joined to the models folder, "fr/.." would lead back to that folder itself. The code is
  // refused before the unload, so fr is still loaded.
  EXPECT_EQ(*call("get_translation_language"), json("fr"));
  EXPECT_EQ(*call("delete_translation_model", {{"langCode", "es"}}), json(nullptr));
  // Deleting es unloads fr too, although a different model was loaded; the folder of fr stays.
  EXPECT_EQ(*call("get_translation_language"), json(nullptr));
  EXPECT_FALSE(fs::exists(models / "es"));
  EXPECT_TRUE(fs::exists(models / "fr"));
  // No folder: null, and still unloaded.
  ASSERT_TRUE(call("load_translation_model", {{"langCode", "fr"}}));
  EXPECT_EQ(*call("delete_translation_model", {{"langCode", "ja"}}), json(nullptr));
  EXPECT_EQ(*call("is_translation_model_loaded"), json(false));
  EXPECT_EQ(*call("delete_translation_model", {{"langCode", "fr"}}), json(nullptr));
  EXPECT_FALSE(fs::exists(models / "fr"));
}

}  // namespace
}  // namespace velmo_app_lib::commands::translation
