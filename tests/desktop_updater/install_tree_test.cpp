/*
 * Covers the steps that put an update in place: judging which entries an install tree may hold,
 * checking an existing tree, unpacking an archive and exchanging the new tree with the installed
 * one. The same layout, kLayout, decides about single names, whole trees and archive entries. The
 * tests work on real files in a temporary folder and read the outcome back from disk. The last
 * test follows the order of an update: first a staging folder, then the new tree inside it, then
 * the swap.
 */
#include "desktop/updater/install_tree.h"

#include "desktop_updater/update_fixture.h"
#include "lib/install_tree.h"
#include "support/temp_dir.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace desktop::updater {
namespace {

namespace fs = std::filesystem;
using velmo_test::snapshot;
using velmo_test::write_file;

// The layout of the program itself, not a sample, so a change there can alter the outcome of the
// tables below.
const std::vector<std::string> kLayout = velmo_app_lib::install_tree_layout();

TEST(InstallLayout, AllowsTheProgramsOwnEntriesOnly) {
  struct Case {
    const char* rel;
    bool folder;
    bool allowed;
  };
  // Folders shared with other programs, such as bin and share/applications, are allowed but only
  // the program's own names inside them. Below lib/velmo other file names pass too, also in a
  // subfolder. A foreign folder is refused as such, whatever it holds.
  const Case cases[] = {
      {"bin", true, true},
      {"bin/velmo", false, true},
      {"bin/other", false, false},
      {"bin/velmo/x", false, false},
      {"lib", true, true},
      {"lib/velmo", true, true},
      {"lib/velmo/libonnxruntime.so.1", false, true},
      {"lib/velmo/sub/deep.so", false, true},
      {"lib/libc.so.6", false, false},
      {"lib/x86_64-linux-gnu", true, false},
      {"share/velmo/models/silero_vad_v4.onnx", false, true},
      {"share/applications", true, true},
      {"share/applications/com.tarvikstudios.velmo.desktop", false, true},
      {"share/applications/other.desktop", false, false},
      {"share/icons/hicolor/48x48/apps/com.tarvikstudios.velmo.png", false, true},
      {"share/icons/hicolor/48x48/apps/other.png", false, false},
      {"share/icons/hicolor/48x48/mimetypes", true, false},
      {"share/man", true, false},
      {"etc", true, false},
      {"include/x.h", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(layout_allows(kLayout, c.rel, c.folder), c.allowed) << c.rel;
  }
}

TEST(InstallLayout, ATreeWithOtherProgramsFilesIsNotTheProgramsOwn) {
  velmo_test::TempDir tmp;
  const auto root = tmp.path() / "usr-local";
  velmo_test::make_tree(root, "1.3.11");
  EXPECT_TRUE(check_tree(root, kLayout));
  // One foreign file is enough to refuse the whole tree, and the error names it. Swapping such a
  // tree would move the other program's file away with it.
  write_file(root / "bin/htop", "other program");
  auto r = check_tree(root, kLayout);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("holds bin/htop, which belongs to no install of this program"),
            std::string::npos)
      << r.error();
  // Removed first, so that the next refusal can come only from share/man. Empty folders suffice
  // for it; no file is placed there.
  fs::remove(root / "bin/htop");
  fs::create_directories(root / "share/man/man1");
  EXPECT_FALSE(check_tree(root, kLayout));
}

// The defaults describe an ordinary file, so most rows need just a name and content. A hard link
// keeps the regular file type and is told apart by its flag.
struct Entry {
  std::string name;
  unsigned type = AE_IFREG;
  std::string content;
  unsigned perm = 0644;
  std::string link;  // symbolic or hard link target
  bool hardlink = false;
};

// Returns void because ASSERT_EQ needs it. A failed assertion leaves this function only; the
// calling test goes on.
void write_archive(const fs::path& path, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.perm);
    if (e.hardlink) archive_entry_set_hardlink(entry, e.link.c_str());
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
    // The size belongs in the header, ahead of the data, and libarchive writes no more bytes than
    // it announces. Links and folders carry none.
    archive_entry_set_size(
        entry, e.type == AE_IFREG && !e.hardlink ? static_cast<la_int64_t>(e.content.size()) : 0);
    archive_write_header(a, entry);
    if (e.type == AE_IFREG && !e.hardlink)
      archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

TEST(UpdateArchive, UnpacksTheTreeWithExecutableModesOnly) {
  velmo_test::TempDir tmp;
  // Names with and without a leading "./" are mixed on purpose, and both must land in the same
  // tree. The modes are too generous: 04777 has the set-user-id bit, 0666 lets everyone write.
  write_archive(tmp.path() / "a.tar.gz", {{"./", AE_IFDIR, "", 0755},
                                          {"./bin/", AE_IFDIR, "", 0700},
                                          {"./bin/velmo", AE_IFREG, "#!/bin/sh\n", 04777},
                                          {"share/velmo/sounds/a.wav", AE_IFREG, "sound", 0666}});
  const auto into = tmp.path() / "tree";
  fs::create_directory(into);
  auto r = unpack_archive(tmp.path() / "a.tar.gz", into, kLayout);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(velmo_test::read_file(into / "bin/velmo"), "#!/bin/sh\n");
  struct stat st {};
  ASSERT_EQ(::stat((into / "bin/velmo").c_str(), &st), 0);
  // 07022 covers the special bits and the write bits of group and others. The archived 04777 would
  // leave 04022 here.
  EXPECT_EQ(st.st_mode & 07022, 0u);  // no set-id bits, nothing writable by others
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  ASSERT_EQ(::stat((into / "share/velmo/sounds/a.wav").c_str(), &st), 0);
  // 07133 also includes all three execute bits, so a sound file must not be executable. 0644
  // passes, while the archived 0666 would leave 022.
  EXPECT_EQ(st.st_mode & 07133, 0u);
}

TEST(UpdateArchive, HostileOrForeignEntriesAreRefusedAndNothingLeavesTheFolder) {
  velmo_test::TempDir tmp;
  // A sibling of the folder unpacked into, so "../outside/x" would really land here if it were
  // followed.
  const auto outside = tmp.path() / "outside";
  fs::create_directory(outside);
  struct Case {
    std::vector<Entry> entries;
    std::string why;
  };
  // Links are refused whatever they point to: the hard link row names a file inside the same
  // archive. The last two rows have harmless paths but foreign names in shared folders.
  const Case cases[] = {
      {{{"../outside/x", AE_IFREG, "x"}}, "the entry ../outside/x lies outside the tree"},
      {{{"bin/../../outside/x", AE_IFREG, "x"}}, "lies outside the tree"},
      {{{(outside / "x").string(), AE_IFREG, "x"}}, "lies outside the tree"},
      {{{"bin/velmo", AE_IFLNK, "", 0777, (outside / "x").string()}},
       "is a link or a special file"},
      {{{"share/velmo/a", AE_IFREG, "a"}, {"bin/velmo", AE_IFREG, "", 0755, "share/velmo/a", true}},
       "is a link or a special file"},
      {{{"share/velmo/fifo", AE_IFIFO}}, "is a link or a special file"},
      {{{"bin/sh", AE_IFREG, "x"}}, "bin/sh belongs to no install of this program"},
      {{{"share/applications/evil.desktop", AE_IFREG, "x"}}, "belongs to no install"},
  };
  for (const auto& c : cases) {
    const auto archive = tmp.path() / "hostile.tar.gz";
    write_archive(archive, c.entries);
    const auto into = tmp.path() / "tree";
    // Each row starts with an empty folder, so what an earlier row may have unpacked cannot affect
    // the next.
    fs::remove_all(into);
    fs::create_directory(into);
    auto r = unpack_archive(archive, into, kLayout);
    ASSERT_FALSE(r) << c.why;
    EXPECT_NE(r.error().find(c.why), std::string::npos) << r.error();
    EXPECT_TRUE(fs::is_empty(outside)) << c.why;
  }
  // 5000 equal bytes compress to far less than the 4096 allowed below, so it is the unpacked size
  // that must be measured and not that of the archive.
  write_archive(tmp.path() / "big.tar.gz", {{"share/velmo/big", AE_IFREG, std::string(5000, 'x')}});
  auto r = unpack_archive(tmp.path() / "big.tar.gz", tmp.path() / "tree", kLayout,
                          UnpackLimits{4096, 10});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("too large"), std::string::npos) << r.error();
  velmo_test::write_file(tmp.path() / "junk.tar.gz", "not an archive at all");
  EXPECT_FALSE(unpack_archive(tmp.path() / "junk.tar.gz", tmp.path() / "tree", kLayout));
}

TEST(UpdateSwap, TheFreshTreeTakesThePlaceAndTheOldOneStaysInTheStagingFolder) {
  velmo_test::TempDir tmp;
  const auto installed = tmp.path() / "velmo";
  velmo_test::make_tree(installed, "1.3.11");
  const auto before = snapshot(installed);
  auto staging = make_staging_folder(installed);
  ASSERT_TRUE(staging) << staging.error();
  // The staging folder lies beside the install and not in the system's temporary folder, because a
  // rename cannot cross file systems.
  EXPECT_EQ(staging->parent_path(), tmp.path());
  EXPECT_TRUE(staging->filename().string().starts_with(".velmo.update-"));
  velmo_test::make_tree(*staging / "tree", "1.4.0");
  const auto fresh = snapshot(*staging / "tree");
  auto r = swap_in(*staging / "tree", installed);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(snapshot(installed), fresh);
  EXPECT_EQ(snapshot(*staging / "tree"), before);  // exchanged, to be removed with the folder

  // A staging folder of a process that no longer runs is removed by the next update.
  const auto stale = tmp.path() / ".velmo.update-999999999-0";
  fs::create_directories(stale / "tree");
  auto next = make_staging_folder(installed);
  ASSERT_TRUE(next);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(*staging));  // ours: this process still runs
  // A swap that fails for want of a new tree must leave the installed one as it was, which the
  // next line compares.
  EXPECT_FALSE(swap_in(tmp.path() / "absent", installed));
  EXPECT_EQ(snapshot(installed), fresh);
}

}  // namespace
}  // namespace desktop::updater
