// The Whisper engine: whisper.cpp with one context and one reusable state per loaded model.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sonvek/engine_error.h"
#include "sonvek/transcription_result.h"

struct whisper_context;
struct whisper_state;

namespace sonvek::engines::whisper {

struct WhisperInferenceParams {
  std::optional<std::string> language;  // a Whisper language code, or none to detect it
  bool translate = false;
};

// The parameters for a language setting ("auto", "zh-Hans", "zh-Hant", a code or empty) and the
// translate-to-English flag.
WhisperInferenceParams whisper_inference_params(std::string_view selected_language,
                                                bool translate_to_english);

// The error of a non-zero result of whisper_full_with_state.
EngineError full_result_error(int code);

// One segment as whisper.cpp hands it back: its text (null when missing) and its times in
// hundredths of a second.
struct RawSegment {
  const char* text;
  std::int64_t t0;
  std::int64_t t1;
};

// Builds the result from the segments in order. Segment texts are made valid UTF-8; the whole
// text is decoded from the joined bytes, so a character split across two segments survives.
std::expected<TranscriptionResult, EngineError> assemble_result(
    std::span<const RawSegment> segments);

class WhisperEngine {
 public:
  WhisperEngine() = default;
  WhisperEngine(const WhisperEngine&) = delete;
  WhisperEngine& operator=(const WhisperEngine&) = delete;
  WhisperEngine(WhisperEngine&& other) noexcept { *this = std::move(other); }
  WhisperEngine& operator=(WhisperEngine&& other) noexcept;
  ~WhisperEngine() { unload_model(); }

  std::expected<void, EngineError> load_model(const std::filesystem::path& model_path);
  void unload_model();
  std::expected<TranscriptionResult, EngineError> transcribe_samples(
      std::span<const float> samples, const WhisperInferenceParams& params);

  bool is_loaded() const { return state_.has_value(); }
  const std::optional<std::filesystem::path>& model_path() const { return model_path_; }

 private:
  using Context = std::shared_ptr<whisper_context>;
  struct StateFree {
    void operator()(whisper_state* s) const;
  };
  // Members go in reverse order: the state is freed before its context reference is dropped.
  struct State {
    Context context;  // the state's own reference
    std::unique_ptr<whisper_state, StateFree> handle;
  };

  std::optional<std::filesystem::path> model_path_;
  std::optional<State> state_;
  Context context_;
};

}  // namespace sonvek::engines::whisper
