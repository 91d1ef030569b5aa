// The Parakeet engine's decoding loop against the bare ONNX Runtime runs it makes: the same
// model of realistic size (1024-wide frames, 640-wide states, 8193 tokens plus 5 durations), the
// same 10 s of audio, the same sequence of preprocessor, encoder and decoder-joint runs.
#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <random>
#include <vector>

#include "sonvek/sonvek.h"

namespace {

// Transcribes the same synthetic audio in two ways, through the engine and through a hand-written
// greedy loop that calls the three ONNX sessions directly, so the gap between the two times is
// what the engine adds around its model runs. Both benchmarks load their models before the timed
// loop and read them from this directory. In the bare loop the preprocessor's outputs feed the
// encoder, and the decoder then runs step by step, carrying the last token and two state buffers
// from one run to the next.
const std::filesystem::path kDir = SONVEK_BENCH_PARAKEET;
constexpr int kVocab = 8193, kBlank = 8192, kDim = 1024, kHidden = 640;

// 125 frames: a token on about every third frame, a few frames that hit the symbol cap.
std::vector<float> audio() {
  std::mt19937 rng(5);
  std::vector<float> a;
  for (int f = 0; f < 125; ++f) {
    int k = 0;
    if (f % 3 == 0) k = 1 + static_cast<int>(rng() % 60);
    // Holds for frames 20, 60 and 100. Frame 60 also divides by 3, so there the negative value
    // replaces the positive one already drawn.
    if (f % 40 == 20) k = -(1 + static_cast<int>(rng() % 60));
    // One constant level per frame: 125 frames of 1280 samples make 160000 samples, which is 10 s
    // at 16 kHz.
    a.insert(a.end(), 1280, static_cast<float>(k) / 64.0f);
  }
  return a;
}

void BM_ParakeetEngine(benchmark::State& state) {
  sonvek::engines::parakeet::ParakeetEngine engine;
  if (!engine.load_model(kDir, true)) {
    state.SkipWithError("cannot load the benchmark model (build the sonvek_bench target first)");
    return;
  }
  auto samples = audio();
  std::size_t tokens = 0;
  for (auto _ : state) {
    auto r = engine.transcribe_samples(samples);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    // Despite its name this holds the length of the text in bytes, which is what the counter
    // reports.
    tokens = r->text.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["text_bytes"] = static_cast<double>(tokens);
}

void BM_BareOrtRuns(benchmark::State& state) {
  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "bench");
  auto options = [] {
    Ort::SessionOptions o;
    o.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
    o.DisableCpuMemArena();
    o.SetExecutionMode(ORT_SEQUENTIAL);
    return o;
  };
  // Declared outside the try block so that the sessions outlive it; env is declared earlier still
  // and so is destroyed after them.
  std::unique_ptr<Ort::Session> pre, enc, dec;
  try {
    pre = std::make_unique<Ort::Session>(env, (kDir / "nemo128.onnx").c_str(), options());
    enc =
        std::make_unique<Ort::Session>(env, (kDir / "encoder-model.int8.onnx").c_str(), options());
    dec = std::make_unique<Ort::Session>(env, (kDir / "decoder_joint-model.int8.onnx").c_str(),
                                         options());
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  auto samples = audio();
  const char* pre_in[] = {"waveforms", "waveforms_lens"};
  const char* pre_out[] = {"features", "features_lens"};
  const char* enc_in[] = {"audio_signal", "length"};
  const char* enc_out[] = {"outputs", "encoded_lengths"};
  const char* dec_in[] = {"encoder_outputs", "targets", "target_length", "input_states_1",
                          "input_states_2"};
  const char* dec_out[] = {"outputs", "output_states_1", "output_states_2"};

  for (auto _ : state) {
    std::int64_t n = static_cast<std::int64_t>(samples.size());
    std::array<std::int64_t, 2> wshape{1, n};
    std::int64_t one = 1;
    // CreateTensor wraps the caller's memory without copying it, so samples and n must stay alive
    // and unmoved until Run returns.
    std::array<Ort::Value, 2> pin{
        Ort::Value::CreateTensor<float>(mem, samples.data(), samples.size(), wshape.data(), 2),
        Ort::Value::CreateTensor<std::int64_t>(mem, &n, 1, &one, 1)};
    auto pout = pre->Run(Ort::RunOptions{nullptr}, pre_in, pin.data(), 2, pre_out, 2);
    // The preprocessor's outputs go in as they are: inputs match names by position, so pre_out and
    // enc_in must keep the same order, features first and lengths second.
    auto eout = enc->Run(Ort::RunOptions{nullptr}, enc_in, pout.data(), 2, enc_out, 2);
    const float* e = eout[0].GetTensorData<float>();
    auto shape = eout[0].GetTensorTypeAndShapeInfo().GetShape();
    const std::int64_t frames = shape[2], length = eout[1].GetTensorData<std::int64_t>()[0];

    // Fresh zero states in each iteration, so that iterations repeat the same work. Each buffer
    // holds 2 x 1 x 640 = 1280 floats.
    std::vector<float> s1(2 * kHidden, 0.0f), s2(2 * kHidden, 0.0f), frame(kDim);
    std::array<std::int64_t, 3> fshape{1, kDim, 1}, sshape{2, 1, kHidden};
    std::array<std::int64_t, 2> tshape{1, 1};
    // Decoding starts with the blank as the previous token, since nothing has been emitted yet.
    std::int32_t last = kBlank, tl = 1;
    std::vector<std::int32_t> emitted;
    std::int64_t t = 0;
    int symbols = 0;
    while (t < length) {
      // The encoder output is laid out as 1 x 1024 x frames, so the values of one time step lie
      // frames apart: for t = 3, element d = 2 is e[2 * frames + 3]. They are gathered into a
      // contiguous buffer for the decoder.
      for (int d = 0; d < kDim; ++d)
        frame[d] = e[d * frames + t];
      std::array<Ort::Value, 5> din{
          Ort::Value::CreateTensor<float>(mem, frame.data(), frame.size(), fshape.data(), 3),
          Ort::Value::CreateTensor<std::int32_t>(mem, &last, 1, tshape.data(), 2),
          Ort::Value::CreateTensor<std::int32_t>(mem, &tl, 1, &one, 1),
          Ort::Value::CreateTensor<float>(mem, s1.data(), s1.size(), sshape.data(), 3),
          Ort::Value::CreateTensor<float>(mem, s2.data(), s2.size(), sshape.data(), 3)};
      auto dout = dec->Run(Ort::RunOptions{nullptr}, dec_in, din.data(), 5, dec_out, 3);
      const float* logits = dout[0].GetTensorData<float>();
      int best = 0;
      // Scans the 8193 token scores and leaves the duration scores behind them unread. With >= a
      // tie goes to the higher index, so the blank, which is last, wins any tie.
      for (int i = 1; i < kVocab; ++i) {
        if (logits[i] >= logits[best]) best = i;
      }
      // A blank moves on to the next frame and leaves the states and the last token as they were
      // before this run.
      if (best == kBlank) {
        ++t;
        symbols = 0;
        continue;
      }
      const float* o1 = dout[1].GetTensorData<float>();
      const float* o2 = dout[2].GetTensorData<float>();
      // The states are copied out because dout, which owns them, is destroyed at the end of this
      // pass.
      s1.assign(o1, o1 + s1.size());
      s2.assign(o2, o2 + s2.size());
      emitted.push_back(best);
      last = best;
      // A frame that never yields a blank is left after 10 tokens, which bounds the loop. Three
      // tokens and then a blank cost four decoder runs; a capped frame costs ten.
      if (++symbols >= 10) {
        ++t;
        symbols = 0;
      }
    }
    benchmark::DoNotOptimize(emitted);
  }
}

// The machine may be shared: compare the fastest of several repetitions.
double fastest(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}

}  // namespace

BENCHMARK(BM_ParakeetEngine)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Repetitions(8)
    ->ComputeStatistics("min", fastest);
BENCHMARK(BM_BareOrtRuns)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Repetitions(8)
    ->ComputeStatistics("min", fastest);

BENCHMARK_MAIN();
