// File transcription over a fake engine and a fake clock: segments and progress, one file at a
// time, cancel between segments, the waits for the model and the retry, filters, translation,
// and the files that cannot be transcribed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "commands/file_transcription.h"
#include "support/log_capture.h"

namespace {

using namespace velmo_app_lib::commands::file_transcription;
namespace fs = std::filesystem;
using Result = std::expected<std::string, std::string>;

const fs::path kMedia = fs::path(VELMO_FIXTURES_DIR) / "media";
const fs::path kLong = kMedia / "long65.wav";  // 65 s at 16 kHz: three segments

// Time starts at zero and moves only when someone sleeps, so a wait of a minute ends at once and
// its length can be read from slept().
class FakeClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override {
    std::lock_guard lock(mutex_);
    return t_;
  }
  void sleep(std::chrono::milliseconds d) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      t_ += d;
      slept_ += d;
      hook = on_sleep;
    }
    // Called on a copy and after the lock is released, because the mutex is not recursive: a hook
    // that asks for now() or slept() would otherwise deadlock. Tests assign on_sleep without the
    // lock, so it must be set before a run starts.
    if (hook) hook();
  }
  std::chrono::milliseconds slept() {
    std::lock_guard lock(mutex_);
    return slept_;
  }
  std::function<void()> on_sleep;

 private:
  std::mutex mutex_;
  std::chrono::steady_clock::time_point t_{};
  std::chrono::milliseconds slept_{0};
};

// Records what the worker asks of the program; the engine answers through `engine`.
class FakeHost final : public FileTranscriptionHost {
 public:
  FileTranscriptionSettings settings() override { return config; }
  bool is_model_loaded() override { return loaded.load(); }
  bool is_engine_busy() override { return busy.load(); }
  void initiate_model_load() override {
    ++loads;
    // With load_at_once off, a request is only counted and the test decides, usually in the
    // clock's sleep hook, when the model appears.
    if (load_at_once) loaded = true;
  }
  void touch_last_activity() override { ++touches; }
  Result transcribe(std::vector<float> samples) override {
    segments.push_back(samples.size());
    // The engine gets a call number that starts at 1. It counts calls and not segments: a retry
    // takes a number of its own, and a second run on the same host carries on from the first.
    return engine(static_cast<int>(segments.size()));
  }
  bool is_translation_loaded() override { return translation_loaded; }
  Result translate(const std::string& text) override {
    translated.push_back(text);
    return translator(text);
  }
  void emit_progress(const FileTranscriptionProgress& p) override { events.push_back(p); }

  FileTranscriptionSettings config;
  std::atomic<bool> loaded{true};
  std::atomic<bool> busy{false};
  bool load_at_once = true;
  int loads = 0;
  int touches = 0;
  // Has words for four calls only; a test that makes more calls on one host must set its own
  // engine.
  std::function<Result(int call)> engine = [](int call) {
    return Result(std::string(std::vector<const char*>{"one", "two", "three", "four"}[call - 1]));
  };
  bool translation_loaded = false;
  std::function<Result(const std::string&)> translator = [](const std::string& t) {
    return Result("EN " + t);
  };
  std::vector<std::size_t> segments;
  std::vector<FileTranscriptionProgress> events;
  std::vector<std::string> translated;
};

}  // namespace
namespace velmo_app_lib::commands::file_transcription {
// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of the
// type and not in the unnamed one.
void PrintTo(const FileTranscriptionProgress& p, std::ostream* os) {
  *os << to_json(p).dump();
}
}  // namespace velmo_app_lib::commands::file_transcription
namespace {

struct Fixture {
  // Declared before state, which is initialised from it; members are built in the order of
  // declaration.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  FileTranscription state{clock};
  FakeHost host;
  Result run(const fs::path& path = kLong) { return state.transcribe_file(host, path); }
};

TEST(FileTranscription, SixtyFiveSecondsGiveThreeSegmentsAndFourProgressEvents) {
  Fixture f;
  auto r = f.run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "one two three");
  // 30 s at 16000 samples per second are 480000, and the last 5 s are 80000.
  EXPECT_EQ(f.host.segments, (std::vector<std::size_t>{480000, 480000, 80000}));
  // An event goes out before each segment with the share already done, the number of the segment
  // about to run and the text so far. The last one repeats segment 3 at 100 percent. The fractions
  // are written out so that the float comparison can be exact.
  const std::vector<FileTranscriptionProgress> expected = {
      {0.0f, 1, 3, ""},
      {1.0f / 3.0f * 100.0f, 2, 3, "one"},
      {2.0f / 3.0f * 100.0f, 3, 3, "one two"},
      {100.0f, 3, 3, "one two three"},
  };
  EXPECT_EQ(f.host.events, expected);
  // Pins the order of the keys and the short digits of a float; the same value printed as a double
  // would read 33.33333587 and on.
  EXPECT_EQ(to_json(f.host.events[1]).dump(),
            R"({"percent":33.333336,"current_segment":2,"total_segments":3,"partial_text":"one"})");
  EXPECT_EQ(f.host.loads, 0);
  EXPECT_GE(f.host.touches, 4) << "once before decoding and once per segment";
  EXPECT_FALSE(f.state.is_active());
}

TEST(FileTranscription, OneFileAtATime) {
  Fixture f;
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  f.host.engine = [&](int call) {
    if (call == 1) {
      entered.set_value();
      released.wait();
    }
    return Result(std::string("x"));
  };
  std::thread first([&] { EXPECT_TRUE(f.run()); });
  // Once this returns, the first run is held inside its first segment, so the second call is sure
  // to meet a running file.
  entered.get_future().wait();
  EXPECT_TRUE(f.state.is_active());
  FakeHost other;
  EXPECT_EQ(f.state.transcribe_file(other, kLong),
            Result(std::unexpected("File transcription already in progress")));
  EXPECT_TRUE(other.segments.empty());
  EXPECT_TRUE(f.state.is_active()) << "the refused call leaves the running one alone";
  release.set_value();
  first.join();
  EXPECT_FALSE(f.state.is_active());
  // This run begins at call 4, so the engine does not touch the promises again; setting one twice
  // would throw.
  EXPECT_TRUE(f.run()) << "a new file may start once the first is done";
}

TEST(FileTranscription, CancelStopsBeforeTheNextSegment) {
  Fixture f;
  EXPECT_FALSE(f.state.cancel()) << "nothing runs";
  bool cancelled = false;
  f.host.engine = [&](int call) {
    // Cancels from within the second segment. The earlier cancel with nothing running returned
    // false and left no flag behind, or the first segment would not have run.
    if (call == 2) cancelled = f.state.cancel();
    return Result(std::string("seg"));
  };
  EXPECT_EQ(f.run(), Result(std::unexpected("Transcription cancelled")));
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(f.host.segments.size(), 2u) << "the running segment finished, the third never began";
  EXPECT_EQ(f.host.events.size(), 2u) << "no final event after a cancel";
  EXPECT_FALSE(f.state.is_active());
  // The next file starts with the flag lowered.
  f.host.engine = [](int) { return Result(std::string("again")); };
  EXPECT_EQ(f.run(), Result("again again again"));
}

TEST(FileTranscription, FilesThatCannotBeTranscribed) {
  const struct {
    fs::path path;
    std::string error;
  } cases[] = {
      {kMedia / "nothing-here.mp3", "File not found: " + (kMedia / "nothing-here.mp3").string()},
      {kMedia / "video_only.mp4", "No audio track found in file"},
      {kMedia / "empty.wav", "No audio data found in file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Fixture f;
    EXPECT_EQ(f.run(c.path), Result(std::unexpected(c.error)));
    // These failures come before the first progress event and before the engine is asked.
    EXPECT_TRUE(f.host.segments.empty());
    EXPECT_TRUE(f.host.events.empty());
    EXPECT_FALSE(f.state.is_active());
  }
  Fixture f;
  auto r = f.run(kMedia / "not_audio.wav");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), testing::StartsWith("Unsupported audio format: "));
}

TEST(FileTranscription, ACompressedStereoFileIsOneSegmentAtSixteenKilohertz) {
  Fixture f;
  EXPECT_EQ(f.run(kMedia / "tone.m4a"), Result("one"));
  ASSERT_EQ(f.host.segments.size(), 1u);
  // About 3 s, give or take 0.1 s, since a compressed file need not decode to an exact length.
  // Samples counted over two channels would land near 96000 and fail.
  EXPECT_NEAR(double(f.host.segments[0]), 48000.0, 1600.0);
}

TEST(FileTranscription, WaitsForTheModel) {
  // Not loaded at the start: one load is started, and the file waits for it.
  Fixture f;
  f.host.loaded = false;
  f.host.load_at_once = false;
  int polls = 0;
  f.clock->on_sleep = [&] {
    // The model appears at the 15th sleep; 3000 ms in all means 200 ms for each poll.
    if (++polls == 15) f.host.loaded = true;
  };
  EXPECT_TRUE(f.run());
  EXPECT_EQ(f.host.loads, 1);
  EXPECT_EQ(f.clock->slept(), std::chrono::milliseconds(3000));

  // No model within 60 whole seconds.
  Fixture never;
  never.host.loaded = false;
  never.host.load_at_once = false;
  EXPECT_EQ(never.run(), Result(std::unexpected("Timeout waiting for model to load")));
  EXPECT_EQ(never.host.loads, 1);
  EXPECT_GT(never.clock->slept(), std::chrono::seconds(60));
  // The wait must pass 60 s but may run on a little: whole seconds first exceed 60 at 61.0 s, and
  // the bound leaves one more 200 ms poll.
  EXPECT_LE(never.clock->slept(), std::chrono::milliseconds(61200));
  EXPECT_TRUE(never.host.segments.empty());

  // The engine is lent to a dictation: no second load, the file waits for it to come back.
  Fixture lent;
  lent.host.loaded = false;
  lent.host.busy = true;
  lent.clock->on_sleep = [&] {
    lent.host.busy = false;
    lent.host.loaded = true;
  };
  EXPECT_TRUE(lent.run());
  EXPECT_EQ(lent.host.loads, 0);
}

TEST(FileTranscription, ASegmentWithoutTheModelIsRetriedOnce) {
  const Result not_loaded = std::unexpected("Model is not loaded for transcription.");
  // Loads counts the requests to load. In the first case call 1 fails, one load is requested, call
  // 2 repeats segment 1, and calls 3 and 4 do the rest, which gives three texts from four calls.
  // In the second case a busy engine is waited for without a request.
  const struct {
    const char* name;
    std::function<Result(int)> engine;
    bool busy;  // a dictation holds the engine when the segment fails
    bool comes_back;
    Result expected;
    int loads;
  } cases[] = {
      {"retried after a load",
       [&](int call) { return call == 1 ? not_loaded : Result(std::string("ok")); }, false, true,
       Result("ok ok ok"), 1},
      {"retried once the dictation gives the engine back",
       [&](int call) { return call == 2 ? not_loaded : Result(std::string("ok")); }, true, true,
       Result("ok ok ok"), 0},
      {"the retry fails too", [&](int) { return not_loaded; }, false, true,
       Result(std::unexpected(
           "Transcription failed at segment 1: Model is not loaded for transcription.")),
       1},
      {"no model comes back", [&](int) { return not_loaded; }, false, false,
       Result(std::unexpected("Timeout reloading model at segment 1")), 1},
      {"any other error",
       [](int call) {
         return call == 2 ? Result(std::unexpected("boom")) : Result(std::string("ok"));
       },
       false, true, Result(std::unexpected("Transcription failed at segment 2: boom")), 0},
      {"a crash", [](int) -> Result { throw std::runtime_error("index out of bounds"); }, false,
       true, Result(std::unexpected("Transcription crashed at segment 1")), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.host.load_at_once = false;
    f.host.engine = [&](int call) {
      Result r = c.engine(call);
      if (!r && r.error() == not_loaded.error()) {
        f.host.loaded = false;
        f.host.busy = c.busy;
      }
      return r;
    };
    f.clock->on_sleep = [&] {
      if (!c.comes_back) return;
      f.host.busy = false;
      // The model returns only if a dictation held it or a load was requested. A retry that forgot
      // to ask for the load would therefore time out instead of passing.
      if (c.busy || f.host.loads > 0) f.host.loaded = true;
    };
    EXPECT_EQ(f.run(), c.expected);
    EXPECT_EQ(f.host.loads, c.loads);
    EXPECT_FALSE(f.state.is_active());
  }
}

TEST(FileTranscription, SegmentTextsPassTheFiltersAgain) {
  Fixture f;
  f.host.config.custom_words = {"Kubernetes"};
  f.host.engine = [](int call) {
    const char* texts[] = {"um hello there", "Thank you for watching!", "we run kubernetis"};
    return Result(std::string(texts[call - 1]));
  };
  // The first segment loses its "um", the second is dropped whole without leaving a double space,
  // and the third is corrected from the custom word.
  EXPECT_EQ(f.run(), Result("hello there we run Kubernetes"));
  EXPECT_EQ(f.host.events.back().partial_text, "hello there we run Kubernetes");
}

TEST(FileTranscription, TranslationWhenOnAndLoaded) {
  const struct {
    bool on;
    bool loaded;
    bool fails;
    std::string expected;
  } cases[] = {
      {true, true, false, "EN one two three"},
      {true, false, false, "one two three"},
      {true, true, true, "one two three"},
      {false, true, false, "one two three"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.on << c.loaded << c.fails);
    Fixture f;
    f.host.config.translate_to_english = c.on;
    f.host.translation_loaded = c.loaded;
    if (c.fails)
      f.host.translator = [](const std::string&) { return Result(std::unexpected("x")); };
    EXPECT_EQ(f.run(), Result(c.expected));
    EXPECT_EQ(f.host.events.back().partial_text, "one two three") << "sent before translating";
    // The joined text is translated in one call. The host records the text before its translator
    // fails, so the failing case counts as one too, and its result falls back to the untranslated
    // text.
    EXPECT_EQ(f.host.translated.size(), c.on && c.loaded ? 1u : 0u);
  }
  // Nothing to translate.
  Fixture blank;
  blank.host.config.translate_to_english = true;
  blank.host.translation_loaded = true;
  blank.host.engine = [](int) { return Result(std::string()); };
  EXPECT_EQ(blank.run(), Result(std::string()));
  EXPECT_TRUE(blank.host.translated.empty());
}

TEST(FileTranscription, TheLogCarriesLengthsButNoText) {
  velmo_test::LogCapture log;
  Fixture f;
  f.host.config.translate_to_english = true;
  f.host.translation_loaded = true;
  f.host.engine = [](int) { return Result(std::string("zebra quokka")); };
  f.host.translator = [](const std::string&) { return Result(std::string("okapi tapir")); };
  ASSERT_TRUE(f.run());
  const std::string text = log.text();
  EXPECT_THAT(text, testing::HasSubstr("Segment 3/3 done in"));
  // The length of "zebra quokka", 5 + 1 + 6, shows that the size is logged in place of the words.
  EXPECT_THAT(text, testing::HasSubstr("12 chars"));
  EXPECT_THAT(text, testing::HasSubstr("Splitting into 3 segments of ~30s each"));
  EXPECT_THAT(text, testing::Not(testing::HasSubstr("zebra")));
  EXPECT_THAT(text, testing::Not(testing::HasSubstr("okapi")));
}

TEST(FileTranscription, SupportedExtensions) {
  EXPECT_EQ(supported_audio_extensions().dump(),
            R"(["mp3","wav","flac","ogg","m4a","aac","wma","mp4","mkv","webm","avi"])");
}

}  // namespace
