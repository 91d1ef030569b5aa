/*
 * Keeps one streaming model in a holder and turns samples into text with it: load_model fills the
 * holder, and transcribe_samples borrows the model, runs it at the engine's token rate and decodes
 * the ids it returns.
 */
#include "sonvek/engines/moonshine/streaming_engine.h"

#include <fmt/format.h>
#include <fmt/std.h>

#include "desktop/log/log.h"

namespace sonvek::engines::moonshine {
namespace {
spdlog::logger& logger() {
  return desktop::log::get("sonvek::engines::moonshine::streaming_engine");
}
}  // namespace

std::expected<void, EngineError> MoonshineStreamingEngine::load_model(
    const std::filesystem::path& dir) {
  // The old model is released before the new one is read, so a failed load leaves the engine with
  // no model, not with the previous one.
  unload_model();
  auto model = MoonshineStreamingModel::load(dir);
  if (!model) return std::unexpected(model.error());
  model_.store(dir, std::move(*model));
  logger().info("Loaded Moonshine streaming model from {:?}", dir.string());
  return {};
}

std::expected<TranscriptionResult, EngineError> MoonshineStreamingEngine::transcribe_samples(
    std::span<const float> samples) {
  MoonshineStreamingModel* model = model_.get();
  if (!model) return std::unexpected(EngineError::other("Streaming model not loaded"));
  logger().debug("Transcribing {} samples ({:.2f}s) with streaming model", samples.size(),
                 static_cast<float>(samples.size()) / 16000.0f);
  auto tokens = model->transcribe(samples, token_rate_);
  if (!tokens) return std::unexpected(tokens.error());
  return TranscriptionResult{model->tokenizer().decode(*tokens), std::nullopt};
}

}  // namespace sonvek::engines::moonshine
