/*
 * Transcribes one utterance by running five graphs in a fixed order. transcribe cuts the samples
 * into chunks for run_frontend, which appends feature frames to a StreamingState. encode turns the
 * frames not yet encoded into memory, compute_cross_kv derives the cross-attention tensors from
 * the whole memory, and a greedy loop runs the decoder until the end id or the token budget. What
 * passes between the stages lives in the state, so the model itself isn't changed by a run. encode
 * marks the cross-attention tensors stale when memory grows, and they must be computed again
 * before the decoder uses them.
 */
#include "sonvek/engines/moonshine/streaming_model.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fmt/std.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

#include "desktop/files/atomic_file.h"
#include "desktop/log/log.h"

namespace sonvek::engines::moonshine {
namespace {

// The configuration is a few hundred bytes.
constexpr std::uint64_t kMaxConfigBytes = 1ull << 20;

// These values index sessions_, which load fills in the order of kGraphs, so the two lists must
// keep the same order. The strings are also the file names without their extension.
enum Graph { Frontend, Encoder, Adapter, CrossKv, DecoderKv };
constexpr std::array<std::string_view, 5> kGraphs = {"frontend", "encoder", "adapter", "cross_kv",
                                                     "decoder_kv"};

spdlog::logger& logger() {
  return desktop::log::get("sonvek::engines::moonshine::streaming_model");
}

std::int64_t i64(std::uint64_t v) {
  return static_cast<std::int64_t>(v);
}

// A float output of at least `need` values.
std::expected<std::span<const float>, EngineError> floats(const ort::Outputs& out,
                                                          std::string_view name, std::size_t need) {
  // The returned span looks into a tensor that out owns, so it is good only while out still holds
  // that tensor.
  const ort::Tensor* t = out.find(name);
  if (!t) return std::unexpected(EngineError::output_not_found(std::string(name)));
  auto data = t->f32_data();
  if (!data) return std::unexpected(EngineError::ort(data.error().message));
  // Callers index up to `need` without checking again, so a short output has to stop here.
  if (data->size() < need) {
    return std::unexpected(
        EngineError::shape(fmt::format("{} holds {} values, {} needed", name, data->size(), need)));
  }
  return *data;
}

// Reads a one-value counter without looking at its shape; further values are ignored. An empty
// output is refused because front() needs an element.
std::expected<std::int64_t, EngineError> first_int(const ort::Outputs& out, std::string_view name) {
  const ort::Tensor* t = out.find(name);
  if (!t) return std::unexpected(EngineError::output_not_found(std::string(name)));
  auto data = t->i64_data();
  if (!data) return std::unexpected(EngineError::ort(data.error().message));
  if (data->empty())
    return std::unexpected(EngineError::shape(fmt::format("{} holds no value", name)));
  return data->front();
}

// The first values of an output into a buffer of fixed size (zero-filled when it holds fewer).
std::expected<void, EngineError> refill(const ort::Outputs& out, std::string_view name,
                                        std::vector<float>& buffer) {
  // A need of 0 switches off the length check, as a short output is padded here. For a buffer of
  // 8, an output of 6 values is followed by two zeros, and one of 10 loses its last two.
  auto data = floats(out, name, 0);
  if (!data) return std::unexpected(data.error());
  const std::size_t n = std::min(buffer.size(), data->size());
  std::copy_n(data->begin(), n, buffer.begin());
  std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(n), buffer.end(), 0.0f);
  return {};
}

}  // namespace

// The budget grows with the length of the audio, rounded up: 6.5 tokens per second over 1.5 s is
// 9.75, so 10. At 70 s the product is 455, and a max_seq_len of 448 caps it.
std::uint64_t streaming_token_budget(std::uint64_t max_seq_len, float token_rate, float seconds) {
  const double v = std::ceil(static_cast<double>(token_rate * seconds));
  // Written as a negation so that NaN gives 0 as well, along with zero and negative products.
  if (!(v > 0)) return 0;
  // Compared as doubles before the cast, because converting a double too large for the integer
  // type is undefined.
  if (v >= static_cast<double>(max_seq_len)) return max_seq_len;
  return static_cast<std::uint64_t>(v);
}

std::expected<ort::Session, EngineError> MoonshineStreamingModel::load_session(
    const std::filesystem::path& dir, std::string_view name) {
  std::error_code ec;
  // The .ort file wins when both are there; the .onnx file is looked for only when it is absent.
  std::filesystem::path path = dir / fmt::format("{}.ort", name);
  if (!std::filesystem::exists(path, ec)) {
    path = dir / fmt::format("{}.onnx", name);
    if (!std::filesystem::exists(path, ec)) {
      return std::unexpected(EngineError::model_not_found(
          fmt::format("{}.ort or {}.onnx not found in {}", name, name, dir.string())));
    }
  }
  constexpr int kThreads = 0;
  logger().info("Loading session '{}' from {:?} (threads={})", name, path.string(), kThreads);
  ort::SessionOptions options{.register_cpu_provider = true, .cpu_arena = false};
  // A count of 0 leaves intra_op_threads unset, so the default of SessionOptions applies.
  if (kThreads != 0) options.intra_op_threads = kThreads;
  auto session = ort::Session::open(path, options);
  if (!session) return std::unexpected(EngineError::from_ort(session.error()));
  return std::move(*session);
}

// The configuration is read and checked before any graph is opened, so a bad one fails quickly.
// The tokenizer comes last, and an error at any stage drops the sessions opened so far.
std::expected<std::unique_ptr<MoonshineStreamingModel>, EngineError> MoonshineStreamingModel::load(
    const std::filesystem::path& dir) {
  const auto config_path = dir / "streaming_config.json";
  std::error_code ec;
  if (!std::filesystem::exists(config_path, ec))
    return std::unexpected(EngineError::model_not_found(config_path.string()));
  auto text = desktop::files::read_file_bounded(config_path, kMaxConfigBytes);
  if (!text) {
    return std::unexpected(EngineError::io(
        fmt::format("cannot read {}: {}", config_path.string(), text.error().message)));
  }
  auto config = parse_streaming_config(*text);
  if (!config) return std::unexpected(config.error());
  desktop::log::get("sonvek::engines::moonshine::streaming_config")
      .info("Loaded streaming config: {}", describe(*config));

  // optional lets the array exist before its sessions do. The loop fills every slot or returns, so
  // the dereferences further down always find a session.
  std::array<std::optional<ort::Session>, 5> opened;
  for (std::size_t i = 0; i < kGraphs.size(); ++i) {
    auto s = load_session(dir, kGraphs[i]);
    if (!s) return std::unexpected(s.error());
    opened[i] = std::move(*s);
  }
  auto tokenizer = load_bin_tokenizer(dir);
  if (!tokenizer) return std::unexpected(tokenizer.error());
  logger().info("Loaded streaming model from {:?}", dir.string());
  return std::unique_ptr<MoonshineStreamingModel>(new MoonshineStreamingModel(
      {std::move(*opened[0]), std::move(*opened[1]), std::move(*opened[2]), std::move(*opened[3]),
       std::move(*opened[4])},
      std::move(*tokenizer), *config));
}

MoonshineStreamingModel::MoonshineStreamingModel(std::array<ort::Session, 5> sessions,
                                                 BinTokenizer tokenizer, StreamingConfig config)
    : sessions_(std::move(sessions)), tokenizer_(std::move(tokenizer)), config_(config) {}

// Zeros stand for silence before the first sample. The convolution buffers hold 4 values per
// channel, so 320 channels take 1280; run_frontend wraps them as {1, channels, 4}, and the two
// sizes must change together.
StreamingState MoonshineStreamingModel::new_state() const {
  StreamingState s;
  s.sample_buffer.assign(kSampleBuffer, 0.0f);
  s.conv1_buffer.assign(config_.d_model_frontend * 4, 0.0f);
  s.conv2_buffer.assign(config_.c1 * 4, 0.0f);
  return s;
}

// Feeds one chunk with the buffers the previous chunk left, then overwrites them from the outputs.
// Chunks must therefore come in order and on the same state. A late error leaves the state partly
// updated, with the features already appended; transcribe abandons it then.
std::expected<void, EngineError> MoonshineStreamingModel::run_frontend(
    StreamingState& s, std::span<const float> chunk) const {
  auto audio = ort::Tensor::f32({1, static_cast<std::int64_t>(chunk.size())}, chunk);
  auto buffer = ort::Tensor::f32({1, i64(kSampleBuffer)}, s.sample_buffer);
  auto len = ort::Tensor::i64({1}, std::span(&s.sample_len, 1));
  auto conv1 = ort::Tensor::f32({1, i64(config_.d_model_frontend), 4}, s.conv1_buffer);
  auto conv2 = ort::Tensor::f32({1, i64(config_.c1), 4}, s.conv2_buffer);
  auto count = ort::Tensor::i64({1}, std::span(&s.frame_count, 1));
  for (auto* t : {&audio, &buffer, &conv1, &conv2, &len, &count}) {
    if (!*t) return std::unexpected(EngineError::from_ort(t->error()));
  }
  auto out = sessions_[Frontend].run({{"audio_chunk", *audio},
                                      {"sample_buffer", *buffer},
                                      {"sample_len", *len},
                                      {"conv1_buffer", *conv1},
                                      {"conv2_buffer", *conv2},
                                      {"frame_count", *count}});
  if (!out) return std::unexpected(EngineError::from_ort(out.error()));

  const ort::Tensor* features = out->find("features");
  if (!features) return std::unexpected(EngineError::output_not_found("features"));
  auto fdata = features->f32_data();
  if (!fdata) return std::unexpected(EngineError::ort(fdata.error().message));
  const auto& shape = features->shape();
  if (shape.size() != 3) {
    return std::unexpected(
        EngineError::shape(fmt::format("features of shape {}, expected [1, n, width]", shape)));
  }
  // A chunk may complete no frame. The width isn't checked in that case, but the buffers below
  // must still be carried over, as they hold the audio waiting for the next chunk.
  if (shape[1] > 0) {
    if (static_cast<std::uint64_t>(shape[2]) != config_.encoder_dim) {
      return std::unexpected(EngineError::invalid_state(fmt::format(
          "Frontend features have width {} but encoder_dim is {}", shape[2], config_.encoder_dim)));
    }
    // 3 frames of width 320 append 960 values. features and feature_frames grow together, because
    // encode finds frame i at i * encoder_dim.
    const auto n = static_cast<std::size_t>(shape[1]) * config_.encoder_dim;
    s.features.insert(s.features.end(), fdata->begin(),
                      fdata->begin() + static_cast<std::ptrdiff_t>(n));
    s.feature_frames += static_cast<std::int32_t>(shape[1]);
  }
  // The sample buffer must come back in full, while the convolution buffers go through refill and
  // may be short.
  auto sb = floats(*out, "sample_buffer_out", kSampleBuffer);
  if (!sb) return std::unexpected(sb.error());
  std::copy_n(sb->begin(), kSampleBuffer, s.sample_buffer.begin());
  auto sl = first_int(*out, "sample_len_out");
  if (!sl) return std::unexpected(sl.error());
  s.sample_len = *sl;
  if (auto r = refill(*out, "conv1_buffer_out", s.conv1_buffer); !r) return r;
  if (auto r = refill(*out, "conv2_buffer_out", s.conv2_buffer); !r) return r;
  auto fc = first_int(*out, "frame_count_out");
  if (!fc) return std::unexpected(fc.error());
  s.frame_count = *fc;
  return {};
}

// Encodes the frames added since the last call, with up to 16 * depth earlier ones as context.
// With depth 6, 200 frames done and 250 in total, the window starts at 200 - 96 = 104 and holds
// 146 frames; its first 96 rows are context and the last 50 are new. With nothing done yet, the
// window is the whole utterance.
std::expected<void, EngineError> MoonshineStreamingModel::encode(StreamingState& s) const {
  const std::int32_t total = s.feature_frames, done = s.encoded_frames;
  // With no new frames, memory doesn't change and the cross-attention tensors stay valid.
  if (total <= done) return {};
  const std::int32_t fresh = total - done;
  const std::int32_t start =
      std::max<std::int32_t>(0, done - static_cast<std::int32_t>(16 * config_.depth));
  const std::int32_t window = total - start;
  logger().trace("encode: total={}, stable={}, new={}, window_start={}, window_size={}", total,
                 total, fresh, start, window);
  const std::size_t dim = config_.encoder_dim;
  auto features = ort::Tensor::f32(
      {1, window, i64(dim)},
      std::span(s.features)
          .subspan(static_cast<std::size_t>(start) * dim, static_cast<std::size_t>(window) * dim));
  if (!features) return std::unexpected(EngineError::from_ort(features.error()));
  auto enc = sessions_[Encoder].run({{"features", *features}});
  if (!enc) return std::unexpected(EngineError::from_ort(enc.error()));
  const ort::Tensor* encoded = enc->find("encoded");
  if (!encoded) return std::unexpected(EngineError::output_not_found("encoded"));
  auto edata = encoded->f32_data();
  if (!edata) return std::unexpected(EngineError::ort(edata.error().message));
  const auto& shape = encoded->shape();
  if (shape.size() != 3 || static_cast<std::uint64_t>(shape[2]) != dim) {
    return std::unexpected(EngineError::shape(
        fmt::format("encoded of shape {}, expected [1, frames, {}]", shape, dim)));
  }
  const std::int64_t offset = done - start;
  // offset + fresh equals the window size, so the encoder must return at least one row for each
  // frame it was given. Extra rows at the end are ignored.
  if (shape[1] < offset + fresh) {
    return std::unexpected(EngineError::invalid_state(fmt::format(
        "Encoder window misaligned: start={}, new_frames={}, total={}", offset, fresh, shape[1])));
  }
  // The context rows are left out, since earlier calls have already put them into memory and they
  // would appear there twice.
  auto rows =
      ort::Tensor::f32({1, fresh, i64(dim)}, edata->subspan(static_cast<std::size_t>(offset) * dim,
                                                            static_cast<std::size_t>(fresh) * dim));
  if (!rows) return std::unexpected(EngineError::from_ort(rows.error()));
  // Gives the adapter the position of the first new row. It advances by `fresh` below, so the next
  // call carries on from there.
  auto pos = ort::Tensor::i64({1}, std::span(&s.pos_offset, 1));
  if (!pos) return std::unexpected(EngineError::from_ort(pos.error()));
  auto adapted = sessions_[Adapter].run({{"encoded", *rows}, {"pos_offset", *pos}});
  if (!adapted) return std::unexpected(EngineError::from_ort(adapted.error()));
  auto memory = floats(*adapted, "memory", static_cast<std::size_t>(fresh) * config_.decoder_dim);
  if (!memory) return std::unexpected(memory.error());
  // The state changes only from here on, after both graphs have succeeded. A failed call leaves
  // the counters alone, and the same frames are taken again next time.
  s.memory.insert(s.memory.end(), memory->begin(),
                  memory->begin() + static_cast<std::ptrdiff_t>(fresh * config_.decoder_dim));
  s.memory_len += static_cast<std::size_t>(fresh);
  // The old cross-attention tensors were computed from a shorter memory and know nothing of the
  // new frames.
  s.cross_valid = false;
  logger().trace("encode: cross KV invalidated, memory_len={}", s.memory_len);
  s.encoded_frames = total;
  s.pos_offset += fresh;
  return {};
}

// Works on the whole memory, not just its new part, so the cost grows with the utterance. The
// state is written once both tensors are built, so a failure keeps the previous pair and the flag
// as they were.
std::expected<void, EngineError> compute_cross_kv(const MoonshineStreamingModel& model,
                                                  StreamingState& s) {
  // A dimension of 0 would leave the decoder nothing to attend to; transcribe returns an empty
  // result before getting here.
  if (s.memory_len == 0)
    return std::unexpected(EngineError::invalid_state("Memory is empty, cannot compute cross K/V"));
  const StreamingConfig& c = model.config_;
  auto memory = ort::Tensor::f32({1, i64(s.memory_len), i64(c.decoder_dim)}, s.memory);
  if (!memory) return std::unexpected(EngineError::from_ort(memory.error()));
  auto out = model.sessions_[CrossKv].run({{"memory", *memory}});
  if (!out) return std::unexpected(EngineError::from_ort(out.error()));
  const ort::Tensor* k = out->find("k_cross");
  if (!k) return std::unexpected(EngineError::output_not_found("k_cross"));
  if (!out->find("v_cross")) return std::unexpected(EngineError::output_not_found("v_cross"));
  if (k->shape().size() != 5) {
    return std::unexpected(EngineError::invalid_state(
        fmt::format("Expected 5D cross KV tensor, got {}D", k->shape().size())));
  }
  // The length is taken from the graph's output, the other dimensions from the configuration. With
  // depth 6, 8 heads, a length of 100 and a head size of 40, each tensor needs 6 * 8 * 100 * 40 =
  // 192000 values.
  const auto cross_len = static_cast<std::size_t>(k->shape()[3]);
  const std::vector<std::int64_t> shape = {i64(c.depth), 1, i64(c.nheads), i64(cross_len),
                                           i64(c.head_dim)};
  const std::size_t need = c.depth * c.nheads * cross_len * c.head_dim;
  std::optional<ort::Tensor> kv[2];
  const char* names[2] = {"k_cross", "v_cross"};
  for (int i = 0; i < 2; ++i) {
    auto data = floats(*out, names[i], need);
    if (!data) return std::unexpected(data.error());
    // Both tensors are rebuilt in the shape the decoder is fed, so v_cross needs enough values but
    // its own dimensions aren't looked at.
    auto t = ort::Tensor::f32(shape, data->first(need));
    if (!t) return std::unexpected(EngineError::from_ort(t.error()));
    kv[i] = std::move(*t);
  }
  s.k_cross = std::move(kv[0]);
  s.v_cross = std::move(kv[1]);
  s.cross_len = cross_len;
  s.cross_valid = true;
  logger().trace("compute_cross_kv: cross_len={}", cross_len);
  return {};
}

std::expected<std::vector<std::int64_t>, EngineError> MoonshineStreamingModel::transcribe(
    std::span<const float> samples, float token_rate) {
  // A new state for each call keeps one utterance from affecting the next.
  StreamingState s = new_state();
  for (std::size_t pos = 0; pos < samples.size(); pos += kStreamingChunk) {
    // The last chunk is whatever remains and may be shorter; it isn't padded.
    auto r = run_frontend(s, samples.subspan(pos, std::min(kStreamingChunk, samples.size() - pos)));
    if (!r) return std::unexpected(r.error());
  }
  // Runs once, after all chunks, so the decoder sees the complete utterance from its first step.
  if (auto r = encode(s); !r) return std::unexpected(r.error());
  std::vector<std::int64_t> tokens;
  // Audio too short to give a frame, or none at all, is an empty result and not an error.
  // compute_cross_kv would refuse the empty memory.
  if (s.memory_len == 0) return tokens;
  if (auto r = compute_cross_kv(*this, s); !r) return std::unexpected(r.error());

  const float duration = static_cast<float>(samples.size()) / 16000.0f;
  const std::uint64_t max_tokens =
      streaming_token_budget(config_.max_seq_len, token_rate, duration);
  logger().debug("generate: {:.2f}s audio, memory_len={}, max_tokens={}", duration, s.memory_len,
                 max_tokens);

  const StreamingConfig& c = config_;
  // The start id is fed to the decoder but not put in the result, and neither is the end id. The
  // list thus holds text tokens alone, unlike that of MoonshineModel::generate.
  std::int64_t token = c.bos_id;
  std::size_t self_len = 0;
  // One tensor holds the keys of all layers, with the layer as its first dimension, and another
  // holds the values. The sequence length, dimension 3, starts at 0, so there is no data to give.
  auto k_self = ort::Tensor::f32({i64(c.depth), 1, i64(c.nheads), 0, i64(c.head_dim)}, {});
  auto v_self = ort::Tensor::f32({i64(c.depth), 1, i64(c.nheads), 0, i64(c.head_dim)}, {});
  if (!k_self || !v_self) return std::unexpected(EngineError::shape("cannot build the cache"));
  std::optional<ort::Tensor> k{std::move(*k_self)}, v{std::move(*v_self)};
  for (std::uint64_t step = 0; step < max_tokens; ++step) {
    if (!s.cross_valid) {
      if (auto r = compute_cross_kv(*this, s); !r) return std::unexpected(r.error());
    }
    auto token_t = ort::Tensor::i64({1, 1}, std::span(&token, 1));
    if (!token_t) return std::unexpected(EngineError::from_ort(token_t.error()));
    auto out = sessions_[DecoderKv].run({{"token", *token_t},
                                         {"k_self", *k},
                                         {"v_self", *v},
                                         {"out_k_cross", *s.k_cross},
                                         {"out_v_cross", *s.v_cross}});
    if (!out) return std::unexpected(EngineError::from_ort(out.error()));
    const ort::Tensor* ks = out->find("out_k_self");
    if (!ks) return std::unexpected(EngineError::output_not_found("out_k_self"));
    if (!out->find("out_v_self"))
      return std::unexpected(EngineError::output_not_found("out_v_self"));
    if (ks->shape().size() < 4) {
      return std::unexpected(EngineError::shape(
          fmt::format("out_k_self of shape {}, expected 5 dimensions", ks->shape())));
    }
    // Read from the output instead of counted, so the tensor fed at the next step matches what the
    // graph returned.
    self_len = static_cast<std::size_t>(ks->shape()[3]);
    const std::vector<std::int64_t> self_shape = {i64(c.depth), 1, i64(c.nheads), i64(self_len),
                                                  i64(c.head_dim)};
    const std::size_t need = c.depth * c.nheads * self_len * c.head_dim;
    // The new cache waits here while k and v stay as they were. It replaces them only if the loop
    // goes on.
    std::optional<ort::Tensor> next_kv[2];
    const char* names[2] = {"out_k_self", "out_v_self"};
    for (int i = 0; i < 2; ++i) {
      auto data = floats(*out, names[i], need);
      if (!data) return std::unexpected(data.error());
      // An output of exactly the cache's shape is fed back as it is.
      if (out->find(names[i])->shape() == self_shape) {
        // Taking the tensor saves copying a cache that grows with the text. data looks into it and
        // isn't used after this.
        next_kv[i] = out->take(names[i]);
        continue;
      }
      // Any other shape is rewrapped from the first `need` values, which are taken to be in the
      // order of the expected dimensions.
      auto t = ort::Tensor::f32(self_shape, data->first(need));
      if (!t) return std::unexpected(EngineError::from_ort(t.error()));
      next_kv[i] = std::move(*t);
    }
    // One token goes in, so the scores of its position are the first vocab_size values; any beyond
    // them are ignored.
    auto logits = floats(*out, "logits", c.vocab_size);
    if (!logits) return std::unexpected(logits.error());
    std::size_t best = 0;
    // The strict comparison keeps the first of equal scores: {0.5, 2, 2} gives 1. A NaN after the
    // first place can't take over, since comparing with it is false.
    for (std::size_t i = 1; i < c.vocab_size; ++i) {
      if ((*logits)[i] > (*logits)[best]) best = i;
    }
    const auto next = static_cast<std::int64_t>(best);
    // Tested before the id is stored, which keeps the end id out of the text.
    if (next == c.eos_id) {
      logger().trace("EOS reached at step {}", step);
      break;
    }
    tokens.push_back(next);
    // The id and the cache advance together: the next step feeds this id along with the keys and
    // values of those before it.
    token = next;
    k = std::move(next_kv[0]);
    v = std::move(next_kv[1]);
  }
  logger().trace("Generated {} tokens", tokens.size());
  return tokens;
}

}  // namespace sonvek::engines::moonshine
