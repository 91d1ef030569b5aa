/*
 * Runs the app commands as plain functions against substitutes: a settings environment made by the
 * test, and lambdas for the folder lookup, the opener, the shortcut registration and the file log
 * level. A command called for its effect answers with a JSON null, so the tests look at what the
 * lambdas recorded and at what the settings hold afterwards. Refusals are compared as whole
 * strings, which makes their exact wording part of what is fixed here.
 */
#include <gtest/gtest.h>

#include "commands/mod.h"
#include "commands/transcription.h"
#include "settings/test_support.h"

namespace velmo_app_lib::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using settings::LogLevel;

TEST(SetLogLevel, TheFileLevelChangesFirstThenTheSettingIsStored) {
  struct Case {
    json level;
    std::optional<LogLevel> stored;  // none: refused
    std::string error;
  };
  const std::string prefix = "invalid args `level` for command `set_log_level`: ";
  // Names match whatever their case and numbers count up from 1 for Trace, so "WaRn" and 4 both
  // end as Warn. The values 0 and 6 sit just outside the range at either end, and true shows that
  // a boolean is not read as the integer 1.
  const Case cases[] = {
      {"warn", LogLevel::Warn, ""},
      {"WaRn", LogLevel::Warn, ""},
      {4, LogLevel::Warn, ""},
      {1, LogLevel::Trace, ""},
      {"error", LogLevel::Error, ""},
      {0, std::nullopt, prefix + "invalid value: integer `0`, expected 1-5"},
      {6, std::nullopt, prefix + "invalid value: integer `6`, expected 1-5"},
      {"verbose", std::nullopt,
       prefix + "unknown variant `verbose`, expected one of `trace`, `debug`, `info`, `warn`, "
                "`error`"},
      {true, std::nullopt,
       prefix + "invalid type: boolean `true`, expected a string or integer representing log "
                "level"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level.dump());
    velmo_test::UiLanguage language("en_US.UTF-8");
    // Built anew for each case, so that a refused level is compared with the initial Info and not
    // with what an earlier case stored.
    velmo_test::SettingsEnv env;
    std::vector<int> file_levels;
    auto r = set_log_level(*env.access, [&](std::uint8_t l) { file_levels.push_back(l); },
                           {{"level", c.level}});
    const auto stored = env.access->get_settings().log_level;
    if (c.stored) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_TRUE(r->is_null());
      // The callback's scale runs against the enum: it gets 5 minus the enum's number. The braces
      // make a vector of one element, so this also proves that the callback ran exactly once.
      EXPECT_EQ(file_levels, std::vector<int>{5 - static_cast<int>(*c.stored)});
      EXPECT_EQ(stored, *c.stored);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
      // A refusal must come before both effects: the callback stays uncalled and the setting keeps
      // its initial value.
      EXPECT_TRUE(file_levels.empty());
      EXPECT_EQ(stored, LogLevel::Info);
    }
  }
  velmo_test::SettingsEnv env;
  EXPECT_EQ(set_log_level(
                *env.access, [](std::uint8_t) {}, json::object())
                .error(),
            prefix + "command set_log_level missing required key level");
}

TEST(FolderCommands, PathsAndOpenersAnswerTheirOwnTexts) {
  const FolderLookup app_dir = [] { return std::filesystem::path("/data/velmo"); };
  const FolderLookup unknown = []() -> std::expected<std::filesystem::path, std::string> {
    return std::unexpected(std::string("unknown path"));
  };
  std::vector<std::string> opened;
  const Opener open = [&](const std::string& p) -> std::expected<void, std::string> {
    opened.push_back(p);
    return {};
  };
  const Opener refuse = [](const std::string&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("no handler"));
  };
  EXPECT_EQ(get_app_dir_path(app_dir).value(), "/data/velmo");
  EXPECT_EQ(get_app_dir_path(unknown).error(), "Failed to get app data directory: unknown path");
  EXPECT_EQ(get_log_dir_path(unknown).error(), "Failed to get log directory: unknown path");
  EXPECT_TRUE(open_recordings_folder(app_dir, open)->is_null());
  EXPECT_TRUE(open_app_data_dir(app_dir, open)->is_null());
  // The recordings command appends its subfolder to the looked-up path, while the app data command
  // opens that path as it is.
  EXPECT_EQ(opened, (std::vector<std::string>{"/data/velmo/recordings", "/data/velmo"}));
  EXPECT_EQ(open_recordings_folder(app_dir, refuse).error(),
            "Failed to open recordings folder: no handler");
  EXPECT_EQ(open_log_dir(app_dir, refuse).error(), "Failed to open log directory: no handler");
  EXPECT_EQ(open_app_data_dir(app_dir, refuse).error(),
            "Failed to open app data directory: no handler");
  // The lookup runs first, so its failure is reported with the lookup's text and not with "Failed
  // to open recordings folder".
  EXPECT_EQ(open_recordings_folder(unknown, open).error(),
            "Failed to get app data directory: unknown path");
}

TEST(InitializeShortcuts, TheMarkerIsSetOnlyAfterASuccessSoAFailureCanBeRetried) {
  bool marker = false;
  int attempts = 0;
  bool fail = true;
  // The three callbacks go in by position: read the marker, register the shortcuts, set the
  // marker. The first registration fails and must leave the marker down, or the second call would
  // return early and never try again.
  ShortcutInitialisation init{
      [&] { return marker; },
      [&]() -> std::expected<void, std::string> {
        ++attempts;
        if (fail) {
          return std::unexpected(std::string("Failed to create HotkeyManager: no display"));
        }
        return {};
      },
      [&] { marker = true; }};
  EXPECT_EQ(initialize_shortcuts(init).error(), "Failed to create HotkeyManager: no display");
  EXPECT_FALSE(marker);
  fail = false;
  EXPECT_TRUE(initialize_shortcuts(init)->is_null());
  EXPECT_TRUE(marker);
  EXPECT_TRUE(initialize_shortcuts(init)->is_null());
  EXPECT_EQ(attempts, 2) << "a later call registers nothing again";
}

TEST(UnloadTimeoutCommand, StoresANameOfTheEnumAndRefusesAnyOther) {
  velmo_test::UiLanguage language("en_US.UTF-8");
  velmo_test::SettingsEnv env;
  const std::string prefix = "invalid args `timeout` for command `set_model_unload_timeout`: ";
  EXPECT_TRUE(
      transcription::set_model_unload_timeout(*env.access, {{"timeout", "min5"}})->is_null());
  EXPECT_EQ(env.access->get_settings().model_unload_timeout, settings::ModelUnloadTimeout::Min5);
  auto bad = transcription::set_model_unload_timeout(*env.access, {{"timeout", "min3"}});
  EXPECT_EQ(bad.error(), prefix +
                             "unknown variant `min3`, expected one of `never`, "
                             "`immediately`, `min2`, `min5`, `min10`, `min15`, `hour1`, "
                             "`sec5`");
  EXPECT_EQ(transcription::set_model_unload_timeout(*env.access, json::object()).error(),
            prefix + "command set_model_unload_timeout missing required key timeout");
  // Still the value from the first call, so neither the unknown name nor the missing key wrote
  // anything.
  EXPECT_EQ(env.access->get_settings().model_unload_timeout, settings::ModelUnloadTimeout::Min5);
}

}  // namespace
}  // namespace velmo_app_lib::commands
