// The device list kept by a feed of device changes: answers at once, from the last listing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "fake_audio_host.h"
#include "platform/audio_device_list.h"

namespace velmo_test {
namespace {

using namespace std::chrono_literals;

// The fake host behind a switch that holds every listing until it is opened.
class HeldHost final : public AudioHost {
 public:
  explicit HeldHost(std::shared_ptr<FakeAudioHost> inner) : inner_(std::move(inner)) {}
  void hold() {
    std::lock_guard l(m_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard l(m_);
      held_ = false;
    }
    cv_.notify_all();
  }
  std::atomic<int> listings{0};

  std::expected<std::vector<AudioDeviceInfo>, std::string> input_devices() override {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return !held_; });
    ++listings;
    return inner_->input_devices();
  }
  std::expected<std::vector<AudioDeviceInfo>, std::string> output_devices() override {
    return inner_->output_devices();
  }
  std::optional<AudioDeviceInfo> default_input_device() override {
    return inner_->default_input_device();
  }
  std::optional<AudioDeviceInfo> default_output_device() override {
    return inner_->default_output_device();
  }
  std::expected<std::vector<InputConfigRange>, std::string> supported_input_configs(
      const AudioDeviceInfo& d) override {
    return inner_->supported_input_configs(d);
  }
  std::expected<StreamConfig, std::string> default_input_config(const AudioDeviceInfo& d) override {
    return inner_->default_input_config(d);
  }
  std::expected<std::unique_ptr<InputStream>, std::string> open_input_stream(
      const AudioDeviceInfo& d, const StreamConfig& c, InputDataCallback data,
      StreamErrorCallback error) override {
    return inner_->open_input_stream(d, c, std::move(data), std::move(error));
  }
  std::expected<void, std::string> play(const AudioDeviceInfo& d, const DecodedSound& s,
                                        float v) override {
    return inner_->play(d, s, v);
  }

 private:
  std::shared_ptr<FakeAudioHost> inner_;
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;
};

struct StubFeed final : DeviceChangeFeed {};

bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000 && !cond(); ++i)
    std::this_thread::sleep_for(5ms);
  return cond();
}

std::size_t count(AudioHost& host) {
  auto d = host.input_devices();
  return d ? d->size() : 0;
}

TEST(AudioDeviceList, AnswersAtOnceFromTheLastListingAndFollowsTheChanges) {
  auto fake = std::make_shared<FakeAudioHost>();
  auto held = std::make_shared<HeldHost>(fake);
  held->hold();
  std::function<void()> changed;
  auto host = listed_audio_host(held, [&](std::function<void()> c) {
    changed = std::move(c);
    return std::make_unique<StubFeed>();
  });
  ASSERT_TRUE(changed);

  // The first listing is held: the lists fail at once instead of waiting for it.
  auto early = std::async(std::launch::async, [&] { return host->input_devices(); });
  ASSERT_EQ(early.wait_for(5s), std::future_status::ready);
  ASSERT_FALSE(early.get().has_value());
  EXPECT_EQ(host->input_devices().error(), "the device list is being read");
  EXPECT_FALSE(host->default_input_device().has_value());

  held->release();
  ASSERT_TRUE(eventually([&] { return count(*host) == 2; }));
  EXPECT_EQ(host->default_input_device()->id, "mic0");
  EXPECT_EQ(host->output_devices()->size(), 2u);

  // A device plugged in: listed once the feed reports the change.
  fake->inputs.push_back({"mic2", "Headset", DeviceDirection::Capture});
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(count(*host), 2u) << "nothing is read without a change";
  changed();
  ASSERT_TRUE(eventually([&] { return count(*host) == 3; }));

  // While a listing is under way, the previous one answers.
  held->hold();
  fake->inputs.pop_back();
  const int before = held->listings.load();
  changed();
  changed();  // a burst of events while it runs
  auto during = std::async(std::launch::async, [&] { return count(*host); });
  ASSERT_EQ(during.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(during.get(), 3u);
  held->release();
  ASSERT_TRUE(eventually([&] { return count(*host) == 2; }));
  EXPECT_LE(held->listings.load() - before, 2) << "a burst of changes is read at most twice";

  // A listing that fails is answered with its error.
  fake->list_error = "server gone";
  changed();
  ASSERT_TRUE(eventually([&] { return !host->input_devices().has_value(); }));
  EXPECT_EQ(host->input_devices().error(), "server gone");
}

}  // namespace
}  // namespace velmo_test
