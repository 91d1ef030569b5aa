/*
 * Turns the argument vector into a filled CliArgs, or into a CliExit with the text and exit code
 * for the caller to act on; nothing is printed here. The table kOptions drives both the
 * registration of the switches with CLI11 and an earlier scan that rejects values attached to
 * them. Help and parse errors reach parse_cli as CLI11 exceptions and leave it as ordinary
 * results.
 */
#include "cli/cli.h"

#include <CLI/CLI.hpp>

#include <sstream>

namespace velmo_app_lib::cli {
namespace {

struct OptionSpec {
  // Pointer to the member that the switch sets, so a new switch needs only a field in CliArgs and
  // a row in the table.
  bool CliArgs::*field;
  const char* name;
  const char* help;
};

constexpr OptionSpec kOptions[] = {
    {&CliArgs::start_hidden, "--start-hidden", "Start with the main window hidden"},
    {&CliArgs::no_tray, "--no-tray", "Disable the system tray icon"},
    {&CliArgs::toggle_transcription, "--toggle-transcription",
     "Toggle transcription on/off (sent to running instance)"},
    {&CliArgs::toggle_post_process, "--toggle-post-process",
     "Toggle transcription with post-processing on/off (sent to running instance)"},
    {&CliArgs::cancel, "--cancel", "Cancel the current operation (sent to running instance)"},
    {&CliArgs::debug, "--debug", "Enable debug mode with verbose logging"},
};

// The environment variables the program reads, listed after the options in the help.
constexpr const char* kEnvironment =
    "Environment:\n"
    "  VELMO_MODEL_BASE_URL        Model storage server that serves every model file by name\n"
    "  VELMO_MODEL_MANIFEST        Manifest (JSON) with the sizes and SHA-256 digests of that\n"
    "                              server's files\n"
    "  VELMO_LOG                   Console log filter, e.g. debug or\n"
    "                              info,velmo_app_lib::managers=trace\n";

}  // namespace

CliParse parse_cli(const std::vector<std::string>& argv) {
  CLI::App app{"Velmo - Speech to Text", "velmo"};
  app.allow_extras(false);
  app.positionals_at_end(false);
  app.footer(kEnvironment);
  CliArgs args;
  for (const auto& o : kOptions) {
    auto* flag = app.add_flag(o.name, args.*(o.field), o.help);
    flag->disable_flag_override();  // "--start-hidden=1" is an error, not a value
    // A repeated switch is settled by its last occurrence.
    flag->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }

  std::vector<std::string> rest;
  // The guard keeps begin() + 1 within range when argv is empty.
  if (argv.size() > 1) rest.assign(argv.begin() + 1, argv.end());
  auto usage_error = [](const std::string& message) {
    std::ostringstream out;
    out << "error: " << message << "\n\n"
        << "Usage: velmo [OPTIONS]\n\n"
        << "For more information, try '--help'.\n";
    return CliExit{2, out.str(), true};
  };
  // The switches take no value at all, not even one equal to their default.
  for (const auto& word : rest) {
    if (!word.starts_with("--")) continue;
    auto eq = word.find('=');
    if (eq == std::string::npos) continue;
    for (const auto& o : kOptions) {
      // For "--debug=true" `eq` is 7, and the seven characters before it match the switch. Unknown
      // names pass through and are left to CLI11.
      if (word.compare(0, eq, o.name) == 0) {
        return usage_error(std::string("unexpected value '") + word.substr(eq + 1) + "' for '" +
                           o.name + "' found; it takes no value");
      }
    }
  }
  std::vector<std::string> reversed(rest.rbegin(), rest.rend());  // CLI11 parses from the back
  try {
    // CallForHelp derives from ParseError, so its handler must come first or a request for help
    // would end as a usage error.
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return CliExit{0, app.help(), false};
  } catch (const CLI::ParseError& e) {
    return usage_error(e.what());
  }
  return args;
}

}  // namespace velmo_app_lib::cli
