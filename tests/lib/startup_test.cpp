#include "lib/lib.h"

#include <gtest/gtest.h>

namespace velmo_app_lib {
namespace {

TEST(Startup, TheMainWindowStaysHiddenOnlyWithTheTrayAndStartHidden) {
  struct Case {
    bool first_run, show_tray, no_tray, setting, flag;
    bool hidden;
  };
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
  const Case cases[] = {{0, false, 5}, {1, false, 4}, {2, false, 3}, {3, false, 2},
                        {4, false, 1}, {3, true, 5},  {4, true, 5},  {9, false, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(startup_file_level(c.index, c.debug), c.level) << c.index << " " << c.debug;
  }
}

}  // namespace
}  // namespace velmo_app_lib
