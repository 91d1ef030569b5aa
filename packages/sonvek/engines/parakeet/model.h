// The Parakeet TDT model: preprocessor, encoder and decoder-joint sessions with the vocabulary.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sonvek/engine_error.h"
#include "sonvek/engines/parakeet/timing.h"
#include "sonvek/ort/session.h"

namespace sonvek::engines::parakeet {

struct Vocabulary {
  std::vector<std::string> tokens;  // by id; U+2581 replaced by a space
  std::int32_t blank_id = 0;
};

// An ONNX Runtime failure: "ORT error: " and the runtime's text, which says which file or node
// failed ("ORT error" alone when it has none); a tensor that does not fit is "Array shape error".
EngineError ort_failure(ort::Error e);

// Parses vocab.txt ("<token> <id>" per line); fails without a "<blk>" line.
std::expected<Vocabulary, EngineError> parse_vocabulary(std::string_view text);

class ParakeetModel {
 public:
  // Opens the three networks and the vocabulary of a model directory.
  static std::expected<std::unique_ptr<ParakeetModel>, EngineError> load(
      const std::filesystem::path& model_dir, bool quantized);
  // Opens one network: "<name>.int8.onnx" when quantized and present, else "<name>.onnx".
  static std::expected<ort::Session, EngineError> init_session(
      const std::filesystem::path& model_dir, std::string_view name, bool quantized);

  ParakeetModel(const ParakeetModel&) = delete;
  ParakeetModel& operator=(const ParakeetModel&) = delete;
  ~ParakeetModel();

  // waveforms: `batch` rows of `samples_per_item` values; lengths: one per row.
  std::expected<std::vector<DecoderResult>, EngineError> transcribe_samples(
      std::span<const float> waveforms, std::size_t batch, std::span<const std::int64_t> lengths);

  const std::vector<std::string>& vocabulary() const { return vocab_.tokens; }
  std::int32_t blank_id() const { return vocab_.blank_id; }

 private:
  ParakeetModel(ort::Session encoder, ort::Session decoder_joint, ort::Session preprocessor,
                Vocabulary vocab);

  std::expected<DecoderResult, EngineError> decode(std::span<const float> encoder_out,
                                                   std::size_t dim, std::size_t frames,
                                                   std::size_t item, std::int64_t length);

  ort::Session encoder_;
  ort::Session decoder_joint_;
  ort::Session preprocessor_;
  Vocabulary vocab_;
};

}  // namespace sonvek::engines::parakeet
