// File transcription: an audio or video file decoded as a 16 kHz mono stream, cut into segments
// of 30 s, transcribed one segment after the other with progress events, optionally translated;
// one file at a time, cancellable between segments.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmo_app_lib::commands::file_transcription {

inline constexpr std::size_t kSegmentSamples = 480000;  // 30 s at 16 kHz
inline constexpr std::array<std::string_view, 11> SUPPORTED_AUDIO_EXTENSIONS = {
    "mp3", "wav", "flac", "ogg", "m4a", "aac", "wma", "mp4", "mkv", "webm", "avi"};
inline constexpr const char* kProgressEvent = "file-transcription-progress";

// The payload of "file-transcription-progress".
struct FileTranscriptionProgress {
  float percent = 0;
  std::uint32_t current_segment = 0;
  std::uint32_t total_segments = 0;
  std::string partial_text;
  bool operator==(const FileTranscriptionProgress&) const = default;
};
// {"percent", "current_segment", "total_segments", "partial_text"} in this order.
nlohmann::ordered_json to_json(const FileTranscriptionProgress& progress);

// The settings a file is transcribed with, read once when it starts.
struct FileTranscriptionSettings {
  std::vector<std::string> custom_words;
  double word_correction_threshold = 0.18;
  bool translate_to_english = false;
};

// What file transcription uses of the rest of the program. Called from the worker thread.
class FileTranscriptionHost {
 public:
  virtual ~FileTranscriptionHost() = default;
  virtual FileTranscriptionSettings settings() = 0;
  virtual bool is_model_loaded() = 0;
  // True while the engine is out of its slot for another transcription: it comes back by
  // itself, so no load is started for it.
  virtual bool is_engine_busy() = 0;
  // Starts loading the selected model in the background and returns.
  virtual void initiate_model_load() = 0;
  // Tells the idle watcher that the model is in use now.
  virtual void touch_last_activity() = 0;
  // The loaded engine's text for 16 kHz mono samples, after the output filters.
  virtual std::expected<std::string, std::string> transcribe(std::vector<float> samples) = 0;
  virtual bool is_translation_loaded() = 0;
  virtual std::expected<std::string, std::string> translate(const std::string& text) = 0;
  // Sends "file-transcription-progress" to every window; failures are the host's to drop.
  virtual void emit_progress(const FileTranscriptionProgress& progress) = 0;
};

// Time for the waits on the model.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep(std::chrono::milliseconds d) = 0;
};
std::shared_ptr<Clock> system_clock();

// The active and cancel flags and the transcription itself.
class FileTranscription {
 public:
  explicit FileTranscription(std::shared_ptr<Clock> clock = system_clock());

  // The body of `transcribe_file`: blocks until the whole file is done. Fails at once with "File
  // transcription already in progress" while another file runs.
  std::expected<std::string, std::string> transcribe_file(FileTranscriptionHost& host,
                                                          const std::filesystem::path& path);
  // Asks the running transcription to stop before its next segment; false when none runs.
  bool cancel();
  bool is_active() const { return active_.load(); }

 private:
  std::expected<std::string, std::string> run(FileTranscriptionHost& host,
                                              const std::filesystem::path& path,
                                              const FileTranscriptionSettings& settings,
                                              bool load_requested);

  std::shared_ptr<Clock> clock_;
  std::atomic<bool> active_{false};
  std::atomic<bool> cancel_{false};
};

// The program's one instance, shared by the commands.
FileTranscription& file_transcription_state();

// `get_supported_audio_extensions`: the extension list, without dots.
nlohmann::ordered_json supported_audio_extensions();

}  // namespace velmo_app_lib::commands::file_transcription
