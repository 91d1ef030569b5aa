// Fakes of the sound server for unit tests: devices and configurations set by the test, input
// streams fed from the test thread, playbacks recorded, a mute switch in memory.
#pragma once

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_host.h"
#include "platform/output_mute.h"

namespace velmo_test {

using namespace velmo_app_lib::platform;

// One mutex guards the running callbacks, the counters and the recorded plays, and the accessors
// return copies taken under it. It is not recursive, so code running with it held, including the
// callbacks given to open_input_stream, must not call a method that locks it again.
class FakeAudioHost final : public AudioHost {
 public:
  struct Play {
    std::string device_id;
    std::size_t samples = 0;
    float volume = 0.0f;
    float peak = 0.0f;
  };

  FakeAudioHost() {
    inputs = {{"mic0", "Built-in Microphone", DeviceDirection::Capture},
              {"mic1", "USB Microphone", DeviceDirection::Capture}};
    outputs = {{"spk0", "Speakers", DeviceDirection::Render},
               {"hdmi", "HDMI Output", DeviceDirection::Render}};
    default_input = "mic0";
    default_output = "spk0";
    // The third value is 1 here and 2 in default_config, so opened_config shows which of the two a
    // stream was opened with.
    ranges = {{8000, 48000, 1, SampleFormat::F32}};
  }

  // Settings the test changes.
  std::vector<AudioDeviceInfo> inputs, outputs;
  std::optional<std::string> default_input, default_output;
  std::vector<InputConfigRange> ranges;
  std::optional<StreamConfig> default_config = StreamConfig{48000, 2, SampleFormat::F32};
  // While set, both device lists fail with this text. The default devices are still found, because
  // find does not look at it.
  std::optional<std::string> list_error;
  // Stays in force until the test clears it, while fail_next_stream is used up by one open. An
  // open refused this way takes no id and does not raise open_count.
  std::optional<std::string> open_error;
  // The next stream opens and then fails at once with this error.
  std::optional<std::string> fail_next_stream;

  std::expected<std::vector<AudioDeviceInfo>, std::string> input_devices() override {
    std::lock_guard l(mutex_);
    if (list_error) return std::unexpected(*list_error);
    return inputs;
  }
  std::expected<std::vector<AudioDeviceInfo>, std::string> output_devices() override {
    std::lock_guard l(mutex_);
    if (list_error) return std::unexpected(*list_error);
    return outputs;
  }
  std::optional<AudioDeviceInfo> default_input_device() override {
    // The lock is taken inside find; taking it here as well would deadlock.
    return find(inputs, default_input);
  }
  std::optional<AudioDeviceInfo> default_output_device() override {
    return find(outputs, default_output);
  }
  std::expected<std::vector<InputConfigRange>, std::string> supported_input_configs(
      const AudioDeviceInfo&) override {
    return ranges;
  }
  std::expected<StreamConfig, std::string> default_input_config(const AudioDeviceInfo&) override {
    if (!default_config) return std::unexpected(std::string("no default config"));
    return *default_config;
  }

  std::expected<std::unique_ptr<InputStream>, std::string> open_input_stream(
      const AudioDeviceInfo& device, const StreamConfig& config, InputDataCallback on_data,
      StreamErrorCallback on_error) override {
    std::unique_lock l(mutex_);
    if (hold_opens_) {
      // Counted and announced before the wait, so wait_for_held_open can wake while this open is
      // still blocked.
      ++held_;
      changed_.notify_all();
      // Waiting gives up the mutex, which lets the test thread call release_opens. The predicate
      // covers spurious wake-ups and notifications meant for other waiters.
      changed_.wait(l, [&] { return !hold_opens_; });
      --held_;
    }
    // Checked after the hold, so an error set before release_opens also fails an open that was
    // already waiting.
    if (open_error) return std::unexpected(*open_error);
    // Ids start at 1 and only grow, so the last key in the map is the newest running stream. With
    // 1 and 2 open, closing 2 makes feed deliver to 1.
    callbacks_[++stream_id_] = std::move(on_data);
    opened_device_ = device.id;
    opened_config_ = config;
    ++open_count_;
    changed_.notify_all();
    // The exchange clears the setting, so the following open succeeds. The error callback runs on
    // the opening thread before the stream is returned, with the mutex held.
    if (auto failure = std::exchange(fail_next_stream, std::nullopt)) {
      callbacks_.erase(stream_id_);
      on_error(*failure);
    }
    // The lock is still held, so stream_id_ is the id taken above. After an injected failure the
    // id is already gone from the map, and the stream's destructor erases nothing.
    return std::make_unique<Stream>(*this, stream_id_);
  }

  // Stream opens wait until `release_opens` (a server that does not answer).
  void hold_opens() {
    std::lock_guard l(mutex_);
    hold_opens_ = true;
  }
  // Waits until an open is held.
  void wait_for_held_open() {
    std::unique_lock l(mutex_);
    changed_.wait(l, [&] { return held_ > 0; });
  }
  void release_opens() {
    std::lock_guard l(mutex_);
    hold_opens_ = false;
    changed_.notify_all();
  }

  std::expected<void, std::string> play(const AudioDeviceInfo& device, const DecodedSound& sound,
                                        float volume) override {
    std::lock_guard l(mutex_);
    // The peak is taken after the volume is applied: samples 0.5 and -0.8 at volume 0.5 give 0.4.
    // A sound without samples gives 0.
    float peak = 0.0f;
    for (float s : sound.samples)
      peak = std::max(peak, std::abs(s * volume));
    plays_.push_back({device.id, sound.samples.size(), volume, peak});
    return {};
  }

  // Delivers interleaved samples through the stream opened last of those running, as the
  // capture thread would; false when none runs.
  template <typename T>
  bool feed(const std::vector<T>& data) {
    std::lock_guard l(mutex_);
    if (callbacks_.empty()) return false;
    // Runs on the caller's thread under the mutex, so a stream being closed elsewhere waits for
    // the callback to return and gets no data afterwards. The size counts single samples, not
    // frames or bytes.
    callbacks_.rbegin()->second(data.data(), data.size());
    return true;
  }

  bool stream_open() {
    std::lock_guard l(mutex_);
    return !callbacks_.empty();
  }
  int open_count() {
    std::lock_guard l(mutex_);
    return open_count_;
  }
  std::string opened_device() {
    std::lock_guard l(mutex_);
    return opened_device_;
  }
  StreamConfig opened_config() {
    std::lock_guard l(mutex_);
    return opened_config_;
  }
  std::vector<Play> plays() {
    std::lock_guard l(mutex_);
    return plays_;
  }

 private:
  // Closing a stream leaves the others running.
  struct Stream final : InputStream {
    Stream(FakeAudioHost& h, int stream_id) : host(h), id(stream_id) {}
    ~Stream() override {
      // The stream keeps only a reference to the host, so the host must outlive it.
      std::lock_guard l(host.mutex_);
      host.callbacks_.erase(id);
    }
    FakeAudioHost& host;
    int id;
  };

  std::optional<AudioDeviceInfo> find(const std::vector<AudioDeviceInfo>& list,
                                      const std::optional<std::string>& id) {
    std::lock_guard l(mutex_);
    if (!id) return std::nullopt;
    for (const auto& d : list) {
      if (d.id == *id) return d;
    }
    return std::nullopt;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, InputDataCallback> callbacks_;  // of the running streams, by opening order
  std::string opened_device_;
  StreamConfig opened_config_;
  int open_count_ = 0;
  int stream_id_ = 0;
  bool hold_opens_ = false;
  int held_ = 0;
  std::vector<Play> plays_;
};

class FakeOutputMute final : public OutputMute {
 public:
  std::optional<bool> is_muted() override {
    std::lock_guard l(mutex_);
    if (!available) return std::nullopt;
    return muted;
  }
  void set_muted(bool mute) override {
    // Called before the lock is taken, so the hook may call state() and still sees the old value.
    // It runs, and the call is counted, even when the switch is unavailable and muted stays
    // unchanged.
    if (on_set) on_set(mute);
    std::lock_guard l(mutex_);
    ++set_calls;
    if (available) muted = mute;
  }
  bool state() {
    std::lock_guard l(mutex_);
    return muted;
  }

  std::function<void(bool)> on_set;  // sees every change first
  std::mutex mutex_;
  bool available = true;
  bool muted = false;
  int set_calls = 0;
};

}  // namespace velmo_test
