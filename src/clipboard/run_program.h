// Runs a program directly (no shell) and collects what it writes, with a time limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo_app_lib::clipboard {

struct ProgramResult {
  std::optional<int> exit_code;  // none when a signal ended it
  bool timed_out = false;        // it was killed at the time limit
  std::string out;               // the first `capture_limit` bytes of each stream
  std::string err;
};

// Starts `argv[0]` (a path; PATH is not searched) with `argv` as its arguments and standard
// input from /dev/null, reads both output streams until they close, and waits for it. It runs in a
// process group of its own, which is killed at `limit`. Only descriptors 0 to 2 pass to it. Blocks
// the calling thread. The error is the cause of a failed start.
std::expected<ProgramResult, std::string> run_program(const std::vector<std::string>& argv,
                                                      std::chrono::milliseconds limit,
                                                      std::size_t capture_limit = 64 * 1024);

}  // namespace velmo_app_lib::clipboard
