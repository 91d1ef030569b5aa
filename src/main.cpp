/*
 * Parses the command line, then either prints the parser's text and exits with its code or hands
 * the arguments to run, whose result becomes the exit code.
 */
#include "cli/cli.h"
#include "lib/lib.h"

#include <pthread.h>

#include <cstdio>
#include <string>
#include <variant>
#include <vector>

int main(int argc, char** argv) {
  pthread_setname_np(pthread_self(), "main");
  std::vector<std::string> args(argv, argv + argc);
  auto parsed = velmo_app_lib::cli::parse_cli(args);
  if (auto* exit = std::get_if<velmo_app_lib::cli::CliExit>(&parsed)) {
    std::fputs(exit->text.c_str(), exit->to_stderr ? stderr : stdout);
    return exit->code;
  }
  return velmo_app_lib::run(std::get<velmo_app_lib::cli::CliArgs>(parsed));
}
