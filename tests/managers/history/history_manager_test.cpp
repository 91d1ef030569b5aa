/*
 * Runs the history manager against a real SQLite file and a real recordings folder in a temporary
 * directory. Rows enter through direct SQL that bypasses the manager; its methods then act on
 * them, and the tests compare the returned value, the stored row, the files on disk, the emitted
 * events and the log lines. The same SQL route stages failures, such as a column holding the wrong
 * storage type or a trigger that aborts a write. A successful change is expected to emit one
 * event, while a failed change must leave row, file and event list as they were.
 */
#include "managers/history/history_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "managers/history/history_test_support.h"
#include "managers/history/recording_files.h"

namespace velmo_test::history {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Reduces a listing to its timestamps so that order can be compared in one line. It uses EXPECT
// because the ASSERT macros return void and cannot stand in a function that returns a value.
std::vector<std::int64_t> listed_timestamps(const mh::HistoryManager& m) {
  auto entries = m.get_history_entries();
  EXPECT_TRUE(entries.has_value()) << (entries ? "" : entries.error().text());
  std::vector<std::int64_t> out;
  for (const auto& e : *entries)
    out.push_back(e.timestamp);
  return out;
}

TEST(HistoryListing, NewestFirstAndEmptyTableGivesNothing) {
  HistoryFixture f;
  EXPECT_TRUE(f.manager->get_history_entries()->empty());
  f.add({.file_name = "a.wav", .timestamp = 100});
  f.add({.file_name = "b.wav", .timestamp = 300});
  f.add({.file_name = "c.wav", .timestamp = 200});
  // The rows went in as 100, 300, 200, so neither insertion order nor its reverse (200, 300, 100)
  // would pass; only sorting by timestamp does.
  EXPECT_THAT(listed_timestamps(*f.manager), ElementsAre(300, 200, 100));
}

TEST(HistoryListing, JsonFormHasEveryFieldInOrder) {
  HistoryFixture f;
  auto id =
      f.add({.file_name = "a.wav", .timestamp = 42, .saved = 1, .title = "T", .text = "hello"});
  // The insert helper leaves the post-processing columns NULL, so two of them are filled here. The
  // prompt stays NULL to show that an absent value appears as null instead of being dropped.
  exec(f.db(),
       "UPDATE transcription_history SET post_processed_text = 'Hello.', "
       "post_process_action_key = 3 WHERE id = " +
           std::to_string(id));
  auto entries = f.manager->get_history_entries();
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 1u);
  // Comparing the dumped text, not a parsed object, makes the key order part of the check. The
  // stored integer 1 must also come out as the boolean true.
  EXPECT_EQ(mh::to_json((*entries)[0]).dump(),
            "{\"id\":" + std::to_string(id) +
                ",\"file_name\":\"a.wav\",\"timestamp\":42,\"saved\":true,\"title\":\"T\","
                "\"transcription_text\":\"hello\",\"post_processed_text\":\"Hello.\","
                "\"post_process_prompt\":null,\"post_process_action_key\":3}");
}

// One stored value and how the reader must take it. With ok true, check inspects the entry; with
// ok false, check is null and is not called, and error_fragment must occur in the error.
struct RowRuleCase {
  std::string name;
  std::string column_sql;  // SET clause applied to the one row
  bool ok;
  std::function<void(const mh::HistoryEntry&)> check;
  std::string error_fragment;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failure messages
// instead of the bytes of the struct.
void PrintTo(const RowRuleCase& c, std::ostream* os) {
  *os << c.name;
}

class RowRules : public ::testing::TestWithParam<RowRuleCase> {};

TEST_P(RowRules, ReadEachColumnByItsRule) {
  const auto& c = GetParam();
  HistoryFixture f;
  auto id = f.add({});
  // A second, well-formed row shows that one unreadable row fails the whole listing; the reader
  // may not skip it and return the rest.
  f.add({.file_name = "b.wav", .timestamp = 5});
  // SQLite lets a column hold a value of another storage type, so a blob in title or a real number
  // in timestamp is stored as given and meets the type check when it is read.
  exec(f.db(),
       "UPDATE transcription_history SET " + c.column_sql + " WHERE id = " + std::to_string(id));
  auto list = f.manager->get_history_entries();
  auto one = f.manager->get_entry_by_id(id);
  if (c.ok) {
    ASSERT_TRUE(list.has_value()) << list.error().text();
    // Two layers are checked: the outer one says that the query worked, the inner one that a row
    // with this id exists.
    ASSERT_TRUE(one.has_value() && one->has_value());
    c.check(**one);
  } else {
    ASSERT_FALSE(list.has_value()) << "the whole list fails";
    ASSERT_FALSE(one.has_value());
    EXPECT_THAT(list.error().text(), HasSubstr(c.error_fragment));
  }
}

// The action key separates two kinds of bad value: an integer outside 0 to 255 reads as absent,
// while a value of the wrong storage type is an error. Indexes in the messages count selected
// columns from 0, so title is 4 and the action key is 8. In the UTF-8 case c3 opens a two-byte
// sequence that 28 cannot continue, and the CAST keeps the storage class as text so that the type
// check passes first.
INSTANTIATE_TEST_SUITE_P(
    History, RowRules,
    ::testing::Values(
        RowRuleCase{"KeyNull", "post_process_action_key = NULL", true,
                    [](const mh::HistoryEntry& e) { EXPECT_FALSE(e.post_process_action_key); }},
        RowRuleCase{"Key255", "post_process_action_key = 255", true,
                    [](const mh::HistoryEntry& e) {
                      // 255 is the largest value the 8-bit type holds. Plain narrowing would turn
                      // the next cases into real-looking keys, 300 into 44 and -1 into 255, which
                      // is why they must read as absent.
                      EXPECT_EQ(e.post_process_action_key, std::optional<std::uint8_t>(255));
                    }},
        RowRuleCase{"Key300", "post_process_action_key = 300", true,
                    [](const mh::HistoryEntry& e) { EXPECT_FALSE(e.post_process_action_key); }},
        RowRuleCase{"KeyMinus1", "post_process_action_key = -1", true,
                    [](const mh::HistoryEntry& e) { EXPECT_FALSE(e.post_process_action_key); }},
        RowRuleCase{"Saved7", "saved = 7", true,
                    [](const mh::HistoryEntry& e) { EXPECT_TRUE(e.saved); }},
        RowRuleCase{"PromptNull", "post_process_prompt = NULL", true,
                    [](const mh::HistoryEntry& e) { EXPECT_FALSE(e.post_process_prompt); }},
        RowRuleCase{"TitleBlob", "title = x'00ff'", false, nullptr,
                    "Invalid column type Blob at index: 4, name: title"},
        RowRuleCase{"TextNotUtf8", "transcription_text = CAST(x'c328' AS TEXT)", false, nullptr,
                    "Invalid UTF-8"},
        RowRuleCase{"TimestampReal", "timestamp = 1.5", false, nullptr,
                    "Invalid column type Real at index: 2, name: timestamp"},
        RowRuleCase{"KeyText", "post_process_action_key = 'x'", false, nullptr,
                    "Invalid column type Text at index: 8"},
        RowRuleCase{"PostTextBlob", "post_processed_text = x'00'", false, nullptr,
                    "Invalid column type Blob at index: 6"}),
    [](const auto& info) { return info.param.name; });

TEST(HistoryEntryById, UnknownIdIsNothing) {
  HistoryFixture f;
  auto r = f.manager->get_entry_by_id(999);
  // An unknown id is a successful lookup with an empty result, so callers must test both layers
  // before using the entry.
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
}

TEST(HistoryToggle, FlipsTheStoredValueAndEmitsEachTime) {
  HistoryFixture f;
  // Six filler rows take ids 1 to 6, so the row under test gets id 7, which the SQL and log texts
  // below spell out.
  for (int i = 1; i < 7; ++i)
    f.add({.file_name = std::to_string(i) + ".wav"});
  auto id = f.add({});
  ASSERT_EQ(id, 7);
  LogCapture log;
  ASSERT_TRUE(f.manager->toggle_saved_status(id).has_value());
  EXPECT_EQ(query_int(f.db(), "SELECT saved FROM transcription_history WHERE id = 7"), 1);
  EXPECT_TRUE(log.contains("DEBUG Toggled saved status for entry 7: true"));
  ASSERT_TRUE(f.manager->toggle_saved_status(id).has_value());
  EXPECT_EQ(query_int(f.db(), "SELECT saved FROM transcription_history WHERE id = 7"), 0);
  EXPECT_TRUE(log.contains("DEBUG Toggled saved status for entry 7: false"));
  // One event per toggle. The payload is null, so a listener learns that something changed but not
  // which entry.
  ASSERT_EQ(f.events->sent.size(), 2u);
  for (const auto& [name, payload] : f.events->sent) {
    EXPECT_EQ(name, "history-updated");
    EXPECT_TRUE(payload.is_null());
  }
  // Another stored truth value reads as saved and becomes 0.
  exec(f.db(), "UPDATE transcription_history SET saved = 7 WHERE id = 7");
  // The flip works on the truth value: 7 counts as saved, so its opposite is stored as 0.
  ASSERT_TRUE(f.manager->toggle_saved_status(id).has_value());
  EXPECT_EQ(query_int(f.db(), "SELECT saved FROM transcription_history WHERE id = 7"), 0);
}

// If reading and writing the flag were separate steps, two threads could both read 0 and both
// write 1, and two successful calls would flip the entry once. The flip must therefore be atomic
// across threads sharing one manager.
TEST(HistoryToggle, ConcurrentTogglesAreNeverLost) {
  HistoryFixture f;
  auto id = f.add({});
  constexpr int kPerThread = 40;
  std::atomic<int> failures{0};
  auto work = [&] {
    for (int i = 0; i < kPerThread; ++i) {
      // Worker threads only count failures in an atomic; the main thread asserts on the total
      // after joining them.
      if (!f.manager->toggle_saved_status(id)) ++failures;
    }
  };
  std::thread a(work), b(work), c(work);
  a.join();
  b.join();
  c.join();
  // This comes first because the parity check below means nothing if one of the toggles failed.
  ASSERT_EQ(failures.load(), 0);
  // 120 toggles: an even number, so the entry ends where it began.
  EXPECT_EQ(query_int(f.db(), "SELECT saved FROM transcription_history"), 0);
  // The joins put every emit before this read, so the list is read without its mutex. The count is
  // 3 times 40, which also catches a toggle that reported success without an event.
  EXPECT_EQ(f.events->sent.size(), 3u * kPerThread);
}

TEST(HistoryToggle, FailuresChangeNothingAndEmitNothing) {
  HistoryFixture f;
  // Unlike delete and text update, which accept an unknown id, a toggle needs the current value
  // and so fails when there is no row.
  auto r = f.manager->toggle_saved_status(999);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "Query returned no rows");

  auto id = f.add({});
  exec(f.db(), "UPDATE transcription_history SET saved = x'01' WHERE id = " + std::to_string(id));
  r = f.manager->toggle_saved_status(id);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().text(), HasSubstr("Invalid column type Blob"));
  // The value is still a blob, so the failed toggle did not overwrite what it could not read.
  EXPECT_EQ(query_int(f.db(), "SELECT typeof(saved) = 'blob' FROM transcription_history"), 1);
  EXPECT_TRUE(f.events->sent.empty());
}

TEST(HistoryToggle, EmissionFailureIsLoggedNotReturned) {
  HistoryFixture f;
  auto id = f.add({});
  // From here the fake sink refuses every event. The toggle must still report success, because a
  // lost notification does not undo the stored change; the failure shows up in the log instead.
  f.events->fail = true;
  LogCapture log;
  EXPECT_TRUE(f.manager->toggle_saved_status(id).has_value());
  EXPECT_TRUE(log.contains("ERROR Failed to emit history-updated event: window gone"));
}

TEST(HistoryDelete, RemovesRowAndRecordingAndEmits) {
  HistoryFixture f;
  auto keep = f.add({.file_name = "keep.wav"}, "keep");
  auto id = f.add({.file_name = "gone.wav"}, std::string(200000, 'a'));
  LogCapture log;
  ASSERT_TRUE(f.manager->delete_entry(id).has_value());
  EXPECT_FALSE(fs::exists(f.recordings() / "gone.wav"));
  EXPECT_TRUE(fs::exists(f.recordings() / "keep.wav"));
  // The arrow reaches through the outer result to the optional inside it, so this asks whether a
  // row was found, not whether the query worked.
  EXPECT_FALSE(f.manager->get_entry_by_id(id)->has_value());
  EXPECT_TRUE(f.manager->get_entry_by_id(keep)->has_value());
  EXPECT_TRUE(log.contains("DEBUG Deleted history entry with id: " + std::to_string(id)));
  EXPECT_EQ(f.events->sent.size(), 1u);
}

TEST(HistoryDelete, MissingRecordingOrUnknownIdStillSucceeds) {
  HistoryFixture f;
  auto id = f.add({.file_name = "never-written.wav"});
  // No file was ever written for this row. A missing recording must not block the delete, or such
  // an entry could not be removed from the history.
  ASSERT_TRUE(f.manager->delete_entry(id).has_value());
  EXPECT_EQ(f.count(), 0);
  ASSERT_TRUE(f.manager->delete_entry(999).has_value());
  // The delete of id 999 matched no row and still emitted, so the event says that a delete ran,
  // not that a row went away.
  EXPECT_EQ(f.events->sent.size(), 2u);
}

TEST(HistoryDelete, FailedRowDeleteKeepsTheRecording) {
  HistoryFixture f;
  auto id = f.add({.file_name = "a.wav"}, "audio");
  // The trigger makes SQLite abort the row delete. The recording must then survive, which requires
  // the row to go first and the file afterwards; the other order could leave an entry whose audio
  // is lost.
  exec(f.db(),
       "CREATE TRIGGER keep BEFORE DELETE ON transcription_history "
       "BEGIN SELECT RAISE(ABORT, 'rows are kept'); END;");
  auto r = f.manager->delete_entry(id);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().text(), HasSubstr("rows are kept"));
  EXPECT_EQ(read_file(f.recordings() / "a.wav"), "audio");
  EXPECT_EQ(f.count(), 1);
  EXPECT_TRUE(f.events->sent.empty());
}

class BadFileName : public ::testing::TestWithParam<std::string> {};

// For a name that is not a plain file name in the recordings folder, the row goes and the file
// step is passed over without an error, so a bad row can still be cleared.
TEST_P(BadFileName, DeletesTheRowAndTouchesNoFile) {
  HistoryFixture f;
  // A file beside the recordings folder that a crafted name could reach.
  write_file(f.dir.path() / "victim.wav", "precious");
  write_file(f.dir.path() / "history.db-copy", "precious");
  // No recording is passed, so the fixture stores the name in the row without writing a file under
  // it.
  auto id = f.add({.file_name = GetParam()});
  auto r = f.manager->delete_entry(id);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(f.count(), 0);
  EXPECT_EQ(read_file(f.dir.path() / "victim.wav"), "precious");
  EXPECT_EQ(read_file(f.dir.path() / "history.db-copy"), "precious");
  // The names "." and the empty string resolve to the recordings folder itself, and ".." to its
  // parent, so a careless delete would aim at a directory.
  EXPECT_TRUE(fs::is_directory(f.recordings()));
  EXPECT_EQ(f.events->sent.size(), 1u);
}

// Joining an absolute name with fs::path's slash operator drops the folder on its left, so
// "/tmp/victim.wav" would escape without any "..". Backslash and drive-letter forms are ordinary
// characters on POSIX but are held to the same outcome. The last name passes its length of 7 so
// that the NUL and the "b" after it are kept; without it the string would end at "a.wav".
INSTANTIATE_TEST_SUITE_P(History, BadFileName,
                         ::testing::Values("../victim.wav", "..", ".", "", "/tmp/victim.wav",
                                           "sub/a.wav", "..\\victim.wav", "C:victim.wav",
                                           std::string("a.wav\0b", 7)));

TEST(HistoryDelete, SymbolicLinkIsRemovedButItsTargetIsUntouched) {
  HistoryFixture f;
  fs::path outside = f.dir.path() / "outside.wav";
  write_file(outside, "precious");
  fs::create_symlink(outside, f.recordings() / "link.wav");
  auto id = f.add({.file_name = "link.wav"});
  ASSERT_TRUE(f.manager->delete_entry(id).has_value());
  // symlink_status looks at the link itself. A plain exists() follows the link and would also
  // answer false for a link left dangling.
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.recordings() / "link.wav")));
  EXPECT_EQ(read_file(outside), "precious");
}

TEST(HistoryDelete, ARecordingLinkedToAFileOutsideLeavesThatFileUntouched) {
  HistoryFixture f;
  fs::path outside = f.dir.path() / "outside.wav";
  write_file(outside, std::string(200000, 'a'));
  // Both names now lead to the same file data. Deleting may therefore only unlink the name in the
  // recordings folder; truncating or overwriting the contents first would destroy the outside file
  // too.
  fs::create_hard_link(outside, f.recordings() / "hard.wav");
  auto id = f.add({.file_name = "hard.wav"});
  ASSERT_TRUE(f.manager->delete_entry(id).has_value());
  EXPECT_FALSE(fs::exists(f.recordings() / "hard.wav"));
  EXPECT_EQ(read_file(outside), std::string(200000, 'a'));
}

TEST(HistoryRecordingFile, UnremovableFileIsLoggedOnly) {
  TempDir dir;
  LogCapture log;
  // Called directly, without a manager or database. The failure surfaces as a log line with the
  // quoted path and the system's message, so a caller has to read the log to learn of it.
  mh::delete_recording_file(dir.path() / "missing.wav");
  EXPECT_TRUE(log.contains("ERROR Failed to delete file \"" +
                           (dir.path() / "missing.wav").string() +
                           "\": No such file or directory"));
}

TEST(HistoryUpdateText, ChangesOnlyTheTextAndEmits) {
  HistoryFixture f;
  auto id = f.add({.file_name = "a.wav", .timestamp = 9, .saved = 1, .title = "T"}, "audio");
  // The optional columns get values first, so that an update which wiped them would show up in the
  // comparison below.
  exec(f.db(),
       "UPDATE transcription_history SET post_processed_text = 'p', "
       "post_process_prompt = 'q', post_process_action_key = 2");
  auto before = f.manager->get_entry_by_id(id).value().value();
  LogCapture log;
  // Quotes and SQL inside the text must come back unchanged, which holds when the text is bound as
  // a parameter and fails when it is pasted into the statement.
  ASSERT_TRUE(f.manager->update_transcription_text(id, "new 'text'; DROP TABLE x").has_value());
  auto after = f.manager->get_entry_by_id(id).value().value();
  // Changing this one field in the earlier copy and comparing whole entries catches a change in
  // any other field.
  before.transcription_text = "new 'text'; DROP TABLE x";
  EXPECT_EQ(after, before);
  EXPECT_EQ(read_file(f.recordings() / "a.wav"), "audio");
  EXPECT_TRUE(log.contains("DEBUG Updated transcription text for entry " + std::to_string(id)));
  EXPECT_EQ(f.events->sent.size(), 1u);
  // An unknown id changes nothing and still emits.
  ASSERT_TRUE(f.manager->update_transcription_text(999, "x").has_value());
  EXPECT_EQ(f.events->sent.size(), 2u);
}

TEST(HistoryConnection, DatabaseFailureBecomesTheErrorText) {
  HistoryFixture f;
  // With the file gone and a directory in its place, the next call fails only if it goes back to
  // the path. A connection kept open since creation could go on reading the removed file on POSIX
  // systems.
  fs::remove(f.db());
  fs::create_directory(f.db());
  auto r = f.manager->get_history_entries();
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().text().empty());
}

// The database and the recordings folder are the user's alone, made so and repaired so.
TEST(HistoryFiles, DatabaseAndRecordingsAreTheUsersAlone) {
  // Masking with perms::all keeps the nine read, write and execute bits and drops set-id and
  // sticky bits from the comparison.
  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  // Under this mask new files would normally be open to group and others for reading, so the
  // strict modes below must come from the manager. The mask belongs to the whole process, so it is
  // put back before the ASSERT that could leave the test early.
  const mode_t old_mask = ::umask(022);
  {
    HistoryFixture fresh;
    EXPECT_EQ(mode(fresh.db()), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(mode(fresh.recordings()), fs::perms::owner_all);
  }
  TempDir dir;
  fs::create_directories(dir.path() / "recordings");
  write_file(dir.path() / "recordings" / "a.wav", "audio");
  fs::permissions(dir.path() / "recordings", fs::perms::owner_all | fs::perms::group_read |
                                                 fs::perms::group_exec | fs::perms::others_read |
                                                 fs::perms::others_exec);
  {
    // The fixture supplies a database with a valid schema. Its own folder disappears at the end of
    // this block, and the copy stays behind.
    HistoryFixture first;  // a database of an earlier run, opened to group and others below
    fs::copy_file(first.db(), dir.path() / "history.db");
  }
  fs::permissions(dir.path() / "history.db", fs::perms::owner_read | fs::perms::owner_write |
                                                 fs::perms::group_read | fs::perms::others_read);
  // Opening an existing folder must tighten both modes, from 0644 to 0600 for the database and
  // from 0755 to 0700 for the recordings, without touching the recording inside.
  auto m = mh::HistoryManager::create(
      dir.path(), {std::make_shared<FakeSettings>(), std::make_shared<FakeEvents>(),
                   std::make_shared<FakeClock>()});
  ::umask(old_mask);
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(mode(dir.path() / "history.db"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(mode(dir.path() / "recordings"), fs::perms::owner_all);
  EXPECT_EQ(read_file(dir.path() / "recordings" / "a.wav"), "audio");
}

}  // namespace
}  // namespace velmo_test::history
