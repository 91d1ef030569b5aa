// The recording manager on the fake sound server: stream modes, recordings and padding, muting,
// device choice, failures, and the lock order under concurrent use.
#include <gtest/gtest.h>

#include <future>
#include <random>
#include <thread>

#include "managers/audio/manager_fixture.h"

namespace {

using namespace velmo_test;

TEST(AudioRecordingManager, RecordingsArePaddedAndHandedOver) {
  struct Case {
    std::size_t fed;
    std::size_t returned;
  };
  // 8000 samples end in a padded frame (8160), then the recording is padded to 20000.
  for (const Case c : {Case{0, 0}, Case{8000, 20000}, Case{16320, 16320}, Case{480, 20000}}) {
    ManagerFixture f;
    auto m = f.make();
    ASSERT_TRUE(m->try_start_recording("transcribe"));
    ASSERT_TRUE(m->is_recording());
    ASSERT_TRUE(f.host->stream_open());
    for (std::size_t done = 0; done < c.fed; done += 160) {
      ASSERT_TRUE(f.host->feed(std::vector<float>(std::min<std::size_t>(160, c.fed - done), 0.5f)));
    }
    auto samples = m->stop_recording("transcribe");
    ASSERT_TRUE(samples) << c.fed;
    EXPECT_EQ(samples->size(), c.returned) << c.fed;
    if (c.fed > 0) {
      EXPECT_EQ(std::count(samples->begin(), samples->end(), 0.5f), static_cast<long>(c.fed));
    }
    EXPECT_FALSE(m->is_recording());
  }
}

TEST(AudioRecordingManager, BindingsAndDoubleStarts) {
  ManagerFixture f;
  auto m = f.make();
  EXPECT_FALSE(m->stop_recording("transcribe"));  // nothing runs
  ASSERT_TRUE(m->try_start_recording("transcribe"));
  EXPECT_FALSE(m->try_start_recording("transcribe_with_post_process"));
  EXPECT_FALSE(m->stop_recording("transcribe_with_post_process"));
  EXPECT_TRUE(m->is_recording());
  EXPECT_TRUE(m->stop_recording("transcribe"));
  EXPECT_FALSE(m->stop_recording("transcribe"));
  // Cancel ends any binding's recording and closes an on-demand stream.
  ASSERT_TRUE(m->try_start_recording("x"));
  m->cancel_recording();
  EXPECT_FALSE(m->is_recording());
  EXPECT_FALSE(m->is_open());
  m->cancel_recording();
}

TEST(AudioRecordingManager, OnDemandAndAlwaysOnStreams) {
  ManagerFixture f;
  auto m = f.make();
  EXPECT_EQ(m->mode(), MicrophoneMode::OnDemand);
  EXPECT_FALSE(m->is_open());
  ASSERT_TRUE(m->try_start_recording("t"));
  EXPECT_TRUE(m->is_open());
  m->stop_recording("t");
  EXPECT_FALSE(m->is_open());
  EXPECT_FALSE(f.host->stream_open());

  ManagerFixture g;
  g.set([](AudioSettings& s) { s.always_on_microphone = true; });
  auto a = g.make();
  EXPECT_EQ(a->mode(), MicrophoneMode::AlwaysOn);
  EXPECT_TRUE(a->is_open());
  ASSERT_TRUE(a->try_start_recording("t"));
  a->stop_recording("t");
  EXPECT_TRUE(a->is_open());
  EXPECT_EQ(g.host->open_count(), 1);
  // The detector was built once, from the Silero resource, and survives a reopen.
  auto detector = a->detector();
  a->stop_microphone_stream();
  ASSERT_TRUE(a->start_microphone_stream());
  EXPECT_EQ(a->detector(), detector);
  EXPECT_EQ(*g.vad_builds, 1);
  EXPECT_TRUE(g.vad_path->ends_with("models/silero_vad_v4.onnx")) << *g.vad_path;
  EXPECT_TRUE(std::filesystem::exists(*g.vad_path));
}

TEST(AudioRecordingManager, AlwaysOnMicrophoneThatCannotOpenLeavesTheStreamClosed) {
  ManagerFixture f;
  f.set([](AudioSettings& s) { s.always_on_microphone = true; });
  f.host->default_input.reset();
  auto m = f.make();  // no failure: logged, stream closed
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->is_open());
  EXPECT_FALSE(m->try_start_recording("t"));
  // The device comes back: the next recording opens the stream.
  f.host->default_input = "mic0";
  ASSERT_TRUE(m->try_start_recording("t"));
  EXPECT_TRUE(m->is_open());
  m->stop_recording("t");
  EXPECT_TRUE(m->is_open());  // always on
}

TEST(AudioRecordingManager, OpenErrors) {
  {
    ManagerFixture f;
    f.host->default_input.reset();
    auto m = f.make();
    auto r = m->start_microphone_stream();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Failed to open recorder: No input device found");
    EXPECT_FALSE(m->is_open());
    EXPECT_TRUE(m->detector());  // the recorder was created, closed
  }
  {
    ManagerFixture f;
    auto d = f.deps();
    d.resolve_resource = folder_resource_resolver({});
    auto m = AudioRecordingManager::create(std::move(d));
    auto r = m->start_microphone_stream();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Failed to resolve VAD path: no resource directory");
  }
  {
    // The real detector chain on a folder without the model.
    ManagerFixture f;
    auto d = f.deps();
    d.vad_factory = nullptr;
    d.resolve_resource = folder_resource_resolver(VELMO_BINARY_DIR);
    auto m = AudioRecordingManager::create(std::move(d));
    auto r = m->start_microphone_stream();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("Failed to create SileroVad: Failed to create VAD: "))
        << r.error().text();
    EXPECT_FALSE(m->detector());
    EXPECT_FALSE(m->try_start_recording("t"));
  }
}

TEST(AudioRecordingManager, SelectedMicrophone) {
  struct Case {
    std::optional<std::string> selected;
    bool list_fails;
    std::string opened;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, "mic0"},     {"USB Microphone", false, "mic1"},
      {"usb microphone", false, "mic0"},  // names match byte for byte
      {"Unplugged Mic", false, "mic0"},  {"USB Microphone", true, "mic0"},
  };
  for (const auto& c : cases) {
    ManagerFixture f;
    f.set([&](AudioSettings& s) { s.selected_microphone = c.selected; });
    if (c.list_fails) f.host->list_error = "server gone";
    auto m = f.make();
    ASSERT_TRUE(m->start_microphone_stream());
    EXPECT_EQ(f.host->opened_device(), c.opened) << c.selected.value_or("-");
  }
}

TEST(AudioRecordingManager, ClosingTheStreamDuringARecordingDropsItsSamples) {
  ManagerFixture f;
  auto m = f.make();
  ASSERT_TRUE(m->try_start_recording("t"));
  ASSERT_TRUE(f.host->feed(std::vector<float>(4800, 0.5f)));
  m->stop_microphone_stream();
  EXPECT_FALSE(m->is_open());
  EXPECT_TRUE(m->is_recording());  // the state waits for the stop
  auto samples = m->stop_recording("t");
  ASSERT_TRUE(samples);
  EXPECT_TRUE(samples->empty());
  EXPECT_FALSE(m->is_recording());
}

TEST(AudioRecordingManager, MuteOnlyWhileRecordingAndRestoreWhatWasThere) {
  struct Case {
    const char* name;
    bool always_on;
    bool setting;
    bool user_muted;
    bool apply_after_stop;
    bool muted_while;  // after apply_mute
    bool muted_after;  // after the recording's stop
  };
  const std::vector<Case> cases = {
      {"setting off", false, false, false, false, false, false},
      {"on demand", false, true, false, false, true, false},
      {"always on", true, true, false, false, true, false},
      {"user's own mute stays", true, true, true, false, true, true},
      {"late apply after the stop", true, true, false, true, false, false},
  };
  for (const auto& c : cases) {
    ManagerFixture f;
    f.set([&](AudioSettings& s) {
      s.always_on_microphone = c.always_on;
      s.mute_while_recording = c.setting;
    });
    f.mute->muted = c.user_muted;
    auto m = f.make();
    ASSERT_TRUE(m->try_start_recording("t")) << c.name;
    if (c.apply_after_stop) {
      m->stop_recording("t");
      m->apply_mute();
      EXPECT_EQ(f.mute->state(), c.muted_while) << c.name;
      continue;
    }
    m->apply_mute();
    EXPECT_EQ(f.mute->state(), c.muted_while) << c.name;
    m->apply_mute();  // a second apply changes nothing
    m->stop_recording("t");
    EXPECT_EQ(f.mute->state(), c.muted_after) << c.name;
    EXPECT_FALSE(m->did_mute()) << c.name;
  }

  // remove_mute undoes our mute, and only ours.
  ManagerFixture f;
  f.set([](AudioSettings& s) {
    s.always_on_microphone = true;
    s.mute_while_recording = true;
  });
  auto m = f.make();
  ASSERT_TRUE(m->try_start_recording("t"));
  m->apply_mute();
  EXPECT_TRUE(f.mute->state());
  m->remove_mute();
  EXPECT_FALSE(f.mute->state());
  const int calls = f.mute->set_calls;
  m->remove_mute();
  EXPECT_EQ(f.mute->set_calls, calls);
  // Closing the stream undoes a mute too.
  m->apply_mute();
  EXPECT_TRUE(f.mute->state());
  m->stop_microphone_stream();
  EXPECT_FALSE(f.mute->state());
}

TEST(AudioRecordingManager, MicrophoneModeChanges) {
  ManagerFixture f;
  auto m = f.make();
  ASSERT_TRUE(m->update_microphone_mode(true));
  EXPECT_TRUE(m->is_open());
  EXPECT_EQ(m->mode(), MicrophoneMode::AlwaysOn);
  ASSERT_TRUE(m->update_microphone_mode(true));  // already in force
  EXPECT_EQ(f.host->open_count(), 1);
  ASSERT_TRUE(m->update_microphone_mode(false));
  EXPECT_FALSE(m->is_open());
  // Switching to on demand while recording keeps the stream until the stop.
  ASSERT_TRUE(m->update_microphone_mode(true));
  ASSERT_TRUE(m->try_start_recording("t"));
  ASSERT_TRUE(m->update_microphone_mode(false));
  EXPECT_TRUE(m->is_open());
  m->stop_recording("t");
  EXPECT_FALSE(m->is_open());
  // A failing open keeps the mode.
  f.host->default_input.reset();
  auto r = m->update_microphone_mode(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "Failed to update microphone mode: Failed to open recorder: No input device found");
  EXPECT_EQ(m->mode(), MicrophoneMode::OnDemand);
}

TEST(AudioRecordingManager, ConcurrentUseKeepsTheLockOrder) {
  OrderedMutex::set_checking(true);
  const std::size_t before = OrderedMutex::violations();
  ManagerFixture f;
  f.set([](AudioSettings& s) { s.mute_while_recording = true; });
  auto m = f.make();
  std::atomic<bool> stop_feeding{false};
  std::thread feeder([&] {
    while (!stop_feeding) {
      f.host->feed(std::vector<float>(160, 0.1f));
      std::this_thread::yield();
    }
  });
  auto worker = [&](unsigned seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < 150; ++i) {
      switch (rng() % 9) {
        case 0:
          m->try_start_recording("t");
          break;
        case 1:
          m->stop_recording("t");
          break;
        case 2:
          m->cancel_recording();
          break;
        case 3:
          m->apply_mute();
          break;
        case 4:
          m->remove_mute();
          break;
        case 5:
          (void)m->update_microphone_mode(rng() % 2 == 0);
          break;
        case 6:
          m->stop_microphone_stream();
          break;
        case 7:
          (void)m->start_microphone_stream();
          break;
        default:
          m->is_recording();
          break;
      }
    }
  };
  std::vector<std::future<void>> runs;
  for (unsigned t = 0; t < 6; ++t)
    runs.push_back(std::async(std::launch::async, worker, t + 1));
  for (auto& r : runs) {
    ASSERT_EQ(r.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "deadlock";
  }
  stop_feeding = true;
  feeder.join();
  EXPECT_EQ(OrderedMutex::violations(), before);
  // Whatever happened, a final stop and close leave the output unmuted.
  m->cancel_recording();
  m->stop_microphone_stream();
  EXPECT_FALSE(f.mute->state());
  OrderedMutex::set_checking(false);
}

TEST(AudioRecordingManager, LockOrderCheckerSeesAReversedPair) {
  OrderedMutex::set_checking(true);
  const std::size_t before = OrderedMutex::violations();
  OrderedMutex earlier(3), later(5);
  {
    std::lock_guard a(earlier);
    std::lock_guard b(later);
  }
  EXPECT_EQ(OrderedMutex::violations(), before);
  {
    std::lock_guard b(later);
    std::lock_guard a(earlier);
  }
  EXPECT_EQ(OrderedMutex::violations(), before + 1);
  OrderedMutex::set_checking(false);
}

TEST(InputDevices, ListedInOrderWithUnknownNames) {
  FakeAudioHost host;
  host.inputs.push_back({"mic2", "", DeviceDirection::Capture});
  auto list = list_input_devices(host);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].index, "0");
  EXPECT_EQ((*list)[1].name, "USB Microphone");
  EXPECT_EQ((*list)[2].index, "2");
  EXPECT_EQ((*list)[2].name, "Unknown");
  host.list_error = "server gone";
  EXPECT_FALSE(list_input_devices(host));
}

}  // namespace
