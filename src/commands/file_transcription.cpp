/*
 * Transcribes an audio file segment by segment with an engine reached through the host interface.
 * transcribe_file claims the one active slot, asks for a model load if needed and calls run, which
 * waits for the model, counts the samples in a first pass, then opens the file again and sends one
 * segment at a time. The text of each segment is cleaned and appended to the whole, which goes out
 * with the progress and is translated at the end if the settings ask for it. cancel only sets an
 * atomic flag that run reads before each segment, so a segment already sent is finished first.
 */
#include "commands/file_transcription.h"

#include <fmt/format.h>

#include <cmath>
#include <exception>
#include <string>
#include <thread>

#include "audio_toolkit/audio/file_decoder.h"
#include "audio_toolkit/text/custom_words.h"
#include "audio_toolkit/text/filters.h"
#include "desktop/log/log.h"
#include "managers/translation/duration_format.h"

namespace velmo_app_lib::commands::file_transcription {

namespace {

using managers::translation::format_duration;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using Result = std::expected<std::string, std::string>;

constexpr const char* kTarget = "velmo_app_lib::commands::file_transcription";
constexpr auto kModelWait = std::chrono::seconds(60);
constexpr auto kModelPoll = milliseconds(200);

auto& logger() {
  return desktop::log::get(kTarget);
}

// wait_for_model takes its time and its pauses from this interface, so another Clock can stand in;
// the durations logged by run are read from steady_clock directly.
class SystemClock final : public Clock {
 public:
  steady_clock::time_point now() override { return steady_clock::now(); }
  void sleep(milliseconds d) override { std::this_thread::sleep_for(d); }
};

// A float as its shortest decimal form, so 100 / 3 travels as 33.333332 and not as the wider
// double the float converts to.
double shortest(float f) {
  return std::stod(fmt::format("{}", f));
}

// Waits until a model is loaded, for at most 60 whole seconds. A load is asked for once, and
// only while the engine is not merely lent to another transcription.
std::expected<void, std::string> wait_for_model(FileTranscriptionHost& host, Clock& clock,
                                                bool load_requested, const std::string& timeout) {
  const auto start = clock.now();
  for (;;) {
    // Looked at before the time limit, so a model that became ready during the last pause still
    // counts. While the engine is busy no load is asked for, but the time keeps running.
    if (host.is_model_loaded()) break;
    if (!load_requested && !host.is_engine_busy()) {
      host.initiate_model_load();
      load_requested = true;
    }
    // The cast drops the fraction: 60.9 s counts as 60, which is not more than 60, so the wait
    // ends in an error only from 61 s on.
    if (std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start) > kModelWait) {
      return std::unexpected(timeout);
    }
    clock.sleep(kModelPoll);
  }
  const auto waited = clock.now() - start;
  if (waited >= milliseconds(1))
    logger().info("Waited {} for model to load", format_duration(waited));
  return {};
}

// One call of the engine; an exception is a crash, reported apart from an error result.
struct Attempt {
  Result result;
  // When set, the error in `result` is the text of the exception.
  bool crashed = false;
};
Attempt attempt(FileTranscriptionHost& host, const std::vector<float>& segment) {
  try {
    return {host.transcribe(segment), false};
  } catch (const std::exception& e) {
    return {std::unexpected(std::string(e.what())), true};
  } catch (...) {
    return {std::unexpected(std::string("unknown failure")), true};
  }
}

// Tries a segment at most twice. Only an error that says the model is not loaded earns the second
// try, after a reload; a crash or another error ends the transcription at once.
Result transcribe_segment(FileTranscriptionHost& host, Clock& clock, std::size_t number,
                          const std::vector<float>& segment) {
  const auto crashed = [&](const std::string& why) -> Result {
    logger().warn("Segment {} PANICKED: {}", number, why);
    return std::unexpected(fmt::format("Transcription crashed at segment {}", number));
  };
  Attempt a = attempt(host, segment);
  if (a.crashed) return crashed(a.result.error());
  if (a.result) return a.result;
  // The case is recognised by the words of the error, so this text and the engine's message have
  // to stay in step.
  if (a.result.error().find("not loaded") == std::string::npos) {
    logger().warn("Segment {} transcribe error: {}", number, a.result.error());
    return std::unexpected(
        fmt::format("Transcription failed at segment {}: {}", number, a.result.error()));
  }
  logger().warn("Segment {} model not loaded, reloading and retrying...", number);
  // Passes false because the load asked for at the start has been used up: the model is gone again
  // and needs a new request. The time limit starts afresh too.
  if (auto w = wait_for_model(host, clock, false,
                              fmt::format("Timeout reloading model at segment {}", number));
      !w) {
    return std::unexpected(w.error());
  }
  a = attempt(host, segment);
  if (a.crashed) return crashed(a.result.error());
  if (a.result) return a.result;
  logger().warn("Segment {} retry failed: {}", number, a.result.error());
  return std::unexpected(
      fmt::format("Transcription failed at segment {}: {}", number, a.result.error()));
}

struct Counted {
  std::uint64_t decoded = 0;  // mono samples at the file's rate
  std::uint64_t samples = 0;  // at 16 kHz
  std::uint32_t rate = 0;
  bool resampled = false;
};

// A first pass over the file gives the number of segments before the first one is sent; the
// samples themselves are dropped as they come.
std::expected<Counted, std::string> count_samples(const std::filesystem::path& path) {
  auto stream = audio_toolkit::audio::FileSampleStream::open(path);
  if (!stream) return std::unexpected(stream.error());
  std::vector<float> piece;
  piece.reserve(kSegmentSamples);
  // One buffer is emptied and filled again, so memory stays at about one segment however long the
  // file is.
  do {
    piece.clear();
  } while (stream->read(piece, kSegmentSamples) > 0);
  // The totals are complete only now that the stream has been read to its end.
  return Counted{stream->decoded_samples(), stream->delivered_samples(), stream->file_rate(),
                 stream->resamples()};
}

}  // namespace

nlohmann::ordered_json to_json(const FileTranscriptionProgress& p) {
  nlohmann::ordered_json j;
  j["percent"] = shortest(p.percent);
  j["current_segment"] = p.current_segment;
  j["total_segments"] = p.total_segments;
  j["partial_text"] = p.partial_text;
  return j;
}

std::shared_ptr<Clock> system_clock() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

FileTranscription::FileTranscription(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

// One instance for the whole process, so its active flag keeps all callers of this function to one
// file at a time.
FileTranscription& file_transcription_state() {
  static FileTranscription state;
  return state;
}

nlohmann::ordered_json supported_audio_extensions() {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (auto e : SUPPORTED_AUDIO_EXTENSIONS)
    out.push_back(std::string(e));
  return out;
}

bool FileTranscription::cancel() {
  // With nothing running the flag is left alone and the caller is told so by false.
  if (!active_.load()) return false;
  cancel_.store(true);
  logger().info("File transcription cancellation requested");
  return true;
}

std::expected<std::string, std::string> FileTranscription::transcribe_file(
    FileTranscriptionHost& host, const std::filesystem::path& path) {
  bool idle = false;
  // Tests and claims the slot in one atomic step: of two calls at the same moment, one goes on and
  // the other gets the error.
  if (!active_.compare_exchange_strong(idle, true)) {
    return std::unexpected(std::string("File transcription already in progress"));
  }
  // Frees the slot on every way out, exceptions included; otherwise one failed run would block all
  // later ones.
  struct Release {
    std::atomic<bool>& active;
    ~Release() { active.store(false); }
  } release{active_};
  // Clears a request left from an earlier run, which would stop this one before its first segment.
  cancel_.store(false);
  // A copy for the whole run: a change of the settings meanwhile takes effect with the next file.
  const FileTranscriptionSettings settings = host.settings();
  bool load_requested = false;
  if (!host.is_model_loaded() && !host.is_engine_busy()) {
    logger().info("Model not loaded yet, initiating load for file transcription...");
    host.initiate_model_load();
    // Tells wait_for_model that the load is under way, so that it does not ask a second time.
    load_requested = true;
  }
  try {
    return run(host, path, settings, load_requested);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Task failed: {}", e.what()));
  } catch (...) {
    return std::unexpected(std::string("Task failed: unknown failure"));
  }
}

std::expected<std::string, std::string> FileTranscription::run(
    FileTranscriptionHost& host, const std::filesystem::path& path,
    const FileTranscriptionSettings& settings, bool load_requested) {
  logger().info("Starting file transcription: {}", path.string());
  const auto started = steady_clock::now();
  if (auto w = wait_for_model(host, *clock_, load_requested, "Timeout waiting for model to load");
      !w) {
    return std::unexpected(w.error());
  }
  host.touch_last_activity();

  auto counted = count_samples(path);
  if (!counted) return std::unexpected(counted.error());
  logger().info("Decoded audio: {} samples, {}Hz \u2192 mono", counted->decoded, counted->rate);
  if (counted->decoded == 0 || counted->samples == 0) {
    return std::unexpected(std::string("No audio data found in file"));
  }
  if (counted->resampled) {
    logger().info("Resampled from {}Hz to {}Hz: {} \u2192 {} samples", counted->rate, 16000,
                  counted->decoded, counted->samples);
  }
  logger().info("Audio duration: {:.1f}s", double(counted->samples) / 16000.0);
  // Rounds up, so a shorter last segment counts too: two full segments and one sample give 3. As
  // empty audio was refused above, the total is at least 1 and the division for the percentage is
  // defined.
  const auto total =
      static_cast<std::uint32_t>((counted->samples + kSegmentSamples - 1) / kSegmentSamples);
  logger().info("Splitting into {} segments of ~{}s each", total, 30);

  // The counting pass used up its stream, so the file is opened anew to start from the beginning.
  auto stream = audio_toolkit::audio::FileSampleStream::open(path);
  if (!stream) return std::unexpected(stream.error());
  std::string text;
  std::vector<float> segment;
  segment.reserve(kSegmentSamples);
  for (std::uint32_t i = 0; i < total; ++i) {
    const std::uint32_t number = i + 1;
    if (cancel_.load()) {
      logger().info("File transcription cancelled by user at segment {}/{}", number, total);
      return std::unexpected(std::string("Transcription cancelled"));
    }
    segment.clear();
    if (stream->read(segment, kSegmentSamples) == 0) break;  // the file got shorter meanwhile
    logger().info("Transcribing segment {}/{} ({} samples)", number, total, segment.size());
    // The percentage covers finished segments only: with 4 in total, the third is announced as 2 /
    // 4, that is 50, with the text of the first two. 100 is sent after the loop.
    host.emit_progress({float(i) / float(total) * 100.0f, number, total, text});
    host.touch_last_activity();
    const auto segment_start = steady_clock::now();
    auto result = transcribe_segment(host, *clock_, number, segment);
    if (!result) return std::unexpected(result.error());
    std::string piece = audio_toolkit::text::filter_hallucinations(*result);
    if (!piece.empty()) {
      piece = audio_toolkit::text::apply_custom_words(piece, settings.custom_words,
                                                      settings.word_correction_threshold);
      piece = audio_toolkit::text::remove_filler_words(piece);
    }
    // Checked again because removing filler words can leave nothing; the separating space is added
    // only between two real pieces.
    if (!piece.empty()) {
      if (!text.empty()) text += ' ';
      text += piece;
    }
    logger().info("Segment {}/{} done in {}: {} chars", number, total,
                  format_duration(steady_clock::now() - segment_start), piece.size());
  }
  // Sent before the translation, so the last progress carries the text in the spoken language,
  // while the return value may be the translated one.
  host.emit_progress({100.0f, total, total, text});

  const bool blank = text.find_first_not_of(" \t\r\n") == std::string::npos;
  if (settings.translate_to_english && !blank && host.is_translation_loaded()) {
    logger().info("Translating file transcription result...");
    const auto t0 = steady_clock::now();
    auto translated = host.translate(text);
    if (translated) {
      logger().info("File translation ({}): {} chars -> {} chars",
                    format_duration(steady_clock::now() - t0), text.size(), translated->size());
      text = std::move(*translated);
    } else {
      // A failed translation is only logged: `text` is unchanged, and the call succeeds with the
      // untranslated result.
      logger().warn("File translation failed: {}", translated.error());
    }
  }
  logger().info("File transcription completed in {}: {} chars",
                format_duration(steady_clock::now() - started), text.size());
  return text;
}

}  // namespace velmo_app_lib::commands::file_transcription
