/*
 * Drives the JSON file store through real files in a temporary folder and checks what lands on
 * disk, when, and in how many writes. A test typically opens a store by path, changes keys in
 * memory with set, then forces the save with flush or awaits it with wait_until_saved before
 * reading the file. A replacement fsync lets one test stop a save halfway; its flags are shared by
 * the whole program under one mutex. The death test runs its bodies in child processes and
 * inspects their files from the parent.
 */
#include "desktop/store/store.h"

#include "settings/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include <dlfcn.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

// A save can be held inside its file write: this program's own fsync, which takes the place of
// the C library's, waits there while the gate is closed.
namespace fsync_gate {
std::mutex mutex;
std::condition_variable changed;
// One-shot: fsync clears it when it takes the hold, so the save that follows the held one passes
// straight through.
bool hold_next = false;  // the next fsync waits
bool holding = false;    // an fsync is waiting
}  // namespace fsync_gate

// The unmangled C name is what makes calls from the store code bind here. The other tests go
// through it too, so the result of the real call is handed back unchanged.
extern "C" int fsync(int fd) {
  // RTLD_NEXT finds the definition after this one in the search order; a plain lookup by name
  // could return this function and recurse without end.
  static auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  {
    std::unique_lock lock(fsync_gate::mutex);
    if (fsync_gate::hold_next) {
      fsync_gate::hold_next = false;
      fsync_gate::holding = true;
      fsync_gate::changed.notify_all();
      // The wait gives up the mutex while it blocks, which lets the test take it and clear
      // holding. The predicate keeps a spurious wake-up from letting the save go on early.
      fsync_gate::changed.wait(lock, [] { return !fsync_gate::holding; });
    }
  }
  return real(fd);
}

namespace desktop::store {
namespace {

using nlohmann::json;
using velmo_test::read_file;
using velmo_test::TempDir;
using velmo_test::write_file;
namespace fs = std::filesystem;

// Sorted because directory iteration has no defined order, while the tests compare whole lists or
// pick a name by its index.
std::vector<fs::path> siblings(const fs::path& dir) {
  std::vector<fs::path> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Store, FreshStoreIsEmptyAndSavesWhatIsSet) {
  TempDir dir;
  // The folder "sub" does not exist yet, so the first save has to create it.
  const auto file = dir.path() / "sub" / "store.json";
  auto store = Store::open(file).value();
  EXPECT_FALSE(store->get("settings").has_value());
  EXPECT_FALSE(fs::exists(file));  // nothing is written before a change

  // The keys are given as b, a but expected in the file as a, b: a json object orders its keys by
  // name.
  store->set("settings", {{"b", 1}, {"a", {1, 2}}});
  EXPECT_EQ(store->get("settings"), json({{"a", {1, 2}}, {"b", 1}}));  // seen at once
  ASSERT_TRUE(store->wait_until_saved(std::chrono::seconds(5)));
  EXPECT_EQ(
      read_file(file),
      "{\n  \"settings\": {\n    \"a\": [\n      1,\n      2\n    ],\n    \"b\": 1\n  }\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: a newly created store file is
  // readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(siblings(file.parent_path()), std::vector<fs::path>{"store.json"});  // no temp left

  // The same store for the same path; the file is not read again.
  write_file(file, R"({"settings": "changed behind our back"})");
  auto again = Store::open(file).value();
  EXPECT_EQ(again.get(), store.get());
  EXPECT_EQ(again->get("settings"), json({{"a", {1, 2}}, {"b", 1}}));
}

TEST(Store, KeepsOtherKeysOfAnExistingFile) {
  TempDir dir;
  const auto file = dir.path() / "store.json";
  write_file(file, R"({"other": {"x": true}, "settings": 1})");
  auto store = Store::open(file).value();
  EXPECT_EQ(store->get("settings"), json(1));
  // The save rewrites the file as a whole, so "other" survives only if the store loaded it and
  // writes it back along with the changed key.
  store->set("settings", 2);
  ASSERT_TRUE(store->flush());
  EXPECT_EQ(json::parse(read_file(file)), json({{"other", {{"x", true}}}, {"settings", 2}}));
}

TEST(Store, AnUnreadableFileIsKeptAsADatedBackup) {
  // Broken syntax, valid JSON that is not an object (an array and a string), and an empty file all
  // count as unreadable.
  const char* contents[] = {"{not json", "[1, 2]", "\"text\"", ""};
  for (const char* content : contents) {
    TempDir dir;
    const auto file = dir.path() / "settings_store.json";
    write_file(file, content);
    auto store = Store::open(file).value();
    EXPECT_FALSE(store->get("settings").has_value()) << content;

    auto names = siblings(dir.path());
    ASSERT_EQ(names.size(), 2u) << content;
    // The store's own name is a prefix of the backup's name and therefore sorts first, which puts
    // the backup at index 1.
    const std::string backup = names[1].string();
    EXPECT_TRUE(backup.starts_with("settings_store.json.unreadable-")) << backup;
    // The stamp depends on the clock, so just its length is compared: eight digits, a hyphen and
    // six digits.
    EXPECT_EQ(backup.size(), std::string("settings_store.json.unreadable-20260101-000000").size());
    EXPECT_EQ(read_file(dir.path() / backup), content);

    store->set("settings", true);
    ASSERT_TRUE(store->flush());
    EXPECT_EQ(json::parse(read_file(file)), json({{"settings", true}}));
    EXPECT_EQ(read_file(dir.path() / backup), content);  // the backup stays
  }
}

TEST(Store, BackupsOfTheSameSecondGetDistinctNames) {
  TempDir dir;
  const auto file = dir.path() / "s.json";
  write_file(file, "{}");
  auto store = Store::open(file).value();
  auto first = store->backup_file().value();
  // Two calls in a row usually fall within one second. If the clock ticks between them the stamps
  // differ anyway, so the test holds either way.
  auto second = store->backup_file().value();
  EXPECT_NE(first, second);
  EXPECT_TRUE(fs::exists(first));
  EXPECT_TRUE(fs::exists(second));
}

TEST(Store, ABurstOfChangesIsSavedOnceAfterTheLast) {
  TempDir dir;
  const auto file = dir.path() / "store.json";
  auto store = Store::open(file).value();
  std::chrono::steady_clock::time_point last_set;
  for (int i = 0; i < 10; ++i) {
    store->set("settings", i);
    last_set = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // spreads the burst over 50 ms
  }
  ASSERT_TRUE(store->wait_until_saved(std::chrono::seconds(5)));
  const auto saved_after = std::chrono::steady_clock::now() - last_set;
  EXPECT_EQ(store->file_writes(), 1u);
  // A lower bound, since load can lengthen this wait but not shorten it.
  EXPECT_GE(saved_after, Store::kSaveDelay);
  EXPECT_EQ(json::parse(read_file(file)), json({{"settings", 9}}));
}

TEST(Store, ASteadyStreamOfChangesIsStillSavedEverySecond) {
  TempDir dir;
  const auto file = dir.path() / "store.json";
  auto store = Store::open(file).value();
  // Changes 20 ms apart never leave the 100 ms pause the debounce waits for. A loaded machine
  // can still stretch a sleep past it; each such pause may add a save of its own.
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + std::chrono::milliseconds(2600);
  int i = 0;
  unsigned pauses = 0;
  auto last = start;
  while (std::chrono::steady_clock::now() < until) {
    store->set("settings", ++i);
    const auto now = std::chrono::steady_clock::now();
    // The limit sits below the 100 ms of the debounce because the clock is read here, slightly
    // apart from the store's own timing; near misses are counted as pauses too.
    if (now - last >= std::chrono::milliseconds(90)) ++pauses;
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Read before the final wait, so the save that follows the end of the stream is not counted.
  const auto during = store->file_writes();
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  EXPECT_GE(during, 2u);                                          // one per second of the stream
  // The cast above truncates: a stream of 2.6 s gives 2 seconds, so without pauses at most 4
  // writes are accepted for up to about 130 changes.
  EXPECT_LE(during, static_cast<unsigned>(seconds) + 2 + pauses)  // not one per change
      << i << " changes, " << pauses << " pauses";
  ASSERT_TRUE(store->wait_until_saved(std::chrono::seconds(5)));
  EXPECT_EQ(json::parse(read_file(file)), json({{"settings", i}}));
}

TEST(Store, TemporariesOfInterruptedSavesAreRemovedAtOpen) {
  TempDir dir;
  const auto file = dir.path() / "store.json";
  write_file(file, R"({"settings": 1})");
  // What a kill during a save leaves, in the forms earlier versions and this one use.
  write_file(dir.path() / "store.json.tmp-4242-7", "{\"settings\": ");
  write_file(dir.path() / "store.json.tmp-4242-8-0badf00d", "{");
  // Has the same shape but belongs to another store file, so opening store.json must leave it
  // alone.
  write_file(dir.path() / "other.json.tmp-1-1", "another file's");
  auto store = Store::open(file).value();
  EXPECT_EQ(store->get("settings"), json(1));
  EXPECT_EQ(siblings(dir.path()), (std::vector<fs::path>{"other.json.tmp-1-1", "store.json"}));
}

TEST(Store, AnExistingFileKeepsItsModeAndALinkedFileItsLink) {
  TempDir dir;
  fs::create_directories(dir.path() / "real");
  const auto real = dir.path() / "real" / "store.json";
  write_file(real, "{}");
  ::chmod(real.c_str(), 0640);
  const auto link = dir.path() / "store.json";
  // The relative target is resolved from the folder of the link, not from the working directory.
  fs::create_symlink("real/store.json", link);
  auto store = Store::open(link).value();
  store->set("k", 2);
  ASSERT_TRUE(store->flush());
  // Renaming a new file over the link would turn it into a regular file and leave the real one
  // stale; this check and the next rule out both.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(json::parse(read_file(real)), json({{"k", 2}}));
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  // 0640 differs from the 0600 of a new file, so a save that applied the default mode would show
  // up here.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(Store, FlushWritesAPendingChangeAtOnce) {
  TempDir dir;
  const auto file = dir.path() / "store.json";
  auto store = Store::open(file).value();
  EXPECT_TRUE(store->flush());  // nothing pending: no write
  EXPECT_EQ(store->file_writes(), 0u);
  store->set("k", "v");
  ASSERT_TRUE(store->flush());
  EXPECT_EQ(store->file_writes(), 1u);
  EXPECT_EQ(json::parse(read_file(file)), json({{"k", "v"}}));
  // A zero timeout does not wait; it merely asks whether a change is still unsaved.
  EXPECT_TRUE(store->wait_until_saved(std::chrono::milliseconds(0)));
  // The debounced save has nothing left to do.
  store->set("k", "w");
  ASSERT_TRUE(store->wait_until_saved(std::chrono::seconds(5)));
  // One write from the flush and one from the debounce. A third would mean that the flushed change
  // was saved again.
  EXPECT_EQ(store->file_writes(), 2u);
}

TEST(StoreDeathTest, AChangeFlushedBeforeTheProcessIsKilledIsKept) {
  TempDir dir;
  const auto file = dir.path() / "store.json";
  const auto flushed = dir.path() / "flushed.json";
  // SIGKILL cannot be caught, so no destructor or exit handler runs in the child and the flush
  // alone can have written the file.
  EXPECT_EXIT(
      {
        auto store = Store::open(flushed).value();
        store->set("settings", "last change");
        store->flush();
        std::raise(SIGKILL);
      },
      testing::KilledBySignal(SIGKILL), "");
  EXPECT_EQ(json::parse(read_file(flushed)), json({{"settings", "last change"}}));

  // An exit without an explicit flush saves too (the exit-time flush).
  EXPECT_EXIT(
      {
        auto store = Store::open(file).value();
        store->set("settings", "at exit");
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
  // std::exit does not destroy local variables, so the child's store pointer was not released by
  // leaving its scope; the value was written on the way out of the process.
  EXPECT_EQ(json::parse(read_file(file)), json({{"settings", "at exit"}}));
}

TEST(Store, ConcurrentChangesAllArrive) {
  TempDir dir;
  const auto file = dir.path() / "store.json";
  auto store = Store::open(file).value();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The key is built here and captured by value, as t moves on while the thread runs. The rest
    // is captured by reference and must outlive the join below.
    threads.emplace_back([&, key = fmt::format("k{}", t)] {
      for (int i = 0; i < 100; ++i) {
        store->set(key, i);
        (void)store->get("k0");
        // Flushes at 0, 25, 50 and 75, so whole-file saves overlap with changes made by the other
        // threads.
        if (i % 25 == 0) store->flush();
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  ASSERT_TRUE(store->flush());
  // Each thread ends on 99; a lost change would leave a smaller number or a missing key.
  EXPECT_EQ(json::parse(read_file(file)), json({{"k0", 99}, {"k1", 99}, {"k2", 99}, {"k3", 99}}));
}

TEST(Store, AChangeMadeWhileASaveIsWritingIsSavedToo) {
  TempDir dir;
  const auto file = dir.path() / "store.json";
  auto store = Store::open(file).value();
  store->set("settings", "first");
  {
    std::lock_guard lock(fsync_gate::mutex);
    // Closed before the saving thread starts, or its fsync could slip through before the test is
    // ready.
    fsync_gate::hold_next = true;
  }
  // Needs its own thread, because flush blocks for as long as its fsync is held.
  std::thread saver([&] { EXPECT_TRUE(store->flush()); });
  {
    // The save of "first" is in its write, outside the store's lock.
    std::unique_lock lock(fsync_gate::mutex);
    ASSERT_TRUE(fsync_gate::changed.wait_for(lock, std::chrono::seconds(10),
                                             [] { return fsync_gate::holding; }));
  }
  // Has to return while the save is still held, since the gate opens further down; a set that
  // waited for the file write would deadlock here.
  store->set("settings", "second");
  {
    std::lock_guard lock(fsync_gate::mutex);
    fsync_gate::holding = false;
  }
  fsync_gate::changed.notify_all();
  saver.join();
  // The write of "first" must not count as the save of "second".
  ASSERT_TRUE(store->wait_until_saved(std::chrono::seconds(5)));
  EXPECT_EQ(json::parse(read_file(file)), json({{"settings", "second"}}));
}

TEST(Store, ARelativePathCannotBeOpened) {
  EXPECT_FALSE(Store::open("relative/store.json").has_value());
  EXPECT_FALSE(Store::open("").has_value());
}

TEST(Store, AFailedSaveKeepsTheChangePending) {
  TempDir dir;
  const auto blocker = dir.path() / "not_a_folder";
  write_file(blocker, "x");
  // A regular file stands where the folder should be. Opening still succeeds, and the problem
  // first shows at the save.
  auto store = Store::open(blocker / "store.json").value();
  store->set("k", 1);
  EXPECT_FALSE(store->flush());
  EXPECT_EQ(store->get("k"), json(1));
  EXPECT_FALSE(store->wait_until_saved(std::chrono::milliseconds(0)));
  fs::remove(blocker);
  // No new set comes before this flush: the change kept from the failed save is what gets written,
  // in a folder created in place of the removed file.
  EXPECT_TRUE(store->flush());
  EXPECT_EQ(json::parse(read_file(blocker / "store.json")), json({{"k", 1}}));
}

}  // namespace
}  // namespace desktop::store
