// The streaming Moonshine engine: one utterance through the five streaming graphs.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>

#include "sonvek/engine_error.h"
#include "sonvek/engines/moonshine/streaming_model.h"
#include "sonvek/loaded_model.h"
#include "sonvek/transcription_result.h"

namespace sonvek::engines::moonshine {

class MoonshineStreamingEngine {
 public:
  std::expected<void, EngineError> load_model(const std::filesystem::path& model_dir);
  void unload_model() { model_.release(); }
  // The text of the utterance; no segments. Without a model: the plain text error
  // "Streaming model not loaded" (kind Other).
  std::expected<TranscriptionResult, EngineError> transcribe_samples(
      std::span<const float> samples);

  bool is_loaded() const { return model_.loaded(); }
  const std::optional<std::filesystem::path>& model_path() const { return model_.path(); }
  const MoonshineStreamingModel* model() const { return model_.get(); }
  float token_rate() const { return token_rate_; }

 private:
  LoadedModel<MoonshineStreamingModel> model_{"sonvek::engines::moonshine::streaming_engine",
                                              "Unloading Moonshine streaming model"};
  float token_rate_ = 6.5f;
};

}  // namespace sonvek::engines::moonshine
