/*
 * Loads a Moonshine model and transcribes samples with it. The variant remembered at loading sets
 * the token rate, which together with the audio's length limits how many tokens are generated; the
 * model's own tokenizer then turns them into text.
 */
#include "sonvek/engines/moonshine/engine.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "desktop/log/log.h"

namespace sonvek::engines::moonshine {
namespace {
spdlog::logger& logger() {
  return desktop::log::get("sonvek::engines::moonshine::engine");
}
}  // namespace

std::uint64_t token_budget(float tokens_per_second, float seconds) {
  const double v = std::ceil(static_cast<double>(tokens_per_second * seconds));
  // Written as a negation so that NaN, which fails every comparison, also gives 0.
  if (!(v > 0)) return 0;
  // The literal rounds to 2^64 as a double, and converting a value that large to 64 bits would be
  // undefined.
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

std::expected<void, EngineError> MoonshineEngine::load_model(const std::filesystem::path& dir,
                                                             MoonshineModelVariant variant) {
  // The old model is released before the new one loads, so a failed load does not bring it back.
  unload_model();
  variant_ = variant;
  auto model = MoonshineModel::load(dir, variant);
  if (!model) return std::unexpected(model.error());
  model_.store(dir, std::move(*model));
  logger().info("Loaded Moonshine {} model from {:?}", variant_name(variant), dir.string());
  return {};
}

std::expected<TranscriptionResult, EngineError> MoonshineEngine::transcribe_samples(
    std::span<const float> samples) {
  MoonshineModel* model = model_.get();
  if (!model) return std::unexpected(EngineError::model_not_loaded());
  // Assumes 16 kHz samples: 40000 of them make 2.5 s.
  const float duration = static_cast<float>(samples.size()) / 16000.0f;
  const std::uint64_t max_length = token_budget(tokens_per_second(variant_), duration);
  logger().debug("Transcribing {} samples ({:.2f}s), max_length={}", samples.size(), duration,
                 max_length);
  auto tokens = model->generate(samples, max_length);
  if (!tokens) return std::unexpected(tokens.error());
  return TranscriptionResult{model->tokenizer().decode(*tokens), std::nullopt};
}

}  // namespace sonvek::engines::moonshine
