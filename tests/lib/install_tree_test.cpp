/*
 * Checks how the resource folder is chosen from the place of the executable: share/velmo under the
 * install root if there is one, else the build's folder. The first test passes made-up paths, the
 * second asks about the running test program.
 */
#include "lib/install_tree.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace velmo_app_lib {
namespace {

namespace fs = std::filesystem;

TEST(InstallTree, ResourcesComeFromTheInstalledTreeElseFromTheBuild) {
  velmo_test::TempDir tmp;
  const auto& t = tmp.path();
  // Only folders are created, no executables, so the answer rests on the layout. That is also why
  // velmo_other_name finds the same root.
  for (const char* d : {"inst/bin", "inst/share/velmo", "bare/bin", "other/sbin",
                        "other/share/velmo", "build/src"}) {
    fs::create_directories(t / d);
  }
  const fs::path build = "/src/tree/resources";
  struct Case {
    fs::path exe;
    std::optional<fs::path> root;
  };
  const Case cases[] = {
      {t / "inst/bin/velmo", t / "inst"},
      {t / "inst/bin/velmo_other_name", t / "inst"},
      {t / "bare/bin/velmo", std::nullopt},    // no share/velmo beside it
      {t / "other/sbin/velmo", std::nullopt},  // not in a bin folder
      {t / "build/src/velmo", std::nullopt},   // the build tree
      {"velmo", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(install_root_of(c.exe), c.root) << c.exe;
    EXPECT_EQ(resource_dir_for(c.exe, build), c.root ? *c.root / "share/velmo" : build) << c.exe;
  }
}

TEST(InstallTree, TheTestProgramRunsFromTheBuildTree) {
  // Depends on the name the test binary is built under.
  EXPECT_EQ(executable_path().filename(), "test_lib");
  EXPECT_FALSE(install_root().has_value());
  EXPECT_EQ(resource_dir(), fs::path(VELMO_RESOURCES_DIR));
}

}  // namespace
}  // namespace velmo_app_lib
