/*
 * Runs a loaded SenseVoice model on samples and turns its tokens and start times into timed
 * segments. The engine owns the model through model_: load_model fills it, transcribe_samples
 * borrows it for one call and fails while it is empty. The language enum is translated into the
 * key passed to the model and the name written to the log.
 */
#include "sonvek/engines/sense_voice/engine.h"

#include <array>

#include "desktop/log/log.h"

namespace sonvek::engines::sense_voice {
namespace {

spdlog::logger& logger() {
  return desktop::log::get("sonvek::engines::sense_voice::engine");
}

// Both tables are indexed by the enum's value, so their order must follow SenseVoiceLanguage.
constexpr std::array<std::string_view, 6> kKeys = {"auto", "zh", "en", "ja", "ko", "yue"};
constexpr std::array<std::string_view, 6> kNames = {"Auto",     "Chinese", "English",
                                                    "Japanese", "Korean",  "Cantonese"};

}  // namespace

std::string_view language_key(SenseVoiceLanguage language) {
  auto i = static_cast<std::size_t>(language);
  // A value cast from outside the enum falls back to automatic detection instead of reading past
  // the table.
  return i < kKeys.size() ? kKeys[i] : "auto";
}

std::string_view language_name(SenseVoiceLanguage language) {
  auto i = static_cast<std::size_t>(language);
  return i < kNames.size() ? kNames[i] : "Auto";
}

std::expected<void, EngineError> SenseVoiceEngine::load_model(const std::filesystem::path& dir) {
  // The old model goes before the new one is read, so two are not held at once; a failed load
  // leaves the engine empty.
  unload_model();
  auto model = SenseVoiceModel::load(dir);
  if (!model) return std::unexpected(model.error());
  model_.store(dir, std::move(*model));
  logger().info("Loaded SenseVoice model from {}", dir.string());
  return {};
}

std::expected<TranscriptionResult, EngineError> SenseVoiceEngine::transcribe_samples(
    std::span<const float> samples, const SenseVoiceInferenceParams& params) {
  SenseVoiceModel* model = model_.get();
  if (!model) return std::unexpected(EngineError::model_not_loaded());
  logger().debug("Transcribing {} samples ({:.2f}s), language={}, use_itn={}", samples.size(),
                 static_cast<float>(samples.size()) / 16000.0f, language_name(params.language),
                 params.use_itn);
  auto out = model->transcribe(samples, language_key(params.language), params.use_itn);
  if (!out) return std::unexpected(out.error());
  TranscriptionResult result{std::move(out->text), std::nullopt};
  // Without times the segments stay unset, not an empty list.
  if (!out->timestamps.empty()) {
    std::vector<TranscriptionSegment> segments;
    const auto& times = out->timestamps;
    for (std::size_t i = 0; i < out->tokens.size(); ++i) {
      const float start = i < times.size() ? times[i] : 0.0f;
      // A token ends where the next starts, the last after 0.06 s: times 0.30 and 0.90 give
      // 0.30-0.90 and 0.90-0.96.
      const float end = i + 1 < times.size() ? times[i + 1] : start + 0.06f;
      segments.push_back({start, end, out->tokens[i]});
    }
    result.segments = std::move(segments);
  }
  return result;
}

}  // namespace sonvek::engines::sense_voice
