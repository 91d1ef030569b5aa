/*
 * Runs the post-processing settings commands by name with JSON arguments and checks both the
 * returned result and what reaches the store. Most tests use a fake command environment, where a
 * command changes the settings, a fresh read shows the decrypted values and the raw stored JSON
 * shows what was written. Failing commands are held to leaving that JSON untouched. The last test
 * builds its own store and command context instead, because it needs one store to be opened first
 * with a working key source and then with one that cannot deliver.
 */
#include "command_fakes.h"

#include "desktop/store/store.h"
#include "platform/secret_protection.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>

namespace velmo_app_lib::shortcut {
namespace {

using nlohmann::json;
using settings::AppSettings;
using velmo_test::CommandEnv;

// The first settings read happens while the language override is in force, so defaults that depend
// on the language come from en_US and not from the host. The override ends with the constructor.
struct PostEnv : CommandEnv {
  PostEnv() {
    velmo_test::UiLanguage language("en_US.UTF-8");
    (void)access->get_settings();
  }
};

// Wraps a message as a failed result, so that expected failures compare with a DispatchResult as a
// whole.
DispatchResult error(std::string text) {
  return std::unexpected(std::move(text));
}

TEST(PostProcessCommands, FailuresWriteNothing) {
  struct Case {
    const char* command;
    json args;
    DispatchResult expected;
  };
  const Case cases[] = {
      {"change_post_process_base_url_setting",
       {{"providerId", "openai"}, {"baseUrl", "https://x.example/v1"}},
       error("Provider 'OpenAI' does not allow editing the base URL")},
      {"change_post_process_base_url_setting",
       {{"providerId", "nope"}, {"baseUrl", "http://x"}},
       error("Provider 'nope' not found")},
      {"change_post_process_base_url_setting",
       {{"providerId", "custom"}, {"baseUrl", "HTTP://localhost:1/v1"}},
       error("URL must start with http:// or https://")},
      {"change_post_process_base_url_setting",
       {{"providerId", "custom"}, {"baseUrl", " http://localhost:1/v1"}},
       error("URL must start with http:// or https://")},
      {"change_post_process_base_url_setting",
       {{"providerId", "custom"}, {"baseUrl", "http://exa mple/v1"}},
       error("Invalid URL format")},
      {"change_post_process_api_key_setting",
       {{"providerId", "nope"}, {"apiKey", "k"}},
       error("Provider 'nope' not found")},
      {"change_post_process_model_setting",
       {{"providerId", "nope"}, {"model", "m"}},
       error("Provider 'nope' not found")},
      {"set_post_process_provider",
       {{"providerId", "OpenAI"}},
       error("Provider 'OpenAI' not found")},
      {"update_post_process_prompt",
       {{"id", "x"}, {"name", "n"}, {"prompt", "p"}},
       error("Prompt with id 'x' not found")},
      {"delete_post_process_prompt",
       {{"id", "default_improve_transcriptions"}},
       error("Cannot delete the last prompt")},
      {"delete_post_process_prompt", {{"id", "x"}}, error("Cannot delete the last prompt")},
      {"set_post_process_selected_prompt", {{"id", "x"}}, error("Prompt with id 'x' not found")},
      {"add_post_process_action",
       {{"key", 0}, {"name", "n"}, {"prompt", "p"}},
       error("Action key must be between 1 and 9")},
      {"add_post_process_action",
       {{"key", 10}, {"name", "n"}, {"prompt", "p"}},
       error("Action key must be between 1 and 9")},
      {"add_post_process_action",
       {{"key", 256}, {"name", "n"}, {"prompt", "p"}},
       error(argument_error("add_post_process_action", "key",
                            "invalid value: integer `256`, expected u8"))},
      {"add_post_process_action",
       {{"key", -1}, {"name", "n"}, {"prompt", "p"}},
       error(argument_error("add_post_process_action", "key",
                            "invalid value: integer `-1`, expected u8"))},
      {"add_post_process_action",
       {{"key", 1.5}, {"name", "n"}, {"prompt", "p"}},
       error(argument_error("add_post_process_action", "key",
                            "invalid type: floating point `1.5`, expected u8"))},
      {"update_post_process_action",
       {{"key", 4}, {"name", "n"}, {"prompt", "p"}},
       error("Action with key 4 not found")},
      {"delete_post_process_action", {{"key", 4}}, error("Action with key 4 not found")},
      {"delete_saved_processing_model",
       {{"id", "openai:gpt"}},
       error("Saved model 'openai:gpt' not found")},
      {"update_custom_words",
       {{"words", {"a", 1}}},
       error(argument_error("update_custom_words", "words",
                            "invalid type: integer `1`, expected a string"))},
      {"change_gemini_model_setting", json::object(),
       error(argument_error("change_gemini_model_setting", "model",
                            "command change_gemini_model_setting missing required key model"))},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh environment, so a write made by one command cannot change the
    // starting point of the next.
    PostEnv env;
    // The raw stored JSON is the reference, so even a partial change made before the error was
    // returned would show up.
    const json before = env.stored();
    EXPECT_EQ(env.run(c.command, c.args), c.expected) << c.command << " " << c.args.dump();
    EXPECT_EQ(env.stored(), before) << c.command;
  }
}

TEST(PostProcessCommands, ProviderSettings) {
  PostEnv env;
  const char* url = "http://my-server:8080/v1/";
  EXPECT_EQ(
      env.run("change_post_process_base_url_setting", {{"providerId", "custom"}, {"baseUrl", url}}),
      json(nullptr));
  EXPECT_EQ(env.settings().post_process_providers.back().base_url, url);  // survives the merge
  EXPECT_EQ(env.run("change_post_process_api_key_setting",
                    {{"providerId", "openai"}, {"apiKey", "sk-1"}}),
            json(nullptr));
  EXPECT_EQ(env.settings().post_process_api_keys.at("openai"), "sk-1");
  // Reading the settings gives the plain key, but the store must hold the protected form,
  // recognised here by its prefix.
  EXPECT_TRUE(
      env.stored()["post_process_api_keys"]["openai"].get<std::string>().starts_with("dpapi:"));
  EXPECT_EQ(
      env.run("change_post_process_api_key_setting", {{"providerId", "openai"}, {"apiKey", ""}}),
      json(nullptr));
  // An empty key is stored as plain empty text, without the prefix, and the provider's entry
  // remains.
  EXPECT_EQ(env.stored()["post_process_api_keys"]["openai"], "");

  AppSettings s = env.settings();
  // A provider added by hand has no entry in the model map yet, which lets the next command show
  // that it inserts one instead of requiring it to exist.
  s.post_process_providers.push_back({"mine", "Mine", "http://m", false, std::nullopt, false});
  env.access->write_settings(s);
  EXPECT_EQ(env.run("change_post_process_model_setting", {{"providerId", "mine"}, {"model", ""}}),
            json(nullptr));
  EXPECT_EQ(env.settings().post_process_models.at("mine"), "");  // inserted
  EXPECT_EQ(env.run("set_post_process_provider", {{"providerId", "mine"}}), json(nullptr));
  EXPECT_EQ(env.settings().post_process_provider_id, "mine");

  EXPECT_EQ(env.run("change_gemini_api_key_setting", {{"apiKey", "g-1"}}), json(nullptr));
  EXPECT_EQ(env.settings().gemini_api_key, "g-1");
  // Only inequality is checked: the stored text must not be the plain key.
  EXPECT_NE(env.stored()["gemini_api_key"], "g-1");
  EXPECT_EQ(env.run("change_gemini_api_key_setting", {{"apiKey", ""}}), json(nullptr));
  // Clearing this key leaves the optional without a value, unlike the per-provider keys, where an
  // empty string stays in the map.
  EXPECT_FALSE(env.settings().gemini_api_key.has_value());
  EXPECT_EQ(env.run("change_gemini_model_setting", {{"model", "gemini-x"}}), json(nullptr));
  EXPECT_EQ(env.settings().gemini_model, "gemini-x");
  EXPECT_EQ(env.run("update_custom_words", {{"words", {" b", "b", ""}}}), json(nullptr));
  // The list is stored exactly as given: the leading blank, the near duplicate and the empty word
  // all survive.
  EXPECT_EQ(env.settings().custom_words, (std::vector<std::string>{" b", "b", ""}));
}

TEST(PostProcessCommands, Prompts) {
  PostEnv env;
  // A new prompt's id is "prompt_" plus a time in milliseconds. With the time standing at
  // 1700000000000, the second add would get the same id, so it moves on by one to 1700000000001.
  // The second prompt also shows that an empty name and an empty text are accepted.
  auto first = env.run("add_post_process_prompt", {{"name", "A"}, {"prompt", "a ${output}"}});
  // Within the same millisecond: a distinct id all the same.
  auto second = env.run("add_post_process_prompt", {{
                                                        "name",
                                                        "",
                                                    },
                                                    {"prompt", ""}});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first,
            json::parse(R"({"id":"prompt_1700000000000","name":"A","prompt":"a ${output}"})"));
  EXPECT_EQ((*second)["id"], "prompt_1700000000001");
  auto s = env.settings();
  // The default prompt comes first and the two new ones are appended after it, which is why index
  // 2 below is the second added prompt.
  ASSERT_EQ(s.post_process_prompts.size(), 3u);
  // Adding a prompt does not select it.
  EXPECT_FALSE(s.post_process_selected_prompt_id.has_value());

  EXPECT_EQ(env.run("update_post_process_prompt",
                    {{"id", "prompt_1700000000001"}, {"name", "B"}, {"prompt", "b"}}),
            json(nullptr));
  EXPECT_EQ(env.settings().post_process_prompts[2].name, "B");

  // Deleting the selected prompt selects the first that remains.
  ASSERT_TRUE(env.run("set_post_process_selected_prompt", {{"id", "prompt_1700000000000"}}));
  // This prompt is not the selected one, so the selection must stay where it is. The next delete
  // removes the selected prompt and moves the selection.
  EXPECT_EQ(env.run("delete_post_process_prompt", {{"id", "prompt_1700000000001"}}), json(nullptr));
  EXPECT_EQ(env.settings().post_process_selected_prompt_id, "prompt_1700000000000");
  EXPECT_EQ(env.run("delete_post_process_prompt", {{"id", "prompt_1700000000000"}}), json(nullptr));
  s = env.settings();
  EXPECT_EQ(s.post_process_selected_prompt_id, "default_improve_transcriptions");
  EXPECT_EQ(s.post_process_prompts.size(), 1u);
}

// The lists that adds grow stop at their bound; what is stored stays.
TEST(PostProcessCommands, PromptsAndSavedModelsHaveBounds) {
  PostEnv env;
  // The lists are filled in a single direct update, which avoids running an add command for every
  // entry.
  env.access->update([](AppSettings& s) {
    // The id takes the list size before the push. The default prompt already occupies the first
    // place, so the new ids start at p1 and end at p999, giving 1000 prompts in all.
    while (s.post_process_prompts.size() < 1000)
      s.post_process_prompts.push_back(
          {fmt::format("p{}", s.post_process_prompts.size()), "n", "p"});
    for (int i = 0; i < 1000; ++i)
      s.saved_processing_models.push_back({fmt::format("x:{}", i), "x", std::to_string(i), "l"});
  });
  // Taken after the filling, so the comparison below covers just the two refused adds.
  const auto before = env.stored();
  EXPECT_EQ(env.run("add_post_process_prompt", {{"name", "A"}, {"prompt", "a"}}).error(),
            "Too many prompts: there can be at most 1000");
  EXPECT_EQ(
      env.run("add_saved_processing_model", {{"providerId", "y"}, {"modelId", "m"}, {"label", "L"}})
          .error(),
      "Too many saved models: there can be at most 1000");
  EXPECT_EQ(env.stored(), before);
  // One fewer, and there is room again.
  ASSERT_TRUE(env.run("delete_post_process_prompt", {{"id", "p1"}}));
  // The delete brought the list down to 999, so this add reaches 1000 and is still allowed.
  EXPECT_TRUE(env.run("add_post_process_prompt", {{"name", "A"}, {"prompt", "a"}}));
}

TEST(PostProcessCommands, ActionsAndSavedModels) {
  PostEnv env;
  // A model of blanks only and an empty provider id both count as not given, so the returned
  // action carries null for each.
  auto added = env.run(
      "add_post_process_action",
      {{"key", 3}, {"name", "Mail"}, {"prompt", "p"}, {"model", "   "}, {"providerId", ""}});
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(*added,
            json::parse(R"({"key":3,"name":"Mail","prompt":"p","model":null,"provider_id":null})"));
  EXPECT_EQ(env.run("add_post_process_action", {{"key", 3}, {"name", "x"}, {"prompt", "y"}}),
            error("Action with key 3 already exists"));
  // A model with some text in it is kept with its surrounding blanks: " gpt " is stored as it
  // stands. Only a wholly blank value turns into none.
  EXPECT_EQ(env.run("update_post_process_action", {{"key", 3},
                                                   {"name", "M"},
                                                   {"prompt", "q"},
                                                   {"model", " gpt "},
                                                   {"providerId", "custom"}}),
            json(nullptr));
  auto action = env.settings().post_process_actions.at(0);
  EXPECT_EQ(action, (settings::PostProcessAction{3, "M", "q", " gpt ", "custom"}));

  // This second action uses exactly the provider and model saved next, while action 3 shares the
  // provider but not the model. The delete further down must tell the two apart.
  ASSERT_TRUE(env.run(
      "add_post_process_action",
      {{"key", 4}, {"name", "n"}, {"prompt", "p"}, {"model", "a:b"}, {"providerId", "custom"}}));
  auto saved = env.run("add_saved_processing_model",
                       {{"providerId", "custom"}, {"modelId", "a:b"}, {"label", "First"}});
  ASSERT_TRUE(saved.has_value());
  // The id is the provider id, a colon and the model id. The model id may contain a colon itself,
  // so "custom" and "a:b" give "custom:a:b".
  EXPECT_EQ(*saved, json::parse(R"({"id":"custom:a:b","provider_id":"custom","model_id":"a:b",)"
                                R"("label":"First"})"));
  // The same provider and model count as a duplicate even under another label, and the message
  // names the label that was just sent, not the saved one.
  EXPECT_EQ(env.run("add_saved_processing_model",
                    {{"providerId", "custom"}, {"modelId", "a:b"}, {"label", "Second"}}),
            error("Model 'Second' is already saved"));
  // Deleting it clears the actions that use exactly that provider and model.
  EXPECT_EQ(env.run("delete_saved_processing_model", {{"id", "custom:a:b"}}), json(nullptr));
  const auto actions = env.settings().post_process_actions;
  // Sharing the provider is not enough to be cleared, so this action keeps its model.
  EXPECT_EQ(actions[0].model, " gpt ");
  // Model and provider are cleared together, so no action is left with half a choice.
  EXPECT_FALSE(actions[1].model.has_value());
  EXPECT_FALSE(actions[1].provider_id.has_value());
  EXPECT_TRUE(env.settings().saved_processing_models.empty());

  EXPECT_EQ(env.run("delete_post_process_action", {{"key", 3}}), json(nullptr));
  EXPECT_EQ(env.settings().post_process_actions.size(), 1u);
}

// The keyring's answers that leave a key unprotectable: locked, and not answered yet on a thread
// that may not wait for it (the main thread). The key is never reported saved and dropped.
TEST(PostProcessCommands, AKeyThatCannotBeProtectedIsAnErrorAndTheStoredKeyStays) {
  velmo_test::UiLanguage language("en_US.UTF-8");
  using platform::MasterKey;
  using platform::SodiumSecretProtection;
  // One fixed key serves the earlier run and the silent keyring, so keys sealed before could be
  // opened again once that keyring answers.
  MasterKey key{};
  key.fill(7);
  // The mutex guards answer, and the condition variable wakes the look-up waiting for it. All of
  // them are declared outside the loop because the look-up refers to them and must not outlive
  // them.
  std::mutex mutex;
  std::condition_variable cv;
  bool answer = false;
  struct Keyring {
    const char* name;
    // A factory and not a ready object, so each case builds its protection inside its own turn of
    // the loop, after answer has been reset.
    std::function<std::shared_ptr<platform::SecretProtection>()> make;
    std::string error;
  };
  const Keyring keyrings[] = {
      {"locked",
       [] {
         return std::make_shared<SodiumSecretProtection>(
             []() -> std::expected<MasterKey, std::string> {
               return std::unexpected(std::string("the keyring is locked"));
             });
       },
       "The API key was not saved: CryptProtectData failed: master key unavailable: the keyring "
       "is locked"},
      {"silent, asked from the main thread",
       [&] {
         // The look-up blocks until answer is set, while may_wait returning false forbids the
         // caller to wait for it. Saving a key must then fail at once with "has not answered yet"
         // instead of hanging.
         return std::make_shared<SodiumSecretProtection>(
             [&]() -> std::expected<MasterKey, std::string> {
               std::unique_lock lock(mutex);
               // The predicate makes the wait immune to spurious wake-ups, and it returns at once
               // if answer was set before the look-up got here.
               cv.wait(lock, [&] { return answer; });
               return key;
             },
             SodiumSecretProtection::Options{.may_wait = [] { return false; }});
       },
       "The API key was not saved: CryptProtectData failed: master key unavailable: the keyring "
       "has not answered yet"},
  };
  for (const auto& k : keyrings) {
    {
      // The flag is shared by all cases, so it is reset under the lock that the look-up also
      // takes.
      std::lock_guard lock(mutex);
      answer = false;
    }
    velmo_test::TempDir dir;
    const auto file = dir.path() / "settings_store.json";
    auto store = desktop::store::Store::open(file).value();
    {
      // Keys stored by an earlier run whose keyring answered.
      settings::SettingsAccess earlier(
          store, std::make_shared<SodiumSecretProtection>(
                     [&]() -> std::expected<MasterKey, std::string> { return key; }));
      // Both keys are stored through a protection that works, so the store holds sealed text that
      // a failed save could damage. This access object is gone before the one under test is
      // created on the same store.
      AppSettings s = earlier.get_settings();
      s.post_process_api_keys["openai"] = "sk-old";
      s.gemini_api_key = "gm-old";
      earlier.write_settings(s);
    }
    // Holds the sealed forms of sk-old and gm-old. After both failed saves the record must still
    // be equal to it.
    const json before = store->get("settings").value();
    auto protection = k.make();
    settings::SettingsAccess access(store, protection);
    velmo_test::FakeShortcuts shortcuts{access};
    velmo_test::FakeTray tray;
    velmo_test::FakeOverlay overlay;
    velmo_test::FakeEvents events;
    SettingsCommandContext ctx{access, shortcuts, tray, overlay, events, [] { return 0; }};
    // Finds the command by name in the table and runs it on the context above. An unknown name
    // gives an error that matches none of the expected messages, so a misspelt command fails the
    // test.
    const auto run = [&](std::string_view name, json args) -> DispatchResult {
      for (const auto& entry : settings_command_table())
        if (entry.name == name) return entry.run(ctx, args);
      return std::unexpected(std::string("no command"));
    };
    EXPECT_EQ(run("change_post_process_api_key_setting",
                  {{"providerId", "openai"}, {"apiKey", "sk-new"}}),
              error(k.error))
        << k.name;
    EXPECT_EQ(run("change_gemini_api_key_setting", {{"apiKey", "gm-new"}}), error(k.error))
        << k.name;
    EXPECT_EQ(store->get("settings").value(), before) << k.name;
    // Clearing a key needs no protection.
    EXPECT_EQ(run("change_gemini_api_key_setting", {{"apiKey", ""}}), json(nullptr)) << k.name;
    // A cleared key may be stored as null or left out of the record; either form counts as
    // cleared.
    EXPECT_FALSE(store->get("settings").value().contains("gemini_api_key") &&
                 !store->get("settings").value()["gemini_api_key"].is_null())
        << k.name;
    // The keyring answers at last, so the look-up ends before the protection does.
    {
      // The flag changes under the mutex, so the look-up cannot test it, miss the change and then
      // sleep through the notification. This has to come before the end of the loop body, where
      // the protection is destroyed.
      std::lock_guard lock(mutex);
      answer = true;
    }
    cv.notify_all();
  }
}

}  // namespace
}  // namespace velmo_app_lib::shortcut
