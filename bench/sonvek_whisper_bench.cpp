// Whole-process timing of the Whisper engine against whisper.cpp's command-line example: the
// same generated base-size model, the same 10 s of audio and the same decoding parameters
// (beam search with 3 beams, no-speech threshold 0.2, non-speech tokens suppressed, no flash
// attention, language "en", and the library's default best-of of -1 that the example would
// otherwise replace by 5).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace {

bool run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_WhisperCli(benchmark::State& state) {
  for (auto _ : state) {
    if (!run({SONVEK_BENCH_CLI, "-m", SONVEK_BENCH_MODEL, "-f", SONVEK_BENCH_WAV, "-l", "en", "-bs",
              "3", "-bo", "-1", "-nth", "0.2", "-sns", "-nfa", "-np"})) {
      state.SkipWithError("whisper-cli failed (build the sonvek_bench target first)");
      return;
    }
  }
}

void BM_SonvekWhisperEngine(benchmark::State& state) {
  for (auto _ : state) {
    if (!run({SONVEK_BENCH_RUN, SONVEK_BENCH_MODEL, SONVEK_BENCH_WAV, "en"})) {
      state.SkipWithError("bench_sonvek_whisper_run failed (build the sonvek_bench target first)");
      return;
    }
  }
}

// The machine may be shared: compare the fastest of several repetitions.
double fastest(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}

}  // namespace

BENCHMARK(BM_WhisperCli)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(6)
    ->ComputeStatistics("min", fastest);
BENCHMARK(BM_SonvekWhisperEngine)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(6)
    ->ComputeStatistics("min", fastest);

BENCHMARK_MAIN();
