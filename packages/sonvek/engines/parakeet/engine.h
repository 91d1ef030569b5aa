// The Parakeet engine.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "sonvek/engine_error.h"
#include "sonvek/engines/parakeet/model.h"
#include "sonvek/transcription_result.h"

namespace sonvek::engines::parakeet {

class ParakeetEngine {
 public:
  ParakeetEngine() = default;
  ParakeetEngine(ParakeetEngine&& other) noexcept { *this = std::move(other); }
  ParakeetEngine& operator=(ParakeetEngine&& other) noexcept {
    if (this != &other) {
      unload_model();
      model_path_ = std::exchange(other.model_path_, std::nullopt);
      model_ = std::move(other.model_);
    }
    return *this;
  }
  ~ParakeetEngine() { unload_model(); }

  std::expected<void, EngineError> load_model(const std::filesystem::path& model_dir,
                                              bool quantized);
  void unload_model();
  std::expected<TranscriptionResult, EngineError> transcribe_samples(
      std::span<const float> samples);

  bool is_loaded() const { return model_ != nullptr; }
  const std::optional<std::filesystem::path>& model_path() const { return model_path_; }
  const ParakeetModel* model() const { return model_.get(); }

 private:
  std::optional<std::filesystem::path> model_path_;
  std::unique_ptr<ParakeetModel> model_;
};

}  // namespace sonvek::engines::parakeet
