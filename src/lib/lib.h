// The program's start-up routine.
#pragma once

#include "cli/cli.h"

namespace velmo_app_lib {

// The environment variable that sets the console log filter.
inline constexpr const char* kLogFilterVariable = "VELMO_LOG";

// Sets up logging and runs the program; returns the process exit code.
int run(cli::CliArgs args);

}  // namespace velmo_app_lib
