// The SenseVoice engine: CTC model over stacked log-mel features, with language and text
// normalisation choices.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "sonvek/engine_error.h"
#include "sonvek/engines/sense_voice/model.h"
#include "sonvek/transcription_result.h"

namespace sonvek::engines::sense_voice {

enum class SenseVoiceLanguage : std::uint8_t {
  Auto,
  Chinese,
  English,
  Japanese,
  Korean,
  Cantonese
};

// "auto", "zh", "en", "ja", "ko", "yue".
std::string_view language_key(SenseVoiceLanguage language);
// "Auto", "Chinese", ... as written in the log.
std::string_view language_name(SenseVoiceLanguage language);

struct SenseVoiceInferenceParams {
  SenseVoiceLanguage language = SenseVoiceLanguage::Auto;
  bool use_itn = true;
};

class SenseVoiceEngine {
 public:
  SenseVoiceEngine() = default;
  SenseVoiceEngine(SenseVoiceEngine&& other) noexcept { *this = std::move(other); }
  SenseVoiceEngine& operator=(SenseVoiceEngine&& other) noexcept {
    if (this != &other) {
      unload_model();
      model_path_ = std::exchange(other.model_path_, std::nullopt);
      model_ = std::move(other.model_);
    }
    return *this;
  }
  ~SenseVoiceEngine() { unload_model(); }

  std::expected<void, EngineError> load_model(const std::filesystem::path& model_dir);
  void unload_model();
  // The text, and one segment per text token (its table text, start and end in seconds).
  std::expected<TranscriptionResult, EngineError> transcribe_samples(
      std::span<const float> samples, const SenseVoiceInferenceParams& params);

  bool is_loaded() const { return model_ != nullptr; }
  const std::optional<std::filesystem::path>& model_path() const { return model_path_; }
  const SenseVoiceModel* model() const { return model_.get(); }

 private:
  std::optional<std::filesystem::path> model_path_;
  std::unique_ptr<SenseVoiceModel> model_;
};

}  // namespace sonvek::engines::sense_voice
