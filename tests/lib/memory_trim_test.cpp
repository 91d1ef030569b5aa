/*
 * Checks how memory of an idle program is given back: which mappings may be dropped, which files
 * count as idle, and which libraries can be pinned. The first two tests feed hand-written smaps
 * text to parse_smaps and pass the result to droppable_mappings and idle_files. The others work on
 * the test process itself, reading /proc before and after a call to see what became resident or
 * loaded, and then use the affected code again.
 */
#include "platform/memory_trim.h"

#include "murvel/murvel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using velmo_app_lib::platform::droppable_mappings;
using velmo_app_lib::platform::idle_files;
using velmo_app_lib::platform::parse_smaps;
using velmo_app_lib::platform::pin_loaded_library;
using velmo_app_lib::platform::release_idle_memory;

// A mapping's first line and the lines that matter below it.
std::string mapping(const std::string& head, int anonymous_kb) {
  // Only the header and the Anonymous figure vary. The sizes stay at 16 kB whatever the address
  // range says, so a test must not rely on them matching.
  return head + "\nSize:                 16 kB\nRss:                  16 kB\nAnonymous:" +
         std::to_string(anonymous_kb) + " kB\nVmFlags: rd mr mw me\n";
}

TEST(MemoryTrim, OnlyTheUntouchedReadOnlyMappingsOfTheProgramFileMayBeDropped) {
  const std::string exe = "/opt/velmo/bin/velmo";
  const std::string text =
      mapping("55a000000000-55a000010000 r--p 00000000 fe:00 42   " + exe, 0) +  // headers
      mapping("55a000010000-55a000090000 r-xp 00010000 fe:00 42   " + exe, 0) +  // code
      mapping("55a000090000-55a0000a0000 r--p 00090000 fe:00 42   " + exe, 0) +  // constants
      mapping("55a0000a0000-55a0000a2000 r--p 000a0000 fe:00 42   " + exe, 8) +  // relocated
      mapping("55a0000a2000-55a0000a3000 rw-p 000a2000 fe:00 42   " + exe, 4) +  // data
      mapping("55a0000a3000-55a0000a4000 rw-p 00000000 00:00 0 ", 4) +           // anonymous
      mapping("7f0000000000-7f0000100000 r-xp 00000000 fe:00 77   /usr/lib/libz.so.1", 0) +
      mapping("7f0000100000-7f0000101000 r-xp 00000000 fe:00 43   " + exe + " (deleted)", 0) +
      mapping("7ffd00000000-7ffd00021000 rw-p 00000000 00:00 0                  [stack]", 12);
  const auto all = parse_smaps(text);
  // One entry per header; the detail lines below a header belong to it and add none.
  ASSERT_EQ(all.size(), 9u);
  EXPECT_EQ(all[1].start, 0x55a000010000u);
  EXPECT_EQ(all[1].end, 0x55a000090000u);
  EXPECT_EQ(all[1].permissions, "r-xp");
  EXPECT_EQ(all[1].path, exe);
  // Anonymous memory in a file mapping means private copies of pages that were written to, here by
  // relocation. The file no longer holds their contents.
  EXPECT_EQ(all[3].anonymous_kb, 8u);
  // A header without a name gives an empty path, not the inode or a leftover blank.
  EXPECT_EQ(all[5].path, "");
  EXPECT_EQ(all[8].path, "[stack]");

  const auto dropped = droppable_mappings(all, exe);
  // Entries 0 to 2 remain. Entry 3 has 8 kB of private pages, entry 4 is writable, entry 6 is
  // another file, and entry 7 has the program's path followed by " (deleted)", so it is not the
  // same file.
  ASSERT_EQ(dropped.size(), 3u);
  EXPECT_EQ(dropped[0].start, 0x55a000000000u);
  EXPECT_EQ(dropped[1].start, 0x55a000010000u);
  EXPECT_EQ(dropped[2].start, 0x55a000090000u);
  // An empty program path selects nothing, although the anonymous mapping's path is empty too.
  EXPECT_TRUE(droppable_mappings(all, "").empty());
}

TEST(MemoryTrim, TheIdleFilesAreTheProgramFirstThenEveryMappedFileOnce) {
  const std::string exe = "/opt/velmo/bin/velmo";
  const std::string ort = "/opt/velmo/lib/libonnxruntime.so.1";
  // The library is mapped three times and the program twice, to test for duplicates. The font's
  // path has a blank in it, so a path must run to the end of its line.
  const std::string text =
      mapping("55a000000000-55a000010000 r-xp 00000000 fe:00 42   " + exe, 0) +
      mapping("7f0000000000-7f0000100000 r--p 00000000 fe:00 50   " + ort, 0) +
      mapping("7f0000100000-7f0000900000 r-xp 00100000 fe:00 50   " + ort, 0) +
      mapping("7f0000900000-7f0000980000 r--p 00900000 fe:00 50   " + ort, 12) +
      mapping("7f1000000000-7f1000100000 r-xp 00000000 fe:00 77   /usr/lib/libz.so.1", 0) +
      mapping("7f1000100000-7f1000200000 r--p 00000000 fe:00 79   /usr/share/fonts/a b.ttf", 0) +
      mapping("7f2000000000-7f2000100000 r--p 00000000 00:05 80   /dev/dri/card0", 0) +
      mapping("7f2000100000-7f2000200000 r--p 00000000 00:01 81   /memfd:shm (deleted)", 0) +
      mapping("7f2000200000-7f2000300000 r--p 00000000 00:01 82   /SYSV00000000 (deleted)", 0) +
      mapping(
          "7f3000000000-7f3000100000 r-xp 00000000 fe:00 51   /old/libonnxruntime.so.1 "
          "(deleted)",
          0) +
      mapping("7f3000100000-7f3000101000 r-xp 00000000 fe:00 42   " + exe, 0) +
      mapping("7ffd00000000-7ffd00021000 rw-p 00000000 00:00 0                  [stack]", 12) +
      mapping("7ffd00100000-7ffd00101000 r-xp 00000000 00:00 0                  [vdso]", 0);
  const auto all = parse_smaps(text);
  // Left out are the device, the shared memory segments, the deleted library and the bracketed
  // kernel names. The library is listed although one of its mappings has private pages.
  EXPECT_EQ(idle_files(all, exe),
            (std::vector<std::string>{exe, ort, "/usr/lib/libz.so.1", "/usr/share/fonts/a b.ttf"}));
  // Without a program path the order is that of the mappings; the program still leads because its
  // mapping comes first in the text.
  EXPECT_EQ(idle_files(all, ""),
            (std::vector<std::string>{exe, ort, "/usr/lib/libz.so.1", "/usr/share/fonts/a b.ttf"}));
  // Of a library, the relocated constants keep their pages.
  const auto dropped = droppable_mappings(all, ort);
  // Two of the library's three mappings qualify; the third has 12 kB of private pages.
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0].start, 0x7f0000000000u);
  EXPECT_EQ(dropped[1].start, 0x7f0000100000u);
}

// Gives the release test a virtual call to make, and so a virtual table to read, after pages were
// dropped.
struct Shape {
  virtual ~Shape() = default;
  virtual int sides() const = 0;
};
struct Square final : Shape {
  int sides() const override { return 4; }
};

// Resident code of the file `self` ends with (the program's own when empty).
long resident_code_kb(std::string self = {}) {
  std::error_code ec;
  if (self.empty()) self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  std::ifstream smaps("/proc/self/smaps");
  std::stringstream text;
  // Takes the whole text before parsing, so the counting works on a finished copy.
  text << smaps.rdbuf();
  long kb = 0;
  bool code = false;
  std::istringstream in(text.str());
  for (std::string line; std::getline(in, line);) {
    // A header line switches counting on or off by its permissions and path; detail lines match
    // none of these patterns and leave the flag alone. An Rss line is thus counted for the header
    // above it.
    if (line.find(" r-xp ") != std::string::npos)
      code = line.ends_with(self);
    else if (line.find(" ---p ") != std::string::npos || line.find(" rw-p ") != std::string::npos ||
             line.find(" r--p ") != std::string::npos)
      code = false;
    // stol skips the blanks and stops at the unit, so "Rss:                  16 kB" adds 16.
    if (code && line.starts_with("Rss:")) kb += std::stol(line.substr(4));
  }
  return kb;
}

// The mapped file whose path ends with `name`, or "".
std::string mapped_file(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    // The columns before the path contain no slash, so the first one begins the path, and blanks
    // within it are kept.
    const auto slash = line.find('/');
    if (slash != std::string::npos && line.ends_with(name)) return line.substr(slash);
  }
  return {};
}

TEST(MemoryTrim, OnlyLoadedLibrariesArePinnedAndNothingIsLoaded) {
  const std::string libc = mapped_file("/libc.so.6");
  ASSERT_FALSE(libc.empty());
  EXPECT_TRUE(pin_loaded_library(libc));
  // A data file, a missing file and a library on disk that is not loaded.
  const auto data = std::filesystem::temp_directory_path() / "velmo-pin-test.txt";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // next line tries to pin the file.
  std::ofstream(data) << "not a library";
  EXPECT_FALSE(pin_loaded_library(data.string()));
  std::filesystem::remove(data);
  EXPECT_FALSE(pin_loaded_library("/no/such/library.so"));
  const std::filesystem::path dir = std::filesystem::path(libc).parent_path();
  std::string unloaded;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // Symbolic links are passed over because the maps show the resolved file: a loaded library
    // would look unloaded under its link's name. The slash before the name makes the whole file
    // name match, not just its end.
    if (entry.is_regular_file() && !entry.is_symlink() && name.starts_with("lib") &&
        name.find(".so.") != std::string::npos && mapped_file("/" + name).empty()) {
      unloaded = entry.path().string();
      break;
    }
  }
  ASSERT_FALSE(unloaded.empty()) << "no library on disk that this test does not load";
  EXPECT_FALSE(pin_loaded_library(unloaded));
  // A refusal is not enough: the attempt itself must not have mapped the library.
  EXPECT_TRUE(mapped_file(unloaded).empty()) << unloaded << " was loaded";
}

TEST(MemoryTrim, TheProgramRunsOnWithItsCodeAndRelocatedTablesAfterTheRelease) {
  const long before = resident_code_kb();
  release_idle_memory();
  const long after = resident_code_kb();
  // Equality is allowed, because code that runs after the release, this count included, brings its
  // pages back in.
  EXPECT_LE(after, before);
  // Code, constants and virtual tables all come back as they were.
  std::unique_ptr<Shape> shape = std::make_unique<Square>();
  EXPECT_EQ(shape->sides(), 4);
  EXPECT_EQ(std::string("still here").size(), 10u);
  // A second release, after pages were read back in, must do no harm either.
  release_idle_memory();
  EXPECT_EQ(shape->sides(), 4);
}

TEST(MemoryTrim, TheVoiceDetectorRunsOnAfterItsRuntimeIsReleased) {
  const auto model = std::filesystem::path(VELMO_RESOURCES_DIR) / "models" / "silero_vad_v4.onnx";
  auto vad = murvel::Vad::create(model, 16000);
  ASSERT_TRUE(vad) << vad.error();
  const std::vector<float> frame(murvel::kFrameSamples, 0.25f);
  // Runs the detector once, which brings the runtime's code into memory and gives the answer to
  // compare with.
  auto first = vad->compute(frame);
  ASSERT_TRUE(first) << first.error();
  const long before = resident_code_kb("/libonnxruntime.so.1");
  // Zero would mean that no code of a library with this name is resident, and the comparison below
  // would have nothing to show.
  ASSERT_GT(before, 0);
  release_idle_memory();
  // Strictly less, unlike the check on the program's own code: no detector runs between the
  // release and this count.
  EXPECT_LT(resident_code_kb("/libonnxruntime.so.1"), before);
  // A fresh detector on the released runtime gives the same first answer.
  auto again = murvel::Vad::create(model, 16000);
  ASSERT_TRUE(again) << again.error();
  // Uses the same frame on a new detector, so both answers are first answers and nothing carried
  // over from an earlier frame can make them differ.
  auto second = again->compute(frame);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FLOAT_EQ(*second, *first);
}

}  // namespace
