// AudioRecordingManager: opens and closes the microphone stream, starts and stops recordings for
// a shortcut binding, hands the 16 kHz mono samples over and mutes the output while recording.
//
// One owner of one state: the stream is closed, open, or open and recording for a binding. Each
// operation holds the manager's lock for its whole transition (stopping the recorder and closing
// an on-demand stream included), so no other caller sees or changes a half-done one. The queries
// read the last finished state without waiting for a transition under way, and a cancel never
// waits for one: the transition under way carries it out before it releases the lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio_toolkit/audio/recorder.h"
#include "lib/app_error.h"
#include "managers/audio/environment.h"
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

// The entry a stored microphone names: by the device's stable name, else (a value stored by an
// earlier version) by its description. None when no entry matches.
const InputDeviceEntry* find_microphone(const std::vector<InputDeviceEntry>& entries,
                                        const std::string& stored);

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
  // cannot be opened then is logged and left closed: the next recording tries again. With the
  // on-demand microphone a thread prepares the recorder and the sound server's connection.
  static std::shared_ptr<AudioRecordingManager> create(AudioRecordingDeps deps);
  ~AudioRecordingManager();
  AudioRecordingManager(const AudioRecordingManager&) = delete;
  AudioRecordingManager& operator=(const AudioRecordingManager&) = delete;

  // Opens the stream on the stored microphone (matched by its stable name; a description stored
  // by an earlier version is matched too and replaced by the stable name), else the default one.
  std::expected<void, AppError> start_microphone_stream();
  // Closes the stream; during a recording the close waits for the recording's end.
  void stop_microphone_stream();
  // The stored microphone changed: an open stream moves to it. A recording goes on there with the
  // samples taken so far; when the new device cannot be opened or cannot record it goes on where
  // it was, and when neither device can record it ends. Fails with the new device's error; an
  // idle stream is then left closed.
  std::expected<void, AppError> switch_microphone();

  // Opens an on-demand stream when needed and starts a recording for the binding; false when one
  // runs already or the microphone cannot record (an on-demand stream opened for it is closed).
  bool try_start_recording(const std::string& binding_id);
  // The recording's samples (a recording of 1 to 15999 samples padded to 20000), or none when
  // no recording of this binding runs.
  std::optional<std::vector<float>> stop_recording(const std::string& binding_id);
  // Never waits for a stream to open (or the detector to be built): the operation under way
  // ends the recording when it is done, and a start under way then reports no recording. Other
  // operations are short, and the cancel waits for them.
  void cancel_recording();
  bool is_recording();
  // The binding of the running recording, if any.
  std::optional<std::string> recording_binding();

  // Mutes the output when the setting asks for it and a recording is under way; an output the
  // user muted already is left alone. `remove_mute` undoes only a mute applied here; a stop,
  // cancel or close of the stream undoes it too.
  void apply_mute();
  void remove_mute();

  // Stores nothing: switches the stream and the mode (the setting is the caller's). Fails with
  // "Failed to update microphone mode: {}" when the stream cannot be opened.
  std::expected<void, AppError> update_microphone_mode(bool always_on);

  std::expected<std::vector<InputDeviceEntry>, std::string> list_input_devices();

  // Runs the task on the manager's own thread, after every task handed over before it: the
  // commands that open or close the stream run there, off the main thread. Tasks still queued
  // when the manager ends are dropped. The task must not hold the manager.
  void run_in_order(std::function<void()> task);

  bool is_open();
  MicrophoneMode mode();
  bool did_mute();
  // The detector of the recorder (created by the first open), for inspection.
  audio_toolkit::audio::SharedVad detector();

 private:
  explicit AudioRecordingManager(AudioRecordingDeps deps);

  // Holds mutex_ for one operation; a cancel noted meanwhile is carried out before the lock is
  // released, and the state is published.
  class Transition {
   public:
    explicit Transition(AudioRecordingManager& m);
    Transition(AudioRecordingManager& m, std::adopt_lock_t);
    ~Transition();
    Transition(const Transition&) = delete;
    Transition& operator=(const Transition&) = delete;
    // Releases the lock; true when a noted cancel ended a recording.
    bool finish();

   private:
    AudioRecordingManager& m_;
    std::unique_lock<std::mutex> lock_;
  };

  // Marks a part of an operation that waits on the sound server or builds the detector: a
  // cancel meanwhile is noted instead of waited for.
  class WaitingOnServer {
   public:
    explicit WaitingOnServer(AudioRecordingManager& m);
    ~WaitingOnServer();
    WaitingOnServer(const WaitingOnServer&) = delete;
    WaitingOnServer& operator=(const WaitingOnServer&) = delete;

   private:
    AudioRecordingManager& m_;
  };

  // Transitions; the caller holds mutex_.
  std::expected<void, AppError> open_locked();
  void close_locked();
  std::vector<float> end_recording_locked(bool log_failure);
  void unmute_locked();
  std::optional<platform::AudioDeviceInfo> chosen_device_locked();
  std::expected<std::unique_ptr<audio_toolkit::audio::AudioRecorder>, AppError> new_recorder();
  void publish_locked();
  void prepare();
  void run_tasks();

  AudioRecordingDeps deps_;
  std::mutex mutex_;  // guards every field below but the published copies
  MicrophoneMode mode_ = MicrophoneMode::OnDemand;
  bool open_ = false;
  RecordingState state_;
  bool close_after_recording_ = false;  // a close asked for during the recording
  std::vector<float> carried_;          // samples from before a microphone switch
  bool did_mute_ = false;
  std::unique_ptr<audio_toolkit::audio::AudioRecorder> recorder_;
  audio_toolkit::audio::SharedVad vad_;

  // Guards the two flags below; taken with mutex_ held, or before mutex_ is tried.
  std::mutex gate_;
  std::condition_variable gate_changed_;  // mutex_ released, or a wait on the server begun
  bool waiting_on_server_ = false;        // the holder of mutex_ waits on the sound server
  bool cancel_pending_ = false;           // a cancel came meanwhile

  // The last finished state, for the queries.
  std::atomic<bool> published_open_{false};
  std::atomic<bool> published_recording_{false};
  std::atomic<bool> published_did_mute_{false};
  std::atomic<MicrophoneMode> published_mode_{MicrophoneMode::OnDemand};

  std::thread preparation_;

  // The tasks of `run_in_order` and their thread, started by the first one.
  std::mutex tasks_mutex_;
  std::condition_variable tasks_changed_;
  std::deque<std::function<void()>> tasks_;
  bool tasks_stopping_ = false;
  std::thread tasks_thread_;
};

}  // namespace velmo_app_lib::managers::audio
