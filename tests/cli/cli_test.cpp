/*
 * Feeds word lists to the command-line parser and checks which of its two results comes back: a
 * CliArgs with the flags set, or a CliExit that carries an exit code, a choice of stream and a
 * text. A small helper puts a program path in front of the words, so a case lists just what a user
 * would type. Accepted flags are compared as a whole struct, refused command lines must exit with
 * 2 on standard error, and the help text is searched for its wording, its option count and its
 * sections.
 */
#include "cli/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace velmo_app_lib::cli {
namespace {

CliParse parse(std::vector<std::string> words) {
  words.insert(words.begin(), "/usr/bin/velmo");
  return parse_cli(words);
}

TEST(Cli, FlagsSetTheirFieldsInAnyOrder) {
  struct Case {
    std::vector<std::string> words;
    CliArgs expected;
  };
  // The expected values fill CliArgs by position, so reordering its fields changes what a row
  // means: the toggle row sets the third alone. An empty row stands for all defaults.
  const Case cases[] = {
      {{}, {}},
      {{"--start-hidden", "--debug", "--no-tray"}, {true, true, false, false, false, true}},
      {{"--no-tray", "--debug", "--start-hidden"}, {true, true, false, false, false, true}},
      {{"--toggle-transcription"}, {false, false, true, false, false, false}},
      {{"--toggle-post-process", "--cancel"}, {false, false, false, true, true, false}},
  };
  for (const auto& c : cases) {
    auto result = parse(c.words);
    // Stops here on the wrong alternative, because std::get would throw on it.
    ASSERT_TRUE(std::holds_alternative<CliArgs>(result)) << c.words.size();
    EXPECT_EQ(std::get<CliArgs>(result), c.expected);
  }
}

TEST(Cli, InvalidCommandLinesExitWithTwoOnStandardError) {
  // Wrong case, a value attached to a flag, unknown options and stray words are all refused, even
  // after a valid flag.
  const std::vector<std::vector<std::string>> cases = {
      {"--Start-Hidden"}, {"--start-hidden=1"}, {"--start-hidden=true"}, {"--version"}, {"-V"},
      {"transcribe"},     {"--debug", "extra"}, {"--no-tray=false"},
  };
  for (const auto& words : cases) {
    auto result = parse(words);
    ASSERT_TRUE(std::holds_alternative<CliExit>(result)) << words.front();
    const auto& exit = std::get<CliExit>(result);
    EXPECT_EQ(exit.code, 2) << words.front();
    EXPECT_TRUE(exit.to_stderr);
    EXPECT_NE(exit.text.find("--help"), std::string::npos) << exit.text;
  }
}

TEST(Cli, HelpListsExactlyTheSixOptions) {
  for (const char* help : {"--help", "-h"}) {
    auto result = parse({help});
    ASSERT_TRUE(std::holds_alternative<CliExit>(result));
    const auto& exit = std::get<CliExit>(result);
    EXPECT_EQ(exit.code, 0);
    EXPECT_FALSE(exit.to_stderr);
    const std::string& text = exit.text;
    EXPECT_NE(text.find("Velmo - Speech to Text"), std::string::npos);
    for (const char* line :
         {"--start-hidden", "Start with the main window hidden", "--no-tray",
          "Disable the system tray icon", "--toggle-transcription",
          "Toggle transcription on/off (sent to running instance)", "--toggle-post-process",
          "Toggle transcription with post-processing on/off (sent to running instance)", "--cancel",
          "Cancel the current operation (sent to running instance)", "--debug",
          "Enable debug mode with verbose logging"}) {
      EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    // Exactly six option lines besides help.
    std::size_t option_lines = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t eol = text.find('\n', pos);
      std::string line = text.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
      // A line of spaces alone is erased whole, since npos as a count means up to the end. A line
      // that opens with a short form such as "-h" is not counted below.
      line.erase(0, line.find_first_not_of(' '));
      if (line.starts_with("--")) ++option_lines;
      if (eol == std::string::npos) break;
      pos = eol + 1;
    }
    EXPECT_EQ(option_lines, 6u) << text;
    EXPECT_EQ(text.find("--version"), std::string::npos);
    // One options list, not nested in a group of its own.
    const auto options = text.find("\nOptions:\n");
    // Must hold before the next search: npos + 2 would wrap round to 1.
    ASSERT_NE(options, std::string::npos) << text;
    // The match starts at the newline, so + 2 lands just past the "O" and the heading cannot find
    // itself.
    EXPECT_EQ(text.find("Options:", options + 2), std::string::npos) << text;
    EXPECT_EQ(text.find("Option Group"), std::string::npos) << text;
    EXPECT_NE(text.find("\n  --start-hidden "), std::string::npos) << text;
    // The environment variables the program reads, after the options.
    const auto environment = text.find("\nEnvironment:\n");
    ASSERT_NE(environment, std::string::npos) << text;
    EXPECT_GT(environment, options);
    for (const char* name : {"VELMO_MODEL_BASE_URL", "VELMO_MODEL_MANIFEST", "VELMO_LOG"}) {
      // The trailing space keeps a longer name from matching.
      EXPECT_NE(text.find(std::string("\n  ") + name + " ", environment), std::string::npos)
          << name;
    }
  }
}

}  // namespace
}  // namespace velmo_app_lib::cli
