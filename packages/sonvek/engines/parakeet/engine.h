// The Parakeet engine.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>

#include "sonvek/engine_error.h"
#include "sonvek/engines/parakeet/model.h"
#include "sonvek/loaded_model.h"
#include "sonvek/transcription_result.h"

namespace sonvek::engines::parakeet {

// Holds at most one loaded model together with the path it came from, and offers loading,
// unloading and transcription on it. All state sits in model_, so the queries and
// transcribe_samples see the same model. A null model pointer means that nothing is loaded, and
// transcribe_samples then returns an error.
class ParakeetEngine {
 public:
  std::expected<void, EngineError> load_model(const std::filesystem::path& model_dir,
                                              bool quantized);
  // Logs nothing besides the model's own drop message.
  void unload_model() { model_.release(); }
  std::expected<TranscriptionResult, EngineError> transcribe_samples(
      std::span<const float> samples);

  bool is_loaded() const { return model_.loaded(); }
  const std::optional<std::filesystem::path>& model_path() const { return model_.path(); }
  const ParakeetModel* model() const { return model_.get(); }

 private:
  LoadedModel<ParakeetModel> model_;
};

}  // namespace sonvek::engines::parakeet
