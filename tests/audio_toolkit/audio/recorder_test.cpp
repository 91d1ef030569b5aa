// The recorder worker with a fake sound server: format choice, capture conversion, framing at
// stop, the detector path, commands without audio, and the worker's failures.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>

#include "audio_toolkit/audio/recorder.h"
#include "managers/audio/fake_audio_host.h"

namespace {

using namespace velmo_app_lib::audio_toolkit::audio;
using namespace velmo_app_lib::platform;
using velmo_test::FakeAudioHost;

// Keeps every frame offered, as speech.
class KeepAll final : public murvel::VoiceActivityDetector {
 public:
  // The frame is copied before fail or drop is looked at, so frames lists what was offered, not
  // what was kept. When both flags are set, fail wins.
  std::expected<murvel::VadFrame, std::string> push_frame(std::span<const float> f) override {
    frames.emplace_back(f.begin(), f.end());
    if (fail) return std::unexpected(std::string("detector failure"));
    if (drop) return murvel::VadFrame::noise();
    return murvel::VadFrame::speech(f);
  }
  std::expected<bool, std::string> is_voice(std::span<const float>) override { return true; }
  void reset() override { ++resets; }
  std::vector<std::vector<float>> frames;
  int resets = 0;
  bool fail = false;
  bool drop = false;
};

// Ownership moves into the shared wrapper. A test that keeps the raw pointer may use it only while
// something still holds the SharedVad.
SharedVad shared(std::unique_ptr<murvel::VoiceActivityDetector> d) {
  return std::make_shared<SharedDetector>(std::move(d));
}

// Waits for the Start to be seen: the worker answers commands in order.
void start_and_sync(AudioRecorder& r) {
  // A failed ASSERT leaves only this helper; the calling test carries on.
  ASSERT_TRUE(r.start());
  // Without this wait, audio fed right after the start could reach the worker while it is not yet
  // recording, and would be dropped.
  ASSERT_TRUE(r.snapshot());
}

TEST(RecorderConfig, ChoiceOfFormatAndRate) {
  using R = InputConfigRange;
  // Differs from the 16000 Hz results in its rate, so a fallback to the default cannot be mistaken
  // for a chosen range.
  const StreamConfig def{44100, 2, SampleFormat::I16};
  struct Case {
    const char* name;
    std::vector<R> ranges;
    StreamConfig expect;
  };
  // A range counts only when 16000 Hz lies inside it: 8000 to 48000 gives 16000, while 48000 to
  // 48000 gives way to the default. Among those that count the format decides, not the number of
  // channels, and a tie goes to the earlier range.
  const std::vector<Case> cases = {
      {"f32 wins over an earlier i16",
       {{8000, 48000, 1, SampleFormat::I16}, {8000, 48000, 2, SampleFormat::F32}},
       {16000, 2, SampleFormat::F32}},
      {"f32 first stays",
       {{16000, 16000, 1, SampleFormat::F32}, {8000, 48000, 2, SampleFormat::I16}},
       {16000, 1, SampleFormat::F32}},
      {"i32 over u8",
       {{8000, 48000, 1, SampleFormat::U8}, {8000, 48000, 1, SampleFormat::I32}},
       {16000, 1, SampleFormat::I32}},
      {"equal scores keep the first",
       {{8000, 48000, 1, SampleFormat::U8}, {8000, 48000, 2, SampleFormat::I8}},
       {16000, 1, SampleFormat::U8}},
      {"48 kHz only: the default", {{48000, 48000, 2, SampleFormat::F32}}, def},
      {"no ranges: the default", {}, def},
  };
  for (const auto& c : cases) {
    auto got = choose_stream_config(c.ranges, def);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->rate, c.expect.rate) << c.name;
    EXPECT_EQ(got->channels, c.expect.channels) << c.name;
    EXPECT_EQ(got->format, c.expect.format) << c.name;
  }
  // With no range and no default there is nothing to fall back on, so the choice itself fails.
  EXPECT_FALSE(choose_stream_config({}, std::nullopt));
}

TEST(Recorder, StopFlushesAPartialFrameThroughTheDetector) {
  auto host = std::make_shared<FakeAudioHost>();
  // The recorder side takes ownership; the raw pointer stays only to inspect what the detector was
  // given.
  auto* detector = new KeepAll();
  AudioRecorder r(host, shared(std::unique_ptr<murvel::VoiceActivityDetector>(detector)), nullptr);
  ASSERT_TRUE(r.open(std::nullopt));
  // The stream opens at 16 kHz, so nothing is resampled and the 100 samples fed below can be
  // counted exactly.
  EXPECT_EQ(host->opened_config().rate, 16000u);
  start_and_sync(r);
  EXPECT_EQ(detector->resets, 1);
  ASSERT_TRUE(host->feed(std::vector<float>(100, 0.25f)));
  auto samples = r.stop();
  ASSERT_TRUE(samples) << samples.error();
  ASSERT_EQ(detector->frames.size(), 1u);
  EXPECT_EQ(std::count(detector->frames[0].begin(), detector->frames[0].end(), 0.25f), 100);
  // The frame is filled up to 480 samples before the detector sees it: 100 real ones and 380
  // zeros. The zeros are also part of what stop returns.
  EXPECT_EQ(std::count(detector->frames[0].begin(), detector->frames[0].end(), 0.0f), 380);
  EXPECT_EQ(samples->size(), 480u);
  // After a stop nothing is kept until the next start.
  auto snap = r.snapshot();
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->empty());
}

TEST(Recorder, EveryFrameReachesTheDetectorInOrderBeforeASnapshotOrAStopAnswers) {
  auto host = std::make_shared<FakeAudioHost>();
  auto* detector = new KeepAll();
  AudioRecorder r(host, shared(std::unique_ptr<murvel::VoiceActivityDetector>(detector)), nullptr);
  ASSERT_TRUE(r.open(std::nullopt));
  // Each frame is filled with its own number, so a lost, repeated or swapped frame shows in its
  // first sample.
  auto frames = [&](int first, int count) {
    for (int i = first; i < first + count; ++i)
      ASSERT_TRUE(host->feed(std::vector<float>(480, static_cast<float>(i))));
  };
  // Frames of an earlier start are gone at the next one, detected or not.
  start_and_sync(r);
  // Numbered from 100 so that leftovers of this first recording would stand out among the frames 1
  // to 8 of the second.
  frames(100, 2);
  start_and_sync(r);
  // Cleared only after the sync, when the worker has answered and no audio is on its way. The
  // detector's list survives a start, since reset only counts calls.
  detector->frames.clear();
  // Five frames, then a snapshot: all five were judged, whatever the detector's batch.
  frames(1, 5);
  auto snap = r.snapshot();
  ASSERT_TRUE(snap);
  // The snapshot copies without ending the recording: the same five frames are returned again by
  // the stop below.
  EXPECT_EQ(snap->size(), 5u * 480);
  ASSERT_EQ(detector->frames.size(), 5u);
  // Two more and a partial one, then the stop.
  frames(6, 2);
  ASSERT_TRUE(host->feed(std::vector<float>(100, 8.0f)));
  auto samples = r.stop();
  ASSERT_TRUE(samples);
  // Five frames, two more and the padded partial one make eight, or 3840 samples.
  ASSERT_EQ(samples->size(), 8u * 480);
  ASSERT_EQ(detector->frames.size(), 8u);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(detector->frames[i][0], static_cast<float>(i + 1)) << i;
    EXPECT_EQ((*samples)[i * 480], static_cast<float>(i + 1)) << i;
  }
}

TEST(Recorder, WithoutDetectorEveryFrameIsKept) {
  auto host = std::make_shared<FakeAudioHost>();
  AudioRecorder r(host, nullptr, nullptr);
  ASSERT_TRUE(r.open(std::nullopt));
  // Audio before the start is not recorded.
  ASSERT_TRUE(host->feed(std::vector<float>(960, 0.9f)));
  start_and_sync(r);
  // The ramp runs from 0.001 to 1.0 and never touches zero, so zeros in the result can only be
  // padding.
  std::vector<float> data(1000);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<float>(i + 1) / 1000.0f;
  // The pieces of 300 and 700 samples do not line up with 480, so the first frame has to be joined
  // from two packets.
  ASSERT_TRUE(host->feed(std::vector<float>(data.begin(), data.begin() + 300)));
  ASSERT_TRUE(host->feed(std::vector<float>(data.begin() + 300, data.end())));
  auto samples = r.stop();
  ASSERT_TRUE(samples);
  ASSERT_EQ(samples->size(), 1440u);  // three frames, the last one padded
  EXPECT_TRUE(std::equal(data.begin(), data.end(), samples->begin()));
  EXPECT_TRUE(std::all_of(samples->begin() + 1000, samples->end(), [](float x) { return x == 0; }));
}

TEST(Recorder, StereoIntegerInputIsMixedAndResampled) {
  auto host = std::make_shared<FakeAudioHost>();
  // No range covers 16 kHz, so the default config is used; both have to be set to get 48 kHz
  // integer stereo.
  host->ranges = {{48000, 48000, 2, SampleFormat::I16}};
  host->default_config = StreamConfig{48000, 2, SampleFormat::I16};
  AudioRecorder r(host, nullptr, nullptr);
  ASSERT_TRUE(r.open(std::nullopt));
  EXPECT_EQ(host->opened_config().rate, 48000u);
  EXPECT_EQ(host->opened_config().format, SampleFormat::I16);
  start_and_sync(r);
  // One second: left +16384, right -16384 -> silence; then left and right both +16384.
  for (int chunk = 0; chunk < 100; ++chunk) {
    // 960 interleaved values are 480 stereo pairs, or 10 ms at 48 kHz, so 100 chunks make one
    // second.
    std::vector<std::int16_t> d(960);
    for (std::size_t i = 0; i < d.size(); i += 2) {
      d[i] = 16384;
      // For the first half second the two sides cancel in the mean. After that both are 16384,
      // which is 0.5 once divided by 32768.
      d[i + 1] = chunk < 50 ? -16384 : 16384;
    }
    ASSERT_TRUE(host->feed(d));
  }
  auto samples = r.stop();
  ASSERT_TRUE(samples);
  // The margin covers the padding of the last frame, up to 479 samples, and the delay of the
  // resampler.
  EXPECT_NEAR(static_cast<double>(samples->size()), 16000.0, 700.0);
  ASSERT_GT(samples->size(), 15000u);
  // Sample 3000 lies in the silent half and 12000 in the loud one, both well away from the change
  // near 8000.
  EXPECT_NEAR((*samples)[3000], 0.0f, 1e-3);
  EXPECT_NEAR((*samples)[12000], 0.5f, 1e-2);
}

TEST(Recorder, DetectorDecidesWhatIsKeptAndItsFailureKeepsTheFrame) {
  for (bool fail : {false, true}) {
    auto host = std::make_shared<FakeAudioHost>();
    auto* detector = new KeepAll();
    // Set in both rounds, so the failure is the only difference. Two frames judged as noise leave
    // nothing; two frames the detector fails on are both kept, 960 samples.
    detector->drop = true;
    detector->fail = fail;
    AudioRecorder r(host, shared(std::unique_ptr<murvel::VoiceActivityDetector>(detector)),
                    nullptr);
    ASSERT_TRUE(r.open(std::nullopt));
    start_and_sync(r);
    ASSERT_TRUE(host->feed(std::vector<float>(960, 0.5f)));
    auto samples = r.stop();
    ASSERT_TRUE(samples);
    EXPECT_EQ(samples->size(), fail ? 960u : 0u) << fail;
  }
}

TEST(Recorder, LevelsFlowWhileTheStreamIsOpen) {
  auto host = std::make_shared<FakeAudioHost>();
  // Declared before the recorder and so destroyed after it, because the callback holds references
  // to all three.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::vector<float>> levels;
  auto callback = std::make_shared<LevelCallback>([&](std::vector<float> l) {
    std::lock_guard lock(m);
    levels.push_back(std::move(l));
    cv.notify_all();
  });
  AudioRecorder r(host, nullptr, callback);
  ASSERT_TRUE(r.open(std::nullopt));
  // Packets of 20 ms: each wakes the worker.
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(host->feed(std::vector<float>(320, 0.1f)));
  // Declared after the recorder, so it is released before the recorder is destroyed and cannot
  // hold up a callback that waits for the mutex.
  std::unique_lock lock(m);
  // start was never called: levels do not depend on a recording. The wait gives up the mutex while
  // it sleeps, which lets the callback add its entries.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return levels.size() == 2; }));
  EXPECT_EQ(levels[0].size(), 16u);
}

TEST(Recorder, CommandsAreSeenWhenNoAudioArrives) {
  auto host = std::make_shared<FakeAudioHost>();
  AudioRecorder r(host, nullptr, nullptr);
  ASSERT_TRUE(r.open(std::nullopt));
  // The device delivers nothing at all: stop and close must still answer.
  ASSERT_TRUE(r.start());
  // Run on another thread so that a stop that waits for audio shows up as a failed wait after ten
  // seconds.
  auto stopped = std::async(std::launch::async, [&] { return r.stop(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto samples = stopped.get();
  ASSERT_TRUE(samples);
  // Without a single sample there is no partial frame to pad, so the result is empty rather than
  // one frame of zeros.
  EXPECT_TRUE(samples->empty());
  auto closed = std::async(std::launch::async, [&] { r.close(); });
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(host->stream_open());
  EXPECT_FALSE(r.is_open());
}

TEST(Recorder, NoStreamAndFailedWorkers) {
  auto host = std::make_shared<FakeAudioHost>();
  AudioRecorder r(host, nullptr, nullptr);
  // Without a stream: start reports success, stop fails at once.
  EXPECT_TRUE(r.start());
  EXPECT_FALSE(r.stop());
  EXPECT_FALSE(r.snapshot());

  struct Case {
    const char* name;
    std::function<void(FakeAudioHost&)> setup;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no default device", [](FakeAudioHost& h) { h.default_input.reset(); },
       "No input device found"},
      {"no config",
       [](FakeAudioHost& h) {
         // The range misses 16 kHz, so the choice falls through to the default, which the next
         // line removes.
         h.ranges = {{48000, 48000, 1, SampleFormat::F32}};
         h.default_config.reset();
       },
       "failed to fetch preferred config"},
      {"f64 only",
       [](FakeAudioHost& h) {
         // The range covers 16 kHz, so finding a config is not what fails here; the sample format
         // is.
         h.ranges = {{8000, 48000, 1, SampleFormat::F64}};
       },
       "unsupported sample format"},
      {"stream refused", [](FakeAudioHost& h) { h.open_error = "Connection refused"; },
       "Connection refused"},
  };
  for (const auto& c : cases) {
    // A new host for each case keeps one setup from leaking into the next.
    auto h = std::make_shared<FakeAudioHost>();
    c.setup(*h);
    AudioRecorder rec(h, nullptr, nullptr);
    auto opened = rec.open(std::nullopt);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error(), c.error) << c.name;
    // After a failed open the recorder behaves as if it had never been opened, and stop reports an
    // error at once.
    EXPECT_FALSE(rec.is_open()) << c.name;
    EXPECT_FALSE(rec.stop()) << c.name;
  }
}

TEST(Recorder, OpenTwiceKeepsTheFirstStreamAndReopenWorks) {
  auto host = std::make_shared<FakeAudioHost>();
  AudioRecorder r(host, nullptr, nullptr);
  ASSERT_TRUE(r.open(AudioDeviceInfo{"mic1", "USB Microphone", DeviceDirection::Capture}));
  // The second open reports success but changes nothing: the count stays at one and the device
  // stays mic1, although no device was asked for this time.
  ASSERT_TRUE(r.open(std::nullopt));
  EXPECT_EQ(host->open_count(), 1);
  EXPECT_EQ(host->opened_device(), "mic1");
  r.close();
  // Closing a recorder that is already closed does nothing, and it can still be opened again.
  r.close();
  ASSERT_TRUE(r.open(std::nullopt));
  // Without a named device the host's default input is opened, not the device of the earlier
  // stream.
  EXPECT_EQ(host->opened_device(), "mic0");
  start_and_sync(r);
  ASSERT_TRUE(host->feed(std::vector<float>(480, 0.5f)));
  auto s = r.stop();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size(), 480u);
}

}  // namespace
