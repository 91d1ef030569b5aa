#include "desktop/files/atomic_file.h"

#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace desktop::files {
namespace {

namespace fs = std::filesystem;
using velmo_test::names_in;
using velmo_test::TempDir;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void put(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Restores the process umask.
struct Umask {
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
  mode_t old;
};

TEST(AtomicFile, NewAndExistingFilesAndTheirModes) {
  Umask umask(022);
  TempDir dir;
  const auto plain = dir.path() / "plain.txt";
  ASSERT_TRUE(write_file_atomically(plain, "one").has_value());
  EXPECT_EQ(read(plain), "one");
  EXPECT_EQ(mode_of(plain), 0644u);  // 0666 less the umask

  const auto secret = dir.path() / "secret.key";
  ASSERT_TRUE(write_file_atomically(secret, "k", {.new_file_mode = 0600}).has_value());
  EXPECT_EQ(mode_of(secret), 0600u);

  // An existing file keeps its own mode, whatever the new-file mode says.
  const auto shared = dir.path() / "shared.txt";
  put(shared, "old");
  ::chmod(shared.c_str(), 0640);
  ASSERT_TRUE(write_file_atomically(shared, "new", {.new_file_mode = 0600}).has_value());
  EXPECT_EQ(read(shared), "new");
  EXPECT_EQ(mode_of(shared), 0640u);
  ::chmod(shared.c_str(), 0751);
  ASSERT_TRUE(append_file_atomically(shared, "+").has_value());
  EXPECT_EQ(read(shared), "new+");
  EXPECT_EQ(mode_of(shared), 0751u);

  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"plain.txt", "secret.key", "shared.txt"}));  // no temps
}

TEST(AtomicFile, ALinkGetsItsTargetWrittenAndStaysALink) {
  TempDir dir;
  fs::create_directories(dir.path() / "real");
  const auto target = dir.path() / "real" / "notes.txt";
  put(target, "before");
  struct Case {
    fs::path link;
    fs::path points_to;
  };
  const Case cases[] = {
      {dir.path() / "absolute", target},
      {dir.path() / "relative", "real/notes.txt"},
      {dir.path() / "chain", "absolute"},
  };
  for (const auto& c : cases)
    fs::create_symlink(c.points_to, c.link);
  for (const auto& c : cases) {
    ASSERT_TRUE(write_file_atomically(c.link, c.link.filename().string()).has_value()) << c.link;
    EXPECT_TRUE(fs::is_symlink(c.link)) << c.link;
    EXPECT_EQ(read(target), c.link.filename().string());
    EXPECT_EQ(resolve_write_target(c.link).value(), target);
  }
  ASSERT_TRUE(append_file_atomically(dir.path() / "chain", "!").has_value());
  EXPECT_EQ(read(target), "chain!");

  // A dangling link creates its target; a loop is refused and writes nothing.
  fs::create_symlink("real/new.txt", dir.path() / "dangling");
  ASSERT_TRUE(write_file_atomically(dir.path() / "dangling", "made").has_value());
  EXPECT_EQ(read(dir.path() / "real" / "new.txt"), "made");
  fs::create_symlink("loop-b", dir.path() / "loop-a");
  fs::create_symlink("loop-a", dir.path() / "loop-b");
  auto loop = write_file_atomically(dir.path() / "loop-a", "x");
  ASSERT_FALSE(loop.has_value());
  EXPECT_NE(loop.error().find("Too many levels of symbolic links"), std::string::npos)
      << loop.error();
}

TEST(AtomicFile, ConcurrentWritesAndAppendsLoseNothing) {
  TempDir dir;
  const auto whole = dir.path() / "whole.txt";
  const auto log = dir.path() / "log.txt";
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string body(4096 + t, static_cast<char>('a' + t));
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(write_file_atomically(whole, body).has_value());
        EXPECT_TRUE(append_file_atomically(log, std::to_string(t) + ":" + std::to_string(i) + "\n")
                        .has_value());
      }
    });
  }
  for (auto& t : threads)
    t.join();
  // The whole file is one writer's contents, never a mixture.
  const std::string last = read(whole);
  ASSERT_GE(last.size(), 4096u);
  EXPECT_EQ(last, std::string(last.size(), last[0]));
  EXPECT_EQ(last.size(), 4096u + static_cast<std::size_t>(last[0] - 'a'));
  // Every append arrived.
  std::set<std::string> lines;
  std::istringstream in(read(log));
  for (std::string line; std::getline(in, line);)
    lines.insert(line);
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"log.txt", "whole.txt"}));
}

TEST(AtomicFile, FailuresChangeNothingAndLeaveNoTemporary) {
  TempDir dir;
  const auto existing = dir.path() / "existing.txt";
  put(existing, "kept");
  fs::create_directories(dir.path() / "folder");
  struct Case {
    fs::path path;
    AtomicWriteOptions options;
    std::string error_part;
  };
  const Case cases[] = {
      {existing, {.no_replace = true}, "File exists"},
      {dir.path() / "folder", {}, "is not a regular file"},
      {dir.path() / "missing" / "file.txt", {}, "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = write_file_atomically(c.path, "new", c.options);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
  }
  EXPECT_EQ(read(existing), "kept");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"existing.txt", "folder"}));
  EXPECT_TRUE(write_file_atomically(dir.path() / "fresh", "x", {.no_replace = true}).has_value());
}

TEST(AtomicFile, InstallAndStaleTemporaries) {
  TempDir dir;
  const auto target = dir.path() / "model.bin";
  put(dir.path() / "a.partial", "first");
  ASSERT_TRUE(install_file(dir.path() / "a.partial", target).has_value());
  EXPECT_EQ(read(target), "first");
  put(dir.path() / "b.partial", "second");
  EXPECT_FALSE(install_file(dir.path() / "b.partial", target, false).has_value());
  EXPECT_EQ(read(target), "first");
  ASSERT_TRUE(install_file(dir.path() / "b.partial", target).has_value());
  EXPECT_EQ(read(target), "second");
  EXPECT_FALSE(install_file(dir.path() / "gone.partial", target).has_value());

  const auto store = dir.path() / "store.json";
  put(store, "{}");
  for (const char* name : {"store.json.tmp-12-3", "store.json.tmp-1-2-00ab00ab"}) {
    put(dir.path() / name, "half");
  }
  fs::create_directories(dir.path() / "store.json.tmp-folder");
  put(dir.path() / "other.json.tmp-1", "not ours");
  put(dir.path() / "store.json.tmp-", "no suffix");
  EXPECT_EQ(remove_stale_temporaries(store), 2u);
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"model.bin", "other.json.tmp-1", "store.json",
                                      "store.json.tmp-", "store.json.tmp-folder"}));
  EXPECT_TRUE(is_temporary_of("x.tmp-9", "x"));
  EXPECT_FALSE(is_temporary_of("y.tmp-9", "x"));
}

TEST(BoundedRead, AFileOfExactlyTheBoundIsReadAndOneByteMoreIsRefused) {
  TempDir dir;
  const struct {
    std::size_t size;
    std::uint64_t bound;
    bool read;
  } cases[] = {
      {0, 0, true},          {1, 0, false},          {99, 100, true},
      {100, 100, true},      {101, 100, false},      {65536, 65536, true},
      {65537, 65536, false}, {200000, 200000, true}, {200001, 200000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " bytes, bound " << c.bound);
    const auto file = dir.path() / ("f" + std::to_string(c.size) + "-" + std::to_string(c.bound));
    std::string text(c.size, 'x');
    for (std::size_t i = 0; i < text.size(); ++i)
      text[i] = static_cast<char>('a' + i % 26);
    put(file, text);
    auto r = read_file_bounded(file, c.bound);
    if (c.read) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, text);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, std::make_error_code(std::errc::file_too_large));
      EXPECT_EQ(r.error().message, "the file is larger than " + std::to_string(c.bound) + " bytes");
    }
  }
  // A file whose size the system does not tell is held to the bound while it is read.
  auto proc = read_file_bounded("/proc/self/cmdline", 4);
  ASSERT_FALSE(proc);
  EXPECT_EQ(proc.error().code, std::make_error_code(std::errc::file_too_large));
}

}  // namespace
}  // namespace desktop::files
