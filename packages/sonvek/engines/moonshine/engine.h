// The Moonshine engine: one utterance of 0.1 to 64 s through encoder and cached decoder.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "sonvek/engine_error.h"
#include "sonvek/engines/moonshine/model.h"
#include "sonvek/engines/moonshine/variant.h"
#include "sonvek/transcription_result.h"

namespace sonvek::engines::moonshine {

class MoonshineEngine {
 public:
  MoonshineEngine() = default;
  MoonshineEngine(MoonshineEngine&& other) noexcept { *this = std::move(other); }
  MoonshineEngine& operator=(MoonshineEngine&& other) noexcept {
    if (this != &other) {
      unload_model();
      model_path_ = std::exchange(other.model_path_, std::nullopt);
      model_ = std::move(other.model_);
      variant_ = other.variant_;
    }
    return *this;
  }
  ~MoonshineEngine() { unload_model(); }

  std::expected<void, EngineError> load_model(const std::filesystem::path& model_dir,
                                              MoonshineModelVariant variant);
  void unload_model();
  // The text of the utterance; no segments.
  std::expected<TranscriptionResult, EngineError> transcribe_samples(
      std::span<const float> samples);

  bool is_loaded() const { return model_ != nullptr; }
  const std::optional<std::filesystem::path>& model_path() const { return model_path_; }
  MoonshineModelVariant variant() const { return variant_; }
  const MoonshineModel* model() const { return model_.get(); }

 private:
  std::optional<std::filesystem::path> model_path_;
  std::unique_ptr<MoonshineModel> model_;
  MoonshineModelVariant variant_ = MoonshineModelVariant::Tiny;
};

// ceil(tokens per second x seconds) as a step count: 0 for negative or NaN, saturating above.
std::uint64_t token_budget(float tokens_per_second, float seconds);

}  // namespace sonvek::engines::moonshine
