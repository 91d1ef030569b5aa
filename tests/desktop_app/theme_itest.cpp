// The program follows the desktop's light or dark preference from the settings portal on the
// session bus (a stand-in portal here), and logs each change.
#include "process.h"

#include <gtest/gtest.h>

namespace velmo_test {
namespace {

using namespace std::chrono_literals;

const std::string kVelmo = std::string(VELMO_BINARY_DIR) + "/src/velmo";
const std::string kPortal =
    std::string(VELMO_SOURCE_DIR) + "/tests/desktop_app/fake_settings_portal.py";

TEST(Theme, TheSettingsPortalsColourSchemeDecides) {
  Sandbox box("theme");
  Child portal({"/usr/bin/python3", kPortal, "2"}, box.env());
  ASSERT_TRUE(portal.wait_line([](const std::string& l) { return l == "ready"; }, 10s))
      << portal.all_output();
  Child velmo({kVelmo}, box.env());
  ASSERT_TRUE(velmo.wait_line(
      [](const std::string& l) {
        return l.find("Velmo") != std::string::npos && l.find("starting") != std::string::npos;
      },
      20s))
      << velmo.all_output();
  // The portal's light preference matches GTK's default: no change at start.
  portal.send("scheme 1");
  EXPECT_TRUE(velmo.wait_line(
      [](const std::string& l) { return l.find("Theme changed to: Dark") != std::string::npos; },
      10s))
      << velmo.all_output();
  portal.send("scheme 2");
  EXPECT_TRUE(velmo.wait_line(
      [](const std::string& l) { return l.find("Theme changed to: Light") != std::string::npos; },
      10s))
      << velmo.all_output();
}

}  // namespace
}  // namespace velmo_test
