// The Moonshine engine: one utterance of 0.1 to 64 s through encoder and cached decoder.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>

#include "sonvek/engine_error.h"
#include "sonvek/engines/moonshine/model.h"
#include "sonvek/engines/moonshine/variant.h"
#include "sonvek/loaded_model.h"
#include "sonvek/transcription_result.h"

namespace sonvek::engines::moonshine {

class MoonshineEngine {
 public:
  std::expected<void, EngineError> load_model(const std::filesystem::path& model_dir,
                                              MoonshineModelVariant variant);
  void unload_model() { model_.release(); }
  // The text of the utterance; no segments.
  std::expected<TranscriptionResult, EngineError> transcribe_samples(
      std::span<const float> samples);

  bool is_loaded() const { return model_.loaded(); }
  const std::optional<std::filesystem::path>& model_path() const { return model_.path(); }
  MoonshineModelVariant variant() const { return variant_; }
  const MoonshineModel* model() const { return model_.get(); }

 private:
  LoadedModel<MoonshineModel> model_{"sonvek::engines::moonshine::engine",
                                     "Unloading Moonshine model"};
  MoonshineModelVariant variant_ = MoonshineModelVariant::Tiny;
};

// ceil(tokens per second x seconds) as a step count: 0 for negative or NaN, saturating above.
std::uint64_t token_budget(float tokens_per_second, float seconds);

}  // namespace sonvek::engines::moonshine
