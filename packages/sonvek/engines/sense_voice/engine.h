// The SenseVoice engine: CTC model over stacked log-mel features, with language and text
// normalisation choices.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "sonvek/engine_error.h"
#include "sonvek/engines/sense_voice/model.h"
#include "sonvek/loaded_model.h"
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
  std::expected<void, EngineError> load_model(const std::filesystem::path& model_dir);
  void unload_model() { model_.release(); }
  // The text, and one segment per text token (its table text, start and end in seconds).
  std::expected<TranscriptionResult, EngineError> transcribe_samples(
      std::span<const float> samples, const SenseVoiceInferenceParams& params);

  bool is_loaded() const { return model_.loaded(); }
  const std::optional<std::filesystem::path>& model_path() const { return model_.path(); }
  const SenseVoiceModel* model() const { return model_.get(); }

 private:
  LoadedModel<SenseVoiceModel> model_{"sonvek::engines::sense_voice::engine",
                                      "Unloading SenseVoice model"};
};

}  // namespace sonvek::engines::sense_voice
