// The dictation pipeline: from the end of a recording to the paste. It takes the samples,
// transcribes them, applies the clean-up, the Chinese script conversion, the translation and the
// language-model step as configured, keeps the final text as the last transcript, hands the
// paste to the main thread; it stores nothing in the history. The coordinator hears that
// processing has finished exactly once, when the paste has run or the pipeline ended early.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "actions/dictation.h"

namespace velmo_app_lib::actions {

struct PipelineInput {
  std::string binding_id;
  std::optional<std::uint8_t> action;  // the action chosen while recording
  bool post_process = false;           // the binding asks for post-processing
};

// Runs on a worker of the async runtime; blocks it while the engine and requests run.
void run_transcription_pipeline(const DictationServices& services, const PipelineInput& input);

// The text without U+200B, U+200C, U+200D and U+FEFF.
std::string strip_invisible_characters(std::string_view text);

// {"type": "object", "properties": {"transcription": {...}}, "required": [...], ...}.
const nlohmann::ordered_json& structured_output_schema();

// What the language-model step made of the text; none when it left the text as it was.
struct LanguageModelOutcome {
  std::string text;
  std::string prompt;  // the prompt that produced it
};

// Action processing with the action of `key`, and post-processing with the selected prompt.
std::optional<LanguageModelOutcome> process_action(const DictationServices& services,
                                                   const settings::AppSettings& settings,
                                                   const settings::PostProcessAction& action,
                                                   std::string_view text);
std::optional<LanguageModelOutcome> post_process(const DictationServices& services,
                                                 const settings::AppSettings& settings,
                                                 std::string_view text);

}  // namespace velmo_app_lib::actions
