// What the settings code logs, read back from a console stream of our own.
#include "command_fakes.h"
#include "desktop/log/log.h"
#include "settings/json_forms.h"
#include "settings/settings_store.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace velmo_app_lib::settings {
namespace {

using nlohmann::json;

// Sends the logger's console output, from debug level up, to an anonymous temporary file, so that
// a test can read back what was logged. Lines stay in the file for the life of the object, so one
// capture can span several environments and its text only grows.
class LogCapture {
 public:
  LogCapture() : stream_(std::tmpfile()) {
    desktop::log::Options options;
    options.console = *desktop::log::ConsoleFilter::parse("debug");
    options.folder = dir_.path() / "logs";
    options.console_stream = stream_;
    EXPECT_TRUE(desktop::log::start(options).has_value());
  }
  // The logger is restarted on a different stream before stream_ is closed. In the other order it
  // would still be holding a closed FILE when the next line is logged.
  ~LogCapture() {
    desktop::log::Options quiet;
    quiet.folder = dir_.path() / "logs";
    quiet.console_stream = std::tmpfile();
    (void)desktop::log::start(quiet);
    std::fclose(stream_);
  }
  // Flushes the logger first and the stdio buffer second, since a line still waiting in either
  // would be missed. The read starts at the beginning and runs to end of file, which leaves the
  // position at the end, so later log lines are appended and a second call returns the old text
  // plus the new.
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

TEST(SettingsLogging, OneUnreadableValueCostsOnlyItselfAndIsReported) {
  velmo_test::UiLanguage language("en_US.UTF-8");
  for (bool shortcut_start_up : {false, true}) {
    velmo_test::SettingsEnv env;
    json record = settings_to_json_value(default_settings());
    record["selected_model"] = "small";
    record["history_limit"] = 9;
    // The stored form is the prefix plus the hex of the sealed bytes, here the word "sealed:"
    // followed by the plain key. It therefore reads back as sk-ant below.
    record["post_process_api_keys"]["anthropic"] = "dpapi:" + platform::to_hex("sealed:sk-ant");
    record["post_process_api_keys"]["groq"] = nullptr;
    record["push_to_talk"] = "false";
    env.put(record);
    ASSERT_TRUE(env.access->store().flush());
    auto& access = env.access;
    // The capture starts after the record has been written and flushed, so the text holds what the
    // read logs and nothing from the set-up.
    LogCapture log;

    const AppSettings s =
        shortcut_start_up ? access->load_or_create_app_settings() : access->get_settings();
    EXPECT_EQ(s.selected_model, "small");
    EXPECT_EQ(s.history_limit, 9u);
    EXPECT_EQ(s.post_process_api_keys.at("anthropic"), "sk-ant");
    EXPECT_EQ(s.post_process_api_keys.at("groq"), "");  // the entry, re-added empty
    EXPECT_TRUE(s.push_to_talk);                        // the default
    const std::string text = log.text();
    EXPECT_NE(text.find("push_to_talk (invalid type: string \"false\", expected a boolean)"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("post_process_api_keys.groq (invalid type: null, expected a string)"),
              std::string::npos)
        << text;
    // Whether the warning was found is compared with the loop flag, so one line checks both ways:
    // it must be present after load_or_create_app_settings and absent after get_settings.
    EXPECT_EQ(text.find("Failed to parse settings: push_to_talk: ") != std::string::npos,
              shortcut_start_up);
    // The file as it was is kept; the repaired record is stored and read without complaint.
    const auto kept = velmo_test::backups(env.dir.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(json::parse(velmo_test::read_file(env.dir.path() / kept[0]))["settings"], record);
    const json repaired = access->store().get("settings").value();
    EXPECT_EQ(repaired["push_to_talk"], true);
    EXPECT_EQ(repaired["selected_model"], "small");
    // The sealed text itself is compared, not the decrypted key, so rewriting the record must
    // carry a readable secret over unchanged.
    EXPECT_EQ(repaired["post_process_api_keys"]["anthropic"],
              record["post_process_api_keys"]["anthropic"]);
    (void)access->get_settings();
    // The count is still one because the second read meets the repaired record and has no reason
    // to keep another copy.
    EXPECT_EQ(velmo_test::backups(env.dir.path()).size(), 1u);
  }
}

TEST(SettingsLogging, AnUnreadableRecordIsReportedAndOnlyTheStartUpReadWarns) {
  velmo_test::UiLanguage language("en_US.UTF-8");
  LogCapture capture;
  // push_to_talk is absent rather than malformed. A missing required field makes the whole record
  // unreadable, whereas a bad value costs only itself.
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
  // This must be checked before the second block runs, because the capture is shared and its text
  // would then include the start-up warning.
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
  // An unknown name is no failure for these three commands: each succeeds, takes its default and
  // leaves only a warning.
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
