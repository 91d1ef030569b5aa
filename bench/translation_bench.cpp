// Decoding speed of a Marian model of real size (d_model 512, 6 + 6 layers, 8 heads, vocabulary
// 58000, random weights) against the floor of reading the decoder's weights once per step at the
// measured memory bandwidth, on a quiet machine and with busy processes beside it.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>
#include <vector>

#include "managers/translation/greedy_decode.h"
#include "managers/translation/marian_model.h"

namespace mt = velmo_app_lib::managers::translation;

namespace {

// Builds a Marian model with random weights in memory and times greedy decoding with it, next to a
// plain measurement of memory read speed. Dividing the bytes one step must read by that bandwidth
// gives the lowest time a step could take, to hold against the measured time per token. The model
// is built once and shared by the decoding runs, and since it keeps its caches inside, they must
// be reset before each new sequence.
constexpr std::uint64_t kD = 512, kFfn = 2048, kLayers = 6, kVocab = 58000, kHeads = 8;

mt::MarianConfig config() {
  mt::MarianConfig c;
  c.vocab_size = kVocab;
  c.max_position_embeddings = 512;
  c.encoder_layers = c.decoder_layers = kLayers;
  c.encoder_ffn_dim = c.decoder_ffn_dim = kFfn;
  c.encoder_attention_heads = c.decoder_attention_heads = kHeads;
  c.use_cache = c.is_encoder_decoder = true;
  c.activation_function.kind = mt::Activation::Kind::Swish;
  c.d_model = kD;
  // Token ids run from 0 to kVocab - 1, so the start and padding token is the last valid one,
  // 57999. BM_DecodeStep begins its sequences with the same id.
  c.decoder_start_token_id = kVocab - 1;
  c.scale_embedding = true;
  c.pad_token_id = kVocab - 1;
  c.eos_token_id = c.forced_eos_token_id = 0;
  c.share_encoder_decoder_embeddings = true;
  return c;
}

// Bytes a decoder step must read: self-attention, the query and output of cross-attention, the
// feed-forward layers, the norms and the tied output projection with its bias.
std::uint64_t decoder_step_bytes() {
  // The six square matrices are the four of self-attention plus the query and output of
  // cross-attention. Cross-attention's keys and values depend only on the encoder output, so they
  // need no recomputing per step. The last term is three norms with a weight and a bias each. One
  // layer comes to 3678720 floats, and the whole step to 51826320 floats or about 207.3 MB.
  const std::uint64_t per_layer =
      6 * (kD * kD + kD) + (kFfn * kD + kFfn) + (kD * kFfn + kD) + 6 * kD;
  return 4 * (kLayers * per_layer + kVocab * kD + kVocab);
}

mt::MarianModel& model() {
  // Builds a safetensors image in memory: names and shapes first, then the JSON header with
  // running offsets, then the random data. If building throws, the static stays uninitialised and
  // the next call tries again.
  static mt::MarianModel m = [] {
    std::vector<std::pair<std::string, std::vector<std::uint64_t>>> names;
    names.push_back({"model.shared.weight", {kVocab, kD}});
    names.push_back({"final_logits_bias", {1, kVocab}});
    for (const char* side : {"encoder", "decoder"}) {
      for (std::uint64_t i = 0; i < kLayers; ++i) {
        const std::string p = fmt::format("model.{}.layers.{}", side, i);
        std::vector<std::string> attns{"self_attn"};
        if (std::string(side) == "decoder") attns.push_back("encoder_attn");
        for (const auto& a : attns) {
          for (const char* proj : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
            names.push_back({p + "." + a + "." + proj + ".weight", {kD, kD}});
            names.push_back({p + "." + a + "." + proj + ".bias", {kD}});
          }
          names.push_back({p + "." + a + "_layer_norm.weight", {kD}});
          names.push_back({p + "." + a + "_layer_norm.bias", {kD}});
        }
        names.push_back({p + ".fc1.weight", {kFfn, kD}});
        names.push_back({p + ".fc1.bias", {kFfn}});
        names.push_back({p + ".fc2.weight", {kD, kFfn}});
        names.push_back({p + ".fc2.bias", {kD}});
        names.push_back({p + ".final_layer_norm.weight", {kD}});
        names.push_back({p + ".final_layer_norm.bias", {kD}});
      }
    }
    nlohmann::json header = nlohmann::json::object();
    std::uint64_t offset = 0;
    for (const auto& [name, shape] : names) {
      std::uint64_t n = 1;
      for (auto s : shape)
        n *= s;
      // Offsets count from the start of the data area, not of the file. The JSON object may order
      // its keys differently from names, which does no harm because each entry carries its own
      // range.
      header[name] = {
          {"dtype", "F32"}, {"shape", shape}, {"data_offsets", {offset, offset + 4 * n}}};
      offset += 4 * n;
    }
    const std::string h = header.dump();
    std::vector<std::uint8_t> bytes(8 + h.size() + offset);
    // The format starts with the header's length as 8 bytes, lowest byte first.
    for (int i = 0; i < 8; ++i)
      bytes[i] = static_cast<std::uint8_t>(h.size() >> (8 * i));
    std::memcpy(bytes.data() + 8, h.data(), h.size());
    std::mt19937 rng(7);
    std::normal_distribution<float> dist(0.0f, 0.05f);
    auto* f = reinterpret_cast<float*>(bytes.data() + 8 + h.size());
    const std::size_t count = offset / 4;
    // The header can have any length, so the data area may not be aligned for floats. The values
    // are therefore made in a separate buffer and copied over as bytes.
    std::vector<float> buf(count);
    for (auto& v : buf)
      v = dist(rng);
    std::memcpy(f, buf.data(), offset);
    auto st = mt::SafeTensors::from_bytes(std::move(bytes));
    if (!st) throw std::runtime_error(st.error());
    auto built = mt::MarianModel::build(config(), *st);
    if (!built) throw std::runtime_error(built.error());
    return std::move(*built);
  }();
  return m;
}

// Streaming read bandwidth over a buffer far larger than the caches, with as many threads as
// the decoder's matrix products use.
void BM_MemoryBandwidth(benchmark::State& state) {
  const std::size_t n = std::size_t{1} << 28;  // 1 GiB of floats
  static std::vector<float> data(n, 1.0f);
  const unsigned threads = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    std::vector<double> sums(threads);
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        // The thread count must split the buffer into slices that are multiples of 16, since the
        // loop below reads 16 floats at a time. Eight threads get 2^25 floats each.
        const std::size_t b = n / threads * t, e = n / threads * (t + 1);
        // Sixteen independent sums let the compiler use vector instructions without reordering
        // float additions. With one thread each sum reaches 2^24, which a float still holds
        // exactly.
        float acc[16] = {};
        for (std::size_t i = b; i < e; i += 16)
          for (int k = 0; k < 16; ++k)
            acc[k] += data[i + k];
        double s = 0;
        for (float a : acc)
          s += a;
        sums[t] = s;
      });
    }
    for (auto& t : pool)
      t.join();
    benchmark::DoNotOptimize(sums);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n * sizeof(float)));
}

// Busy processes standing for other programs on a shared machine: one per four cores.
class BackgroundLoad {
 public:
  explicit BackgroundLoad(bool on) {
    if (!on) return;
    // hardware_concurrency may return 0 when the count is unknown; max then still gives one
    // process. Sixteen cores give four.
    const unsigned n = std::max(1u, std::thread::hardware_concurrency() / 4);
    for (unsigned i = 0; i < n; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        // The child never leaves this loop; the empty asm statement keeps the compiler from
        // treating it as a loop without effect.
        for (;;)
          asm volatile("");
      }
      // A failed fork returns -1, which must not get into the list: kill with -1 would signal
      // every process the user may signal.
      if (pid > 0) children_.push_back(pid);
    }
  }
  ~BackgroundLoad() {
    for (pid_t pid : children_) {
      // SIGKILL ends the endless loop, and waitpid then reaps the child so that no zombie remains.
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  std::size_t size() const { return children_.size(); }

 private:
  std::vector<pid_t> children_;
};

// One decoder step per generated token over the caches; 32 tokens per iteration. The argument
// starts a background load while it runs.
void BM_DecodeStep(benchmark::State& state) {
  auto& m = model();
  // Created after the model, so building it is not slowed down, and kept until the function
  // returns, early returns included.
  const BackgroundLoad load(state.range(0) != 0);
  state.counters["busy_processes"] = static_cast<double>(load.size());
  const std::vector<std::uint32_t> src = {5, 17, 33, 8, 61, 1200, 45000, 9, 77, 0};
  auto enc = m.encode(src);
  if (!enc) {
    state.SkipWithError(enc.error().c_str());
    return;
  }
  constexpr std::size_t kTokens = 32;
  std::size_t tokens = 0;
  const auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // Each iteration starts again at position 0, so entries cached by the previous one must go.
    m.reset_caches();
    std::uint32_t tok = kVocab - 1;
    for (std::size_t p = 0; p < kTokens; ++p) {
      // Feeds back one token at a time with its position p. The loop does not stop at the end
      // token, so an iteration always makes 32 steps.
      auto logits = m.decode(std::span(&tok, 1), *enc, p);
      Eigen::Index best;
      logits->maxCoeff(&best);
      tok = static_cast<std::uint32_t>(best);
    }
    tokens += kTokens;
  }
  const std::chrono::duration<double, std::milli> elapsed =
      std::chrono::steady_clock::now() - begin;
  // The benchmark's own time covers 32 tokens, so this counter gives the mean for one, which can
  // be set against step_MB: at 20 GB/s, 207.3 MB take about 10.4 ms.
  state.counters["ms_per_token"] = elapsed.count() / static_cast<double>(tokens);
  state.counters["step_MB"] = static_cast<double>(decoder_step_bytes()) / 1e6;
}

}  // namespace

// Real time is used because the reading happens in worker threads, whose CPU time the default
// measurement of the main thread would miss.
BENCHMARK(BM_MemoryBandwidth)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeStep)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);
BENCHMARK_MAIN();
