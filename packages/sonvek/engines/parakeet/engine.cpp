/*
 * Connects the stored Parakeet model to the common transcription result. load_model must succeed
 * before transcribe_samples, which runs one utterance as a batch of one and cuts the decoder
 * result into sentence segments.
 */
#include "sonvek/engines/parakeet/engine.h"

#include "sonvek/utf8.h"

namespace sonvek::engines::parakeet {

std::expected<void, EngineError> ParakeetEngine::load_model(const std::filesystem::path& dir,
                                                            bool quantized) {
  auto model = ParakeetModel::load(dir, quantized);
  if (!model) return std::unexpected(model.error());
  // Reached after a successful load, so a failed one leaves the model held before untouched.
  model_.store(dir, std::move(*model));
  return {};
}

std::expected<TranscriptionResult, EngineError> ParakeetEngine::transcribe_samples(
    std::span<const float> samples) {
  ParakeetModel* model = model_.get();
  if (!model)
    return std::unexpected(EngineError::other("Model not loaded. Call load_model() first."));
  // One row whose length is the whole input, so nothing counts as padding.
  const std::int64_t n = static_cast<std::int64_t>(samples.size());
  auto results = model->transcribe_samples(samples, 1, std::span(&n, 1));
  if (!results) return std::unexpected(results.error());
  if (results->empty())
    return std::unexpected(EngineError::other("No transcription result returned"));
  const DecoderResult& r = results->front();
  std::vector<TranscriptionSegment> segments;
  for (auto& s : sentence_segments(r)) {
    // Blank segments are dropped from the list, while the full text below stays as decoded.
    if (utf8::trim(s.text).empty()) continue;
    segments.push_back({s.start, s.end, std::move(s.text)});
  }
  return TranscriptionResult{r.text, std::move(segments)};
}

}  // namespace sonvek::engines::parakeet
