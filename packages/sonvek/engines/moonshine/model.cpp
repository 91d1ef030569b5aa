/*
 * Turns a clip of audio into token ids with an encoder and a merged decoder loaded from one
 * directory. load checks the files, opens both sessions and the tokenizer, and passes them to the
 * constructor, which records the input names and settles the cache geometry. generate runs the
 * encoder once, builds an empty cache from that geometry, then runs the decoder step by step,
 * feeding back the id it just picked. After a step, update_cache moves the decoder's "present"
 * outputs into the cache that the next step reads. The cache is local to generate, so no decoding
 * state passes from one call to the next.
 */
#include "sonvek/engines/moonshine/model.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "desktop/log/log.h"

namespace sonvek::engines::moonshine {
namespace {

// generate seeds its list with the start id and feeds it at step 0. Picking the end id stops
// decoding, and that id stays in the returned list.
constexpr std::int64_t kStartId = 1;
constexpr std::int64_t kEndId = 2;
// Layers beyond this are treated as a damaged model rather than fed.
constexpr std::size_t kMaxLayers = 256;

spdlog::logger& logger() {
  return desktop::log::get("sonvek::engines::moonshine::model");
}

// Exact match by linear search. generate uses it to pass a mask only to a graph that declares one,
// since ONNX Runtime refuses input names the graph doesn't have.
bool has(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// ("present", 3, "decoder", "key") gives "present.3.decoder.key". update_cache relies on inputs
// and outputs differing in the prefix alone.
std::string cache_name(std::string_view prefix, std::size_t layer, std::string_view kind,
                       std::string_view part) {
  return fmt::format("{}.{}.{}.{}", prefix, layer, kind, part);
}

std::vector<std::int64_t> shape_of(const ort::Tensor& t) {
  return t.shape();
}

}  // namespace

// The layer count is the highest layer number found plus one, not the number of matching inputs:
// layers 0 and 5 alone give 6.
DecoderGeometry declared_geometry(const ort::Session& decoder, const DecoderGeometry& fallback) {
  static constexpr std::string_view kPrefix = "past_key_values.";
  static constexpr std::string_view kSuffix = ".decoder.key";
  std::size_t layers = 0;
  const ort::ValueInfo* first = nullptr;
  for (const auto& in : decoder.inputs()) {
    std::string_view n = in.name;
    if (!n.starts_with(kPrefix) || !n.ends_with(kSuffix)) continue;
    n.remove_prefix(kPrefix.size());
    n.remove_suffix(kSuffix.size());
    std::size_t layer = 0;
    auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), layer);
    // The number must fill the whole remainder, so "3" counts and "3x" is skipped. Layer 255 is
    // the last one accepted.
    if (ec != std::errc() || p != n.data() + n.size() || layer >= kMaxLayers) continue;
    layers = std::max(layers, layer + 1);
    if (layer == 0) first = &in;
  }
  if (layers == 0) return fallback;
  DecoderGeometry g = fallback;
  g.layers = layers;
  // The dimensions are batch, heads, past length and head size, the order in which generate builds
  // the cache. One that isn't positive, as ONNX Runtime reports an open dimension, leaves the
  // fallback's number in place. Without a layer 0 input, just the layer count is taken from the
  // decoder.
  if (first && first->dims.size() == 4) {
    if (first->dims[1] > 0) g.heads = static_cast<std::size_t>(first->dims[1]);
    if (first->dims[3] > 0) g.head_size = static_cast<std::size_t>(first->dims[3]);
  }
  return g;
}

std::expected<ort::Session, ort::Error> MoonshineModel::init_session(
    const std::filesystem::path& file) {
  // With the arena off, ONNX Runtime gives memory back instead of keeping its peak for later runs,
  // at the price of more allocations. Parallel execution lets independent branches of the graph
  // run at the same time.
  auto session = ort::Session::open(
      file, {.register_cpu_provider = true, .cpu_arena = false, .parallel_execution = true});
  if (!session) return std::unexpected(session.error());
  for (const auto& in : session->inputs())
    logger().info("Model input: name={}, type={}", in.name, in.description);
  return session;
}

// Both graph files are looked for before either is opened, so a missing decoder is reported
// without first paying for the encoder's load. Every failure returns before the object is built,
// so a caller never gets a half-loaded model.
std::expected<std::unique_ptr<MoonshineModel>, EngineError> MoonshineModel::load(
    const std::filesystem::path& dir, MoonshineModelVariant variant) {
  const auto encoder_path = dir / "encoder_model.onnx";
  const auto decoder_path = dir / "decoder_model_merged.onnx";
  // The error_code overload of exists doesn't throw; a path that can't be examined gives false and
  // is reported as not found.
  std::error_code ec;
  if (!std::filesystem::exists(encoder_path, ec))
    return std::unexpected(EngineError::model_not_found(encoder_path.string()));
  if (!std::filesystem::exists(decoder_path, ec))
    return std::unexpected(EngineError::model_not_found(decoder_path.string()));

  logger().info("Loading Moonshine encoder from {:?}...", encoder_path.string());
  auto encoder = init_session(encoder_path);
  if (!encoder) return std::unexpected(EngineError::from_ort(encoder.error()));
  logger().info("Loading Moonshine decoder from {:?}...", decoder_path.string());
  auto decoder = init_session(decoder_path);
  if (!decoder) return std::unexpected(EngineError::from_ort(decoder.error()));

  auto tokenizer = MoonshineTokenizer::from_file(dir / "tokenizer.json");
  if (!tokenizer) return std::unexpected(tokenizer.error());
  // The constructor is private and std::make_unique can't reach it, hence the plain new.
  return std::unique_ptr<MoonshineModel>(
      new MoonshineModel(std::move(*encoder), std::move(*decoder), std::move(*tokenizer), variant));
}

MoonshineModel::MoonshineModel(ort::Session encoder, ort::Session decoder,
                               MoonshineTokenizer tokenizer, MoonshineModelVariant variant)
    : encoder_(std::move(encoder)),
      decoder_(std::move(decoder)),
      tokenizer_(std::move(tokenizer)),
      variant_(variant) {
  // The names come from the members, because the parameters have been moved from by the time the
  // body runs.
  for (const auto& in : encoder_.inputs())
    encoder_inputs_.push_back(in.name);
  for (const auto& in : decoder_.inputs())
    decoder_inputs_.push_back(in.name);
  logger().debug("Encoder inputs: {}", encoder_inputs_);
  logger().debug("Decoder inputs: {}", decoder_inputs_);
  // What the decoder declares wins over the variant's numbers. generate and update_cache both loop
  // over this geometry, so the cache entries and the outputs looked up for them cover the same
  // layers.
  geometry_ = declared_geometry(decoder_, variant_geometry(variant));
  if (geometry_ != variant_geometry(variant)) {
    logger().info("Decoder declares {} layers with {} heads of size {}", geometry_.layers,
                  geometry_.heads, geometry_.head_size);
  }
}

MoonshineModel::~MoonshineModel() {
  logger().debug("Dropping MoonshineModel ({})", variant_name(variant_));
}

// If the decoder picks 5, 9 and 2, the result is {1, 5, 9, 2}. A list cut off by max_length has no
// end id, which is how a caller can tell the two endings apart.
std::expected<std::vector<std::int64_t>, EngineError> MoonshineModel::generate(
    std::span<const float> samples, std::uint64_t max_length) {
  // Samples are counted at 16 kHz and both limits are inclusive: 1600 samples (0.1 s) pass and
  // 1599 don't. Empty input is refused here too, so the tensors below hold at least one sample.
  const float duration = static_cast<float>(samples.size()) / 16000.0f;
  if (duration < 0.1f || duration > 64.0f)
    return std::unexpected(EngineError::audio_duration(duration));

  const auto n = static_cast<std::int64_t>(samples.size());
  auto input_values = ort::Tensor::f32({1, n}, samples);
  if (!input_values) return std::unexpected(EngineError::from_ort(input_values.error()));
  // One 1 per sample marks the whole clip as real audio with no padding. The same tensor serves as
  // the encoder's mask and as the decoder's mask over the encoder states.
  std::vector<std::int64_t> ones_data(samples.size(), 1);
  auto ones = ort::Tensor::i64({1, n}, ones_data);
  if (!ones) return std::unexpected(EngineError::from_ort(ones.error()));

  logger().trace("Running encoder...");
  std::vector<ort::NamedInput> enc_in{{"input_values", *input_values}};
  if (has(encoder_inputs_, "attention_mask")) enc_in.push_back({"attention_mask", *ones});
  auto enc_out = encoder_.run(enc_in);
  if (!enc_out) return std::unexpected(EngineError::from_ort(enc_out.error()));
  auto hidden = enc_out->take("last_hidden_state");
  if (!hidden) return std::unexpected(EngineError::output_not_found("last_hidden_state"));
  // The states go on to the decoder without being read here, so another element type would
  // otherwise show up only as a failed decoder run.
  if (hidden->element_type() != ort::ElementType::Float) {
    return std::unexpected(
        EngineError::ort(fmt::format("last_hidden_state holds {}, not float32",
                                     ort::element_type_name(hidden->element_type()))));
  }
  logger().trace("Encoder output shape: {}", shape_of(*hidden));

  const DecoderGeometry& g = geometry_;
  CacheMap cache;
  cache.reserve(4 * g.layers);
  for (std::size_t layer = 0; layer < g.layers; ++layer) {
    for (std::string_view kind : {"decoder", "encoder"}) {
      for (std::string_view part : {"key", "value"}) {
        // The merged decoder takes its past inputs even at step 0, when there is no past. A first
        // dimension of 0 makes the element count zero, which fits the empty data, while heads and
        // head size keep their real values.
        auto empty = ort::Tensor::f32(
            {0, static_cast<std::int64_t>(g.heads), 1, static_cast<std::int64_t>(g.head_size)}, {});
        if (!empty) return std::unexpected(EngineError::from_ort(empty.error()));
        cache.emplace_back(cache_name("past_key_values", layer, kind, part), std::move(*empty));
      }
    }
  }

  std::vector<std::int64_t> tokens{kStartId};
  // The encoder has already run, so bad audio or a failing encoder is still reported when no
  // tokens are wanted.
  if (max_length == 0) return tokens;
  const bool wants_mask = has(decoder_inputs_, "encoder_attention_mask");
  // The one id fed at a step. Earlier ids reach the decoder through the cache alone.
  std::int64_t current = kStartId;
  for (std::uint64_t step = 0; step < max_length; ++step) {
    auto input_ids = ort::Tensor::i64({1, 1}, std::span(&current, 1));
    if (!input_ids) return std::unexpected(EngineError::from_ort(input_ids.error()));
    // False at step 0 makes the decoder compute its keys and values from the encoder states; true
    // afterwards makes it continue from the cache.
    const bool branch = step != 0;
    auto use_cache = ort::Tensor::boolean({1}, std::span(&branch, 1));
    if (!use_cache) return std::unexpected(EngineError::from_ort(use_cache.error()));

    std::vector<ort::NamedInput> in{{"input_ids", *input_ids},
                                    {"encoder_hidden_states", *hidden},
                                    {"use_cache_branch", *use_cache}};
    if (wants_mask) in.push_back({"encoder_attention_mask", *ones});
    for (const auto& [name, tensor] : cache)
      in.push_back({name, tensor});
    auto out = decoder_.run(in);
    if (!out) return std::unexpected(EngineError::from_ort(out.error()));

    const ort::Tensor* logits = out->find("logits");
    if (!logits) return std::unexpected(EngineError::output_not_found("logits"));
    auto data = logits->f32_data();
    if (!data) return std::unexpected(EngineError::ort(data.error().message));
    const auto& shape = logits->shape();
    if (shape.size() != 3) {
      return std::unexpected(
          EngineError::shape(fmt::format("logits have {} dimensions, expected 3", shape.size())));
    }
    // Without a position, shape[1] - 1 below would wrap round to a huge unsigned number.
    if (shape[0] < 1 || shape[1] < 1) {
      return std::unexpected(
          EngineError::shape(fmt::format("logits of shape {} hold no position", shape)));
    }
    const auto vocab = static_cast<std::size_t>(shape[2]);
    // Start of the last position's scores in the first batch entry: shape {1, 4, 1000} gives 3 *
    // 1000 = 3000.
    const std::size_t row = (static_cast<std::size_t>(shape[1]) - 1) * vocab;
    if (vocab == 0) {
      tokens.push_back(kEndId);
      break;
    }
    std::size_t best = 0;
    // Scores {0.5, 2, 2} give 2, as an equal score isn't less than the best so far. The streaming
    // decoder's search gives 1 for the same scores.
    for (std::size_t i = 1; i < vocab; ++i) {
      // Ties and NaN take over: the later id wins.
      if (!((*data)[row + i] < (*data)[row + best])) best = i;
    }
    const auto next = static_cast<std::int64_t>(best);
    tokens.push_back(next);
    logger().trace("Step {}: token {}", step, next);
    if (next == kEndId) {
      logger().trace("EOS token reached at position {}", step + 1);
      break;
    }
    current = next;
    // This takes tensors out of the outputs, so it comes after the logits have been read. It is
    // skipped at the end id, when no further step needs the cache.
    auto updated = update_cache(cache, *out, branch);
    if (!updated) return std::unexpected(updated.error());
  }
  logger().trace("Generated {} tokens", tokens.size());
  return tokens;
}

// Tensors are moved, not copied, as the self-attention part grows with the text. On an error,
// entries handled earlier have already been replaced; generate gives up the whole cache in that
// case.
std::expected<void, EngineError> MoonshineModel::update_cache(CacheMap& cache,
                                                              ort::Outputs& outputs,
                                                              bool use_cache_branch) const {
  for (std::size_t layer = 0; layer < geometry_.layers; ++layer) {
    for (std::string_view kind : {"decoder", "encoder"}) {
      // Cross-attention keys and values depend on the encoder states, which don't change within a
      // clip, so those from step 0 serve until the end.
      if (use_cache_branch && kind == "encoder") continue;
      for (std::string_view part : {"key", "value"}) {
        auto present = outputs.take(cache_name("present", layer, kind, part));
        // An output the decoder doesn't return leaves the entry with its previous tensor.
        if (!present) continue;
        if (present->element_type() != ort::ElementType::Float) {
          return std::unexpected(
              EngineError::ort(fmt::format("present.{}.{}.{} holds {}, not float32", layer, kind,
                                           part, ort::element_type_name(present->element_type()))));
        }
        const std::string name = cache_name("past_key_values", layer, kind, part);
        for (auto& [n, t] : cache) {
          if (n == name) {
            t = std::move(*present);
            break;
          }
        }
      }
    }
  }
  return {};
}

}  // namespace sonvek::engines::moonshine
