// AudioRecordingManager: opens and closes the microphone stream, starts and stops recordings for
// a shortcut binding, hands the 16 kHz mono samples over and mutes the output while recording.
//
// Every field has its own lock. Operations that hold more than one take them in this order and
// never take an earlier one while holding a later one: state, mode, is_open, did_mute, recorder,
// is_recording.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio_toolkit/audio/recorder.h"
#include "lib/app_error.h"
#include "managers/audio/environment.h"
#include "managers/audio/ordered_mutex.h"
#include "platform/audio_host.h"
#include "platform/output_mute.h"

namespace velmo_app_lib::managers::audio {

struct RecordingState {
  bool recording = false;
  std::string binding_id;  // of the running recording
};

enum class MicrophoneMode { AlwaysOn = 0, OnDemand = 1 };

struct InputDeviceEntry {
  std::string index;  // position among the capture devices, from "0"
  std::string name;   // "Unknown" when the device has none
  platform::AudioDeviceInfo device;
};

// The capture devices in the host's order.
std::expected<std::vector<InputDeviceEntry>, std::string> list_input_devices(
    platform::AudioHost& host);

using VadFactory =
    std::function<std::expected<std::unique_ptr<murvel::VoiceActivityDetector>, std::string>(
        const std::filesystem::path& model)>;

struct AudioRecordingDeps {
  std::shared_ptr<AudioSettingsStore> settings;
  std::shared_ptr<platform::AudioHost> host;
  std::shared_ptr<platform::OutputMute> output_mute;
  ResourceResolver resolve_resource;
  // Receives the microphone levels (the "mic-level" event); may be empty.
  audio_toolkit::audio::LevelCallback level_callback;
  // Builds the detector chain from the model path; murvel's recorder chain when empty.
  VadFactory vad_factory;
};

class AudioRecordingManager {
 public:
  // Builds the manager; with the always-on microphone the stream opens at once. A stream that
  // cannot be opened then is logged and left closed: the next recording tries again.
  static std::shared_ptr<AudioRecordingManager> create(AudioRecordingDeps deps);

  std::expected<void, AppError> start_microphone_stream();
  void stop_microphone_stream();

  bool try_start_recording(const std::string& binding_id);
  // The recording's samples (a recording of 1 to 15999 samples padded to 20000), or none when
  // no recording of this binding runs.
  std::optional<std::vector<float>> stop_recording(const std::string& binding_id);
  void cancel_recording();
  bool is_recording();

  // Mutes the output when the setting asks for it and a recording is under way; an output the
  // user muted already is left alone. `remove_mute` undoes only a mute applied here; a stop,
  // cancel or close of the stream undoes it too.
  void apply_mute();
  void remove_mute();

  // Stores nothing: switches the stream and the mode (the setting is the caller's). Fails with
  // "Failed to update microphone mode: {}" when the stream cannot be opened.
  std::expected<void, AppError> update_microphone_mode(bool always_on);

  std::expected<std::vector<InputDeviceEntry>, std::string> list_input_devices();

  bool is_open();
  MicrophoneMode mode();
  bool did_mute();
  // The detector of the recorder (created by the first open), for inspection.
  audio_toolkit::audio::SharedVad detector();

 private:
  explicit AudioRecordingManager(AudioRecordingDeps deps);
  void unmute_locked();

  AudioRecordingDeps deps_;
  OrderedMutex state_mutex_{1};
  RecordingState state_;
  OrderedMutex mode_mutex_{2};
  MicrophoneMode mode_ = MicrophoneMode::OnDemand;
  OrderedMutex is_open_mutex_{3};
  bool is_open_ = false;
  OrderedMutex did_mute_mutex_{4};
  bool did_mute_ = false;
  OrderedMutex recorder_mutex_{5};
  std::unique_ptr<audio_toolkit::audio::AudioRecorder> recorder_;
  OrderedMutex is_recording_mutex_{6};
  bool is_recording_ = false;
};

}  // namespace velmo_app_lib::managers::audio
