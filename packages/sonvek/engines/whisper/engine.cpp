/*
 * Runs speech recognition through whisper.cpp and converts its C results and error codes into the
 * engine's own types. Loading checks the path and file, creates a context and a separate state,
 * and only then replaces the model in use. Transcription needs that loaded state, runs it over the
 * samples and copies the segments out. Context and state are shared by all calls on one engine,
 * and the state must be freed before the last reference to its context goes.
 */
#include "sonvek/engines/whisper/engine.h"

#include <fmt/format.h>
#include <whisper.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include "desktop/log/log.h"
#include "sonvek/engines/whisper/model_check.h"
#include "sonvek/utf8.h"

namespace sonvek::engines::whisper {
namespace {

constexpr std::string_view kTarget = "sonvek::engines::whisper";

// whisper.cpp and ggml write their progress to standard error by default; route it into the log.
void route_library_log() {
  // The callback belongs to the whole process, not to one engine, so it is installed a single time
  // however many models are loaded.
  static std::once_flag once;
  std::call_once(once, [] {
    whisper_log_set(
        [](ggml_log_level level, const char* text, void*) {
          if (!text) return;
          std::string_view line(text);
          // The library ends its messages with line breaks, which the log does not need; a message
          // of nothing else is dropped.
          while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.remove_suffix(1);
          if (line.empty()) return;
          auto& log = desktop::log::get(kTarget);
          if (level == GGML_LOG_LEVEL_ERROR) {
            log.warn("{}", line);
          } else {
            log.trace("{}", line);
          }
        },
        nullptr);
  });
}

}  // namespace

EngineError full_result_error(int code) {
  // whisper.cpp 1.9.1 returns -2 when the log-mel spectrogram fails, -6 when the encoder fails and
  // -8 or -9 when a decoder pass fails; -1, 7 and 8 are the codes older releases used.
  switch (code) {
    case -1:
    case -2:
      return EngineError::unable_to_calculate_spectrogram();
    case 7:
    case -6:
      return EngineError::failed_to_encode();
    case 8:
    case -8:
    case -9:
      return EngineError::failed_to_decode();
    // Codes without a case of their own keep their number in the error; -7, which
    // transcribe_samples handles specially, ends here too.
    default:
      return EngineError::generic_error(code);
  }
}

WhisperInferenceParams whisper_inference_params(std::string_view selected_language,
                                                bool translate_to_english) {
  WhisperInferenceParams p;
  p.translate = translate_to_english;
  // Translation leaves the language unset even if one was selected, so whisper.cpp detects the
  // spoken language itself.
  if (translate_to_english || selected_language == "auto") return p;
  // Whisper has one code for Chinese and does not know the script variants, so both settings map
  // to it.
  if (selected_language == "zh-Hans" || selected_language == "zh-Hant") {
    p.language = "zh";
  } else {
    p.language = std::string(selected_language);
  }
  return p;
}

std::expected<TranscriptionResult, EngineError> assemble_result(std::span<const RawSegment> raw) {
  std::vector<TranscriptionSegment> segments;
  segments.reserve(raw.size());
  std::string joined;
  for (const auto& s : raw) {
    // One missing text fails the whole result; no partial transcript is returned.
    if (!s.text) return std::unexpected(EngineError::null_pointer());
    std::string_view bytes(s.text);
    joined.append(bytes);
    // Times arrive in hundredths of a second, so a `t0` of 150 becomes 1.5 seconds. The raw bytes
    // were joined above, before this lossy decoding could replace half a character at a segment
    // border.
    segments.push_back({static_cast<float>(static_cast<double>(s.t0) / 100.0),
                        static_cast<float>(static_cast<double>(s.t1) / 100.0),
                        utf8::decode_lossy(bytes)});
  }
  TranscriptionResult result;
  result.text = std::string(utf8::trim(utf8::decode_lossy(joined)));
  result.segments = std::move(segments);
  return result;
}

std::expected<void, EngineError> WhisperEngine::load_model(
    const std::filesystem::path& model_path) {
  route_library_log();
  const std::string& text = model_path.native();
  // c_str() below would end at an embedded null byte and make whisper.cpp open a different,
  // shorter path.
  if (auto nul = text.find('\0'); nul != std::string::npos) {
    return std::unexpected(EngineError::null_byte_in_string(nul));
  }
  if (!utf8::is_valid(text)) {
    return std::unexpected(EngineError::other("The model path is not valid UTF-8 text."));
  }
  // A file that claims to be a ggml model is checked first: whisper.cpp aborts on damaged ones.
  if (has_ggml_magic(model_path)) {
    if (auto checked = check_model_file(model_path); !checked) {
      desktop::log::get(kTarget).error("{} ({})", checked.error(), model_path.string());
      return std::unexpected(EngineError::other(std::move(checked.error())));
    }
  }

  whisper_context_params cparams = whisper_context_default_params();
  cparams.use_gpu = true;
  cparams.flash_attn = false;
  cparams.gpu_device = 0;
  cparams.dtw_token_timestamps = false;
  cparams.dtw_aheads_preset = WHISPER_AHEADS_NONE;
  cparams.dtw_n_top = -1;
  cparams.dtw_aheads = {0, nullptr};
  cparams.dtw_mem_size = 134217728;

  // whisper.cpp lets C++ exceptions out of some of its C functions (a damaged model file, for
  // one); they end here.
  Context context;
  whisper_state* state = nullptr;
  try {
    // The context is created without a state so that the engine owns the state separately and can
    // replace it after a failed run.
    whisper_context* raw = whisper_init_from_file_with_params_no_state(text.c_str(), cparams);
    if (!raw) return std::unexpected(EngineError::init_error());
    // Ownership is taken before the state is created, so the context is freed if that step throws
    // or returns null.
    context = Context(raw, whisper_free);
    state = whisper_init_state(context.get());
  } catch (const std::exception& e) {
    desktop::log::get(kTarget).error("whisper.cpp failed while loading: {}", e.what());
    state = nullptr;
  }
  // A returned null and a caught exception meet here. The engine's members are still untouched, so
  // a failed load keeps the previous model usable; the price is that both models are in memory for
  // a while.
  if (!state) return std::unexpected(EngineError::init_error());

  unload_model();
  // Copies the context reference into the state first; the next line moves the local one away,
  // leaving two owners.
  state_ = State{context, std::unique_ptr<whisper_state, StateFree>(state)};
  context_ = std::move(context);
  model_path_ = model_path;
  return {};
}

void WhisperEngine::StateFree::operator()(whisper_state* s) const {
  whisper_free_state(s);
}

WhisperEngine& WhisperEngine::operator=(WhisperEngine&& other) noexcept {
  if (this != &other) {
    unload_model();
    model_path_ = std::move(other.model_path_);
    state_ = std::move(other.state_);
    context_ = std::move(other.context_);
    // A moved-from optional still holds a value, so without these resets `other` would go on
    // reporting itself as loaded.
    other.model_path_.reset();
    other.state_.reset();
    other.context_.reset();
  }
  return *this;
}

// Does nothing harmful on an empty engine, which the destructor and move assignment rely on.
void WhisperEngine::unload_model() {
  model_path_.reset();
  if (state_) {
    state_->handle.reset();  // whisper_free_state
    state_.reset();          // drops the state's context reference
  }
  context_.reset();  // the last reference frees the context
}

std::expected<TranscriptionResult, EngineError> WhisperEngine::transcribe_samples(
    std::span<const float> samples, const WhisperInferenceParams& params) {
  // The handle can be null while `state_` is set: this happens when a replacement state could not
  // be created after a failed run.
  if (!state_ || !state_->handle) {
    return std::unexpected(EngineError::other("Model not loaded. Call load_model() first."));
  }

  whisper_full_params fp = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
  fp.beam_search.beam_size = 3;
  fp.beam_search.patience = -1.0f;
  // `fp.language` points into this string, so it has to be declared here, outside the branch, and
  // stay unchanged until the run is over.
  std::string language;
  if (params.language) {
    if (params.language->find('\0') != std::string::npos) {
      return std::unexpected(EngineError::null_byte_in_string(params.language->find('\0')));
    }
    language = *params.language;
    fp.language = language.c_str();
  } else {
    fp.language = nullptr;
  }
  fp.translate = params.translate;
  fp.print_special = false;
  fp.print_progress = false;
  fp.print_realtime = false;
  fp.print_timestamps = false;
  fp.suppress_blank = true;
  fp.suppress_nst = true;
  fp.no_speech_thold = 0.2f;

  if (samples.empty()) return std::unexpected(EngineError::no_samples());
  // whisper.cpp takes the sample count as an int, and the cast below would otherwise change the
  // value.
  if (samples.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(EngineError::other("Input sample buffer is too long."));
  }

  int rc;
  try {
    rc = whisper_full_with_state(state_->context.get(), state_->handle.get(), fp, samples.data(),
                                 static_cast<int>(samples.size()));
  } catch (const std::exception& e) {
    desktop::log::get(kTarget).error("whisper.cpp failed while transcribing: {}", e.what());
    return std::unexpected(EngineError::other(fmt::format("whisper.cpp failed: {}", e.what())));
  }
  if (rc != 0) {
    if (rc == -7) {
      // whisper.cpp has already freed the state when it returns this code; replace it so the
      // engine stays usable and the old handle is never freed twice.
      (void)state_->handle.release();
      // If this returns null, the current call still reports its error and the next one says that
      // no model is loaded.
      state_->handle.reset(whisper_init_state(state_->context.get()));
    }
    return std::unexpected(full_result_error(rc));
  }

  int n = whisper_full_n_segments_from_state(state_->handle.get());
  std::vector<RawSegment> raw;
  for (int i = 0; i < n; ++i) {
    // The text pointers belong to the state and last only until its next run or release;
    // assemble_result copies the texts before this method returns.
    raw.push_back({whisper_full_get_segment_text_from_state(state_->handle.get(), i),
                   whisper_full_get_segment_t0_from_state(state_->handle.get(), i),
                   whisper_full_get_segment_t1_from_state(state_->handle.get(), i)});
  }
  return assemble_result(raw);
}

}  // namespace sonvek::engines::whisper
