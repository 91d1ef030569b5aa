// The Moonshine encoder-decoder model: encoder and merged-decoder sessions with the tokenizer.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sonvek/engine_error.h"
#include "sonvek/engines/moonshine/tokenizer.h"
#include "sonvek/engines/moonshine/variant.h"
#include "sonvek/ort/session.h"

namespace sonvek::engines::moonshine {

// Self-attention ("decoder") and cross-attention ("encoder") cache by input name, in the order
// the decoder is fed: layer by layer, decoder then encoder, key then value.
using CacheMap = std::vector<std::pair<std::string, ort::Tensor>>;

class MoonshineModel {
 public:
  static std::expected<std::unique_ptr<MoonshineModel>, EngineError> load(
      const std::filesystem::path& model_dir, MoonshineModelVariant variant);
  static std::expected<ort::Session, ort::Error> init_session(const std::filesystem::path& file);

  MoonshineModel(const MoonshineModel&) = delete;
  MoonshineModel& operator=(const MoonshineModel&) = delete;
  ~MoonshineModel();

  // Greedy decoding from the start id 1 until the end id 2 or max_length steps; the list starts
  // with 1 and holds at most max_length + 1 ids.
  std::expected<std::vector<std::int64_t>, EngineError> generate(std::span<const float> samples,
                                                                 std::uint64_t max_length);
  // Takes the "present.*" outputs into the cache; after the first step the cross-attention
  // entries stay as they are.
  std::expected<void, EngineError> update_cache(CacheMap& cache, ort::Outputs& outputs,
                                                bool use_cache_branch) const;

  const MoonshineTokenizer& tokenizer() const { return tokenizer_; }
  MoonshineModelVariant variant() const { return variant_; }
  // The cache geometry the decoder declares (the variant's where it declares none).
  const DecoderGeometry& geometry() const { return geometry_; }
  const std::vector<std::string>& encoder_input_names() const { return encoder_inputs_; }
  const std::vector<std::string>& decoder_input_names() const { return decoder_inputs_; }

 private:
  MoonshineModel(ort::Session encoder, ort::Session decoder, MoonshineTokenizer tokenizer,
                 MoonshineModelVariant variant);

  ort::Session encoder_;
  ort::Session decoder_;
  std::vector<std::string> encoder_inputs_;
  std::vector<std::string> decoder_inputs_;
  MoonshineTokenizer tokenizer_;
  MoonshineModelVariant variant_;
  DecoderGeometry geometry_;
};

// The cache geometry declared by a merged decoder's "past_key_values.{layer}.decoder.key" inputs:
// the number of layers, and the heads and head size where those dimensions are fixed. Falls back
// to `fallback` for what the decoder leaves open, and entirely when it declares no cache input.
DecoderGeometry declared_geometry(const ort::Session& decoder, const DecoderGeometry& fallback);

}  // namespace sonvek::engines::moonshine
