// The SenseVoice model: one ONNX Runtime session, its metadata and the token table.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sonvek/engine_error.h"
#include "sonvek/engines/sense_voice/decoder.h"
#include "sonvek/engines/sense_voice/features.h"
#include "sonvek/engines/sense_voice/tokens.h"
#include "sonvek/ort/session.h"

namespace sonvek::engines::sense_voice {

using LanguageMap = std::map<std::string, std::int32_t, std::less<>>;

struct SenseVoiceMetadata {
  std::int32_t vocab_size = 0;
  std::int32_t blank_id = 0;
  std::size_t lfr_window_size = 7;
  std::size_t lfr_window_shift = 6;
  bool normalize_samples = false;
  bool is_nano = false;
  std::int32_t with_itn = 14;
  std::int32_t without_itn = 15;
  LanguageMap languages;
  std::vector<float> neg_mean;
  std::vector<float> inv_stddev;
};

// What one run yields: the text, and per text token its table text and start in seconds.
struct SenseVoiceOutput {
  std::string text;
  std::vector<std::string> tokens;
  std::vector<float> timestamps;
};

// Reads a custom metadata entry as a signed 32-bit decimal; an absent key gives `fallback`, or
// a Metadata error without one.
std::expected<std::int32_t, EngineError> read_metadata_int(const ort::Session& session,
                                                           std::string_view key,
                                                           std::optional<std::int32_t> fallback);
// The same parse on a text.
std::expected<std::int32_t, std::string> parse_metadata_int(std::string_view text);
// Reads comma-separated floats; an absent key gives an empty list.
std::expected<std::vector<float>, EngineError> read_metadata_floats(const ort::Session& session,
                                                                    std::string_view key);
std::expected<std::vector<float>, std::string> parse_metadata_floats(std::string_view text);
// auto 0, zh 3, en 4, yue 7, ja 11, ko 12.
LanguageMap build_language_map();

// The text, token texts and times of decoded tokens after the first `skip` (the tag tokens).
SenseVoiceOutput tokens_to_output(std::span<const DecodedToken> decoded, const TokenTable& table,
                                  std::size_t skip, std::size_t lfr_window_shift);

class SenseVoiceModel {
 public:
  static std::expected<std::unique_ptr<SenseVoiceModel>, EngineError> load(
      const std::filesystem::path& model_dir);

  SenseVoiceModel(const SenseVoiceModel&) = delete;
  SenseVoiceModel& operator=(const SenseVoiceModel&) = delete;
  ~SenseVoiceModel();

  // language: a key of the language map ("auto", "zh", ...); ignored by Nano models.
  std::expected<SenseVoiceOutput, EngineError> transcribe(std::span<const float> samples,
                                                          std::string_view language, bool use_itn);
  // The model's input features for the samples (filter bank, stacking, normalisation).
  FeatureMatrix features(std::span<const float> samples) const;

  const SenseVoiceMetadata& metadata() const { return meta_; }
  const TokenTable& tokens() const { return tokens_; }
  const std::vector<std::string>& input_names() const { return input_names_; }

 private:
  SenseVoiceModel(ort::Session session, SenseVoiceMetadata meta, TokenTable tokens);

  ort::Session session_;
  std::vector<std::string> input_names_;
  SenseVoiceMetadata meta_;
  TokenTable tokens_;
};

}  // namespace sonvek::engines::sense_voice
