// The replay form of a fuzz target: runs the target once on every file named on the command line
// (folders: every file below them, in name order) and stops early, with success, when the time
// budget is spent. A crash names the input that caused it.
//
//   fuzz_<target> [--budget SECONDS] PATH...
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

// Gathers all input files first, then feeds them one by one to the target in the same process, so
// what a target keeps in statics carries over to the next input. The path of the input at work
// sits in a fixed buffer, filled before each call, from which the signal handler or the
// sanitizer's death callback prints it. The result is 0 when the inputs ran or the budget stopped
// them, and 2 when there were none.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace {

char current_input[4096] = "(none)";

// Runs inside signal handlers, so it calls write directly: stdio and allocation could hang or fail
// after a crash.
void report_current_input() {
  const char prefix[] = "fuzz replay: failed on input ";
  (void)!::write(STDERR_FILENO, prefix, sizeof prefix - 1);
  (void)!::write(STDERR_FILENO, current_input, std::strlen(current_input));
  (void)!::write(STDERR_FILENO, "\n", 1);
}

void on_fatal_signal(int signal) {
  report_current_input();
  // With the default action back, the raised signal ends the process as that signal instead of
  // entering this handler again.
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

std::vector<std::filesystem::path> inputs_below(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  if (fs::is_directory(path)) {
    for (const auto& entry : fs::recursive_directory_iterator(path)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
  } else if (fs::exists(path)) {
    files.push_back(path);
  }
  // Directory iteration has no fixed order; sorting makes runs repeatable. Each argument is sorted
  // alone, so arguments keep their command-line order.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  double budget_seconds = 0;  // none
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--budget") == 0 && i + 1 < argc) {
      // Text that is no number gives 0, which means no limit.
      budget_seconds = std::atof(argv[++i]);
      continue;
    }
    auto found = inputs_below(argv[i]);
    files.insert(files.end(), found.begin(), found.end());
  }
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(report_current_input);
  for (int s : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL})
    std::signal(s, on_fatal_signal);

  if (files.empty()) {
    std::fprintf(stderr, "fuzz replay: no inputs\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  std::size_t replayed = 0;
  for (const auto& file : files) {
    const double spent =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Tested only between inputs: with a budget of 10, an input begun at 9.9 s still runs to its
    // end.
    if (budget_seconds > 0 && spent >= budget_seconds) {
      std::printf("fuzz replay: time budget of %g s spent after %zu of %zu inputs\n",
                  budget_seconds, replayed, files.size());
      return 0;
    }
    std::ifstream in(file, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    std::snprintf(current_input, sizeof current_input, "%s", file.c_str());
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ++replayed;
  }
  std::printf("fuzz replay: %zu inputs replayed\n", replayed);
  return 0;
}
