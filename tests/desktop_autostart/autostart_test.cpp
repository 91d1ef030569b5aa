#include "desktop/autostart/autostart.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/temp_dir.h"

namespace desktop::autostart {
namespace {

TEST(Autostart, TheExecLineQuotesAndEscapesThePath) {
  struct Case {
    std::string path;
    std::string exec;
  };
  const Case cases[] = {
      {"/usr/bin/velmo", R"(Exec="/usr/bin/velmo")"},
      {"/home/a b/velmo", R"(Exec="/home/a b/velmo")"},
      {"/opt/100%/velmo", R"(Exec="/opt/100%%/velmo")"},
      {"/opt/$HOME/`x`/\"q\"/velmo", R"(Exec="/opt/\\$HOME/\\`x\\`/\\"q\\"/velmo")"},
      {"/opt/back\\slash", R"(Exec="/opt/back\\\\slash")"},
  };
  for (const auto& c : cases) {
    auto text = desktop_entry("Velmo", c.path);
    ASSERT_TRUE(text.has_value()) << c.path;
    EXPECT_NE(text->find("\n" + c.exec + "\n"), std::string::npos) << *text;
    EXPECT_TRUE(text->starts_with("[Desktop Entry]\nType=Application\n")) << *text;
  }
  EXPECT_FALSE(desktop_entry("Velmo", "relative/velmo").has_value());
  EXPECT_FALSE(desktop_entry("Velmo", "/a\nb").has_value());
}

TEST(Autostart, EnableWritesTheEntryOfTheRunningProgramAndDisableRemovesIt) {
  velmo_test::TempDir dir("velmo-autostart");
  const char* old = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  const auto file = dir.path() / "autostart" / "com.example.test.desktop";
  EXPECT_EQ(entry_path("com.example.test"), file);
  EXPECT_FALSE(is_enabled("com.example.test"));
  ASSERT_TRUE(enable("com.example.test", "Test").has_value());
  EXPECT_TRUE(is_enabled("com.example.test"));
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto exe = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_NE(text.find("Exec=\"" + exe + "\""), std::string::npos) << text;
  ASSERT_TRUE(enable("com.example.test", "Test").has_value()) << "enabling twice is harmless";
  ASSERT_TRUE(disable("com.example.test").has_value());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(disable("com.example.test").has_value()) << "an absent entry is no error";
  if (old) {
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace
}  // namespace desktop::autostart
