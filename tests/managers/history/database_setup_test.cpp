/*
 * Checks that opening the history database brings it to schema version 4 from the supported
 * starting states, or refuses and leaves the file untouched. Helpers build a file in a given state
 * from the real schema steps, a raw user_version and an optional legacy tracking table.
 * init_database then runs on it, and the tests compare the returned error, the log, the columns
 * and the stored version. Further tests cover rollback, adoption of the legacy table and creation
 * of the data folder by HistoryManager.
 */
#include "managers/history/database_setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "managers/history/history_test_support.h"

namespace velmo_test::history {
namespace {

using ::testing::HasSubstr;

// Compared byte for byte with the first schema step, so the indentation and line breaks inside the
// literal are part of the test.
const char* kTable1 =
    "CREATE TABLE IF NOT EXISTS transcription_history (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            file_name TEXT NOT NULL,\n"
    "            timestamp INTEGER NOT NULL,\n"
    "            saved BOOLEAN NOT NULL DEFAULT 0,\n"
    "            title TEXT NOT NULL,\n"
    "            transcription_text TEXT NOT NULL\n"
    "        );";

// Gives name and declared type joined by a space, such as "id INTEGER", in table order, so a check
// on the result also covers the order in which columns were added.
std::vector<std::string> column_names(const fs::path& db) {
  auto c = open_db(db);
  auto s = c.prepare("SELECT name, type FROM pragma_table_info('transcription_history')");
  std::vector<std::string> out;
  while (*s->step())
    out.push_back(std::string(s->column_text(0)) + " " + std::string(s->column_text(1)));
  return out;
}

// A database at `version` written by this program's earlier steps.
void make_at_version(const fs::path& db, int version) {
  std::string sql;
  // Runs the first `version` steps and stops at the fourth, so a larger number changes only the
  // stored version. Version 0 runs none and leaves a file without the history table.
  for (int i = 0; i < version && i < 4; ++i)
    sql += std::string(mh::HISTORY_SCHEMA_STEPS[i]) + "\n";
  sql += "PRAGMA user_version = " + std::to_string(version) + ";";
  exec(db, sql);
}

// The earlier tracking table with (version, success) rows.
void add_legacy(const fs::path& db, const std::vector<std::pair<int, int>>& rows) {
  // A success of 0 marks a step that was tried and failed. The checksum and the other filler
  // values are there to satisfy the NOT NULL columns.
  std::string sql =
      "CREATE TABLE _sqlx_migrations (version BIGINT PRIMARY KEY, description TEXT NOT NULL, "
      "installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, success BOOLEAN NOT NULL, "
      "checksum BLOB NOT NULL, execution_time BIGINT NOT NULL);";
  for (auto [v, ok] : rows) {
    sql +=
        "INSERT INTO _sqlx_migrations (version, description, success, checksum, "
        "execution_time) VALUES (" +
        std::to_string(v) + ", 'step', " + std::to_string(ok) + ", x'00', 1);";
  }
  exec(db, sql);
}

// Marks cases whose file SQLite cannot open, where asking for user_version would itself fail. It
// differs from the versions used in the cases, including the -1.
constexpr int kNotReadable = -1000;

struct StartCase {
  std::string name;
  std::function<void(const fs::path&)> prepare;  // null: no file at all
  bool ok;
  // The stored version after the run, checked for failed starts too: a refused file must keep the
  // number it had.
  int final_version;
  std::string log_line;  // expected line, or a fragment of the error
};

void PrintTo(const StartCase& c, std::ostream* os) {
  *os << c.name;
}

class StartState : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartState, EndsAtTheExpectedVersion) {
  const StartCase& c = GetParam();
  TempDir dir;
  fs::path db = dir.path() / "history.db";
  if (c.prepare) c.prepare(db);
  // Taken after the preparation and before the run, so a failed start can be compared with it byte
  // for byte.
  std::string before = fs::exists(db) ? read_file(db) : std::string();

  LogCapture log;
  auto r = mh::init_database(db);

  if (c.ok) {
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_TRUE(log.contains(c.log_line)) << c.log_line;
    // The same nine columns are required whatever the starting state, so a migrated or adopted
    // file ends up like a new one.
    EXPECT_THAT(
        column_names(db),
        ::testing::ElementsAre("id INTEGER", "file_name TEXT", "timestamp INTEGER", "saved BOOLEAN",
                               "title TEXT", "transcription_text TEXT", "post_processed_text TEXT",
                               "post_process_prompt TEXT", "post_process_action_key INTEGER"));
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().text(), HasSubstr(c.log_line));
    EXPECT_EQ(read_file(db), before) << "a failed start must leave the file as it was";
  }
  if (c.final_version != kNotReadable) {
    EXPECT_EQ(query_int(db, "PRAGMA user_version"), c.final_version);
  }
}

// The legacy table counts only while user_version is 0. The version adopted from it follows its
// successful rows, and the remaining steps run from there.
INSTANTIATE_TEST_SUITE_P(
    History, StartState,
    ::testing::Values(
        StartCase{"NoFile", nullptr, true, 4, "INFO Database migrated from version 0 to 4"},
        StartCase{"Version2", [](const fs::path& db) { make_at_version(db, 2); }, true, 4,
                  "INFO Database migrated from version 2 to 4"},
        StartCase{"Version4", [](const fs::path& db) { make_at_version(db, 4); }, true, 4,
                  "DEBUG Database already at latest version 4"},
        StartCase{"Version5",
                  [](const fs::path& db) {
                    // The schema is the real version 4 and only the number is raised, so the
                    // refusal can come from nothing but the number.
                    make_at_version(db, 4);
                    exec(db, "PRAGMA user_version = 5");
                  },
                  false, 5, "newer than the latest known version 4"},
        StartCase{"VersionMinus1", [](const fs::path& db) { exec(db, "PRAGMA user_version = -1"); },
                  false, -1, "Invalid database version: -1"},
        StartCase{"LegacySteps1And2",
                  [](const fs::path& db) {
                    make_at_version(db, 2);
                    // Puts back the state of a file tracked only by the legacy table: the columns
                    // of two steps, but a user_version of 0.
                    exec(db, "PRAGMA user_version = 0");
                    // Step 3 is recorded as failed, so version 2 is adopted and steps 3 and 4 run.
                    // Counting the failed row would skip step 3 and leave its column out.
                    add_legacy(db, {{1, 1}, {2, 1}, {3, 0}});
                  },
                  true, 4, "INFO Database migrated from version 2 to 4"},
        StartCase{"LegacyAllFour",
                  [](const fs::path& db) {
                    make_at_version(db, 4);
                    exec(db, "PRAGMA user_version = 0");
                    add_legacy(db, {{1, 1}, {2, 1}, {3, 1}, {4, 1}});
                  },
                  true, 4, "DEBUG Database already at latest version 4"},
        StartCase{"LegacyOnlyFailedRowsOnEmptyFile",
                  [](const fs::path& db) {
                    // Nothing succeeded and the history table does not exist, so the run starts at
                    // 0 and all four steps apply.
                    add_legacy(db, {{1, 0}, {2, 0}});
                  },
                  true, 4, "INFO Database migrated from version 0 to 4"},
        StartCase{"LegacyIgnoredAtVersion3",
                  [](const fs::path& db) {
                    make_at_version(db, 3);
                    // Adopting version 1 from this row would run step 2 again and fail on its
                    // existing column. Success shows that the stored 3 wins.
                    add_legacy(db, {{1, 1}});
                  },
                  true, 4, "INFO Database migrated from version 3 to 4"},
        // The table exists already but nothing was adopted: step 2 meets an existing column.
        StartCase{"LegacyOnlyFailedRowsOnFullTable",
                  [](const fs::path& db) {
                    make_at_version(db, 4);
                    exec(db, "PRAGMA user_version = 0");
                    // Step 1 passes because it says IF NOT EXISTS, so the failure comes from step
                    // 2, and the version stays 0.
                    add_legacy(db, {{1, 0}});
                  },
                  false, 0, "duplicate column name: post_processed_text"},
        StartCase{"NotADatabase",
                  [](const fs::path& db) { write_file(db, std::string(4096, 'x')); }, false,
                  kNotReadable, "file is not a database"}),
    [](const auto& info) { return info.param.name; });

TEST(HistorySchema, FirstStepIsTheExactStatement) {
  // The length is checked on its own as well, so an edit made to both the step and the copy above
  // still shows up here.
  EXPECT_EQ(mh::HISTORY_SCHEMA_STEPS[0].size(), 312u);
  EXPECT_EQ(std::string(mh::HISTORY_SCHEMA_STEPS[0]), std::string(kTable1));
  TempDir dir;
  fs::path db = dir.path() / "history.db";
  ASSERT_TRUE(mh::init_database(db).has_value());
  auto c = open_db(db);
  auto s = c.prepare("SELECT sql FROM sqlite_master WHERE name = 'transcription_history'");
  ASSERT_TRUE(*s->step());
  // SQLite keeps the CREATE text (without the semicolon); the ALTERs extend the column list.
  EXPECT_THAT(
      std::string(s->column_text(0)),
      HasSubstr("            transcription_text TEXT NOT NULL\n        , post_processed_text "
                "TEXT, post_process_prompt TEXT, post_process_action_key INTEGER)"));
}

TEST(HistorySchema, FailedStepRollsBackEveryStepOfTheRun) {
  TempDir dir;
  fs::path db = dir.path() / "history.db";
  // Version 1, but someone added step 3's column already: step 2 runs, step 3 fails.
  make_at_version(db, 1);
  // The steps are indexed from 0, so index 2 is step 3.
  exec(db, std::string(mh::HISTORY_SCHEMA_STEPS[2]));
  std::string before = read_file(db);

  auto r = mh::init_database(db);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().text(), HasSubstr("duplicate column name: post_process_prompt"));
  EXPECT_THAT(r.error().text(), HasSubstr(std::string(mh::HISTORY_SCHEMA_STEPS[2])));
  EXPECT_EQ(read_file(db), before);
  EXPECT_EQ(query_int(db, "PRAGMA user_version"), 1);
  // Step 2 had already added this column in the same run. A count of 0 shows that it was undone
  // together with the failing step.
  EXPECT_EQ(query_int(db,
                      "SELECT COUNT(*) FROM pragma_table_info('transcription_history') "
                      "WHERE name = 'post_processed_text'"),
            0);
  // A journal left behind would mean that the transaction had not been closed properly.
  EXPECT_FALSE(fs::exists(dir.path() / "history.db-journal"));
}

TEST(HistorySchema, AdoptionIsKeptWhenTheMigrationAfterItFails) {
  TempDir dir;
  fs::path db = dir.path() / "history.db";
  make_at_version(db, 4);  // every column present, so step 3 will fail
  exec(db, "PRAGMA user_version = 0");
  // Two successful rows make the adopted version 2, so the migration begins with step 3, whose
  // column is already there.
  add_legacy(db, {{1, 1}, {2, 1}});
  LogCapture log;
  ASSERT_FALSE(mh::init_database(db).has_value());
  // The adopted number is stored apart from the migration's transaction. Were it part of it, the
  // rollback would bring it back to 0.
  EXPECT_EQ(query_int(db, "PRAGMA user_version"), 2);
  EXPECT_TRUE(log.contains("INFO Migration tracking converted: user_version set to 2"));
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM _sqlx_migrations"), 2) << "legacy table stays";
}

TEST(HistorySchema, CurrentDatabaseStartsNoTransaction) {
  TempDir dir;
  fs::path db = dir.path() / "history.db";
  make_at_version(db, 4);
  LogCapture log;
  ASSERT_TRUE(mh::init_database(db).has_value());
  EXPECT_TRUE(log.contains("DEBUG no migration to run, db already up to date"));
  // Checked together with the line above, which shows that the run got as far as deciding there
  // was nothing to do.
  EXPECT_FALSE(log.contains("TRACE start migration transaction"));
}

TEST(HistoryManagerCreate, CreatesTheRecordingsFolderOnlyWhenMissing) {
  TempDir dir;
  fs::path data = dir.path() / "com.tarvikstudios.velmo";
  {
    // The inner scope ends the first manager and its log capture before the second create, so the
    // later check sees only lines from the second run.
    LogCapture log;
    auto m = mh::HistoryManager::create(data, {});
    ASSERT_TRUE(m.has_value()) << m.error().text();
    EXPECT_TRUE(fs::is_directory(data / "recordings"));
    EXPECT_TRUE(fs::exists(data / "history.db"));
    EXPECT_TRUE(log.contains("DEBUG Created recordings directory: \"" +
                             (data / "recordings").string() + "\""));
    EXPECT_TRUE(
        log.contains("INFO Initializing database at \"" + (data / "history.db").string() + "\""));
  }
  LogCapture log;
  ASSERT_TRUE(mh::HistoryManager::create(data, {}).has_value());
  EXPECT_FALSE(log.contains_prefix("DEBUG Created recordings directory"));
}

TEST(HistoryManagerCreate, FailsWhenTheFolderCannotBeMade) {
  TempDir dir;
  // A plain file where a parent folder is needed makes the creation fail whatever rights the test
  // runs with, which removing permissions would not do for an administrator.
  write_file(dir.path() / "file", "x");
  auto m = mh::HistoryManager::create(dir.path() / "file" / "app", {});
  ASSERT_FALSE(m.has_value());
  EXPECT_THAT(m.error().text(), HasSubstr("Failed to create recordings directory"));
}

}  // namespace
}  // namespace velmo_test::history
