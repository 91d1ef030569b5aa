// The recorder: one worker thread per open microphone stream turns the device's audio into
// 16 kHz mono samples, feeding the level meter and passing each 30 ms frame of a running
// recording through the voice-activity detector.
//
// Threads: the host's capture thread runs the capture callback, which only converts, mixes to
// mono and queues the chunk; the worker does everything else; callers of `start`, `stop` and
// `close` send commands to the worker and wait for its replies. The worker wakes for chunks and
// for commands alike, so a device that delivers nothing does not hold up a stop or a close.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio_toolkit/audio/visualizer.h"
#include "murvel/detector.h"
#include "platform/audio_host.h"

namespace velmo_app_lib::audio_toolkit::audio {

// The detector shared between the recorder's owner and its worker.
struct SharedDetector {
  explicit SharedDetector(std::unique_ptr<murvel::VoiceActivityDetector> d)
      : detector(std::move(d)) {}
  std::mutex mutex;
  std::unique_ptr<murvel::VoiceActivityDetector> detector;
};
using SharedVad = std::shared_ptr<SharedDetector>;
using SharedLevelCallback = std::shared_ptr<LevelCallback>;

// The first range that offers 16 kHz, a later one replacing it only for a better-scored
// format, taken at 16 kHz; without one, the device's default configuration.
std::optional<platform::StreamConfig> choose_stream_config(
    const std::vector<platform::InputConfigRange>& ranges,
    const std::optional<platform::StreamConfig>& default_config);

// Keeps a frame of a running recording: all of it without a detector, what the detector returns
// with one, and the frame itself when the detector fails.
void handle_frame(std::span<const float> frame, bool recording, const SharedVad& vad,
                  std::vector<float>& samples);

class AudioRecorder {
 public:
  AudioRecorder(std::shared_ptr<platform::AudioHost> host, SharedVad vad,
                SharedLevelCallback level_callback);
  ~AudioRecorder();
  AudioRecorder(const AudioRecorder&) = delete;
  AudioRecorder& operator=(const AudioRecorder&) = delete;

  // Starts the worker on the device (the host's default when none is given) and waits until its
  // input stream runs. Does nothing when a worker is already there. Errors: "No input device
  // found", or the worker's failure ("failed to fetch preferred config", "unsupported sample
  // format", the stream's error, "Failed to create resampler").
  std::expected<void, std::string> open(std::optional<platform::AudioDeviceInfo> device);
  // Begins a recording; succeeds without doing anything when no stream is open. Fails once the
  // stream has reported an error (it delivers nothing more) or the worker has ended.
  std::expected<void, std::string> start();
  // Ends the recording and returns its samples; fails at once when no stream is open or the
  // worker has ended.
  std::expected<std::vector<float>, std::string> stop();
  // A copy of the samples so far; the recording goes on.
  std::expected<std::vector<float>, std::string> snapshot();
  // Ends the worker and releases the device.
  void close();

  bool is_open() const { return worker_.joinable(); }
  const std::optional<platform::AudioDeviceInfo>& device() const { return device_; }
  const SharedVad& vad() const { return vad_; }

  struct Inbox;

 private:
  std::expected<std::vector<float>, std::string> request(bool stop);

  std::shared_ptr<platform::AudioHost> host_;
  std::shared_ptr<Inbox> command_sender_;
  std::optional<platform::AudioDeviceInfo> device_;
  std::thread worker_;
  SharedVad vad_;
  SharedLevelCallback level_callback_;
};

}  // namespace velmo_app_lib::audio_toolkit::audio
