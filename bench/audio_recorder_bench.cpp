// The recorder path per second of 48 kHz stereo input: conversion and down-mix, the level meter,
// resampling to 16 kHz, framing and the voice-activity chain, fed as 10 ms chunks by a host that
// delivers them at once. The time per iteration is the processing time of one second of audio,
// so time / 1 s is the share of one core.
#include <benchmark/benchmark.h>

#include <cmath>
#include <mutex>
#include <numbers>
#include <random>

#include "audio_toolkit/audio/recorder.h"

namespace {

using namespace velmo_app_lib::audio_toolkit::audio;
using namespace velmo_app_lib::platform;

class BenchHost final : public AudioHost {
 public:
  std::expected<std::vector<AudioDeviceInfo>, std::string> input_devices() override {
    return std::vector<AudioDeviceInfo>{device()};
  }
  std::expected<std::vector<AudioDeviceInfo>, std::string> output_devices() override {
    return std::vector<AudioDeviceInfo>{};
  }
  std::optional<AudioDeviceInfo> default_input_device() override { return device(); }
  std::optional<AudioDeviceInfo> default_output_device() override { return std::nullopt; }
  std::expected<std::vector<InputConfigRange>, std::string> supported_input_configs(
      const AudioDeviceInfo&) override {
    return std::vector<InputConfigRange>{{48000, 48000, 2, SampleFormat::F32}};
  }
  std::expected<StreamConfig, std::string> default_input_config(const AudioDeviceInfo&) override {
    return StreamConfig{48000, 2, SampleFormat::F32};
  }
  std::expected<std::unique_ptr<InputStream>, std::string> open_input_stream(
      const AudioDeviceInfo&, const StreamConfig&, InputDataCallback on_data,
      StreamErrorCallback) override {
    std::lock_guard l(mutex);
    callback = std::move(on_data);
    return std::make_unique<InputStream>();
  }
  std::expected<void, std::string> play(const AudioDeviceInfo&, const DecodedSound&,
                                        float) override {
    return {};
  }
  static AudioDeviceInfo device() { return {"bench", "Bench", DeviceDirection::Capture}; }

  std::mutex mutex;
  InputDataCallback callback;
};

void run_recorder(benchmark::State& state, bool with_vad) {
  auto host = std::make_shared<BenchHost>();
  SharedVad vad;
  if (with_vad) {
    auto chain = murvel::create_recorder_vad(AUDIO_BENCH_SILERO);
    if (!chain) {
      state.SkipWithError(chain.error().c_str());
      return;
    }
    vad = std::make_shared<SharedDetector>(std::move(*chain));
  }
  auto levels = std::make_shared<LevelCallback>(
      [](std::vector<float> l) { benchmark::DoNotOptimize(l.data()); });
  AudioRecorder recorder(host, vad, levels);
  if (!recorder.open(std::nullopt)) {
    state.SkipWithError("open failed");
    return;
  }
  // One second of stereo speech-like noise in 10 ms chunks of 480 frames.
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<std::vector<float>> chunks(100, std::vector<float>(960));
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    for (std::size_t k = 0; k < 960; ++k) {
      chunks[i][k] = (i / 25) % 2 == 0 ? noise(rng) : 0.0f;
    }
  }
  for (auto _ : state) {
    (void)recorder.start();
    for (const auto& c : chunks)
      host->callback(c.data(), c.size());
    auto samples = recorder.stop();  // waits until the worker has handled every chunk
    benchmark::DoNotOptimize(samples);
  }
  recorder.close();
}

void BM_RecorderPath48kStereo(benchmark::State& state) {
  run_recorder(state, true);
}
BENCHMARK(BM_RecorderPath48kStereo)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

void BM_RecorderPath48kStereoWithoutVad(benchmark::State& state) {
  run_recorder(state, false);
}
BENCHMARK(BM_RecorderPath48kStereoWithoutVad)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
