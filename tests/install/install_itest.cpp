// The installed program: `cmake --install` lays out the tree the desktop expects, and a tree
// moved as a whole still runs and finds its resources and libraries.
#include "install/install_tree.h"
#include "lib/install_tree.h"
#include "support/process.h"
#include "support/temp_dir.h"

#include <desktop/updater/install_tree.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

namespace velmo_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kId = velmo_app_lib::kAppId;

// Width and height of a PNG file, from its header.
std::pair<int, int> png_size(const fs::path& p) {
  // A PNG starts with an 8-byte signature, then the IHDR chunk's length and type, so the width
  // lies at offset 16 and the height at 20. 24 bytes are therefore the least that can be read. A
  // file that is too short or lacks the "PNG" letters gives {0, 0}, which equals none of the
  // expected icon sizes.
  const auto b = read_file(p);
  if (b.size() < 24 || b.compare(1, 3, "PNG") != 0) return {0, 0};
  auto be32 = [&](std::size_t at) {
    // Each char goes through unsigned char first, since a signed char of 0x80 or more would be
    // sign-extended and set the higher bytes as well.
    return (static_cast<unsigned char>(b[at]) << 24) |
           (static_cast<unsigned char>(b[at + 1]) << 16) |
           (static_cast<unsigned char>(b[at + 2]) << 8) | static_cast<unsigned char>(b[at + 3]);
  };
  return {static_cast<int>(be32(16)), static_cast<int>(be32(20))};
}

TEST(Install, TheTreeHoldsTheProgramItsResourcesLauncherAndIconsAndNothingElse) {
  TempDir tmp("velmo-install");
  const auto root = tmp.path() / "prefix";
  ASSERT_TRUE(install_into(root));

  // The set is compared for equality below, so a file too many fails the test just as a missing
  // one does.
  std::set<std::string> expected = {"bin/velmo", "share/applications/" + kId + ".desktop"};
#ifdef VELMO_ORT_BUNDLED
  expected.insert("lib/velmo/libonnxruntime.so.1");
#endif
  // Resource names are taken from the source directory, so a resource added there is expected in
  // the install without a change here.
  for (const auto& f : files_below(fs::path(VELMO_SOURCE_DIR) / "resources")) {
    expected.insert("share/velmo/" + f);
  }
  const int sizes[] = {16, 24, 32, 48, 64, 128, 256, 512};
  for (int n : sizes) {
    expected.insert(fmt::format("share/icons/hicolor/{0}x{0}/apps/{1}.png", n, kId));
  }
  const auto files = files_below(root);
  EXPECT_EQ(files, expected);
  // The updater's picture of a tree agrees with what the install makes.
  auto own = desktop::updater::check_tree(root, velmo_app_lib::install_tree_layout());
  EXPECT_TRUE(own) << (own ? "" : own.error());

  for (int n : sizes) {
    EXPECT_EQ(png_size(root / fmt::format("share/icons/hicolor/{0}x{0}/apps/{1}.png", n, kId)),
              std::make_pair(n, n));
  }
  // The program finds its libraries relative to itself, nowhere else.
  const auto dynamic = output_of("readelf -d '" + (root / "bin/velmo").string() + "'");
  // The closing bracket is part of the text searched for, so a second directory in the runpath
  // would fail the check.
  EXPECT_NE(dynamic.find("Library runpath: [$ORIGIN/../lib/velmo]"), std::string::npos) << dynamic;
  EXPECT_EQ(dynamic.find("rpath: [/"), std::string::npos) << dynamic;

  const auto launcher = root / "share/applications" / (kId + ".desktop");
  EXPECT_EQ(std::system(("desktop-file-validate '" + launcher.string() + "'").c_str()), 0);
  const auto text = read_file(launcher);
  // The newlines on both sides make this match a whole line; "Exec=velmo" followed by arguments
  // would not pass.
  EXPECT_NE(text.find("\nExec=velmo\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nIcon=" + kId + "\n"), std::string::npos) << text;
}

TEST(Install, AMovedTreeRunsWithItsOwnResourcesAndLibraries) {
  TempDir tmp("velmo-install");
  ASSERT_TRUE(install_into(tmp.path() / "first"));
  const auto moved = tmp.path() / "elsewhere" / "velmo";
  // rename does not create missing directories, so the parent of the new place has to exist first.
  fs::create_directories(moved.parent_path());
  // After the rename nothing is left at the install prefix, so a path fixed at install time would
  // lead nowhere.
  fs::rename(tmp.path() / "first", moved);

  Sandbox box("install-moved");
  Child program({(moved / "bin/velmo").string()}, box.env());
  ASSERT_GT(program.pid(), 0);
  // The line proves that the resource path was worked out from the new place. Waiting for it also
  // lets the program get through that part of its start before its memory maps are read.
  ASSERT_TRUE(program.wait_line(
      [&](const std::string& l) {
        return l.ends_with("Resources in " + (moved / "share/velmo").string());
      },
      30s))
      << program.all_output();
  const auto maps = read_file(fmt::format("/proc/{}/maps", program.pid()));
#ifdef VELMO_ORT_BUNDLED
  EXPECT_NE(maps.find((moved / "lib/velmo/libonnxruntime.so.1").string()), std::string::npos);
#endif
  // No mapped file may come from the source tree, which would hide a library missing from the
  // installed one.
  EXPECT_EQ(maps.find(VELMO_SOURCE_DIR), std::string::npos);
  ::kill(program.pid(), SIGTERM);
  // 143 is 128 + 15, the usual exit status for an end by SIGTERM.
  EXPECT_EQ(program.wait_exit(10s), 143) << program.all_output();
}

}  // namespace
}  // namespace velmo_test
