/*
 * Tests three startup decisions: whether the main window stays hidden, which level the log file
 * gets, and which environment variables are set before threads start. The first two are plain
 * functions checked by tables. The environment tests change the variables of the test process
 * itself, so they must clear what an earlier pass left behind.
 */
#include "lib/lib.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace velmo_app_lib {
namespace {

TEST(Startup, TheMainWindowStaysHiddenOnlyWithTheTrayAndStartHidden) {
  struct Case {
    bool first_run, show_tray, no_tray, setting, flag;
    bool hidden;
  };
  // Either the setting or the flag is enough to hide the window, but a first run, a disabled tray
  // or no_tray each override both.
  const Case cases[] = {
      {false, true, false, true, false, true},  {false, true, false, true, true, true},
      {false, true, false, false, true, true},  {false, true, false, false, false, false},
      {false, false, false, true, true, false}, {false, false, false, false, true, false},
      {true, true, false, true, true, false},   {true, true, false, false, true, false},
      {false, true, true, true, true, false},   {false, true, true, true, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(main_window_stays_hidden(c.first_run, c.show_tray, c.no_tray, c.setting, c.flag),
              c.hidden)
        << c.first_run << c.show_tray << c.no_tray << c.setting << c.flag;
    // Without a tray host nobody could reach a hidden window.
    EXPECT_FALSE(
        main_window_stays_hidden(c.first_run, c.show_tray, c.no_tray, c.setting, c.flag, false));
  }
}

TEST(Startup, TheFileLevelFollowsTheSettingUnlessDebugging) {
  struct Case {
    int index;
    bool debug;
    int level;
  };
  // Inside the range the level is 5 minus the index, so index 1 gives 4. Index 9 is out of range
  // and ends at 1, the level of index 4; debugging raises the result to 5.
  const Case cases[] = {{0, false, 5}, {1, false, 4}, {2, false, 3}, {3, false, 2},
                        {4, false, 1}, {3, true, 5},  {4, true, 5},  {9, false, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(startup_file_level(c.index, c.debug), c.level) << c.index << " " << c.debug;
  }
}

// Variables libraries would otherwise add later, on threads of their own, are there from the
// start; a value already set is kept.
TEST(Startup, TheEnvironmentIsCompleteBeforeAnyThreadStarts) {
  struct Case {
    const char* name;
    const char* preset;  // null: unset
    const char* expected;
  };
  const Case cases[] = {
      {"KMP_BLOCKTIME", nullptr, "200"},
      {"KMP_BLOCKTIME", "50", "50"},
      {"LP_NUM_THREADS", nullptr, "2"},
      {"LP_NUM_THREADS", "8", "8"},
      {"JSC_thresholdForJITAfterWarmUp", nullptr, "100"},
      {"JSC_thresholdForJITAfterWarmUp", "500", "500"},
      {"JSC_thresholdForJITSoon", nullptr, "20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + (c.preset ? c.preset : "(unset)"));
    if (c.preset) {
      setenv(c.name, c.preset, 1);
    } else {
      // The previous case may have left a value here, and prepare_environment would keep it, so
      // the default would go untested.
      unsetenv(c.name);
    }
    prepare_environment();
    const char* value = std::getenv(c.name);
    // Stops before the string comparison when the variable was not set at all.
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, c.expected);
  }
}

// Where GL is drawn in software only (no render node), WebKit paints on the CPU and composites
// nothing; with a render node it keeps its GPU paths.
TEST(Startup, WebKitDrawsOnTheCpuWithoutCompositingOnlyWhereGlIsSoftware) {
  const auto root = std::filesystem::temp_directory_path() / "velmo-startup-dri";
  // Clears leftovers of an interrupted run, such as a render node in the wrong folder.
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "none");
  std::filesystem::create_directories(root / "gpu");
  std::ofstream(root / "gpu" / "renderD128").put('\0');
  const char* forced = std::getenv("LIBGL_ALWAYS_SOFTWARE");
  // Copied because the pointer from getenv may not stay valid once the variable is removed.
  const std::string kept = forced ? forced : "";
  // A forced software setting would make the folder with a render node count as software too.
  unsetenv("LIBGL_ALWAYS_SOFTWARE");
  for (const auto& [folder, software] : {std::pair{"none", true}, std::pair{"gpu", false}}) {
    SCOPED_TRACE(folder);
    // The "none" pass sets both variables to 1; without this reset the "gpu" pass would find them
    // and fail.
    unsetenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
    unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
    prepare_environment(root / folder);
    for (const char* name :
         {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "WEBKIT_DISABLE_COMPOSITING_MODE"}) {
      const char* value = std::getenv(name);
      if (software) {
        EXPECT_STREQ(value, "1") << name;
      } else {
        EXPECT_EQ(value, nullptr) << name;
      }
    }
  }
  if (forced) setenv("LIBGL_ALWAYS_SOFTWARE", kept.c_str(), 1);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace velmo_app_lib
