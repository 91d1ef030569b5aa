/*
 * Calls the history commands by name with JSON arguments, as entries of the table built from a
 * history manager, a settings object and a transcriber. A call first decodes its arguments, then
 * acts on the database and the recordings folder, and gives back JSON or an error text. The tests
 * compare that answer with the rows, files, stored settings and events left behind. The limit and
 * period commands store their setting before they clean up, and several tests depend on that
 * order.
 */
#include "commands/history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "managers/history/history_test_support.h"

namespace velmo_test::history {
namespace {

namespace cmd = velmo_app_lib::commands::history;
using nlohmann::json;
using ::testing::ElementsAre;

// Reports no current model, so reprocessing has to load the one it was given, and loads shows
// which. The text it returns does not depend on the samples.
class NoTranscriber final : public mh::ReprocessTranscriber {
 public:
  std::vector<std::string> loads;
  std::optional<std::string> get_current_model_id() override { return std::nullopt; }
  std::expected<void, std::string> load_model(std::string_view id) override {
    loads.emplace_back(id);
    return {};
  }
  std::expected<std::string, std::string> transcribe(std::vector<float>) override {
    return std::string("again");
  }
};

struct CommandFixture : HistoryFixture {
  std::shared_ptr<NoTranscriber> transcriber = std::make_shared<NoTranscriber>();
  std::map<std::string, cmd::Command> commands;
  CommandFixture() {
    for (auto& [name, fn] : cmd::history_command_table({manager, settings, transcriber})) {
      // The map sorts by name, which is why the expected list of names is alphabetical. For a
      // duplicate name, emplace keeps the first entry.
      commands.emplace(name, std::move(fn));
    }
  }
  cmd::CommandResult call(const std::string& name, const json& args) {
    // Uses at() so that a mistyped name throws instead of adding an empty function to the map.
    return commands.at(name)(args);
  }
};

TEST(HistoryCommands, TableNamesEveryCommand) {
  CommandFixture f;
  std::vector<std::string> names;
  for (const auto& [name, fn] : f.commands)
    names.push_back(name);
  EXPECT_THAT(names,
              ElementsAre("delete_history_entry", "get_audio_file_path", "get_history_entries",
                          "reprocess_history_entry", "toggle_history_entry_saved",
                          "update_history_limit", "update_recording_retention_period"));
}

struct ArgCase {
  std::string command;
  json args;
  std::string error;
};

void PrintTo(const ArgCase& c, std::ostream* os) {
  *os << c.command << " " << c.args.dump();
}

class BadArguments : public ::testing::TestWithParam<ArgCase> {};

TEST_P(BadArguments, AreRefusedBeforeTheBodyRuns) {
  const auto& c = GetParam();
  CommandFixture f;
  auto id = f.add({.file_name = "a.wav"}, "audio");
  // The argument cases use id 1, so the row must really have it. With a row in place, a command
  // that ran in spite of bad arguments could show up in the checks below.
  ASSERT_EQ(id, 1);
  auto r = f.call(c.command, c.args);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), c.error);
  EXPECT_EQ(f.settings->writes, 0);
  EXPECT_EQ(f.count(), 1);
  EXPECT_TRUE(f.events->sent.empty());
  EXPECT_TRUE(f.transcriber->loads.empty());
}

// Most of these fail while the arguments are decoded, and the text names the key and the command.
// "Days3" is a valid string but no period name, so it gets the shorter text. Keys are camelCase:
// file_name does not count as fileName.
INSTANTIATE_TEST_SUITE_P(
    History, BadArguments,
    ::testing::Values(
        ArgCase{"toggle_history_entry_saved", json::object(),
                "invalid args `id` for command `toggle_history_entry_saved`: command "
                "toggle_history_entry_saved missing required key id"},
        ArgCase{"delete_history_entry", json{{"id", "1"}},
                "invalid args `id` for command `delete_history_entry`: invalid type: string "
                "\"1\", expected i64"},
        ArgCase{"delete_history_entry", json{{"id", 1.5}},
                "invalid args `id` for command `delete_history_entry`: invalid type: floating "
                "point `1.5`, expected i64"},
        ArgCase{"get_audio_file_path", json{{"file_name", "a.wav"}},
                "invalid args `fileName` for command `get_audio_file_path`: command "
                "get_audio_file_path missing required key fileName"},
        ArgCase{"update_history_limit", json{{"limit", -1}},
                "invalid args `limit` for command `update_history_limit`: invalid value: "
                "integer `-1`, expected u64"},
        ArgCase{"update_recording_retention_period", json{{"period", nullptr}},
                "invalid args `period` for command `update_recording_retention_period`: invalid "
                "type: null, expected a string"},
        ArgCase{"update_recording_retention_period", json{{"period", "Days3"}},
                "Invalid retention period: Days3"},
        ArgCase{"update_recording_retention_period", json{{"period", ""}},
                "Invalid retention period: "},
        ArgCase{"reprocess_history_entry", json{{"id", 1}},
                "invalid args `modelId` for command `reprocess_history_entry`: command "
                "reprocess_history_entry missing required key modelId"}));

class AudioPath : public ::testing::TestWithParam<std::string> {};

TEST_P(AudioPath, RefusesAnythingButAPlainName) {
  CommandFixture f;
  auto r = f.call("get_audio_file_path", json{{"fileName", GetParam()}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Invalid file path");
}

// Backslashes and drive prefixes are refused on every platform, although POSIX would accept both
// as part of a plain file name.
INSTANTIATE_TEST_SUITE_P(History, AudioPath,
                         ::testing::Values("", ".", "..", "../a.wav", "a/b.wav", "a\\b.wav",
                                           "C:a.wav", "/etc/passwd"));

TEST(HistoryCommands, AudioPathIsJoinedWithoutLookingAtTheFile) {
  CommandFixture f;
  auto r = f.call("get_audio_file_path", json{{"fileName", "a.wav"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (f.recordings() / "a.wav").string());
}

TEST(HistoryCommands, AudioPathUnderAFolderThatIsNotUtf8IsRefused) {
  TempDir dir;
  // The byte 0xff never occurs in UTF-8, so the joined path cannot be given back as JSON text,
  // even though the manager itself opens there. The settings and transcriber are null because this
  // command is not expected to use them.
  auto m = mh::HistoryManager::create(dir.path() / std::string("d\xff", 2), {});
  ASSERT_TRUE(m.has_value()) << m.error().text();
  auto r = cmd::get_audio_file_path({*m, nullptr, nullptr}, json{{"fileName", "a.wav"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Invalid file path");
}

TEST(HistoryCommands, ListToggleDeleteAndReprocess) {
  CommandFixture f;
  // This entry gets a built WAV and not placeholder text, because it is the one reprocessed below.
  auto old_id = f.add({.file_name = "a.wav", .timestamp = 1, .text = "one"},
                      wav_bytes(1, 1, 16000, 2, 16, pcm16({5, 6})));
  auto new_id = f.add({.file_name = "b.wav", .timestamp = 2, .text = "two"});

  auto list = f.call("get_history_entries", json::object());
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]["id"], new_id);
  EXPECT_EQ((*list)[1]["transcription_text"], "one");
  EXPECT_TRUE((*list)[1]["post_process_action_key"].is_null());

  EXPECT_EQ(f.call("toggle_history_entry_saved", json{{"id", old_id}}).value(), nullptr);
  // Still at index 1: the list runs from newest to oldest by timestamp, and saving an entry does
  // not move it.
  EXPECT_EQ(f.call("get_history_entries", json::object()).value()[1]["saved"], true);

  EXPECT_EQ(f.call("reprocess_history_entry", json{{"id", old_id}, {"modelId", "base"}}).value(),
            "again");
  EXPECT_THAT(f.transcriber->loads, ElementsAre("base"));

  EXPECT_EQ(f.call("delete_history_entry", json{{"id", new_id}}).value(), nullptr);
  EXPECT_EQ(f.count(), 1);

  auto failed = f.call("toggle_history_entry_saved", json{{"id", 999}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Query returned no rows");
}

TEST(HistoryCommands, LimitAndPeriodAreStoredThenApplied) {
  CommandFixture f;
  for (int ts = 1; ts <= 7; ++ts) {
    f.add({.file_name = std::to_string(ts) + ".wav", .timestamp = ts}, "audio");
  }
  // Set first, so that the limit of 0 is stored but removes none of the seven rows.
  f.settings->period = mh::RecordingRetentionPeriod::Never;
  ASSERT_EQ(f.call("update_history_limit", json{{"limit", 0}}).value(), nullptr);
  EXPECT_EQ(f.settings->limit, 0u);
  EXPECT_EQ(f.count(), 7) << "never removes nothing";

  ASSERT_EQ(f.call("update_history_limit", json{{"limit", 5}}).value(), nullptr);
  // The limit must already be 5 here, since changing the period cleans up at once: 7 rows less 5
  // leaves the two oldest, 1 and 2, to go together with their files.
  ASSERT_EQ(f.call("update_recording_retention_period", json{{"period", "preserve_limit"}}).value(),
            nullptr);
  EXPECT_EQ(f.settings->period, mh::RecordingRetentionPeriod::PreserveLimit);
  EXPECT_EQ(f.count(), 5);
  EXPECT_FALSE(fs::exists(f.recordings() / "1.wav"));
  EXPECT_FALSE(fs::exists(f.recordings() / "2.wav"));
  EXPECT_TRUE(fs::exists(f.recordings() / "3.wav"));
  EXPECT_TRUE(f.events->sent.empty());
}

TEST(HistoryCommands, CleanUpErrorIsReturnedAfterTheSettingIsStored) {
  CommandFixture f;
  f.add({.file_name = "a.wav", .timestamp = 1});
  // With the table gone, the clean-up fails after the limit is written. The stored 0 is not rolled
  // back although the command returns an error.
  exec(f.db(), "ALTER TABLE transcription_history RENAME TO gone");
  auto r = f.call("update_history_limit", json{{"limit", 0}});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("no such table: transcription_history"), std::string::npos) << r.error();
  EXPECT_EQ(f.settings->limit, 0u);
}

TEST(HistoryCommands, ARowWithABadFileNameNeitherBlocksTheCleanUpNorItsOwnDelete) {
  CommandFixture f;
  // The name points outside the recordings folder. The clean-up leaves this row and still removes
  // the other one with its file; an explicit delete then takes the row away without an error.
  auto bad = f.add({.file_name = "../escape.wav", .timestamp = 1});
  f.add({.file_name = "b.wav", .timestamp = 2}, "audio");
  ASSERT_EQ(f.call("update_history_limit", json{{"limit", 0}}).value(), nullptr);
  EXPECT_EQ(f.count(), 1);
  EXPECT_FALSE(fs::exists(f.recordings() / "b.wav"));
  ASSERT_EQ(f.call("delete_history_entry", json{{"id", bad}}).value(), nullptr);
  EXPECT_EQ(f.count(), 0);
}

}  // namespace
}  // namespace velmo_test::history
