// The streaming Moonshine engine: one utterance through the five streaming graphs.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "sonvek/engine_error.h"
#include "sonvek/engines/moonshine/streaming_model.h"
#include "sonvek/transcription_result.h"

namespace sonvek::engines::moonshine {

class MoonshineStreamingEngine {
 public:
  MoonshineStreamingEngine() = default;
  MoonshineStreamingEngine(MoonshineStreamingEngine&& other) noexcept { *this = std::move(other); }
  MoonshineStreamingEngine& operator=(MoonshineStreamingEngine&& other) noexcept {
    if (this != &other) {
      unload_model();
      model_path_ = std::exchange(other.model_path_, std::nullopt);
      model_ = std::move(other.model_);
      token_rate_ = other.token_rate_;
    }
    return *this;
  }
  ~MoonshineStreamingEngine() { unload_model(); }

  std::expected<void, EngineError> load_model(const std::filesystem::path& model_dir);
  void unload_model();
  // The text of the utterance; no segments. Without a model: the plain text error
  // "Streaming model not loaded" (kind Other).
  std::expected<TranscriptionResult, EngineError> transcribe_samples(
      std::span<const float> samples);

  bool is_loaded() const { return model_ != nullptr; }
  const std::optional<std::filesystem::path>& model_path() const { return model_path_; }
  const MoonshineStreamingModel* model() const { return model_.get(); }
  float token_rate() const { return token_rate_; }

 private:
  std::optional<std::filesystem::path> model_path_;
  std::unique_ptr<MoonshineStreamingModel> model_;
  float token_rate_ = 6.5f;
};

}  // namespace sonvek::engines::moonshine
