/*
 * Checks which history rows and recordings a clean-up removes, and which it must leave alone. A
 * test fills a HistoryFixture with rows, sets the retention period, limit or clock, runs the
 * manager, and then compares the table, the recordings folder and often the log. Two parameterised
 * suites cover removal by count and removal by age; the single tests cover the period that never
 * removes, missing recordings, bad file names, refused deletes and locking. Settings and clock
 * have to be in place before the clean-up call, which reads them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "managers/history/history_manager.h"
#include "managers/history/history_test_support.h"

namespace velmo_test::history {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Period = mh::RecordingRetentionPeriod;

// Reads the table through its own connection, so the result is what was really stored. Timestamps
// stand in for row identities, which works because the tests using this give each row a different
// one. The sort lets expected lists be written oldest first.
std::vector<std::int64_t> remaining_timestamps(const fs::path& db) {
  auto c = open_db(db);
  auto s = c.prepare("SELECT timestamp FROM transcription_history ORDER BY timestamp");
  std::vector<std::int64_t> out;
  while (*s->step())
    out.push_back(s->column_int64(0));
  return out;
}

struct LimitCase {
  std::string name;
  std::vector<int> saved;  // one entry per row, timestamps 1, 2, ...
  std::uint64_t limit;
  std::vector<std::int64_t> remaining;
  // Also selects the log check: above 0 the line with this number must appear, at 0 no such line
  // may appear at all.
  std::size_t recordings_removed;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failures instead
// of raw bytes.
void PrintTo(const LimitCase& c, std::ostream* os) {
  *os << c.name;
}

class PreserveLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(PreserveLimit, KeepsTheNewestUnsavedEntries) {
  const auto& c = GetParam();
  HistoryFixture f;
  for (std::size_t i = 0; i < c.saved.size(); ++i) {
    auto ts = static_cast<std::int64_t>(i + 1);
    // Timestamp and file name come from the same number, so row 3 owns 3.wav and a higher number
    // means a newer row.
    f.add({.file_name = std::to_string(ts) + ".wav", .timestamp = ts, .saved = c.saved[i]},
          "audio");
  }
  f.settings->period = Period::PreserveLimit;
  f.settings->limit = c.limit;
  LogCapture log;
  ASSERT_TRUE(f.manager->cleanup_old_entries().has_value());
  EXPECT_THAT(remaining_timestamps(f.db()), ElementsAreArray(c.remaining));
  for (std::size_t i = 0; i < c.saved.size(); ++i) {
    auto ts = static_cast<std::int64_t>(i + 1);
    bool kept = std::find(c.remaining.begin(), c.remaining.end(), ts) != c.remaining.end();
    // Row and recording must share one fate: a file left without its row, or a row left without
    // its file, fails here.
    EXPECT_EQ(fs::exists(f.recordings() / (std::to_string(ts) + ".wav")), kept) << ts;
  }
  if (c.recordings_removed > 0) {
    EXPECT_TRUE(log.contains("DEBUG Cleaned up " + std::to_string(c.recordings_removed) +
                             " old history entries by count"));
  } else {
    EXPECT_FALSE(log.contains_prefix("DEBUG Cleaned up"));
  }
  EXPECT_TRUE(f.events->sent.empty()) << "clean-up sends no event";
}

// With seven unsaved rows and limit 5, timestamps 1 and 2 go. Saved rows neither use up the limit
// nor get removed: three saved and five unsaved with limit 5 lose nothing. UINT64_MAX would turn
// into -1 if it were narrowed to a signed 64-bit number, and must still mean that everything
// stays.
INSTANTIATE_TEST_SUITE_P(
    History, PreserveLimit,
    ::testing::Values(
        LimitCase{"SevenWithLimit5", {0, 0, 0, 0, 0, 0, 0}, 5, {3, 4, 5, 6, 7}, 2},
        LimitCase{"SevenWithLimit0", {0, 0, 0, 0, 0, 0, 0}, 0, {}, 7},
        LimitCase{"SavedDoNotCount", {1, 1, 1, 0, 0, 0, 0, 0}, 5, {1, 2, 3, 4, 5, 6, 7, 8}, 0},
        LimitCase{"LimitEqualsUnsaved", {0, 0, 0}, 3, {1, 2, 3}, 0},
        LimitCase{"SavedOldestSurvivesLimit0", {1, 0, 0}, 0, {1}, 2},
        LimitCase{"HugeLimit", {0, 0}, UINT64_MAX, {1, 2}, 0}),
    [](const auto& info) { return info.param.name; });

struct RetentionCase {
  Period period;
  std::int64_t seconds;
};

void PrintTo(const RetentionCase& c, std::ostream* os) {
  *os << mh::retention_period_name(c.period);
}

class RetentionPeriod : public ::testing::TestWithParam<RetentionCase> {};

TEST_P(RetentionPeriod, RemovesUnsavedEntriesOlderThanTheCutoffOnly) {
  const auto& c = GetParam();
  HistoryFixture f;
  const std::int64_t now = 1'800'000'000;
  // For Days3 this is 1800000000 - 259200 = 1799740800. The row one second older must go, and the
  // row exactly on the cutoff must stay, which pins the comparison as strictly older.
  const std::int64_t cutoff = now - c.seconds;
  f.clock->now = now;
  f.add({.file_name = "older.wav", .timestamp = cutoff - 1}, "audio");
  f.add({.file_name = "boundary.wav", .timestamp = cutoff}, "audio");
  f.add({.file_name = "newer.wav", .timestamp = now}, "audio");
  // Far older than any cutoff used here, so only its saved flag can keep it.
  f.add({.file_name = "saved.wav", .timestamp = 1, .saved = 1}, "audio");
  // Deleted like older.wav but without a recording, so two rows go while the log line below counts
  // 1.
  f.add({.file_name = "no-file.wav", .timestamp = 2});
  f.settings->period = c.period;
  f.settings->limit = 0;  // ignored outside preserve_limit
  LogCapture log;
  ASSERT_TRUE(f.manager->cleanup_old_entries().has_value());
  // The explicit type on the first element makes the whole list std::int64_t, as the other two
  // already are.
  EXPECT_THAT(remaining_timestamps(f.db()), ElementsAreArray({std::int64_t{1}, cutoff, now}));
  EXPECT_FALSE(fs::exists(f.recordings() / "older.wav"));
  EXPECT_TRUE(fs::exists(f.recordings() / "boundary.wav"));
  EXPECT_TRUE(fs::exists(f.recordings() / "saved.wav"));
  EXPECT_TRUE(log.contains("DEBUG Cleaned up 1 old history entries based on retention period"));
}

// Days are 86400 seconds: 3 days are 259200, 14 days 1209600. Three months count as 90 days,
// 7776000, not as calendar months.
INSTANTIATE_TEST_SUITE_P(History, RetentionPeriod,
                         ::testing::Values(RetentionCase{Period::Days3, 259200},
                                           RetentionCase{Period::Weeks2, 1209600},
                                           RetentionCase{Period::Months3, 7776000}));

TEST(HistoryCleanup, NeverRemovesNothingAndOpensNoDatabase) {
  HistoryFixture f;
  f.add({.timestamp = 1}, "audio");
  f.settings->period = Period::Never;
  f.settings->limit = 0;
  // Were the database opened, SQLite would fail on a folder in its place.
  fs::path moved = f.dir.path() / "moved.db";
  // Swapped only after the row is added, because adding needs the real database, and swapped back
  // before the row is counted.
  fs::rename(f.db(), moved);
  fs::create_directory(f.db());
  ASSERT_TRUE(f.manager->cleanup_old_entries().has_value());
  fs::remove(f.db());
  fs::rename(moved, f.db());
  EXPECT_EQ(f.count(), 1);
}

TEST(HistoryCleanup, EntriesWithoutRecordingsAreDeletedWithoutTheLogLine) {
  HistoryFixture f;
  // Days3 puts the cutoff at 10000000 - 259200 = 9740800, so timestamps 1 and 2 are both expired.
  f.clock->now = 10'000'000;
  f.add({.file_name = "a.wav", .timestamp = 1});
  f.add({.file_name = "b.wav", .timestamp = 2});
  f.settings->period = Period::Days3;
  LogCapture log;
  ASSERT_TRUE(f.manager->cleanup_old_entries().has_value());
  EXPECT_EQ(f.count(), 0);
  EXPECT_FALSE(log.contains_prefix("DEBUG Cleaned up"));
}

TEST(HistoryCleanup, ARowWithABadFileNameIsSkippedAndTheOthersCleaned) {
  HistoryFixture f;
  write_file(f.dir.path() / "victim.wav", "precious");
  f.add({.file_name = "a.wav", .timestamp = 1}, "audio");
  // The name climbs out of the recordings folder and points at victim.wav. The id is kept for the
  // separate delete at the end.
  auto bad = f.add({.file_name = "../victim.wav", .timestamp = 2});
  f.add({.file_name = "c.wav", .timestamp = 3}, "audio");
  // Only the limit is set, so this relies on the fixture starting in the count-based period. Limit
  // 0 selects all three rows, and the one left over is the bad one; skipping it does not make the
  // clean-up fail.
  f.settings->limit = 0;
  ASSERT_TRUE(f.manager->cleanup_old_entries().has_value());
  EXPECT_EQ(f.count(), 1);
  EXPECT_FALSE(fs::exists(f.recordings() / "a.wav"));
  EXPECT_FALSE(fs::exists(f.recordings() / "c.wav"));
  EXPECT_EQ(read_file(f.dir.path() / "victim.wav"), "precious");
  // The bad row itself can still be deleted, its name never touching a file.
  ASSERT_TRUE(f.manager->delete_entry(bad).has_value());
  EXPECT_EQ(f.count(), 0);
  EXPECT_EQ(read_file(f.dir.path() / "victim.wav"), "precious");
}

TEST(HistoryCleanup, FailedDeleteKeepsThatRowAndItsRecording) {
  HistoryFixture f;
  f.add({.file_name = "1.wav", .timestamp = 1}, "audio");
  f.add({.file_name = "2.wav", .timestamp = 2}, "audio");
  f.add({.file_name = "3.wav", .timestamp = 3}, "audio");
  // Deletes of the oldest row are refused; the newer one to be removed goes first.
  exec(f.db(),
       "CREATE TRIGGER keep BEFORE DELETE ON transcription_history WHEN old.timestamp = 1 "
       "BEGIN SELECT RAISE(ABORT, 'kept'); END;");
  // Row 3 is within the limit, so rows 2 and 1 are to be removed, in that order. Row 2 and its
  // file are gone before the trigger refuses row 1, and 1.wav surviving shows that a recording is
  // not removed when its row could not be.
  f.settings->limit = 1;
  auto r = f.manager->cleanup_old_entries();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().text(), HasSubstr("kept"));
  EXPECT_THAT(remaining_timestamps(f.db()), ElementsAreArray({1, 3}));
  EXPECT_TRUE(fs::exists(f.recordings() / "1.wav"));
  EXPECT_FALSE(fs::exists(f.recordings() / "2.wav"));
}

TEST(HistoryCleanup, ManyRowsAreDeletedWithoutLockingThemselvesOut) {
  // The SELECT is finished before the deletes: a read still open on the same file would make
  // every DELETE wait for the busy timeout and fail with "database is locked".
  HistoryFixture f;
  // Forty titles of 3000 characters come to about 120000 bytes, far more than one database page
  // holds.
  std::string long_title(3000, 't');  // rows over several pages
  for (int i = 1; i <= 40; ++i) {
    f.add({.file_name = std::to_string(i) + ".wav", .timestamp = i, .title = long_title});
  }
  f.settings->limit = 2;
  auto r = f.manager->cleanup_old_entries();
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_THAT(remaining_timestamps(f.db()), ElementsAreArray({39, 40}));
}

TEST(HistoryDeleteEntries, EmptyListOpensNothingAndCountsRecordings) {
  HistoryFixture f;
  EXPECT_EQ(f.manager->delete_entries({}).value(), 0u);
  auto a = f.add({.file_name = "a.wav"}, "audio");
  auto b = f.add({.file_name = "b.wav"});
  // Only a.wav exists on disk, so the result is 1 although two rows are deleted. Id 999 has no row
  // and is not treated as an error.
  EXPECT_EQ(f.manager->delete_entries({{a, "a.wav"}, {b, "b.wav"}, {999, "c.wav"}}).value(), 1u);
  EXPECT_EQ(f.count(), 0);
}

}  // namespace
}  // namespace velmo_test::history
