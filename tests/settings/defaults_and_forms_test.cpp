/*
 * Checks how the default settings follow the locale variables, what the default record contains,
 * and how a record turns into JSON and back. There are two forms: a compact text for IPC that
 * keeps its own key order, and a JSON value for the store whose keys are sorted. Golden files pin
 * both forms in full, while the searches for fragments name the details that matter. Tests that
 * build the default record set the UI language first, because two of its fields depend on it.
 */
#include "settings/json_forms.h"
#include "settings/reader.h"
#include "settings/settings.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmo_app_lib::settings {
namespace {

using nlohmann::json;

// Golden texts live beside this file; VELMO_UPDATE_GOLDEN=1 rewrites them.
void expect_golden(const std::string& name, const std::string& text) {
  const auto file = std::filesystem::path(VELMO_SOURCE_DIR) / "tests/settings/golden" / name;
  // Any value of the variable turns rewriting on, even "0" or an empty one. The file is written
  // before it is read back, so the comparison then passes with the new text.
  if (std::getenv("VELMO_UPDATE_GOLDEN") != nullptr) velmo_test::write_file(file, text);
  EXPECT_EQ(text, velmo_test::read_file(file)) << name;
}

TEST(SettingsDefaults, LanguagesFollowTheFirstPreferredUiLanguage) {
  struct Case {
    std::optional<std::string> first;
    const char* selected;
    const char* app;
  };
  // The selected language is the first part of the tag in lower case, or "en" where that part is
  // not offered, as with nb, fil and haw. The app language keeps the whole tag and its case and
  // turns "_" into "-": "pt_BR" gives "pt" and "pt-BR".
  const Case cases[] = {
      {"en-US", "en", "en-US"},   {"pt_BR", "pt", "pt-BR"}, {"zh-Hant-TW", "zh", "zh-Hant-TW"},
      {"FR-fr", "fr", "FR-fr"},   {"nb-NO", "en", "nb-NO"}, {"fil-PH", "en", "fil-PH"},
      {"haw-US", "en", "haw-US"}, {"de", "de", "de"},       {std::nullopt, "en", "en"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(selected_language_from(c.first), c.selected) << c.first.value_or("none");
    EXPECT_EQ(app_language_from(c.first), c.app) << c.first.value_or("none");
  }
}

TEST(SettingsDefaults, PreferredUiLanguagesComeFromTheLocaleVariables) {
  struct Case {
    std::optional<std::string> language, lc_all, lc_messages, lang;
    std::vector<std::string> expected;
  };
  // LC_ALL goes before LC_MESSAGES, and that before LANG; the first one set decides, so "C" in
  // LC_ALL gives an empty list although LANG is German. LANGUAGE puts its colon-separated entries
  // in front, as in fr_FR, en_GB, de_DE. Encoding and modifier are cut off: "sr_RS.UTF-8@latin"
  // becomes "sr_RS".
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "pt_BR.UTF-8", {"pt_BR"}},
      {std::nullopt, "C", std::nullopt, "de_DE.UTF-8", {}},
      {std::nullopt, std::nullopt, "POSIX", "de_DE", {}},
      {"fr_FR:en_GB", std::nullopt, std::nullopt, "de_DE.UTF-8", {"fr_FR", "en_GB", "de_DE"}},
      {std::nullopt, "sr_RS.UTF-8@latin", std::nullopt, "de_DE", {"sr_RS"}},
      {"", std::nullopt, "it_IT.UTF-8", "de_DE", {"it_IT"}},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}},
      {std::nullopt, std::nullopt, std::nullopt, "C.UTF-8", {}},
  };
  for (const auto& c : cases) {
    // All four variables are set or cleared for each case, so the machine's own locale cannot
    // change the result.
    velmo_test::EnvGuard a("LANGUAGE", c.language), b("LC_ALL", c.lc_all),
        m("LC_MESSAGES", c.lc_messages), l("LANG", c.lang);
    EXPECT_EQ(preferred_ui_languages(), c.expected) << c.lang.value_or("-");
  }
  velmo_test::UiLanguage none(std::nullopt);
  EXPECT_EQ(default_selected_language(), "en");
  EXPECT_EQ(default_app_language(), "en");
}

TEST(SettingsDefaults, TheDefaultRecord) {
  // A language other than the "en" fallback, so the two language fields below show that the locale
  // was really used.
  velmo_test::UiLanguage language("de_DE.UTF-8");
  const AppSettings s = default_settings();
  EXPECT_EQ(s.bindings.size(), 3u);
  EXPECT_EQ(
      s.bindings.at("cancel"),
      (ShortcutBinding{"cancel", "Cancel", "Cancels the current recording.", "escape", "escape"}));
  EXPECT_EQ(s.post_process_providers.size(), 8u);
  EXPECT_EQ(s.post_process_api_keys.size(), 8u);
  EXPECT_EQ(s.post_process_models.size(), 8u);
  for (const auto& [id, key] : s.post_process_api_keys)
    EXPECT_EQ(key, "") << id;
  ASSERT_EQ(s.post_process_prompts.size(), 1u);
  // size() counts bytes, so an edit that changes the prompt's length has to update this number.
  EXPECT_EQ(s.post_process_prompts[0].prompt.size(), 548u);
  EXPECT_TRUE(s.post_process_prompts[0].prompt.ends_with("Transcript:\n${output}"));
  EXPECT_FALSE(s.post_process_selected_prompt_id.has_value());
  EXPECT_FALSE(s.gemini_api_key.has_value());
  EXPECT_EQ(s.selected_model, "");
  EXPECT_EQ(s.selected_language, "de");
  EXPECT_EQ(s.app_language, "de-DE");
  for (const auto& p : s.post_process_providers) {
    EXPECT_FALSE(p.base_url.ends_with("/")) << p.id;
    // Within the defaults, gemini is the one provider without a models endpoint, and custom the
    // one whose base URL may be edited.
    EXPECT_EQ(p.models_endpoint.has_value(), p.id != "gemini") << p.id;
    EXPECT_EQ(p.allow_base_url_edit, p.id == "custom") << p.id;
  }

  // The clone must share nothing with its source: changes to its map and its list below must not
  // show up in s.
  AppSettings copy = s.clone();
  EXPECT_EQ(copy, default_settings());
  copy.bindings.at("transcribe").current_binding = "f9";
  copy.custom_words.push_back("x");
  EXPECT_EQ(s.bindings.at("transcribe").current_binding, "ctrl+space");
  EXPECT_TRUE(s.custom_words.empty());
}

TEST(SettingsForms, GoldenTextsOfTheDefaultRecord) {
  velmo_test::UiLanguage language("en_US.UTF-8");
  const AppSettings s = default_settings();
  const std::string ipc = serialize_app_settings(s);
  EXPECT_TRUE(ipc.starts_with("{\"bindings\":{"));
  // The IPC text writes the 32-bit float in its short form, 0.1. The stored form widens it to a
  // double first and so shows 0.10000000149011612.
  EXPECT_NE(ipc.find("\"audio_feedback_volume\":0.1,"), std::string::npos);
  EXPECT_NE(ipc.find("\"long_audio_threshold_seconds\":10.0,"), std::string::npos);
  EXPECT_EQ(ipc.find_first_of(" \n"), ipc.find(" "));  // blanks only inside texts
  EXPECT_EQ(ipc.find('\n'), std::string::npos);
  // The line break belongs to the golden file, not to the IPC text, which contains none.
  expect_golden("default_ipc.json", ipc + "\n");

  const json stored = settings_to_json_value(s);
  // nlohmann::json sorts object keys, so the stored form starts with "always_on_microphone" where
  // the IPC text starts with "bindings".
  EXPECT_EQ(stored.begin().key(), "always_on_microphone");
  // A setting added to or removed from the stored form changes this count and both or one of the
  // golden files.
  EXPECT_EQ(stored.size(), 50u);
  const std::string stored_text = stored.dump(2);
  EXPECT_NE(stored_text.find("\"audio_feedback_volume\": 0.10000000149011612"), std::string::npos);
  EXPECT_NE(stored_text.find("\"long_audio_threshold_seconds\": 10.0"), std::string::npos);
  expect_golden("default_stored.json", stored_text + "\n");

  // Optional fields without a value are written as null rather than left out, so at() finds the
  // key.
  for (const char* key : {"selected_microphone", "clamshell_microphone", "selected_output_device",
                          "post_process_selected_prompt_id", "external_script_path",
                          "long_audio_model", "gemini_api_key"}) {
    EXPECT_TRUE(stored.at(key).is_null()) << key;
  }
  // Pins the place of gemini in the list, the provider that has no models endpoint.
  EXPECT_TRUE(stored["post_process_providers"][6]["models_endpoint"].is_null());

  // Both forms read back to the same record; the widened 32-bit float reads back exactly.
  EXPECT_EQ(settings_from_json_value(stored).value(), s);
  // Here 0.1 is parsed as a double and narrowed to a float, which gives 0.1f again, so both
  // spellings lead to the same record.
  EXPECT_EQ(settings_from_json_value(json::parse(ipc)).value(), s);
  EXPECT_EQ(settings_from_json_value(json::parse(stored_text)).value().audio_feedback_volume, 0.1f);
}

TEST(SettingsForms, ValuesAreWrittenAsTheyAre) {
  velmo_test::UiLanguage language("en_US.UTF-8");
  AppSettings s = default_settings();
  s.custom_words = {"say \"hi\"", "tab\there", "line\nfeed", "\x01", "中文", "кириллица", "a/b"};
  s.post_process_actions = {{3, "n", "p", std::nullopt, "openai"}};
  s.word_correction_threshold = 1.0;
  // JSON has no number for NaN or infinity, so both are expected as null below.
  s.audio_feedback_volume = std::numeric_limits<float>::quiet_NaN();
  s.long_audio_threshold_seconds = std::numeric_limits<float>::infinity();
  // An empty map must come out as {} and not as null.
  s.bindings.clear();

  const std::string ipc = serialize_app_settings(s);
  EXPECT_NE(
      ipc.find(
          R"("custom_words":["say \"hi\"","tab\there","line\nfeed","\u0001","中文","кириллица","a/b"])"),
      std::string::npos)
      << ipc;
  EXPECT_NE(
      ipc.find(
          R"("post_process_actions":[{"key":3,"name":"n","prompt":"p","model":null,"provider_id":"openai"}])"),
      std::string::npos);
  // The comma is part of the search so that the number must end there: a whole value keeps its
  // ".0", and 1.05 would not match.
  EXPECT_NE(ipc.find(R"("word_correction_threshold":1.0,)"), std::string::npos);
  EXPECT_NE(ipc.find(R"("audio_feedback_volume":null,)"), std::string::npos);
  EXPECT_NE(ipc.find(R"("long_audio_threshold_seconds":null,)"), std::string::npos);
  EXPECT_NE(ipc.find(R"("bindings":{})"), std::string::npos);
  EXPECT_NE(ipc.find(R"("selected_model":"")"), std::string::npos);

  const std::string stored = settings_to_json_value(s).dump();
  // The same action as above with its keys sorted, so "model" now stands before "name".
  EXPECT_NE(
      stored.find(
          R"("post_process_actions":[{"key":3,"model":null,"name":"n","prompt":"p","provider_id":"openai"}])"),
      std::string::npos);
  EXPECT_NE(stored.find(R"("audio_feedback_volume":null)"), std::string::npos);
}

}  // namespace
}  // namespace velmo_app_lib::settings
