// The command line: six long-only switches, parsed into CliArgs before anything else runs.
#pragma once

#include <string>
#include <variant>
#include <vector>

namespace velmo_app_lib::cli {

struct CliArgs {
  bool start_hidden = false;
  bool no_tray = false;
  bool toggle_transcription = false;
  bool toggle_post_process = false;
  bool cancel = false;
  bool debug = false;

  bool operator==(const CliArgs&) const = default;
};

// What the parser decided when it did not produce a record: the text to print, where to print
// it and the exit code (0 for help on standard output, 2 for errors on standard error).
struct CliExit {
  int code;
  std::string text;
  bool to_stderr;
};

using CliParse = std::variant<CliArgs, CliExit>;

// Parses the arguments; argv[0] only names the program in usage texts.
CliParse parse_cli(const std::vector<std::string>& argv);

}  // namespace velmo_app_lib::cli
