/*
 * Drives one microphone stream and the recording made on it. An operation that changes the state
 * holds a Transition, works through the _locked helpers and leaves its result in the atomics that
 * the quick queries read. Opening a stream and building a recorder can take long, so those parts
 * are marked by WaitingOnServer; a cancel arriving then only sets a flag, which Transition::finish
 * acts on before it frees the mutex. Samples leave through end_recording_locked, which puts those
 * carried over from an earlier device first. One extra thread prepares the recorder ahead of use
 * and another runs queued tasks in order.
 */
#include "managers/audio/audio_recording_manager.h"

#include <pthread.h>

#include <chrono>

#include "audio_toolkit/audio/samples.h"
#include "desktop/log/log.h"

namespace velmo_app_lib::managers::audio {

namespace {

constinit desktop::log::Target logger{"velmo_app_lib::managers::audio"};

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
    // Copied, not moved, because the whole device record, its name included, is moved into the
    // entry next.
    std::string name = d.name.empty() ? "Unknown" : d.name;
    out.push_back({std::to_string(i), std::move(name), std::move(d)});
  }
  return out;
}

// Two full passes, so a stable name on a later entry beats a description on an earlier one: with
// (id A, name B) and (id B, name C), a stored "B" gives the second. The pointer leads into entries
// and is valid only while that vector lives unchanged.
const InputDeviceEntry* find_microphone(const std::vector<InputDeviceEntry>& entries,
                                        const std::string& stored) {
  for (const auto& e : entries) {
    if (e.device.id == stored) return &e;
  }
  for (const auto& e : entries) {
    if (e.name == stored) return &e;
  }
  return nullptr;
}

AudioRecordingManager::Transition::Transition(AudioRecordingManager& m) : m_(m), lock_(m.mutex_) {}

AudioRecordingManager::Transition::Transition(AudioRecordingManager& m, std::adopt_lock_t)
    : m_(m), lock_(m.mutex_, std::adopt_lock) {}

// After an explicit finish the lock is no longer owned, so the state is not published or the mutex
// released a second time.
AudioRecordingManager::Transition::~Transition() {
  if (lock_.owns_lock()) (void)finish();
}

// Publishes and unlocks when no cancel is pending; otherwise it ends the recording and loops to
// release. The recording is ended outside gate_ but still under mutex_, so no other operation can
// slip in between.
bool AudioRecordingManager::Transition::finish() {
  bool cancelled = false;
  for (;;) {
    {
      std::lock_guard gate(m_.gate_);
      if (!m_.cancel_pending_) {
        m_.publish_locked();
        // Unlocked with gate_ held: cancel_recording tries the mutex and starts its wait under the
        // same gate_, so it cannot miss the notify that follows.
        lock_.unlock();
        m_.gate_changed_.notify_all();
        return cancelled;
      }
      // Cleared even when no recording runs, for example after a failed open, so an old cancel
      // cannot end the next recording.
      m_.cancel_pending_ = false;
    }
    if (m_.state_.recording) {
      (void)m_.end_recording_locked(false);
      cancelled = true;
      logger().debug("Recording cancelled");
    }
  }
}

AudioRecordingManager::WaitingOnServer::WaitingOnServer(AudioRecordingManager& m) : m_(m) {
  {
    std::lock_guard gate(m_.gate_);
    m_.waiting_on_server_ = true;
  }
  // Wakes a cancel that began waiting before the flag was set, so it can leave a note and return.
  m_.gate_changed_.notify_all();
}

// No notify is needed: a cancel that finds the flag down waits for finish, which notifies once the
// mutex is free.
AudioRecordingManager::WaitingOnServer::~WaitingOnServer() {
  std::lock_guard gate(m_.gate_);
  m_.waiting_on_server_ = false;
}

AudioRecordingManager::AudioRecordingManager(AudioRecordingDeps deps) : deps_(std::move(deps)) {
  if (!deps_.vad_factory) deps_.vad_factory = murvel::create_recorder_vad;
}

std::shared_ptr<AudioRecordingManager> AudioRecordingManager::create(AudioRecordingDeps deps) {
  // Read before deps is moved into the manager on the next line.
  const AudioSettings settings = deps.settings->get();
  std::shared_ptr<AudioRecordingManager> m(new AudioRecordingManager(std::move(deps)));
  Transition lock(*m);
  m->mode_ = settings.always_on_microphone ? MicrophoneMode::AlwaysOn : MicrophoneMode::OnDemand;
  if (settings.always_on_microphone) {
    if (auto r = m->open_locked(); !r) {
      logger().error("Failed to open the always-on microphone stream: {}", r.error());
    }
  }
  m->publish_locked();
  if (!settings.always_on_microphone) {
    // What the first recording would otherwise build on the press: the detector and the
    // recorder, and the connection to the sound server.
    try {
      // A raw pointer is enough because the destructor joins this thread. A shared one could make
      // the thread the last owner, and it would then have to join itself.
      m->preparation_ = std::thread([raw = m.get()] { raw->prepare(); });
    } catch (const std::system_error& e) {
      logger().debug("The microphone is prepared at the first recording: {}", e.what());
    }
  }
  return m;
}

AudioRecordingManager::~AudioRecordingManager() {
  {
    std::lock_guard lock(tasks_mutex_);
    // Set under tasks_mutex_, so the task thread cannot miss it between testing its condition and
    // going to sleep. A task already running is finished before the join returns.
    tasks_stopping_ = true;
  }
  tasks_changed_.notify_all();
  if (tasks_thread_.joinable()) tasks_thread_.join();
  // prepare uses the recorder, the detector and the mutex, so it must end before the members are
  // destroyed.
  if (preparation_.joinable()) preparation_.join();
}

void AudioRecordingManager::run_in_order(std::function<void()> task) {
  {
    std::lock_guard lock(tasks_mutex_);
    if (!tasks_thread_.joinable()) {
      try {
        tasks_thread_ = std::thread([this] { run_tasks(); });
      } catch (const std::system_error& e) {
        logger().warn("The microphone task runs on the caller's thread: {}", e.what());
        tasks_thread_ = {};
      }
    }
    if (tasks_thread_.joinable()) {
      tasks_.push_back(std::move(task));
      // Null marks the task as queued. One still set is run below on the caller's thread, after
      // tasks_mutex_ is released, so that it may call run_in_order itself; its exceptions then
      // reach the caller.
      task = nullptr;
    }
  }
  if (task) {
    task();
    return;
  }
  tasks_changed_.notify_one();
}

void AudioRecordingManager::run_tasks() {
  pthread_setname_np(pthread_self(), "audio-tasks");
  std::unique_lock lock(tasks_mutex_);
  for (;;) {
    tasks_changed_.wait(lock, [this] { return tasks_stopping_ || !tasks_.empty(); });
    // Tested before the queue is read, which is why tasks still waiting are dropped at the end.
    if (tasks_stopping_) return;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    // Released while the task runs, so callers can queue more without waiting for it.
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      // An exception leaving a thread's function would end the whole program, so it is logged and
      // the next task runs.
      logger().error("A microphone task failed: {}", e.what());
    }
    // Destroys the captured values before the lock is taken again, so their destructors never run
    // under tasks_mutex_.
    task = nullptr;
    lock.lock();
  }
}

void AudioRecordingManager::prepare() {
  pthread_setname_np(pthread_self(), "audio-prepare");
  // Done before the lock is taken, so a recording started meanwhile does not wait on mutex_ for
  // this connection.
  deps_.host->prepare();
  Transition lock(*this);
  // The first recording may have been quicker and built the recorder already.
  if (recorder_) return;
  WaitingOnServer waiting(*this);
  auto recorder = new_recorder();
  if (!recorder) {
    // Not fatal: recorder_ stays empty and open_locked builds it again, reporting the error to its
    // caller.
    logger().debug("The recorder could not be prepared: {}", recorder.error());
    return;
  }
  recorder_ = std::move(*recorder);
}

std::expected<std::vector<InputDeviceEntry>, std::string>
AudioRecordingManager::list_input_devices() {
  return audio::list_input_devices(*deps_.host);
}

// The four values are stored one by one, so a reader combining two queries may see one from before
// a change and one from after it.
void AudioRecordingManager::publish_locked() {
  published_open_ = open_;
  published_recording_ = state_.recording;
  published_did_mute_ = did_mute_;
  published_mode_ = mode_;
}

void AudioRecordingManager::unmute_locked() {
  // did_mute_ is set only by apply_mute, so an output muted by anyone else is left as it is.
  if (!did_mute_) return;
  if (deps_.output_mute) deps_.output_mute->set_muted(false);
  did_mute_ = false;
}

std::expected<std::unique_ptr<audio_toolkit::audio::AudioRecorder>, AppError>
AudioRecordingManager::new_recorder() {
  // The detector is built once and kept. A failure leaves vad_ empty, so the next call tries
  // again.
  if (!vad_) {
    auto vad_path = deps_.resolve_resource
                        ? deps_.resolve_resource(kVadResource)
                        : std::expected<std::filesystem::path, std::string>(
                              std::unexpected(std::string("no resource directory")));
    if (!vad_path) return std::unexpected(vad_path_error(vad_path.error()));
    auto detector = deps_.vad_factory(*vad_path);
    if (!detector) return std::unexpected(silero_vad_create_error(detector.error()));
    vad_ = std::make_shared<audio_toolkit::audio::SharedDetector>(std::move(*detector));
  }
  // The same detector and level callback serve every recorder of the manager.
  return std::make_unique<audio_toolkit::audio::AudioRecorder>(
      deps_.host, vad_,
      std::make_shared<audio_toolkit::audio::LevelCallback>(deps_.level_callback));
}

// No value stands for the default device: when none is stored, the listing fails or the stored one
// is not found.
std::optional<platform::AudioDeviceInfo> AudioRecordingManager::chosen_device_locked() {
  const AudioSettings settings = deps_.settings->get();
  if (!settings.selected_microphone) return std::nullopt;
  const std::string stored = *settings.selected_microphone;
  auto entries = audio::list_input_devices(*deps_.host);
  if (!entries) {
    logger().debug("Failed to list devices, using default: {}", entries.error());
    return std::nullopt;
  }
  const InputDeviceEntry* entry = find_microphone(*entries, stored);
  if (entry == nullptr) return std::nullopt;
  if (entry->device.id != stored) {
    // Stored by its description: keep the stable name from now on.
    const std::string id = entry->device.id;
    deps_.settings->update([&](AudioSettings& s) {
      // Compared again inside the update, so a choice made since the settings were read is not
      // overwritten.
      if (s.selected_microphone == stored) s.selected_microphone = id;
    });
    logger().info("Stored microphone \"{}\" is now kept as {}", stored, id);
  }
  return entry->device;
}

std::expected<void, AppError> AudioRecordingManager::open_locked() {
  // An open request withdraws a close that stop_microphone_stream put off, even when the stream is
  // already open.
  close_after_recording_ = false;
  if (open_) {
    logger().debug("Microphone stream already active");
    return {};
  }
  WaitingOnServer waiting(*this);
  const auto started = std::chrono::steady_clock::now();
  unmute_locked();
  if (!recorder_) {
    auto recorder = new_recorder();
    if (!recorder) return std::unexpected(std::move(recorder.error()));
    recorder_ = std::move(*recorder);
  }
  // On failure the recorder is kept for the next try, while open_ stays false.
  if (auto r = recorder_->open(chosen_device_locked()); !r) {
    return std::unexpected(recorder_open_error(r.error()));
  }
  open_ = true;
  const std::chrono::duration<double, std::milli> elapsed =
      std::chrono::steady_clock::now() - started;
  logger().info("Microphone stream initialized in {:.3f}ms", elapsed.count());
  return {};
}

void AudioRecordingManager::close_locked() {
  close_after_recording_ = false;
  if (!open_) return;
  unmute_locked();
  if (state_.recording) (void)end_recording_locked(false);
  if (recorder_) recorder_->close();
  open_ = false;
  logger().debug("Microphone stream stopped");
}

// Returns the carried samples followed by the recorder's, so a failed stop still yields what an
// earlier device recorded. Callers that cancel discard the result.
std::vector<float> AudioRecordingManager::end_recording_locked(bool log_failure) {
  std::vector<float> samples = std::move(carried_);
  carried_.clear();
  // Cleared before close_locked can run below; it would otherwise find a recording still running
  // and call back here.
  state_ = {};
  if (!recorder_) {
    if (log_failure) logger().error("Recorder not available");
  } else if (auto r = recorder_->stop()) {
    samples.insert(samples.end(), r->begin(), r->end());
  } else if (log_failure) {
    logger().error("stop() failed: {}", r.error());
  }
  unmute_locked();
  // An on-demand stream closes after each recording, an always-on one only when a close was asked
  // for meanwhile.
  if (mode_ == MicrophoneMode::OnDemand || close_after_recording_) close_locked();
  return samples;
}

std::expected<void, AppError> AudioRecordingManager::start_microphone_stream() {
  Transition lock(*this);
  auto r = open_locked();
  publish_locked();
  return r;
}

void AudioRecordingManager::stop_microphone_stream() {
  Transition lock(*this);
  if (state_.recording) {
    // The recording keeps its microphone: the stream closes when it ends.
    close_after_recording_ = true;
    logger().debug("Microphone stream closes after the recording");
    return;
  }
  close_locked();
  publish_locked();
}

std::expected<void, AppError> AudioRecordingManager::switch_microphone() {
  Transition lock(*this);
  if (!open_) return {};
  if (!state_.recording) {
    // Closed first because open_locked does nothing while open_ is set. If the new device then
    // fails, the stream stays closed.
    close_locked();
    auto r = open_locked();
    publish_locked();
    return r;
  }
  // During a recording: open the new device beside the old one, then move the recording over.
  // A new device that cannot record leaves the recording on the old one; only when neither can
  // record does the recording end (its samples so far are dropped with it).
  std::optional<WaitingOnServer> waiting(std::in_place, *this);
  auto next = new_recorder();
  if (!next) return std::unexpected(std::move(next.error()));
  if (auto r = (*next)->open(chosen_device_locked()); !r) {
    logger().warn("The recording goes on with the previous microphone: {}", r.error());
    return std::unexpected(recorder_open_error(r.error()));
  }
  // The slow part is over. From here a cancel waits for the short hand-over instead of leaving a
  // note.
  waiting.reset();
  if (auto taken = recorder_->stop()) {
    // Appended, not assigned, so several switches add up: 16000 samples from the first device,
    // 8000 from the second and 4000 at the final stop give 28000.
    carried_.insert(carried_.end(), taken->begin(), taken->end());
  } else {
    logger().error("stop() failed: {}", taken.error());
  }
  if (auto started = (*next)->start(); !started) {
    (*next)->close();
    // The old recorder is still open, so it can start again; its earlier samples are safe in
    // carried_.
    if (recorder_->start()) {
      logger().warn("The recording goes on with the previous microphone: {}", started.error());
      return std::unexpected(recorder_open_error(started.error()));
    }
    logger().error("The recording ended: no microphone can record ({})", started.error());
    (void)end_recording_locked(false);
    publish_locked();
    return std::unexpected(recorder_open_error(started.error()));
  }
  recorder_->close();
  recorder_ = std::move(*next);
  logger().info("The recording moved to the newly selected microphone");
  return {};
}

bool AudioRecordingManager::try_start_recording(const std::string& binding_id) {
  Transition lock(*this);
  if (state_.recording) return false;
  // Noted before the open, so that a failed start closes only a stream this call opened.
  const bool opened_here = !open_;
  // An always-on stream that could not be opened earlier is tried again here.
  if (!open_) {
    if (auto r = open_locked(); !r) {
      logger().error("Failed to open microphone stream: {}", r.error());
      publish_locked();
      return false;
    }
  }
  if (!recorder_ || !recorder_->start()) {
    logger().error("Recorder not available");
    // A stream opened only for this recording does not stay open.
    if (opened_here && mode_ == MicrophoneMode::OnDemand) close_locked();
    publish_locked();
    return false;
  }
  state_ = {true, binding_id};
  // Drops leftovers of an earlier recording, which would otherwise be put in front of this one.
  carried_.clear();
  logger().debug("Recording started for binding {}", binding_id);
  publish_locked();
  // A cancel that came while the stream opened ends the recording at once.
  return !lock.finish();
}

std::optional<std::vector<float>> AudioRecordingManager::stop_recording(
    const std::string& binding_id) {
  Transition lock(*this);
  // A stop for another binding leaves the running recording alone. No value means nothing was
  // stopped, while an empty vector means a recording without samples.
  if (!state_.recording || state_.binding_id != binding_id) return std::nullopt;
  std::vector<float> samples = end_recording_locked(true);
  publish_locked();
  audio_toolkit::audio::pad_short_recording(samples);
  return samples;
}

void AudioRecordingManager::cancel_recording() {
  {
    std::unique_lock gate(gate_);
    // Only tried, never waited for: finish takes gate_ while holding mutex_, so blocking on mutex_
    // with gate_ held could deadlock.
    while (!mutex_.try_lock()) {
      if (waiting_on_server_) {
        // A stream is opening (or the detector is being built): that operation carries the
        // cancel out when it ends, so the caller never waits for the sound server.
        cancel_pending_ = true;
        logger().debug("Cancel noted; it takes effect when the microphone stream has opened");
        return;
      }
      gate_changed_.wait(gate);  // the operation under way ends or starts waiting
    }
  }
  // Takes over the mutex won by try_lock. gate_ is already released here, as finish needs to lock
  // it.
  Transition lock(*this, std::adopt_lock);
  if (!state_.recording) return;
  (void)end_recording_locked(false);
  publish_locked();
}

bool AudioRecordingManager::is_recording() {
  return published_recording_.load();
}

// The binding has no published copy, so unlike is_recording this takes the mutex and can wait for
// a stream that is opening.
std::optional<std::string> AudioRecordingManager::recording_binding() {
  Transition lock(*this);
  if (!state_.recording) return std::nullopt;
  return state_.binding_id;
}

void AudioRecordingManager::apply_mute() {
  if (!deps_.settings->get().mute_while_recording) return;
  Transition lock(*this);
  if (!open_ || !state_.recording || did_mute_ || !deps_.output_mute) return;
  // An unreadable mute state counts as not muted. When the output is muted already, did_mute_
  // stays false, so the end of the recording does not unmute it.
  if (deps_.output_mute->is_muted().value_or(false)) return;  // the user's own mute stays
  deps_.output_mute->set_muted(true);
  did_mute_ = true;
  logger().debug("Mute applied");
  publish_locked();
}

void AudioRecordingManager::remove_mute() {
  Transition lock(*this);
  if (!did_mute_) return;
  unmute_locked();
  logger().debug("Mute removed");
  publish_locked();
}

std::expected<void, AppError> AudioRecordingManager::update_microphone_mode(bool always_on) {
  Transition lock(*this);
  if (mode_ == MicrophoneMode::OnDemand && always_on) {
    if (auto r = open_locked(); !r) {
      publish_locked();
      return std::unexpected(format_error("Failed to update microphone mode: {}", r.error()));
    }
  } else if (mode_ == MicrophoneMode::AlwaysOn && !always_on && !state_.recording) {
    close_locked();
  }
  // Reached only when a needed open succeeded, so a failure keeps the on-demand mode. Turning
  // always-on off during a recording closes nothing yet: end_recording_locked sees the new mode
  // and closes the stream then.
  mode_ = always_on ? MicrophoneMode::AlwaysOn : MicrophoneMode::OnDemand;
  publish_locked();
  return {};
}

bool AudioRecordingManager::is_open() {
  return published_open_.load();
}

MicrophoneMode AudioRecordingManager::mode() {
  return published_mode_.load();
}

bool AudioRecordingManager::did_mute() {
  return published_did_mute_.load();
}

// Null until prepare or the first open has built the detector.
audio_toolkit::audio::SharedVad AudioRecordingManager::detector() {
  Transition lock(*this);
  return vad_;
}

}  // namespace velmo_app_lib::managers::audio
