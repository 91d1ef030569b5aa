#include "managers/audio/audio_recording_manager.h"

#include <chrono>

#include "audio_toolkit/audio/samples.h"
#include "desktop/log/log.h"

namespace velmo_app_lib::managers::audio {

namespace {

spdlog::logger& logger() {
  return desktop::log::get("velmo_app_lib::managers::audio");
}

using Lock = std::unique_lock<OrderedMutex>;

constexpr const char* kVadResource = "resources/models/silero_vad_v4.onnx";

}  // namespace

std::expected<std::vector<InputDeviceEntry>, std::string> list_input_devices(
    platform::AudioHost& host) {
  auto devices = host.input_devices();
  if (!devices) return std::unexpected(std::move(devices.error()));
  std::vector<InputDeviceEntry> out;
  out.reserve(devices->size());
  for (std::size_t i = 0; i < devices->size(); ++i) {
    auto& d = (*devices)[i];
    std::string name = d.name.empty() ? "Unknown" : d.name;
    out.push_back({std::to_string(i), std::move(name), std::move(d)});
  }
  return out;
}

AudioRecordingManager::AudioRecordingManager(AudioRecordingDeps deps) : deps_(std::move(deps)) {
  if (!deps_.vad_factory) deps_.vad_factory = murvel::create_recorder_vad;
}

std::shared_ptr<AudioRecordingManager> AudioRecordingManager::create(AudioRecordingDeps deps) {
  const AudioSettings settings = deps.settings->get();
  std::shared_ptr<AudioRecordingManager> m(new AudioRecordingManager(std::move(deps)));
  m->mode_ = settings.always_on_microphone ? MicrophoneMode::AlwaysOn : MicrophoneMode::OnDemand;
  if (settings.always_on_microphone) {
    if (auto r = m->start_microphone_stream(); !r) {
      logger().error("Failed to open the always-on microphone stream: {}", r.error());
    }
  }
  return m;
}

std::expected<std::vector<InputDeviceEntry>, std::string>
AudioRecordingManager::list_input_devices() {
  return audio::list_input_devices(*deps_.host);
}

void AudioRecordingManager::unmute_locked() {
  if (!did_mute_) return;
  if (deps_.output_mute) deps_.output_mute->set_muted(false);
  did_mute_ = false;
}

std::expected<void, AppError> AudioRecordingManager::start_microphone_stream() {
  Lock open_lock(is_open_mutex_);
  if (is_open_) {
    logger().debug("Microphone stream already active");
    return {};
  }
  const auto started = std::chrono::steady_clock::now();
  Lock mute_lock(did_mute_mutex_);
  unmute_locked();

  auto vad_path = deps_.resolve_resource
                      ? deps_.resolve_resource(kVadResource)
                      : std::expected<std::filesystem::path, std::string>(
                            std::unexpected(std::string("no resource directory")));
  if (!vad_path) return std::unexpected(vad_path_error(vad_path.error()));

  Lock recorder_lock(recorder_mutex_);
  if (!recorder_) {
    auto detector = deps_.vad_factory(*vad_path);
    if (!detector) return std::unexpected(silero_vad_create_error(detector.error()));
    auto vad = std::make_shared<audio_toolkit::audio::SharedDetector>(std::move(*detector));
    auto callback = std::make_shared<audio_toolkit::audio::LevelCallback>(deps_.level_callback);
    recorder_ = std::make_unique<audio_toolkit::audio::AudioRecorder>(deps_.host, std::move(vad),
                                                                      std::move(callback));
  }

  std::optional<platform::AudioDeviceInfo> device;
  const AudioSettings settings = deps_.settings->get();
  if (settings.selected_microphone) {
    auto entries = audio::list_input_devices(*deps_.host);
    if (!entries) {
      logger().debug("Failed to list devices, using default: {}", entries.error());
    } else {
      for (auto& e : *entries) {
        if (e.name == *settings.selected_microphone) {
          device = std::move(e.device);
          break;
        }
      }
    }
  }
  if (auto r = recorder_->open(std::move(device)); !r) {
    return std::unexpected(recorder_open_error(r.error()));
  }
  is_open_ = true;
  const std::chrono::duration<double, std::milli> elapsed =
      std::chrono::steady_clock::now() - started;
  logger().info("Microphone stream initialized in {:.3f}ms", elapsed.count());
  return {};
}

void AudioRecordingManager::stop_microphone_stream() {
  Lock open_lock(is_open_mutex_);
  if (!is_open_) return;
  {
    Lock mute_lock(did_mute_mutex_);
    unmute_locked();
    Lock recorder_lock(recorder_mutex_);
    if (recorder_) {
      Lock rec_lock(is_recording_mutex_);
      if (is_recording_) {
        rec_lock.unlock();
        (void)recorder_->stop();
        rec_lock.lock();
        is_recording_ = false;
      }
      rec_lock.unlock();
      recorder_->close();
    }
  }
  is_open_ = false;
  logger().debug("Microphone stream stopped");
}

bool AudioRecordingManager::try_start_recording(const std::string& binding_id) {
  Lock state_lock(state_mutex_);
  if (state_.recording) return false;
  MicrophoneMode mode;
  {
    Lock l(mode_mutex_);
    mode = mode_;
  }
  bool open;
  {
    Lock l(is_open_mutex_);
    open = is_open_;
  }
  // An always-on stream that could not be opened earlier is tried again here.
  if (mode == MicrophoneMode::OnDemand || !open) {
    if (auto r = start_microphone_stream(); !r) {
      logger().error("Failed to open microphone stream: {}", r.error());
      return false;
    }
  }
  {
    Lock l(recorder_mutex_);
    if (!recorder_ || !recorder_->start()) {
      logger().error("Recorder not available");
      return false;
    }
  }
  {
    Lock l(is_recording_mutex_);
    is_recording_ = true;
  }
  state_ = {true, binding_id};
  logger().debug("Recording started for binding {}", binding_id);
  return true;
}

std::optional<std::vector<float>> AudioRecordingManager::stop_recording(
    const std::string& binding_id) {
  {
    Lock l(state_mutex_);
    if (!state_.recording || state_.binding_id != binding_id) return std::nullopt;
    state_ = {};
  }
  std::vector<float> samples;
  {
    Lock l(recorder_mutex_);
    if (!recorder_) {
      logger().error("Recorder not available");
    } else if (auto r = recorder_->stop()) {
      samples = std::move(*r);
    } else {
      logger().error("stop() failed: {}", r.error());
    }
  }
  {
    Lock l(is_recording_mutex_);
    is_recording_ = false;
  }
  remove_mute();
  MicrophoneMode mode;
  {
    Lock l(mode_mutex_);
    mode = mode_;
  }
  if (mode == MicrophoneMode::OnDemand) stop_microphone_stream();
  audio_toolkit::audio::pad_short_recording(samples);
  return samples;
}

void AudioRecordingManager::cancel_recording() {
  {
    Lock l(state_mutex_);
    if (!state_.recording) return;
    state_ = {};
  }
  {
    Lock l(recorder_mutex_);
    if (recorder_) (void)recorder_->stop();
  }
  {
    Lock l(is_recording_mutex_);
    is_recording_ = false;
  }
  remove_mute();
  MicrophoneMode mode;
  {
    Lock l(mode_mutex_);
    mode = mode_;
  }
  if (mode == MicrophoneMode::OnDemand) stop_microphone_stream();
}

bool AudioRecordingManager::is_recording() {
  Lock l(state_mutex_);
  return state_.recording;
}

void AudioRecordingManager::apply_mute() {
  if (!deps_.settings->get().mute_while_recording) return;
  {
    Lock l(is_open_mutex_);
    if (!is_open_) return;
  }
  Lock mute_lock(did_mute_mutex_);
  if (did_mute_ || !deps_.output_mute) return;
  // Held until the mute is applied, so a stop that clears the flag meanwhile unmutes after us.
  Lock rec_lock(is_recording_mutex_);
  if (!is_recording_) return;
  if (deps_.output_mute->is_muted().value_or(false)) return;  // the user's own mute stays
  deps_.output_mute->set_muted(true);
  did_mute_ = true;
  logger().debug("Mute applied");
}

void AudioRecordingManager::remove_mute() {
  Lock l(did_mute_mutex_);
  if (!did_mute_) return;
  unmute_locked();
  logger().debug("Mute removed");
}

std::expected<void, AppError> AudioRecordingManager::update_microphone_mode(bool always_on) {
  Lock state_lock(state_mutex_);
  Lock mode_lock(mode_mutex_);
  if (mode_ == MicrophoneMode::OnDemand && always_on) {
    if (auto r = start_microphone_stream(); !r) {
      return std::unexpected(format_error("Failed to update microphone mode: {}", r.error()));
    }
  } else if (mode_ == MicrophoneMode::AlwaysOn && !always_on && !state_.recording) {
    stop_microphone_stream();
  }
  mode_ = always_on ? MicrophoneMode::AlwaysOn : MicrophoneMode::OnDemand;
  return {};
}

bool AudioRecordingManager::is_open() {
  Lock l(is_open_mutex_);
  return is_open_;
}

MicrophoneMode AudioRecordingManager::mode() {
  Lock l(mode_mutex_);
  return mode_;
}

bool AudioRecordingManager::did_mute() {
  Lock l(did_mute_mutex_);
  return did_mute_;
}

audio_toolkit::audio::SharedVad AudioRecordingManager::detector() {
  Lock l(recorder_mutex_);
  return recorder_ ? recorder_->vad() : nullptr;
}

}  // namespace velmo_app_lib::managers::audio
