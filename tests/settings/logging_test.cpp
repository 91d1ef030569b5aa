// What the settings code logs, read back from a console stream of our own.
#include "command_fakes.h"
#include "desktop/log/log.h"
#include "settings/json_forms.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace velmo_app_lib::settings {
namespace {

using nlohmann::json;

class LogCapture {
 public:
  LogCapture() : stream_(std::tmpfile()) {
    desktop::log::Options options;
    options.console = *desktop::log::ConsoleFilter::parse("debug");
    options.folder = dir_.path() / "logs";
    options.console_stream = stream_;
    EXPECT_TRUE(desktop::log::start(options).has_value());
  }
  ~LogCapture() {
    desktop::log::Options quiet;
    quiet.folder = dir_.path() / "logs";
    quiet.console_stream = std::tmpfile();
    (void)desktop::log::start(quiet);
    std::fclose(stream_);
  }
  std::string text() {
    desktop::log::flush();
    std::fflush(stream_);
    std::rewind(stream_);
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, stream_))
      out.append(buffer, n);
    return out;
  }

 private:
  velmo_test::TempDir dir_;
  std::FILE* stream_;
};

bool has(const std::string& log, const std::string& piece) {
  return log.find(piece) != std::string::npos;
}

TEST(SettingsLogging, AnUnreadableRecordIsReportedAndOnlyTheStartUpReadWarns) {
  velmo_test::UiLanguage language("en_US.UTF-8");
  LogCapture capture;
  const json bad = {{"bindings", json::object()}, {"audio_feedback", true}};
  {
    velmo_test::SettingsEnv env;
    env.put(bad);
    ASSERT_TRUE(env.access->store().flush());
    (void)env.access->get_settings();
  }
  std::string log = capture.text();
  EXPECT_TRUE(has(log,
                  "[velmo_app_lib::settings][ERROR] Unreadable settings record (missing "
                  "field `push_to_talk`); kept the store file as '"))
      << log;
  EXPECT_FALSE(has(log, "Failed to parse settings"));
  {
    velmo_test::SettingsEnv env;
    env.put(bad);
    ASSERT_TRUE(env.access->store().flush());
    (void)env.access->load_or_create_app_settings();
  }
  log = capture.text();
  EXPECT_TRUE(has(log,
                  "[velmo_app_lib::settings][WARN] Failed to parse settings: missing field "
                  "`push_to_talk`"))
      << log;
}

TEST(SettingsLogging, CommandWarningsNameTheReceivedText) {
  velmo_test::UiLanguage language("en_US.UTF-8");
  LogCapture capture;
  velmo_test::CommandEnv env;
  ASSERT_TRUE(env.run("change_overlay_position_setting", {{"position", "Top"}}));
  ASSERT_TRUE(env.run("change_typing_tool_setting", {{"tool", ""}}));
  ASSERT_TRUE(env.run("change_keyboard_implementation_setting", {{"implementation", "x"}}));
  ASSERT_TRUE(env.run("change_binding", {{"id", "transcribe"}, {"binding", "fn+q"}}) ==
              shortcut::DispatchResult(std::unexpected(std::string("fn is not supported"))));
  const std::string log = capture.text();
  for (const char* line :
       {"[velmo_app_lib::shortcut][WARN] Invalid overlay position 'Top', defaulting to bottom",
        "[velmo_app_lib::shortcut][WARN] Invalid typing tool '', defaulting to auto",
        "[velmo_app_lib::shortcut][WARN] Invalid keyboard implementation 'x', defaulting to "
        "framework",
        "[velmo_app_lib::shortcut][WARN] change_binding validation error: fn is not supported"}) {
    EXPECT_TRUE(has(log, line)) << line << "\n" << log;
  }
  // The validation failure comes before the old shortcut is touched.
  EXPECT_FALSE(has(log, "Failed to unregister shortcut"));
}

}  // namespace
}  // namespace velmo_app_lib::settings
