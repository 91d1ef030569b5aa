/*
 * Keeps the latest device listing in memory and renews it in the background, so that a reader of
 * the lists waits only for a mutex. One thread listens for PulseAudio's change events and reports
 * each through a callback that sets a flag; a second wakes on the flag, reads both lists and both
 * defaults through the inner host and swaps the result in. Events carry no detail: each asks for a
 * complete listing, and those arriving during one listing merge into a single next one. Shutdown
 * stops the feed first, as its callback uses the host's mutex and condition variable.
 */
#include "platform/audio_device_list.h"

#include <pthread.h>
#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/audio_host_pulse_connection.h"

namespace velmo_app_lib::platform {

namespace {

using pulse::Connection;

// Replaced as a whole, errors included: when the server is gone, the failure takes the place of
// the last good lists.
struct Listing {
  std::expected<std::vector<AudioDeviceInfo>, std::string> inputs;
  std::expected<std::vector<AudioDeviceInfo>, std::string> outputs;
  std::optional<AudioDeviceInfo> default_input;
  std::optional<AudioDeviceInfo> default_output;
};

class ListedAudioHost final : public AudioHost {
 public:
  ListedAudioHost(std::shared_ptr<AudioHost> inner, const DeviceChangeFeedFactory& feed)
      : inner_(std::move(inner)) {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "audio-devices");
      refresh_loop();
    });
    // Comes last because the feed may report from its own thread at once. Without a feed the
    // listing made at the start is the only one.
    if (feed) feed_ = feed([this] { mark_changed(); });
  }
  ~ListedAudioHost() override {
    feed_.reset();  // no more calls of mark_changed
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  std::expected<std::vector<AudioDeviceInfo>, std::string> input_devices() override {
    std::lock_guard lock(mutex_);
    if (!listing_) return std::unexpected(std::string(kNotYet));
    // A copy made under the mutex, so a refresh cannot change it in the caller's hands.
    return listing_->inputs;
  }
  std::expected<std::vector<AudioDeviceInfo>, std::string> output_devices() override {
    std::lock_guard lock(mutex_);
    if (!listing_) return std::unexpected(std::string(kNotYet));
    return listing_->outputs;
  }
  std::optional<AudioDeviceInfo> default_input_device() override {
    std::lock_guard lock(mutex_);
    return listing_ ? listing_->default_input : std::nullopt;
  }
  std::optional<AudioDeviceInfo> default_output_device() override {
    std::lock_guard lock(mutex_);
    return listing_ ? listing_->default_output : std::nullopt;
  }

  std::expected<std::vector<InputConfigRange>, std::string> supported_input_configs(
      const AudioDeviceInfo& device) override {
    return inner_->supported_input_configs(device);
  }
  std::expected<StreamConfig, std::string> default_input_config(
      const AudioDeviceInfo& device) override {
    return inner_->default_input_config(device);
  }
  std::expected<std::unique_ptr<InputStream>, std::string> open_input_stream(
      const AudioDeviceInfo& device, const StreamConfig& config, InputDataCallback on_data,
      StreamErrorCallback on_error) override {
    return inner_->open_input_stream(device, config, std::move(on_data), std::move(on_error));
  }
  std::expected<void, std::string> play(const AudioDeviceInfo& device, const DecodedSound& sound,
                                        float volume) override {
    return inner_->play(device, sound, volume);
  }

 private:
  static constexpr const char* kNotYet = "the device list is being read";

  void mark_changed() {
    {
      std::lock_guard lock(mutex_);
      changed_ = true;
    }
    wake_.notify_all();
  }

  void refresh_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return changed_ || stop_; });
      if (stop_) return;
      // Changes reported while this listing runs ask for the next one.
      changed_ = false;
      // The four queries may each block on the server; with the mutex released, readers go on
      // getting the previous listing meanwhile.
      lock.unlock();
      Listing fresh{inner_->input_devices(), inner_->output_devices(),
                    inner_->default_input_device(), inner_->default_output_device()};
      lock.lock();
      listing_ = std::move(fresh);
    }
  }

  std::shared_ptr<AudioHost> inner_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool changed_ = true;  // the first listing
  bool stop_ = false;
  std::optional<Listing> listing_;
  std::thread thread_;
  std::unique_ptr<DeviceChangeFeed> feed_;
};

class PulseDeviceFeed final : public DeviceChangeFeed {
 public:
  explicit PulseDeviceFeed(std::function<void()> changed) : changed_(std::move(changed)) {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "audio-dev-feed");
      run();
    });
  }
  ~PulseDeviceFeed() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      if (current_ != nullptr) {
        // mutex_ keeps the connection alive here, since run() needs it to clear current_ before
        // the connection is destroyed. The signal is sent under the loop's lock so that it cannot
        // fall between watch()'s test of stop_ and its wait.
        Connection::Lock loop_lock(*current_);
        pa_threaded_mainloop_signal(current_->loop(), 0);
      }
    }
    retry_.notify_all();
    thread_.join();
  }

 private:
  static constexpr auto kRetry = std::chrono::seconds(2);

  static void on_event(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* self) {
    static_cast<PulseDeviceFeed*>(self)->changed_();
  }
  static void on_subscribed(pa_context*, int, void* connection) { Connection::signal(connection); }

  void run() {
    while (!stop_) {
      if (auto c = Connection::connect("Velmo devices")) {
        watch(**c);
        {
          std::lock_guard lock(mutex_);
          current_ = nullptr;
        }
      }
      // Lost or never reached: the list shows the failure until the server is back.
      if (stop_) return;
      changed_();
      std::unique_lock lock(mutex_);
      retry_.wait_for(lock, kRetry, [this] { return stop_.load(); });
    }
  }

  // Reports changes until the connection fails or the feed stops.
  void watch(Connection& c) {
    {
      // Set before subscribing, so that the first event already finds its callback.
      Connection::Lock lock(c);
      pa_context_set_subscribe_callback(c.context(), on_event, this);
    }
    const bool subscribed = c.run([&](pa_context* ctx) {
      return pa_context_subscribe(ctx,
                                  static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK |
                                                                      PA_SUBSCRIPTION_MASK_SOURCE |
                                                                      PA_SUBSCRIPTION_MASK_SERVER),
                                  on_subscribed, &c);
    });
    if (!subscribed) return;
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
      // Published so that the destructor can wake the wait below; a stop set earlier is seen by
      // the test just above, as both sides hold mutex_.
      current_ = &c;
    }
    // A change made before the subscription took effect sent no event, so one listing is asked for
    // now.
    changed_();
    Connection::Lock lock(c);
    while (!stop_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(c.context()))) {
      pa_threaded_mainloop_wait(c.loop());
    }
    // Cleared under the loop's lock, so no event can reach the feed once watch() has returned and
    // run() drops the connection.
    pa_context_set_subscribe_callback(c.context(), nullptr, nullptr);
  }

  std::function<void()> changed_;
  // Atomic because run() and the wait loop of watch() read it without mutex_.
  std::atomic<bool> stop_{false};
  std::mutex mutex_;  // guards current_; the retry wait
  std::condition_variable retry_;
  Connection* current_ = nullptr;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<DeviceChangeFeed> pulse_device_change_feed(std::function<void()> changed) {
  return std::make_unique<PulseDeviceFeed>(std::move(changed));
}

std::shared_ptr<AudioHost> listed_audio_host(std::shared_ptr<AudioHost> inner,
                                             const DeviceChangeFeedFactory& feed) {
  return std::make_shared<ListedAudioHost>(std::move(inner), feed);
}

}  // namespace velmo_app_lib::platform
