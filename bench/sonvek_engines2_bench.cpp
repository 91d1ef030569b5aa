// SenseVoice feature extraction against the numpy reference and against the FFT alone; the
// streaming Moonshine engine against the bare ONNX Runtime runs it makes, per frontend chunk and
// for a whole utterance, on a model with realistic buffer sizes and work per run.
#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "sonvek/engines/moonshine/streaming_engine.h"
#include "sonvek/engines/sense_voice/features.h"

namespace {

namespace sv = sonvek::engines::sense_voice;
namespace ms = sonvek::engines::moonshine;
// Length of the input in seconds. The sample counts, the argument of the numpy script and the rate
// counter all derive from it, so they change together.
constexpr int kAudioSeconds = 10;
// Folder of the ONNX graphs. The engine and the bare runs both load from it, which makes their
// times comparable.
const std::filesystem::path kStreaming = SONVEK_BENCH_STREAMING;

// The fixed seed gives the same samples for the same `n`, so an engine benchmark and its bare
// counterpart work on identical input.
std::vector<float> noise(std::size_t n) {
  std::mt19937 rng(9);
  std::normal_distribution<float> d(0.0f, 0.1f);
  std::vector<float> v(n);
  for (float& x : v)
    x = d(rng);
  return v;
}

// The library multiplies the value by the iterations and divides by the measured time: 10 s of
// audio at 20 ms an iteration shows as 500.
void audio_rate(benchmark::State& state) {
  state.counters["audio_s_per_s"] =
      benchmark::Counter(kAudioSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_SenseVoiceFeatures(benchmark::State& state) {
  const auto audio = noise(kAudioSeconds * 16000);
  const std::vector<float> neg_mean(560, -10.0f), inv_stddev(560, 0.3f);
  for (auto _ : state) {
    // The matrix is built anew in each iteration because apply_cmvn changes it in place; reusing
    // it would normalise values that are already normalised.
    sv::FeatureMatrix f = sv::apply_lfr(sv::compute_fbank(audio, false), 7, 6);
    sv::apply_cmvn(f, neg_mean, inv_stddev);
    benchmark::DoNotOptimize(f.data.data());
  }
  audio_rate(state);
}

// The transforms alone: one 512-point real transform per 10 ms frame.
void BM_SenseVoiceFftOnly(benchmark::State& state) {
  // A frame is 400 samples and starts 160 after the one before: (160000 - 400) / 160 is 997 after
  // rounding down, plus the first frame makes 998.
  const std::size_t frames = (kAudioSeconds * 16000 - 400) / 160 + 1;
  double* in = fftw_alloc_real(512);
  // A real transform of 512 points has 512 / 2 + 1 = 257 distinct complex outputs.
  fftw_complex* out = fftw_alloc_complex(257);
  fftw_plan plan = fftw_plan_dft_r2c_1d(512, in, out, FFTW_ESTIMATE);
  // 400 samples padded with zeros to 512. An out-of-place real-to-complex transform leaves its
  // input intact, so one fill serves all frames.
  for (int i = 0; i < 512; ++i)
    in[i] = i < 400 ? std::sin(i * 0.1) : 0.0;
  for (auto _ : state) {
    for (std::size_t f = 0; f < frames; ++f) {
      fftw_execute_dft_r2c(plan, in, out);
      benchmark::DoNotOptimize(out[f % 257][0]);
    }
  }
  fftw_destroy_plan(plan);
  fftw_free(in);
  fftw_free(out);
  audio_rate(state);
}

// The numpy reference (vectorised, double precision) on the same amount of audio, timed inside
// the interpreter: start-up is not counted.
void BM_SenseVoiceNumpyReference(benchmark::State& state) {
  const std::string cmd = std::string(SONVEK_BENCH_PYTHON) + " " + SONVEK_BENCH_FEATURES_SCRIPT +
                          " --bench " + std::to_string(kAudioSeconds);
  for (auto _ : state) {
    // pclose runs on each way out of the iteration, the early return included, and waits for the
    // interpreter to end.
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    double ms_per_second = 0;
    // The script must print a number first: the milliseconds it needed per second of audio.
    if (!p || std::fscanf(p.get(), "%lf", &ms_per_second) != 1) {
      state.SkipWithError("cannot run the numpy reference");
      return;
    }
    // Converts to the seconds that manual timing expects: 2.5 ms per second of audio, times 10, is
    // 0.025 s for the iteration.
    state.SetIterationTime(ms_per_second * kAudioSeconds / 1000.0);
  }
  audio_rate(state);
}

// Loads the model on the first call and shares it between both engine benchmarks, outside their
// timed loops. A failed load is not retried, so callers test is_loaded() and skip.
ms::MoonshineStreamingEngine& streaming_engine() {
  static ms::MoonshineStreamingEngine engine;
  static bool loaded = engine.load_model(kStreaming).has_value();
  (void)loaded;
  return engine;
}

void BM_StreamingFrontendChunkEngine(benchmark::State& state) {
  auto& engine = streaming_engine();
  if (!engine.is_loaded()) {
    state.SkipWithError("no benchmark model (build the sonvek_engines2_bench target first)");
    return;
  }
  const auto chunk = noise(ms::kStreamingChunk);
  ms::StreamingState s = engine.model()->new_state();
  for (auto _ : state) {
    if (!engine.model()->run_frontend(s, chunk)) {
      state.SkipWithError("frontend run failed");
      return;
    }
    // Bounds the memory over many iterations. The shift binds tighter than the comparison, so the
    // limit is 1048576 entries.
    if (s.features.size() > 1 << 20) s = engine.model()->new_state();
  }
}

// The bare runtime: the same graph files and session options, inputs bound by name, the
// outputs fed back as the next run's inputs.
struct Bare {
  // Declared before the sessions so that it is destroyed after them; they are created from it.
  Ort::Env env{ORT_LOGGING_LEVEL_WARNING, "bench"};
  std::array<std::unique_ptr<Ort::Session>, 5> s;
  Bare() {
    Ort::SessionOptions o;
    o.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
    o.DisableCpuMemArena();
    // The order fixes the indices used below: s[0] is the frontend, s[1] the encoder, s[2] the
    // adapter, s[3] cross_kv and s[4] decoder_kv.
    const char* names[] = {"frontend", "encoder", "adapter", "cross_kv", "decoder_kv"};
    for (int i = 0; i < 5; ++i)
      s[i] = std::make_unique<Ort::Session>(
          env, (kStreaming / (std::string(names[i]) + ".onnx")).c_str(), o);
  }
};

Ort::MemoryInfo& cpu() {
  static Ort::MemoryInfo m = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  return m;
}

// Wraps the vector's memory without a copy. The vector must outlive the value and must not
// reallocate meanwhile, and the shape's product must fit its size.
template <typename T>
Ort::Value tensor(std::vector<T>& data, std::vector<std::int64_t> shape) {
  return Ort::Value::CreateTensor<T>(cpu(), data.data(), data.size(), shape.data(), shape.size());
}

// Starting state of the frontend, all zeros. The vectors back the tensors in `carried` until the
// first run replaces these with the graph's own outputs.
struct FrontendState {
  std::vector<float> sb = std::vector<float>(79), c1 = std::vector<float>(320 * 4),
                     c2 = std::vector<float>(640 * 4);
  std::vector<std::int64_t> sl{0}, fc{0};
  std::vector<Ort::Value> carried;
  // The order must match kFrontIn from its second name on, since bare_frontend passes these values
  // by position.
  FrontendState() {
    carried.push_back(tensor(sb, {1, 79}));
    carried.push_back(tensor(sl, {1}));
    carried.push_back(tensor(c1, {1, 320, 4}));
    carried.push_back(tensor(c2, {1, 640, 4}));
    carried.push_back(tensor(fc, {1}));
  }
};

const char* kFrontIn[] = {"audio_chunk",  "sample_buffer", "sample_len",
                          "conv1_buffer", "conv2_buffer",  "frame_count"};
// Each name after the first is the updated form of the input at the same position in kFrontIn.
const char* kFrontOut[] = {"features",         "sample_buffer_out", "sample_len_out",
                           "conv1_buffer_out", "conv2_buffer_out",  "frame_count_out"};

// Runs one chunk, appends its features to `features` and leaves the new state in `st`. The carried
// values are moved out for the run, so `st` is usable again only once the loop at the end has
// refilled it.
void bare_frontend(Bare& b, FrontendState& st, std::vector<float>& chunk,
                   std::vector<float>& features) {
  std::array<Ort::Value, 6> in{tensor(chunk, {1, static_cast<std::int64_t>(chunk.size())}),
                               std::move(st.carried[0]),
                               std::move(st.carried[1]),
                               std::move(st.carried[2]),
                               std::move(st.carried[3]),
                               std::move(st.carried[4])};
  auto out = b.s[0]->Run(Ort::RunOptions{nullptr}, kFrontIn, in.data(), 6, kFrontOut, 6);
  const float* f = out[0].GetTensorData<float>();
  features.insert(features.end(), f, f + out[0].GetTensorTypeAndShapeInfo().GetElementCount());
  // Output 0 holds the features, so carried value i comes from output i + 1. These tensors own
  // their memory and pass to the next run without a copy.
  for (int i = 0; i < 5; ++i)
    st.carried[i] = std::move(out[i + 1]);
}

void BM_StreamingFrontendChunkBare(benchmark::State& state) {
  // Creating a session throws when its graph cannot be opened, so the folder is probed first and
  // the benchmark skipped with a message.
  if (!std::filesystem::exists(kStreaming / "frontend.onnx")) {
    state.SkipWithError("no benchmark model (build the sonvek_engines2_bench target first)");
    return;
  }
  Bare b;
  auto chunk = noise(ms::kStreamingChunk);
  FrontendState st;
  std::vector<float> features;
  for (auto _ : state) {
    bare_frontend(b, st, chunk, features);
    // Clearing keeps the capacity, so later appends reuse the memory. The carried state runs on.
    if (features.size() > 1 << 20) features.clear();
  }
}

void BM_StreamingUtteranceEngine(benchmark::State& state) {
  auto& engine = streaming_engine();
  if (!engine.is_loaded()) {
    state.SkipWithError("no benchmark model (build the sonvek_engines2_bench target first)");
    return;
  }
  const auto audio = noise(kAudioSeconds * 16000);
  for (auto _ : state) {
    auto r = engine.transcribe_samples(audio);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->text.data());
  }
}

// One iteration chains all five graphs: frontend per chunk, then encoder, adapter and cross_kv
// once each over the whole utterance, then the decoder token by token.
void BM_StreamingUtteranceBare(benchmark::State& state) {
  if (!std::filesystem::exists(kStreaming / "frontend.onnx")) {
    state.SkipWithError("no benchmark model (build the sonvek_engines2_bench target first)");
    return;
  }
  Bare b;
  auto audio = noise(kAudioSeconds * 16000);
  // Upper limit of decoder runs; the loop ends sooner when token 2 wins.
  const std::size_t steps = 65;  // ceil(6.5 x 10 s)
  for (auto _ : state) {
    FrontendState st;
    std::vector<float> features;
    for (std::size_t pos = 0; pos < audio.size(); pos += ms::kStreamingChunk) {
      // The last chunk is shorter when the audio is not a multiple of the chunk size.
      std::vector<float> chunk(audio.begin() + static_cast<std::ptrdiff_t>(pos),
                               audio.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                   audio.size(), pos + ms::kStreamingChunk)));
      bare_frontend(b, st, chunk, features);
    }
    // The features lie flat with four values a frame, so 400 floats are 100 frames.
    const auto frames = static_cast<std::int64_t>(features.size() / 4);
    const char* enc_in[] = {"features"};
    const char* enc_out[] = {"encoded"};
    Ort::Value f = tensor(features, {1, frames, 4});
    auto enc = b.s[1]->Run(Ort::RunOptions{nullptr}, enc_in, &f, 1, enc_out, 1);
    std::vector<std::int64_t> pos{0};
    std::array<Ort::Value, 2> ad_in{std::move(enc[0]), tensor(pos, {1})};
    const char* ad_names[] = {"encoded", "pos_offset"};
    const char* ad_out[] = {"memory"};
    auto memory = b.s[2]->Run(Ort::RunOptions{nullptr}, ad_names, ad_in.data(), 2, ad_out, 1);
    const char* cr_in[] = {"memory"};
    const char* cr_out[] = {"k_cross", "v_cross"};
    // Computed once, as the cross keys and values depend on the audio alone and stay the same for
    // every token.
    auto cross = b.s[3]->Run(Ort::RunOptions{nullptr}, cr_in, memory.data(), 1, cr_out, 2);
    std::vector<float> empty;
    std::vector<std::int64_t> token{1};
    // The zero dimension makes both caches empty, so sharing one empty vector is harmless: no
    // element is ever read from it.
    Ort::Value k = tensor(empty, {2, 1, 2, 0, 3}), v = tensor(empty, {2, 1, 2, 0, 3});
    const char* dec_in[] = {"token", "k_self", "v_self", "out_k_cross", "out_v_cross"};
    const char* dec_out[] = {"logits", "out_k_self", "out_v_self"};
    for (std::size_t step = 0; step < steps; ++step) {
      // The token tensor views `token`, so the choice of the previous step is what this run reads.
      // The last two slots are filled below.
      std::array<Ort::Value, 5> in{tensor(token, {1, 1}), std::move(k), std::move(v),
                                   Ort::Value{nullptr}, Ort::Value{nullptr}};
      // The cross keys and values are bound without a copy, as views of the graph's output.
      float* kc = cross[0].GetTensorMutableData<float>();
      float* vc = cross[1].GetTensorMutableData<float>();
      auto shape = cross[0].GetTensorTypeAndShapeInfo().GetShape();
      // The count and shape of the keys also serve for the values, so both outputs must have the
      // same shape.
      const std::size_t n = cross[0].GetTensorTypeAndShapeInfo().GetElementCount();
      in[3] = Ort::Value::CreateTensor<float>(cpu(), kc, n, shape.data(), shape.size());
      in[4] = Ort::Value::CreateTensor<float>(cpu(), vc, n, shape.data(), shape.size());
      auto out = b.s[4]->Run(Ort::RunOptions{nullptr}, dec_in, in.data(), 5, dec_out, 3);
      const float* logits = out[0].GetTensorData<float>();
      std::int64_t best = 0;
      // Greedy choice over 32 logits; on a tie the lower index stays.
      for (int i = 1; i < 32; ++i) {
        if (logits[i] > logits[best]) best = i;
      }
      if (best == 2) break;
      token[0] = best;
      // The decoder's updated caches replace the ones moved into this run. After a break they stay
      // moved-from, and the next iteration makes new ones.
      k = std::move(out[1]);
      v = std::move(out[2]);
    }
    benchmark::DoNotOptimize(token[0]);
  }
}

// Needs at least one value. The minimum over the repetitions is the figure least disturbed by
// other load on the machine.
double min_of(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}

}  // namespace

BENCHMARK(BM_SenseVoiceFeatures)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SenseVoiceFftOnly)->Unit(benchmark::kMillisecond);
// The count is fixed because each iteration starts an interpreter; otherwise the library would
// repeat until the reported times reached its minimum.
BENCHMARK(BM_SenseVoiceNumpyReference)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
// Read against the bare run registered next: the difference is what the engine adds to the
// runtime. Only the aggregates of the nine repetitions are printed, the minimum among them.
BENCHMARK(BM_StreamingFrontendChunkEngine)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(9)
    ->ComputeStatistics("min", min_of)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_StreamingFrontendChunkBare)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(9)
    ->ComputeStatistics("min", min_of)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_StreamingUtteranceEngine)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ComputeStatistics("min", min_of)
    ->ReportAggregatesOnly(true);
// Same settings as the engine's utterance benchmark, so the two minimums can be compared directly.
BENCHMARK(BM_StreamingUtteranceBare)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ComputeStatistics("min", min_of)
    ->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
