// Cost of one voice-activity step per 30 ms frame: murvel's Silero step and the whole smoothed
// chain against a bare ONNX Runtime run of the same model with the same options.
#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "murvel/murvel.h"

namespace {

// 100 frames of noise bursts and silence, so the model sees changing input.
const std::vector<std::vector<float>>& frames() {
  // Built on the first call and then shared, so the three benchmarks read the same frames, and the
  // fixed seed keeps the noise the same from run to run.
  static const std::vector<std::vector<float>> f = [] {
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    // At the 16000 Hz given to the model below, 480 samples last 480 / 16000 = 30 ms.
    std::vector<std::vector<float>> out(100, std::vector<float>(480));
    for (std::size_t i = 0; i < out.size(); ++i) {
      for (std::size_t k = 0; k < 480; ++k) {
        // Bursts and silence alternate every ten frames: 0 to 9 carry noise, 10 to 19 are zero,
        // and 90 to 99 are zero again, so wrapping from frame 99 to 0 is one more change from
        // silence to noise.
        out[i][k] = (i / 10) % 2 == 0 ? noise(rng) * std::sin(0.05f * k) : 0.0f;
      }
    }
    return out;
  }();
  return f;
}

void BM_BareOnnxRuntime(benchmark::State& state) {
  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "bench");
  Ort::SessionOptions options;
  options.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
  // With one thread, operators run on the calling thread, so no pool adds to the measured time.
  options.SetIntraOpNumThreads(1);
  options.SetInterOpNumThreads(1);
  Ort::Session session(env, AUDIO_BENCH_SILERO, options);
  auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<float> input(480);
  std::int64_t sr = 16000;
  std::vector<float> h(128, 0.0f), c(128, 0.0f);
  const std::array<std::int64_t, 2> in_shape{1, 480};
  const std::array<std::int64_t, 3> state_shape{2, 1, 64};
  const std::array<const char*, 4> in_names{"input", "sr", "h", "c"};
  const std::array<const char*, 3> out_names{"output", "hn", "cn"};
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& f = frames()[i++ % frames().size()];
    std::copy(f.begin(), f.end(), input.begin());
    // These tensors wrap the buffers without copying them, so input, sr, h and c must outlive the
    // run. The null shape with zero dimensions makes sr a scalar, and the 2 x 1 x 64 state shape
    // matches the 128 floats in h and c.
    std::array<Ort::Value, 4> inputs{
        Ort::Value::CreateTensor<float>(mem, input.data(), input.size(), in_shape.data(), 2),
        Ort::Value::CreateTensor<std::int64_t>(mem, &sr, 1, nullptr, 0),
        Ort::Value::CreateTensor<float>(mem, h.data(), h.size(), state_shape.data(), 3),
        Ort::Value::CreateTensor<float>(mem, c.data(), c.size(), state_shape.data(), 3)};
    auto outputs = session.Run(Ort::RunOptions{nullptr}, in_names.data(), inputs.data(), 4,
                               out_names.data(), 3);
    const float* hn = outputs[1].GetTensorData<float>();
    const float* cn = outputs[2].GetTensorData<float>();
    // The new state feeds the next step. It is copied out here because hn and cn point into
    // outputs, which is destroyed when the iteration ends.
    std::copy(hn, hn + 128, h.begin());
    std::copy(cn, cn + 128, c.begin());
    benchmark::DoNotOptimize(outputs[0].GetTensorData<float>()[0]);
  }
}
BENCHMARK(BM_BareOnnxRuntime)->MinTime(3.0);

void BM_MurvelSileroStep(benchmark::State& state) {
  // Created before the timed loop, so loading the model is not part of the step's cost.
  auto vad = murvel::SileroVad::create(AUDIO_BENCH_SILERO, 0.3f);
  if (!vad) {
    state.SkipWithError(vad.error().c_str());
    return;
  }
  std::size_t i = 0;
  for (auto _ : state) {
    auto p = (*vad)->probability(frames()[i++ % frames().size()]);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_MurvelSileroStep)->MinTime(3.0);

void BM_MurvelRecorderChain(benchmark::State& state) {
  auto vad = murvel::create_recorder_vad(AUDIO_BENCH_SILERO);
  if (!vad) {
    state.SkipWithError(vad.error().c_str());
    return;
  }
  // Starts at frame 0 as in the other benchmarks, so each walks the same sequence.
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = (*vad)->push_frame(frames()[i++ % frames().size()]);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_MurvelRecorderChain)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
