/*
 * Checks the logger from the layout of one line up to its two outputs, a file and a console
 * stream. start() takes the folder, the console filter and the stream; get() then gives a logger
 * for a target, and a record goes to each output that accepts it. The file is filtered by a number
 * that can change during the run, the console by directives parsed from text. This state belongs
 * to the whole process, so tests that change the file level set it back to 3, and they call
 * flush() before they read what was written.
 */
#include "desktop/log/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace desktop::log {
namespace {

namespace fs = std::filesystem;

// Gives an empty string when the file cannot be opened. A check that some text is absent would
// pass on that, so it needs a check for present text beside it.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/velmo-log-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(LogLine, HasTheBracketedLayoutInUtc) {
  using namespace std::chrono;
  // sys_days counts from the UTC epoch, so the expected text does not depend on the time zone of
  // the machine. Month, day and time are padded to two digits.
  auto when = sys_days{year{2026} / 3 / 7} + hours{4} + minutes{5} + seconds{9};
  EXPECT_EQ(format_line(when, "velmo_app_lib::managers::audio", Level::Error, "no device"),
            "[2026-03-07][04:05:09][velmo_app_lib::managers::audio][ERROR] no device\n");
  // An empty message still leaves the space after the last bracket.
  EXPECT_EQ(format_line(when, "velmo_app_lib", Level::Warn, ""),
            "[2026-03-07][04:05:09][velmo_app_lib][WARN] \n");
}

TEST(ConsoleFilter, DirectivesTable) {
  struct Case {
    const char* text;
    Level level;
    const char* target;
    bool passes;
  };
  // The longest matching target decides, whatever the order of the directives: for
  // velmo_app_lib::audio the debug directive beats velmo_app_lib=error both before and after it. A
  // level without a target covers targets that have no directive of their own, as warn does for
  // velmo_app_lib::actions.
  const Case cases[] = {
      {"debug", Level::Debug, "velmo_app_lib", true},
      {"debug", Level::Trace, "velmo_app_lib", false},
      {"DEBUG", Level::Debug, "x", true},
      {"info", Level::Debug, "x", false},
      {"info", Level::Error, "x", true},
      {"warn,velmo_app_lib::managers=trace", Level::Trace, "velmo_app_lib::managers::audio", true},
      {"warn,velmo_app_lib::managers=trace", Level::Info, "velmo_app_lib::actions", false},
      {"velmo_app_lib=error,velmo_app_lib::audio=debug", Level::Debug, "velmo_app_lib::audio",
       true},
      {"velmo_app_lib::audio=debug,velmo_app_lib=error", Level::Debug, "velmo_app_lib::audio",
       true},
      {"velmo_app_lib=error,velmo_app_lib::audio=debug", Level::Warn, "velmo_app_lib::tray", false},
      // A target alone allows every level; no directive matching a target means no pass.
      {"velmo_app_lib", Level::Trace, "velmo_app_lib::x", true},
      {"velmo_app_lib", Level::Error, "sonvek", false},
      {"off", Level::Error, "x", false},
      {"info,velmo_app_lib=off", Level::Error, "velmo_app_lib", false},
      {"info/abc", Level::Info, "x", true},
  };
  for (const auto& c : cases) {
    auto f = ConsoleFilter::parse(c.text);
    ASSERT_TRUE(f.has_value()) << c.text;
    EXPECT_EQ(f->allows(c.level, c.target), c.passes) << c.text << " " << c.target;
  }
}

TEST(ConsoleFilter, RejectedOrBlankTextsFallBackToInfo) {
  // An unknown level, a second equals sign, a second slash and a lone parenthesis after the slash
  // each spoil the whole text.
  for (const char* bad : {"velmo_app_lib=verbose", "a=b=c", "info/a/b", "info/(", "=loud"}) {
    EXPECT_FALSE(ConsoleFilter::parse(bad).has_value()) << bad;
  }
  // parse() reports a bad text to its caller, while from_env() replaces it with info, as it does
  // for a blank or unset variable.
  for (const char* value : {"", "   \t", "velmo_app_lib=loud"}) {
    setenv("VELMO_LOG_TEST_FILTER", value, 1);
    auto f = ConsoleFilter::from_env("VELMO_LOG_TEST_FILTER");
    EXPECT_TRUE(f.allows(Level::Info, "any::target")) << value;
    EXPECT_FALSE(f.allows(Level::Debug, "any::target")) << value;
  }
  unsetenv("VELMO_LOG_TEST_FILTER");
  EXPECT_TRUE(ConsoleFilter::from_env("VELMO_LOG_TEST_FILTER").allows(Level::Warn, "a"));
}

TEST(LogFile, SizeLimitIsAppliedOnlyAtStart) {
  TempDir dir;
  auto folder = dir.path() / "nested" / "logs";  // missing folders are created
  // The two sizes sit on either side of the limit: 500000 bytes are kept and appended to, one byte
  // more starts a new file.
  for (std::uintmax_t size : {std::uintmax_t{500000}, std::uintmax_t{500001}}) {
    fs::create_directories(folder);
    {
      // The block closes the stream, so the full size is on disk before start() looks at the file.
      std::ofstream out(folder / "velmo.log", std::ios::binary | std::ios::trunc);
      out << std::string(size, 'x');
    }
    std::FILE* console = std::tmpfile();
    Options options;
    options.folder = folder;
    options.console_stream = console;
    ASSERT_TRUE(start(options).has_value());
    get("velmo_app_lib").info("after start");
    flush();
    std::string content = read_file(folder / "velmo.log");
    if (size == 500000) {
      // substr throws when fewer than 500000 bytes are left, so a file that lost its old content
      // fails here.
      EXPECT_EQ(content.size(), 500000u + content.substr(500000).size());
      EXPECT_EQ(content.substr(0, 3), "xxx");
    } else {
      EXPECT_EQ(content.substr(0, 1), "[") << "a larger file is begun anew";
    }
    EXPECT_NE(content.find("][velmo_app_lib][INFO] after start\n"), std::string::npos);
    // During the run the file only grows.
    get("velmo_app_lib").info("{}", std::string(600000, 'y'));
    flush();
    // The file is now well past the 500000 limit and has still not been started anew.
    EXPECT_GT(fs::file_size(folder / "velmo.log"), 600000u);
    fs::remove_all(folder);
    std::fclose(console);
  }
}

TEST(LogFile, LiveLevelFiltersTheFileAndConsoleFilterTheConsole) {
  TempDir dir;
  std::FILE* console = std::tmpfile();
  Options options;
  options.folder = dir.path();
  options.console = *ConsoleFilter::parse("warn");
  options.console_stream = console;
  ASSERT_TRUE(start(options).has_value());
  EXPECT_EQ(file_level(), 3);
  // The logger is fetched once, before the level changes, so set_file_level() has to act on
  // loggers already handed out.
  auto& log = get("velmo_app_lib::settings");
  log.debug("hidden debug");
  log.info("visible info");
  set_file_level(5);
  log.trace("visible trace");
  set_file_level(200);  // above 5 counts as 5
  log.trace("visible trace again");
  // Level 1 leaves just errors in the file. The warning is hidden there but must still reach the
  // console, whose filter is warn.
  set_file_level(1);
  log.warn("hidden warn");
  log.error("visible error");
  set_file_level(3);
  flush();
  std::string file = read_file(dir.path() / "velmo.log");
  EXPECT_EQ(file.find("hidden"), std::string::npos);
  // The line break after "visible trace" keeps the later "visible trace again" from satisfying the
  // check for the first record.
  for (const char* s : {"[INFO] visible info", "[TRACE] visible trace\n",
                        "[TRACE] visible trace again", "[ERROR] visible error"}) {
    EXPECT_NE(file.find(s), std::string::npos) << s;
  }
  // The position stands at the end after the writes, and C requires repositioning before a stream
  // switches from writing to reading.
  std::rewind(console);
  std::string out(4096, '\0');
  out.resize(std::fread(out.data(), 1, out.size(), console));
  EXPECT_EQ(out.find("visible info"), std::string::npos);
  EXPECT_NE(out.find("[velmo_app_lib::settings][WARN] hidden warn"), std::string::npos);
  EXPECT_NE(out.find("[ERROR] visible error"), std::string::npos);
  std::fclose(console);
}

// Counts how often it is formatted.
struct Counted {
  // The formatter gets a const object, so the count has to live outside it and be reached through
  // a pointer.
  int* formatted;
};

}  // namespace
}  // namespace desktop::log

// A specialization of an fmt template cannot be placed inside desktop::log, so the namespaces are
// closed and opened again around it. The int formatter it derives from supplies the parsing of the
// format text.
template <>
struct fmt::formatter<desktop::log::Counted> : fmt::formatter<int> {
  auto format(const desktop::log::Counted& c, fmt::format_context& ctx) const {
    ++*c.formatted;
    return fmt::formatter<int>::format(*c.formatted, ctx);
  }
};

namespace desktop::log {
namespace {

TEST(LogLevels, ARecordNeitherTargetTakesIsNeverFormatted) {
  TempDir dir;
  std::FILE* console = std::tmpfile();
  Options options;
  options.folder = dir.path();
  options.console = *ConsoleFilter::parse("info,velmo_app_lib::managers=trace");
  options.console_stream = console;
  ASSERT_TRUE(start(options).has_value());
  set_file_level(3);
  int formatted = 0;
  const Counted c{&formatted};
  struct Case {
    const char* target;
    Level level;
    std::uint8_t file_level;
    bool formatted;
  };
  // For velmo_app_lib::managers::audio at trace, file level 1 refuses the record but the console's
  // longer directive takes it, so it is formatted. One willing output is enough.
  const Case cases[] = {
      {"velmo_app_lib::settings", Level::Debug, 3, false},  // console info, file info
      {"velmo_app_lib::settings", Level::Info, 3, true},
      {"velmo_app_lib::settings", Level::Debug, 4, true},         // the file takes debug
      {"velmo_app_lib::managers::audio", Level::Trace, 1, true},  // the console takes trace
      {"velmo_app_lib::settings", Level::Trace, 4, false},
      {"velmo_app_lib::settings", Level::Error, 0, true},  // the console still takes errors
  };
  for (const auto& k : cases) {
    set_file_level(k.file_level);
    auto& log = get(k.target);
    const int before = formatted;
    switch (k.level) {
      case Level::Trace:
        log.trace("{}", c);
        break;
      case Level::Debug:
        log.debug("{}", c);
        break;
      case Level::Info:
        log.info("{}", c);
        break;
      default:
        log.error("{}", c);
        break;
    }
    // Compares whether the count rose, not by how much, so formatting once per output would pass
    // too.
    EXPECT_EQ(formatted > before, k.formatted)
        << k.target << " " << level_name(k.level) << " file level " << int(k.file_level);
  }
  set_file_level(3);
  // Starting again without the test's stream comes before fclose, so later records have no closed
  // stream to go to.
  Options quiet;
  quiet.folder = dir.path();
  ASSERT_TRUE(start(quiet).has_value());
  std::fclose(console);
}

}  // namespace
}  // namespace desktop::log
