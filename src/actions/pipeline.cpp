/*
 * Carries one recording through to the paste, in order on the calling thread, while a shared
 * FinishGuard keeps track of whether the coordinator has been told of the end. Missing samples or
 * a failed or empty transcription end the run early through end_quietly. Clean-up, translation and
 * the language-model step are optional: when one fails or does not apply, the text from the step
 * before carries on. The settings are read once, after transcription, and that copy serves the
 * later steps. On the normal path the guard travels inside the paste callback, so the end is
 * reported after this function has returned.
 */
#include "actions/pipeline.h"

#include <fmt/format.h>

#include <exception>

#include "audio_toolkit/text/chinese_converter.h"
#include "audio_toolkit/text/unicode.h"
#include "desktop/log/log.h"
#include "transcription_cleaner/transcription_cleaner.h"

namespace velmo_app_lib::actions {
namespace {

using audio_toolkit::text::is_blank;
using audio_toolkit::text::trim;
using std::chrono::steady_clock;

constinit desktop::log::Target logger{"velmo_app_lib::actions"};

// Placeholder in a prompt that marks where the dictated text goes.
constexpr std::string_view kOutput = "${output}";
constexpr std::string_view kAppleIntelligence = "apple_intelligence";
// Sent as the system message of action requests only; post_process builds its system message from
// the user's prompt or sends none.
constexpr std::string_view kActionInstruction =
    "You are a text processing assistant. Output ONLY the final processed text. Do not add any "
    "explanation, commentary, preamble, or formatting such as markdown code blocks. Just output "
    "the raw result text, nothing else.";

// Milliseconds with three decimals, taken from the injected clock: a difference of 1500
// microseconds gives "1.500ms".
std::string elapsed(const Clock& now, steady_clock::time_point from) {
  return fmt::format("{:.3f}ms", std::chrono::duration<double, std::milli>(now() - from).count());
}

// Works in a single pass and never rescans what it inserted, so a dictation that itself contains
// the placeholder is not expanded again. With "a${output}b" and "x", the match at 1 appends "a"
// and "x", the search resumes at 1 + 9 = 10, and the tail "b" follows. `what` must not be empty,
// because the search moves forward by its length.
std::string replace_all(std::string_view text, std::string_view what, std::string_view with) {
  std::string out;
  std::size_t from = 0;
  while (true) {
    const auto at = text.find(what, from);
    if (at == std::string_view::npos) break;
    out.append(text.substr(from, at - from)).append(with);
    from = at + what.size();
  }
  out.append(text.substr(from));
  return out;
}

// The result points into `s`, so it is valid only while those settings live unchanged. With
// duplicate ids the first one wins; null means there is no such provider.
const settings::PostProcessProvider* find_provider(const settings::AppSettings& s,
                                                   std::string_view id) {
  for (const auto& p : s.post_process_providers) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

// A missing key and an empty value look the same to callers: a model is then treated as not
// configured, while an empty API key is still passed on with the request.
std::string map_value(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// Released exactly once: by the paste's end, by an early end, or when the task goes away. When
// an exception ends the task, the tray and the overlay go back before the coordinator hears of
// the end (a new dictation may start right after it).
class FinishGuard {
 public:
  explicit FinishGuard(const DictationServices& s)
      : coordinator_(s.coordinator), tray_overlay_(s.tray_overlay) {}
  ~FinishGuard() {
    // More exceptions in flight than at construction means this object is being destroyed by
    // unwinding. On a normal end the tray is left alone, since end_quietly or the paste has
    // already dealt with it.
    if (!released_.load() && std::uncaught_exceptions() > uncaught_) restore_tray();
    release();
  }
  FinishGuard(const FinishGuard&) = delete;
  FinishGuard& operator=(const FinishGuard&) = delete;
  void release() {
    // The atomic exchange lets only the first caller through, so an explicit release followed by
    // the destructor, even on another thread, notifies once.
    if (released_.exchange(true)) return;
    if (auto c = coordinator_ ? coordinator_() : std::nullopt) c->notify_processing_finished();
  }

 private:
  // Runs from the destructor during unwinding, where an escaping exception would terminate the
  // program; hence the catch-all and noexcept.
  void restore_tray() noexcept {
    try {
      if (auto tray = tray_overlay_ ? tray_overlay_() : nullptr) {
        tray->hide_recording_overlay();
        tray->change_tray_icon(TrayIconState::Idle);
      }
    } catch (...) {
      logger().error("Failed to reset the tray after a failed dictation");
    }
  }

  std::function<std::optional<transcription_coordinator::TranscriptionCoordinator>()> coordinator_;
  std::function<std::shared_ptr<TrayOverlay>()> tray_overlay_;
  // Baseline for the destructor's comparison. Comparing with a count rather than testing for any
  // exception keeps the guard correct when it is created while another exception is already being
  // handled by unwinding.
  const int uncaught_ = std::uncaught_exceptions();
  std::atomic<bool> released_{false};
};

// Early end without a message to the user. The tray and overlay are reset before the release,
// because a new dictation may start as soon as the coordinator is notified and its display must
// not be overwritten.
void end_quietly(const DictationServices& s, FinishGuard& guard) {
  auto tray = s.tray_overlay();
  tray->hide_recording_overlay();
  tray->change_tray_icon(TrayIconState::Idle);
  guard.release();
}

// `text` is replaced only after the cleaner has returned, so an exception leaves the transcription
// as it was and the pipeline goes on.
std::string clean_up(std::string text, const settings::AppSettings& settings, const Clock& now) {
  const auto started = now();
  if (settings.text_cleanup_enabled && !is_blank(text)) {
    try {
      std::string cleaned =
          transcription_cleaner::clean_transcription(text, settings.selected_language);
      // A blank result is rejected, so clean-up cannot erase a dictation that had content.
      if (!is_blank(cleaned) && cleaned != text) {
        text = std::move(cleaned);
        logger().debug("Text cleanup applied");
      }
    } catch (const std::exception& e) {
      logger().error("Text cleanup panicked: {}", e.what());
    } catch (...) {
      logger().error("Text cleanup panicked: {}", "unknown failure");
    }
  }
  logger().debug("Text cleanup took {}", elapsed(now, started));
  return text;
}

// Returns the input unchanged when translation is off, the model is absent or not loaded, or the
// translator reports an error. The last case is told apart from success only by the log.
std::string translate(const DictationServices& s, std::string text,
                      const settings::AppSettings& settings) {
  if (!settings.translate_to_english || is_blank(text)) return text;
  const auto started = s.now();
  auto translator = s.translator ? s.translator() : nullptr;
  if (translator && translator->is_loaded()) {
    if (auto t = translator->translate(text)) {
      text = std::move(*t);
      logger().debug("Translation completed ({})", elapsed(s.now, started));
    } else {
      logger().warn("Translation failed: {}", t.error());
    }
  } else {
    logger().warn("Translation enabled but model not loaded");
  }
  logger().debug("Translation step took {}", elapsed(s.now, started));
  return text;
}

}  // namespace

// Makes one pass for each character over the result of the previous pass. Applied to model
// replies, it can leave an empty string when a reply holds nothing else, which the pipeline checks
// for before pasting.
std::string strip_invisible_characters(std::string_view text) {
  std::string out(text);
  for (std::string_view c : {"\u200B", "\u200C", "\u200D", "\uFEFF"})
    out = replace_all(out, c, "");
  return out;
}

// Built on the first call and kept for the life of the program, so the reference stays valid;
// initialisation of a local static is thread-safe. In the nested braces, pairs that start with a
// string become object members, while the single-element {"transcription"} becomes an array, as
// "required" needs.
const nlohmann::ordered_json& structured_output_schema() {
  static const nlohmann::ordered_json schema = {
      {"type", "object"},
      {"properties",
       {{"transcription",
         {{"type", "string"}, {"description", "The cleaned and processed transcription text"}}}}},
      {"required", {"transcription"}},
      {"additionalProperties", false}};
  return schema;
}

// None means the caller keeps its text. The provider is resolved first because the model and API
// key are looked up under its id.
std::optional<LanguageModelOutcome> process_action(const DictationServices& s,
                                                   const settings::AppSettings& settings,
                                                   const settings::PostProcessAction& action,
                                                   std::string_view text) {
  const settings::PostProcessProvider* provider = nullptr;
  if (action.provider_id && !action.provider_id->empty()) {
    provider = find_provider(settings, *action.provider_id);
    if (!provider) {
      logger().debug("Action provider '{}' not found, falling back to active provider",
                     *action.provider_id);
    }
  }
  // Reached with null both when the action names no provider and when the named one no longer
  // exists.
  if (!provider) provider = find_provider(settings, settings.post_process_provider_id);
  if (!provider) {
    logger().debug("Action processing skipped: no provider configured");
    return std::nullopt;
  }
  // A blank model in the action counts as unset, so the model stored for the resolved provider is
  // used.
  const std::string model = action.model && !is_blank(*action.model)
                                ? *action.model
                                : map_value(settings.post_process_models, provider->id);
  // A prompt without the placeholder still receives the dictation, after an empty line:
  // "Summarise" and "hello" become "Summarise\n\nhello".
  const std::string message = action.prompt.find(kOutput) != std::string::npos
                                  ? replace_all(action.prompt, kOutput, text)
                                  : fmt::format("{}\n\n{}", action.prompt, text);
  logger().debug("Starting action processing with provider '{}', model '{}', prompt length: {}",
                 provider->id, model, message.size());
  // Returns before any request is made, so the pipeline pastes the text it already had.
  if (provider->id == kAppleIntelligence) {
    logger().debug("Apple Intelligence provider selected on unsupported platform");
    return std::nullopt;
  }
  if (is_blank(model)) {
    logger().debug("Action processing skipped: no model configured for provider '{}'",
                   provider->id);
    return std::nullopt;
  }
  const std::string key = map_value(settings.post_process_api_keys, provider->id);
  auto reply = s.language_model->send_chat_completion(
      *provider, key, model, message, std::string(kActionInstruction), std::nullopt);
  if (!reply) {
    logger().error("Action processing failed for provider '{}': {}", provider->id, reply.error());
    return std::nullopt;
  }
  // The reply has two layers: the outer one carries a request error, handled above, and the inner
  // one is unset when the answer had no content. Both an unset and an empty answer keep the
  // original text.
  if (!*reply || (*reply)->empty()) {
    logger().debug("Action processing returned empty result");
    return std::nullopt;
  }
  LanguageModelOutcome out{strip_invisible_characters(**reply), action.prompt};
  logger().debug("Action processing succeeded for provider '{}'. Output length: {} chars",
                 provider->id, out.text.size());
  return out;
}

// Each missing piece of configuration (provider, model, selected prompt, prompt text) returns none
// before anything is sent. Providers with structured output are tried that way first, and a failed
// request is repeated in the plain form.
std::optional<LanguageModelOutcome> post_process(const DictationServices& s,
                                                 const settings::AppSettings& settings,
                                                 std::string_view text) {
  const auto* provider = find_provider(settings, settings.post_process_provider_id);
  if (!provider) {
    logger().debug("Post-processing enabled but no provider is selected");
    return std::nullopt;
  }
  const std::string model = map_value(settings.post_process_models, provider->id);
  if (is_blank(model)) {
    logger().debug("Post-processing skipped because provider '{}' has no model configured",
                   provider->id);
    return std::nullopt;
  }
  if (!settings.post_process_selected_prompt_id) {
    logger().debug("Post-processing skipped because no prompt is selected");
    return std::nullopt;
  }
  const settings::LLMPrompt* prompt = nullptr;
  for (const auto& p : settings.post_process_prompts) {
    if (p.id == *settings.post_process_selected_prompt_id) {
      prompt = &p;
      break;
    }
  }
  if (!prompt) {
    logger().debug("Post-processing skipped because prompt '{}' was not found",
                   *settings.post_process_selected_prompt_id);
    return std::nullopt;
  }
  if (is_blank(prompt->prompt)) {
    logger().debug("Post-processing skipped because the selected prompt is empty");
    return std::nullopt;
  }
  logger().debug("Starting LLM post-processing with provider '{}' (model: {})", provider->id,
                 model);
  const std::string key = map_value(settings.post_process_api_keys, provider->id);

  if (provider->supports_structured_output) {
    logger().debug("Using structured outputs for provider '{}'", provider->id);
    // Here the dictation travels as the user message, so the placeholder is cut out of the prompt
    // and the remainder becomes the system message.
    const std::string system(trim(replace_all(prompt->prompt, kOutput, "")));
    if (provider->id == kAppleIntelligence) {
      logger().debug("Apple Intelligence provider selected on unsupported platform");
      return std::nullopt;
    }
    auto reply = s.language_model->send_chat_completion(*provider, key, model, text, system,
                                                        structured_output_schema());
    // Only a failed request falls through to the plain form below. Once a reply has arrived, each
    // branch returns, so an odd answer does not cause a second request.
    if (reply) {
      if (!*reply) {
        logger().error("LLM API response has no content");
        return std::nullopt;
      }
      const std::string& content = **reply;
      nlohmann::json value;
      try {
        value = nlohmann::json::parse(content);
      } catch (const nlohmann::json::parse_error& e) {
        // The parser's own message quotes the reply: only the position is logged.
        logger().error(
            "Failed to parse structured output JSON: syntax error at byte {}. Returning raw "
            "content.",
            e.byte);
        return LanguageModelOutcome{strip_invisible_characters(content), prompt->prompt};
      }
      // The type is checked before the read because get<std::string>() throws on a value that is
      // not a string, such as null or a number.
      if (value.is_object() && value.contains("transcription") &&
          value["transcription"].is_string()) {
        LanguageModelOutcome out{
            strip_invisible_characters(value["transcription"].get<std::string>()), prompt->prompt};
        logger().debug(
            "Structured output post-processing succeeded for provider '{}'. Output length: {} "
            "chars",
            provider->id, out.text.size());
        return out;
      }
      // Valid JSON of another shape is handled like unparsable content: the raw reply becomes the
      // text.
      logger().error("Structured output response missing 'transcription' field");
      return LanguageModelOutcome{strip_invisible_characters(content), prompt->prompt};
    }
    logger().warn("Structured output failed for provider '{}': {}. Falling back to legacy mode.",
                  provider->id, reply.error());
  }

  // Plain form: the whole prompt is the user message with the dictation filled in. Unlike
  // process_action, nothing is appended when the placeholder is absent.
  const std::string message = replace_all(prompt->prompt, kOutput, text);
  logger().debug("Processed prompt length: {} chars", message.size());
  auto reply = s.language_model->send_chat_completion(*provider, key, model, message, std::nullopt,
                                                      std::nullopt);
  if (!reply) {
    logger().error(
        "LLM post-processing failed for provider '{}': {}. Falling back to original "
        "transcription.",
        provider->id, reply.error());
    return std::nullopt;
  }
  if (!*reply) {
    logger().error("LLM API response has no content");
    return std::nullopt;
  }
  LanguageModelOutcome out{strip_invisible_characters(**reply), prompt->prompt};
  logger().debug("LLM post-processing succeeded for provider '{}'. Output length: {} chars",
                 provider->id, out.text.size());
  return out;
}

void run_transcription_pipeline(const DictationServices& s, const PipelineInput& input) {
  // Created before anything can fail, so every way out of this function, exceptions included, ends
  // in a release.
  auto guard = std::make_shared<FinishGuard>(s);
  const auto started = s.now();
  logger().debug("Starting async transcription task for binding: {}, action: {}", input.binding_id,
                 input.action ? fmt::format("Some({})", *input.action) : std::string("None"));

  auto samples = s.recorder->stop_recording(input.binding_id);
  if (!samples) {
    logger().debug("No samples retrieved from recording stop");
    return end_quietly(s, *guard);
  }
  logger().debug("Recording stopped and samples retrieved in {}, sample count: {}",
                 elapsed(s.now, started), samples->size());
  const auto transcribing = s.now();
  auto transcription = s.transcriber->transcribe(std::move(*samples));
  if (!transcription) {
    logger().debug("Global Shortcut Transcription error: {}", transcription.error());
    return end_quietly(s, *guard);
  }
  logger().debug("Transcription completed in {} ({} chars)", elapsed(s.now, transcribing),
                 transcription->size());
  if (transcription->empty()) return end_quietly(s, *guard);

  // Read after transcription, so changes made while the engine was running still apply to this
  // dictation.
  const settings::AppSettings settings = s.settings_with_keys();
  // The order matters: script conversion and translation work on cleaned text, and the language
  // model sees the result of all three.
  std::string text = clean_up(std::move(*transcription), settings, s.now);
  text = audio_toolkit::text::convert_chinese_script(text, settings.selected_language);
  text = translate(s, std::move(text), settings);

  // The language-model step; nothing goes to a service while post-processing is switched off.
  const auto processing = s.now();
  const settings::PostProcessAction* action = nullptr;
  // The action may have been removed from the settings since it was chosen. `action` then stays
  // null and the binding's own post_process flag decides.
  if (input.action) {
    for (const auto& a : settings.post_process_actions) {
      if (a.key == *input.action) {
        action = &a;
        break;
      }
    }
  }
  std::optional<LanguageModelOutcome> processed;
  if ((action || input.post_process) && !settings.post_process_enabled) {
    logger().debug("Post-processing is switched off; the text is not sent");
  } else if (action || input.post_process) {
    s.tray_overlay()->show_recording_overlay("processing");
    // A chosen action takes precedence over the binding's post-processing; the two are never run
    // one after the other.
    processed =
        action ? process_action(s, settings, *action, text) : post_process(s, settings, text);
  }
  logger().debug("Post-processing took {}", elapsed(s.now, processing));
  logger().debug("Total pipeline before paste: {}", elapsed(s.now, started));

  std::string final_text = processed ? processed->text : text;
  // Stored before the paste is attempted, so the transcript remains available even if the paste
  // cannot be posted.
  if (s.last_transcript) s.last_transcript->set(final_text);
  // Empty text can only come from a step after transcription, for instance a reply made up of
  // invisible characters. The callback passed to post_paste below holds its own reference to the
  // guard, so the coordinator is notified when the paste calls it, or when the callback is
  // destroyed without having run.
  if (final_text.empty()) {
    logger().debug("The processed text is empty; nothing to paste");
    end_quietly(s, *guard);
  } else if (!s.post_paste(std::move(final_text), s.now(), [guard] { guard->release(); })) {
    // A false result means no paste will follow, so the tray and the coordinator have to be dealt
    // with here.
    logger().error("Failed to run paste on main thread: {}", "the main loop is gone");
    end_quietly(s, *guard);
  }
}

}  // namespace velmo_app_lib::actions
