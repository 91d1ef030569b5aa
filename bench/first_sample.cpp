// From the press to the first captured sample, with the on-demand microphone, on the test
// desktop's sound server: the recording manager as the program builds it (the PulseAudio host,
// the Silero detector chain), in a fresh process for each round, so that every round has a first
// dictation after a start. Each round waits as long as a start-up takes before its first press,
// then makes more dictations of half a second each. With "released", the idle release the program
// makes once its start-up is over runs before the first press.
//   scripts/with-desktop build/release/bench/bench_first_sample [ROUNDS] [LATER] [WAIT-MS]
//       [released]
// The first captured sample is the start of the first chunk the stream delivers: the time it
// arrives less the time the chunk lasts. "open" is the time `try_start_recording` takes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "managers/audio/audio_recording_manager.h"
#include "percentiles.h"
#include "platform/audio_host.h"
#include "platform/memory_trim.h"

namespace {

using namespace velmo_app_lib;
using Clock = std::chrono::steady_clock;

// The PulseAudio host, noting when each stream's first chunk arrives.
class TimedHost final : public platform::AudioHost {
 public:
  explicit TimedHost(std::shared_ptr<platform::AudioHost> inner) : inner_(std::move(inner)) {}

  std::expected<std::vector<platform::AudioDeviceInfo>, std::string> input_devices() override {
    return inner_->input_devices();
  }
  std::expected<std::vector<platform::AudioDeviceInfo>, std::string> output_devices() override {
    return inner_->output_devices();
  }
  std::optional<platform::AudioDeviceInfo> default_input_device() override {
    return inner_->default_input_device();
  }
  std::optional<platform::AudioDeviceInfo> default_output_device() override {
    return inner_->default_output_device();
  }
  std::expected<std::vector<platform::InputConfigRange>, std::string> supported_input_configs(
      const platform::AudioDeviceInfo& d) override {
    return inner_->supported_input_configs(d);
  }
  std::expected<platform::StreamConfig, std::string> default_input_config(
      const platform::AudioDeviceInfo& d) override {
    return inner_->default_input_config(d);
  }
  void prepare() override { inner_->prepare(); }
  std::expected<void, std::string> play(const platform::AudioDeviceInfo& d,
                                        const platform::DecodedSound& s, float v) override {
    return inner_->play(d, s, v);
  }
  std::expected<std::unique_ptr<platform::InputStream>, std::string> open_input_stream(
      const platform::AudioDeviceInfo& device, const platform::StreamConfig& config,
      platform::InputDataCallback on_data, platform::StreamErrorCallback on_error) override {
    {
      std::lock_guard l(mutex_);
      first_.reset();
    }
    const double per_sample = 1.0 / (config.rate * static_cast<double>(config.channels));
    auto timed = [this, per_sample, on_data = std::move(on_data)](const void* data,
                                                                  std::size_t count) {
      const auto now = Clock::now();
      {
        std::lock_guard l(mutex_);
        if (!first_) {
          first_ = now - std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(count * per_sample));
        }
      }
      on_data(data, count);
    };
    return inner_->open_input_stream(device, config, std::move(timed), std::move(on_error));
  }

  std::optional<Clock::time_point> first_sample() {
    std::lock_guard l(mutex_);
    return first_;
  }

 private:
  std::shared_ptr<platform::AudioHost> inner_;
  std::mutex mutex_;
  std::optional<Clock::time_point> first_;
};

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// One round: prints "first|later open-ms sample-ms" per dictation.
int round(int later, int wait_ms, bool released) {
  auto host = std::make_shared<TimedHost>(platform::pulse_audio_host());
  managers::audio::AudioRecordingDeps deps;
  deps.settings = std::make_shared<managers::audio::MemoryAudioSettingsStore>();
  deps.host = host;
  deps.resolve_resource = managers::audio::folder_resource_resolver(VELMO_RESOURCES_DIR);
  auto manager = managers::audio::AudioRecordingManager::create(std::move(deps));
  std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
  if (released) platform::release_idle_memory();
  for (int i = 0; i <= later; ++i) {
    const auto press = Clock::now();
    if (!manager->try_start_recording("transcribe")) {
      std::fprintf(stderr, "the recording did not start\n");
      return 1;
    }
    const auto opened = Clock::now();
    std::optional<Clock::time_point> first;
    while (!(first = host->first_sample()) && Clock::now() - press < std::chrono::seconds(5)) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    (void)manager->stop_recording("transcribe");
    if (!first) {
      std::fprintf(stderr, "no sample arrived\n");
      return 1;
    }
    std::printf("%s %.3f %.3f\n", i == 0 ? "first" : "later", ms(opened - press),
                ms(*first - press));
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--round") {
    return round(std::atoi(argv[2]), std::atoi(argv[3]), argc > 4);
  }
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::string later = argc > 2 ? argv[2] : "5";
  const std::string wait = argc > 3 ? argv[3] : "1000";
  const bool released = argc > 4 && std::string(argv[4]) == "released";
  std::vector<double> first_open, first_sample, later_open, later_sample;
  for (int r = 0; r < rounds; ++r) {
    int out[2];
    if (pipe(out) != 0) return 2;
    const pid_t child = fork();
    if (child == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      execl("/proc/self/exe", argv[0], "--round", later.c_str(), wait.c_str(),
            released ? "released" : nullptr, nullptr);
      _exit(127);
    }
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char kind[16];
    double open_ms = 0, sample_ms = 0;
    while (std::fscanf(f, "%15s %lf %lf", kind, &open_ms, &sample_ms) == 3) {
      const bool is_first = std::string(kind) == "first";
      (is_first ? first_open : later_open).push_back(open_ms);
      (is_first ? first_sample : later_sample).push_back(sample_ms);
    }
    std::fclose(f);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "round %d failed\n", r);
      return 1;
    }
  }
  std::printf("%d rounds, a fresh process each, %s ms from the start to the first press\n", rounds,
              wait.c_str());
  velmo_bench::report("first dictation: open", first_open);
  velmo_bench::report("first dictation: first sample", first_sample);
  velmo_bench::report("later dictations: open", later_open);
  velmo_bench::report("later dictations: first sample", later_sample);
  std::printf("target: first sample at most 20 ms after the press, the first dictation included\n");
  return 0;
}
