// The recording manager on the fake sound server: stream modes, recordings and padding, muting,
// device choice and microphone switches, failures, and whole states under concurrent use.
#include <gtest/gtest.h>

#include <future>
#include <random>
#include <thread>

#include "managers/audio/manager_fixture.h"

namespace {

using namespace velmo_test;

// The length returned depends on how much was fed. 8160 is 17 frames of 480, the first whole
// number of frames that holds 8000 samples. 16320 is 34 such frames and comes back unchanged
// although it is below 20000, so the long padding is for shorter recordings. An empty recording is
// not padded.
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
    // Blocks of 160 samples are smaller than the 480 frame, so the recorder has to join several
    // blocks into one: 8000 samples arrive in 50 blocks.
    for (std::size_t done = 0; done < c.fed; done += 160) {
      ASSERT_TRUE(f.host->feed(std::vector<float>(std::min<std::size_t>(160, c.fed - done), 0.5f)));
    }
    auto samples = m->stop_recording("transcribe");
    // Stopping a recording that got no samples still gives a result, an empty one. No result at
    // all means that no recording of this binding ran.
    ASSERT_TRUE(samples) << c.fed;
    EXPECT_EQ(samples->size(), c.returned) << c.fed;
    if (c.fed > 0) {
      // Counting the fed value tells real samples from padding: 8000 of the 20000 returned must be
      // 0.5, so none was lost or doubled.
      EXPECT_EQ(std::count(samples->begin(), samples->end(), 0.5f), static_cast<long>(c.fed));
    }
    EXPECT_FALSE(m->is_recording());
  }
}

// A recording belongs to the binding that started it. A second start is refused, and a stop under
// another name returns nothing and leaves the recording running.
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
  // A cancel with nothing running must be harmless.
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
  // Unlike the on-demand stream above, this one outlives the recording's stop.
  EXPECT_TRUE(a->is_open());
  // One open in total: the recording used the stream that was opened when the manager was made.
  EXPECT_EQ(g.host->open_count(), 1);
  // The detector was built once, from the Silero resource, and survives a reopen.
  auto detector = a->detector();
  a->stop_microphone_stream();
  ASSERT_TRUE(a->start_microphone_stream());
  EXPECT_EQ(a->detector(), detector);
  // Counts the calls of the detector factory, so a rebuild on the reopen would show here as 2.
  EXPECT_EQ(*g.vad_builds, 1);
  EXPECT_TRUE(g.vad_path->ends_with("models/silero_vad_v4.onnx")) << *g.vad_path;
  EXPECT_TRUE(std::filesystem::exists(*g.vad_path));
}

TEST(AudioRecordingManager, AlwaysOnMicrophoneThatCannotOpenLeavesTheStreamClosed) {
  ManagerFixture f;
  f.set([](AudioSettings& s) { s.always_on_microphone = true; });
  // The default input must be gone before make, because an always-on manager opens its stream
  // while it is being created.
  f.host->default_input.reset();
  auto m = f.make();  // no failure: logged, stream closed
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->is_open());
  // A start tries to open the closed stream itself and reports the failure as false.
  EXPECT_FALSE(m->try_start_recording("t"));
  // The device comes back: the next recording opens the stream.
  f.host->default_input = "mic0";
  ASSERT_TRUE(m->try_start_recording("t"));
  EXPECT_TRUE(m->is_open());
  m->stop_recording("t");
  EXPECT_TRUE(m->is_open());  // always on
}

// Opening goes through three steps that can fail: finding the model's path, building the detector,
// and opening the device. Each block breaks one of them and checks the prefix that names it.
TEST(AudioRecordingManager, OpenErrors) {
  {
    ManagerFixture f;
    f.host->default_input.reset();
    auto m = f.make();
    auto r = m->start_microphone_stream();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Failed to open recorder: No input device found");
    EXPECT_FALSE(m->is_open());
    // The detector exists although no device was found, so it is built before the device is
    // opened.
    EXPECT_TRUE(m->detector());  // the recorder was created, closed
  }
  {
    ManagerFixture f;
    auto d = f.deps();
    // The dependencies are changed before create takes them over by move.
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
    // Only the start of the text is compared, since the rest comes from the layer that failed to
    // load the model.
    EXPECT_TRUE(r.error().text().starts_with("Failed to create SileroVad: Failed to create VAD: "))
        << r.error().text();
    // A failed build leaves no detector behind, so the start below needs one again and fails too.
    EXPECT_FALSE(m->detector());
    EXPECT_FALSE(m->try_start_recording("t"));
  }
}

TEST(AudioRecordingManager, SelectedMicrophoneByStableNameOrOldDescription) {
  struct Case {
    std::optional<std::string> selected;
    bool list_fails;
    std::string opened;
    std::optional<std::string> stored_after;  // the setting once the stream is open
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, "mic0", std::nullopt},
      {"mic1", false, "mic1", "mic1"},
      // Two identical microphones share a description; the stable name tells them apart.
      {"mic2", false, "mic2", "mic2"},
      // A description stored by an earlier version selects its device and is replaced.
      {"USB Microphone", false, "mic1", "mic1"},
      {"usb microphone", false, "mic0", "usb microphone"},  // names match byte for byte
      {"Unplugged Mic", false, "mic0", "Unplugged Mic"},
      {"mic1", true, "mic0", "mic1"},
  };
  for (const auto& c : cases) {
    ManagerFixture f;
    // The fake host already lists mic1 under this same description. A stored description therefore
    // matches two devices, and the first one listed, mic1, is taken.
    f.host->inputs.push_back({"mic2", "USB Microphone", DeviceDirection::Capture});
    f.set([&](AudioSettings& s) { s.selected_microphone = c.selected; });
    // Without a list no name can be looked up, so even the existing mic1 gives way to the default
    // mic0.
    if (c.list_fails) f.host->list_error = "server gone";
    auto m = f.make();
    ASSERT_TRUE(m->start_microphone_stream());
    EXPECT_EQ(f.host->opened_device(), c.opened) << c.selected.value_or("-");
    // The setting is rewritten only when a description was matched. A name that was not found
    // stays stored while the default microphone records.
    EXPECT_EQ(f.settings->get().selected_microphone, c.stored_after) << c.selected.value_or("-");
  }
}

// A close asked for in the middle of a recording is remembered and carried out by the recording's
// stop, so no samples are lost.
TEST(AudioRecordingManager, ClosingTheStreamDuringARecordingWaitsForItsEnd) {
  for (bool always_on : {false, true}) {
    ManagerFixture f;
    f.set([&](AudioSettings& s) { s.always_on_microphone = always_on; });
    auto m = f.make();
    ASSERT_TRUE(m->try_start_recording("t"));
    ASSERT_TRUE(f.host->feed(std::vector<float>(4800, 0.5f)));
    m->stop_microphone_stream();
    EXPECT_TRUE(m->is_open()) << always_on;
    EXPECT_TRUE(m->is_recording());
    ASSERT_TRUE(f.host->feed(std::vector<float>(4800, 0.5f))) << "the recording kept its stream";
    auto samples = m->stop_recording("t");
    ASSERT_TRUE(samples);
    // 4800 samples from before the close request and 4800 from after it.
    EXPECT_EQ(std::count(samples->begin(), samples->end(), 0.5f), 9600);
    EXPECT_FALSE(m->is_recording());
    // An always-on stream normally stays open after a stop, so finding it closed shows that the
    // request was kept and not dropped.
    EXPECT_FALSE(m->is_open()) << "the close took place at the end, in both modes";
    EXPECT_FALSE(f.host->stream_open());
  }
}

// Switching microphones during a recording joins the samples of both devices into one result. If
// the new device cannot record, the old stream goes on. The different sample values show which
// side of the switch a sample came from.
TEST(AudioRecordingManager, ARecordingMovesToANewlySelectedMicrophone) {
  ManagerFixture f;
  auto m = f.make();
  ASSERT_TRUE(m->try_start_recording("t"));
  ASSERT_TRUE(f.host->feed(std::vector<float>(4800, 0.25f)));
  f.set([](AudioSettings& s) { s.selected_microphone = "mic1"; });
  ASSERT_TRUE(m->switch_microphone());
  EXPECT_EQ(f.host->opened_device(), "mic1");
  EXPECT_TRUE(m->is_recording());
  ASSERT_TRUE(f.host->feed(std::vector<float>(4800, 0.75f)));
  auto samples = m->stop_recording("t");
  ASSERT_TRUE(samples);
  EXPECT_EQ(std::count(samples->begin(), samples->end(), 0.25f), 4800) << "taken before";
  EXPECT_EQ(std::count(samples->begin(), samples->end(), 0.75f), 4800) << "taken after";
  // The order matters as well as the counts: the old microphone's samples come first. Both values
  // were counted above, so neither search runs to the end.
  EXPECT_LT(std::find(samples->begin(), samples->end(), 0.25f),
            std::find(samples->begin(), samples->end(), 0.75f));
  // The stream opened by the switch is still an on-demand one and closes with the stop.
  EXPECT_FALSE(m->is_open());

  // A new microphone that cannot be opened leaves the recording where it was.
  ASSERT_TRUE(m->try_start_recording("t"));
  ASSERT_TRUE(f.host->feed(std::vector<float>(480, 0.5f)));
  f.host->open_error = "Device busy";
  f.set([](AudioSettings& s) { s.selected_microphone = "mic0"; });
  auto r = m->switch_microphone();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Failed to open recorder: Device busy");
  EXPECT_TRUE(m->is_recording());
  // The setting already names mic0, but the stream in use is still the one on mic1.
  EXPECT_EQ(f.host->opened_device(), "mic1");
  ASSERT_TRUE(f.host->feed(std::vector<float>(480, 0.5f)));
  samples = m->stop_recording("t");
  ASSERT_TRUE(samples);
  // 480 samples before the failed switch and 480 after it.
  EXPECT_EQ(std::count(samples->begin(), samples->end(), 0.5f), 960);

  // A new microphone whose stream fails once opened cannot record: the recording stays where it
  // was, with everything taken before and after.
  f.host->open_error.reset();
  ASSERT_TRUE(m->try_start_recording("t"));
  ASSERT_TRUE(f.host->feed(std::vector<float>(480, 0.25f)));
  // Here the open itself succeeds and the stream ends afterwards. The old stream may therefore be
  // given up only once the new one is known to run.
  f.host->fail_next_stream = "Device removed";
  f.set([](AudioSettings& s) { s.selected_microphone = "mic1"; });
  r = m->switch_microphone();
  ASSERT_FALSE(r) << "a switch to a microphone that records nothing is no success";
  EXPECT_EQ(r.error().text(), "Failed to open recorder: the recorder's stream has ended");
  EXPECT_TRUE(m->is_recording());
  ASSERT_TRUE(f.host->feed(std::vector<float>(480, 0.75f))) << "the old stream still runs";
  samples = m->stop_recording("t");
  ASSERT_TRUE(samples);
  EXPECT_EQ(std::count(samples->begin(), samples->end(), 0.25f), 480);
  EXPECT_EQ(std::count(samples->begin(), samples->end(), 0.75f), 480);
}

// The start runs in its own thread and is held inside the device open while another thread cancels
// it. The cancel must return during the hold, and the start must then give up by itself.
TEST(AudioRecordingManager, ACancelNeverWaitsForAStreamThatOpens) {
  using namespace std::chrono_literals;
  ManagerFixture f;
  auto m = f.make();
  f.host->hold_opens();  // a sound server that does not answer
  auto start = std::async(std::launch::async, [&] { return m->try_start_recording("t"); });
  // Without this wait the cancel could run before the start had begun. It would find nothing to
  // cancel, and the start would go on to succeed.
  f.host->wait_for_held_open();
  auto cancel = std::async(std::launch::async, [&] { m->cancel_recording(); });
  // Only a bound on a hang: a cancel that waits for the open returns after the release.
  const bool returned = cancel.wait_for(20s) == std::future_status::ready;
  // The opens are released before anything is checked and before the futures are read: start
  // cannot finish while its open is held, so reading it earlier would block.
  f.host->release_opens();
  cancel.get();
  EXPECT_TRUE(returned) << "the cancel waited for the stream to open";
  // The open did succeed after the release, so the start has to notice the cancel afterwards and
  // close the stream again, as the checks below confirm.
  EXPECT_FALSE(start.get()) << "the cancelled start reports no recording";
  EXPECT_FALSE(m->is_recording());
  EXPECT_FALSE(m->is_open());
  EXPECT_FALSE(f.host->stream_open());
  // The cancel was spent on that start: the next recording runs.
  ASSERT_TRUE(m->try_start_recording("t"));
  ASSERT_TRUE(f.host->feed(std::vector<float>(480, 0.5f)));
  auto samples = m->stop_recording("t");
  ASSERT_TRUE(samples);
  EXPECT_EQ(std::count(samples->begin(), samples->end(), 0.5f), 480);
}

// The manager mutes the output during a recording if the setting asks for it, and afterwards
// undoes only a mute it made itself.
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
    // Set before the recording starts, so that the manager finds the output muted already and must
    // leave it so.
    f.mute->muted = c.user_muted;
    auto m = f.make();
    ASSERT_TRUE(m->try_start_recording("t")) << c.name;
    // The mute may be asked for after the recording has ended. The always-on stream is still open
    // then, so an open stream is not enough to allow muting. This case ends here and does not use
    // muted_after.
    if (c.apply_after_stop) {
      m->stop_recording("t");
      m->apply_mute();
      EXPECT_EQ(f.mute->state(), c.muted_while) << c.name;
      continue;
    }
    m->apply_mute();
    EXPECT_EQ(f.mute->state(), c.muted_while) << c.name;
    // The second call finds the output already muted by the first. If it took that for the user's
    // own mute, the stop would leave the output muted.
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
  // The count of calls shows that a second remove_mute does not touch the output at all. The state
  // alone could not tell, since it is unmuted either way.
  const int calls = f.mute->set_calls;
  m->remove_mute();
  EXPECT_EQ(f.mute->set_calls, calls);
  // A close asked for during the recording waits for its end, which undoes the mute.
  m->apply_mute();
  EXPECT_TRUE(f.mute->state());
  m->stop_microphone_stream();
  // The close is still pending, so the mute must last as long as the recording does.
  EXPECT_TRUE(f.mute->state());
  m->stop_recording("t");
  EXPECT_FALSE(f.mute->state());
  EXPECT_FALSE(m->is_open());
}

TEST(AudioRecordingManager, MicrophoneModeChanges) {
  ManagerFixture f;
  auto m = f.make();
  ASSERT_TRUE(m->update_microphone_mode(true));
  EXPECT_TRUE(m->is_open());
  EXPECT_EQ(m->mode(), MicrophoneMode::AlwaysOn);
  ASSERT_TRUE(m->update_microphone_mode(true));  // already in force
  // The repeated request must not reopen a stream that already runs.
  EXPECT_EQ(f.host->open_count(), 1);
  ASSERT_TRUE(m->update_microphone_mode(false));
  EXPECT_FALSE(m->is_open());
  // Switching to on demand while recording keeps the stream until the stop.
  ASSERT_TRUE(m->update_microphone_mode(true));
  ASSERT_TRUE(m->try_start_recording("t"));
  // The mode change succeeds at once, and just the closing of the stream is put off.
  ASSERT_TRUE(m->update_microphone_mode(false));
  EXPECT_TRUE(m->is_open());
  m->stop_recording("t");
  EXPECT_FALSE(m->is_open());
  // A failing open keeps the mode.
  f.host->default_input.reset();
  // The stream is closed at this point, so going to always on has to open it, and that fails
  // without a default device.
  auto r = m->update_microphone_mode(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "Failed to update microphone mode: Failed to open recorder: No input device found");
  // The mode changes only after the open has succeeded, so it never claims a stream that is not
  // there.
  EXPECT_EQ(m->mode(), MicrophoneMode::OnDemand);
}

TEST(AudioRecordingManager, ARecordingStartedWhileAnotherStopsKeepsItsMicrophone) {
  // One binding's stop races another's start: whoever wins, a recording that started has an open
  // stream until its own stop, and that stop hands its samples over.
  ManagerFixture f;
  auto m = f.make();
  // The outcome depends on thread timing, so the race is repeated many times on one manager. State
  // left over from one round would also show in the next.
  for (int round = 0; round < 200; ++round) {
    ASSERT_TRUE(m->try_start_recording("a"));
    std::atomic<bool> go{false}, stopped{false};
    // Both threads spin on go, so that the stop and the start begin as close together as possible.
    std::thread stopper([&] {
      while (!go) {
      }
      m->stop_recording("a");
      stopped = true;
    });
    bool started = false;
    // started is a plain bool because only this thread writes it, and the test reads it after the
    // join.
    std::thread starter([&] {
      while (!go) {
      }
      // The start is refused while "a" still records, so it is tried until it succeeds or the stop
      // has returned. The last try can come just before the stop takes effect, which ends the loop
      // with nothing started.
      while (!started && !stopped)
        started = m->try_start_recording("b");
    });
    go = true;
    stopper.join();
    starter.join();
    // Both threads are done and "a" is stopped, so nothing may refuse this start.
    if (!started) {
      ASSERT_TRUE(m->try_start_recording("b")) << round;
    }
    // The stop of "a" closes an on-demand stream. If "b" started in between, that close must not
    // take the stream away from it.
    ASSERT_TRUE(m->is_open()) << round;
    ASSERT_TRUE(f.host->feed(std::vector<float>(480, 0.5f))) << "stream lost in round " << round;
    auto samples = m->stop_recording("b");
    ASSERT_TRUE(samples) << round;
    ASSERT_EQ(std::count(samples->begin(), samples->end(), 0.5f), 480) << round;
  }
}

// Six workers call the manager's operations in random order while samples keep arriving. The test
// looks for deadlocks, for a mute without a running stream, and for anything left open or muted at
// the end.
TEST(AudioRecordingManager, ConcurrentUseKeepsTheStateWhole) {
  ManagerFixture f;
  f.set([](AudioSettings& s) { s.mute_while_recording = true; });
  auto m = f.make();
  // The output is muted only for a recording whose stream runs.
  std::atomic<int> broken{0};
  // Runs on each change of the mute, in whichever worker's thread made it, so the counter is
  // atomic. Unmuting is not checked, as it is allowed with the stream closed.
  f.mute->on_set = [&](bool mute) {
    if (mute && !f.host->stream_open()) ++broken;
  };
  std::atomic<bool> stop_feeding{false};
  // Feeds without regard to whether a stream is open, so samples also arrive while streams open,
  // close and switch.
  std::thread feeder([&] {
    while (!stop_feeding) {
      f.host->feed(std::vector<float>(160, 0.1f));
      std::this_thread::yield();
    }
  });
  auto worker = [&](unsigned seed) {
    // The seeds are fixed, so each worker repeats its own sequence of calls in every run. Only the
    // interleaving of the threads differs.
    std::mt19937 rng(seed);
    // Seeds 1 to 6 give two bindings with three workers each, so one worker can stop a recording
    // that another one started.
    const std::string binding = "b" + std::to_string(seed % 2);
    for (int i = 0; i < 150; ++i) {
      // Nine equally frequent choices: the values 0 to 7 have their own case, and 8 falls to the
      // default.
      switch (rng() % 9) {
        case 0:
          m->try_start_recording(binding);
          break;
        case 1:
          m->stop_recording(binding);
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
          (void)m->switch_microphone();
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
  // The feeder is stopped before the final checks, so that nothing else uses the host while they
  // run.
  stop_feeding = true;
  feeder.join();
  EXPECT_EQ(broken.load(), 0);
  // Whatever happened, a final cancel and close leave the output unmuted and the stream closed.
  m->cancel_recording();
  // The cancel alone is not enough: the last mode set may be always on, which keeps the stream
  // open without a recording. With no recording left, this close takes effect at once.
  m->stop_microphone_stream();
  EXPECT_FALSE(f.mute->state());
  EXPECT_FALSE(m->is_open());
  EXPECT_FALSE(f.host->stream_open());
}

// The index is the position in the host's list, given as text. The fake host starts with two
// inputs, so the one added here gets "2".
TEST(InputDevices, ListedInOrderWithUnknownNames) {
  FakeAudioHost host;
  // An empty description is listed as "Unknown", so the device still has a name to show.
  host.inputs.push_back({"mic2", "", DeviceDirection::Capture});
  auto list = list_input_devices(host);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].index, "0");
  EXPECT_EQ((*list)[1].name, "USB Microphone");
  EXPECT_EQ((*list)[2].index, "2");
  EXPECT_EQ((*list)[2].name, "Unknown");
  // A host that cannot list its devices gives a failure, not an empty list.
  host.list_error = "server gone";
  EXPECT_FALSE(list_input_devices(host));
}

}  // namespace
