/*
 * Drives the reprocessing of a history entry from stored recording to stored text, with a fake
 * transcriber in place of real models. The order under test is: find the entry, read its audio,
 * load the requested model, transcribe, store the text, then load the previous model again if it
 * was a different one. The fake logs each load attempt, so the list of loads shows how far a run
 * got before it stopped. A failure before the last step ends the run with the old text kept and no
 * restore.
 */
#include "managers/history/reprocess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "managers/history/history_test_support.h"

namespace velmo_test::history {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Records every load and what it was given to transcribe.
class FakeTranscriber final : public mh::ReprocessTranscriber {
 public:
  // Changes on a successful load alone, so after a failed load the earlier model still counts as
  // loaded.
  std::optional<std::string> loaded;
  // Holds attempts in order, failed ones included, which lets a test see a restore that was tried
  // and refused.
  std::vector<std::string> loads;
  std::vector<std::size_t> transcribed_sizes;
  std::set<std::string> failing_models;
  std::optional<std::string> transcribe_error;
  std::string text = "new text";

  std::optional<std::string> get_current_model_id() override { return loaded; }
  std::expected<void, std::string> load_model(std::string_view id) override {
    loads.emplace_back(id);
    if (failing_models.contains(std::string(id))) {
      return std::unexpected("Model not found: " + std::string(id));
    }
    loaded = std::string(id);
    return {};
  }
  std::expected<std::string, std::string> transcribe(std::vector<float> samples) override {
    transcribed_sizes.push_back(samples.size());
    if (transcribe_error) return std::unexpected(*transcribe_error);
    // Silence in gives empty text out, so a test can tell an empty recording from one that carries
    // samples.
    return samples.empty() ? std::string() : text;
  }
};

// The before and after fields are the model loaded around the call, and loads is the exact
// sequence of attempts expected between them.
struct ModelCase {
  std::string name;
  std::optional<std::string> before;
  std::string requested;
  std::set<std::string> failing;
  std::vector<std::string> loads;
  std::optional<std::string> after;
};

void PrintTo(const ModelCase& c, std::ostream* os) {
  *os << c.name;
}

class ReprocessModels : public ::testing::TestWithParam<ModelCase> {};

TEST_P(ReprocessModels, LoadsTheRequestedModelThenRestoresThePrevious) {
  const auto& c = GetParam();
  HistoryFixture f;
  // Four samples at 16 kHz mono are enough, since the fake only distinguishes empty input from
  // non-empty.
  auto id = f.add({.file_name = "a.wav", .text = "old"},
                  wav_bytes(1, 1, 16000, 2, 16, pcm16({1, 2, 3, 4})));
  FakeTranscriber t;
  t.loaded = c.before;
  t.failing_models = c.failing;
  auto r = mh::reprocess_history_entry(*f.manager, t, id, c.requested);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, "new text");
  EXPECT_EQ(t.loads, c.loads);
  EXPECT_EQ(t.loaded, c.after);
  EXPECT_EQ(f.manager->get_entry_by_id(id).value()->transcription_text, "new text");
  // The single event comes from storing the text; loading and restoring models adds none.
  EXPECT_EQ(f.events->sent.size(), 1u);
}

// The requested model is loaded even when it is already the current one, and then needs no
// restore. With nothing loaded before there is nothing to go back to, so "base" stays. In the last
// case "small" refuses to load again: the fake stays on "base", yet the call succeeds because the
// text is already stored.
INSTANTIATE_TEST_SUITE_P(
    History, ReprocessModels,
    ::testing::Values(ModelCase{"SameModelLoadsOnce", "small", "small", {}, {"small"}, "small"},
                      ModelCase{
                          "OtherModelThenBack", "small", "base", {}, {"base", "small"}, "small"},
                      ModelCase{"NothingLoadedBefore", std::nullopt, "base", {}, {"base"}, "base"},
                      ModelCase{"FailedRestoreStillReturnsText",
                                "small",
                                "base",
                                {"small"},
                                {"base", "small"},
                                "base"}),
    [](const auto& info) { return info.param.name; });

struct FailureCase {
  std::string name;
  std::string file_name;
  std::optional<std::string> recording;  // none: no file
  std::set<std::string> failing;
  std::optional<std::string> transcribe_error;
  std::string error;
  std::vector<std::string> loads;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class ReprocessFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ReprocessFailures, LeaveTheTextAndReloadNothing) {
  const auto& c = GetParam();
  HistoryFixture f;
  fs::path outside = f.dir.path() / "outside.wav";
  // The file outside the folder is a valid recording, so the escaping name can fail only on its
  // path and not on a missing or unreadable file.
  write_file(outside, wav_bytes(1, 1, 16000, 2, 16, pcm16({1})));
  auto id = f.add({.file_name = c.file_name, .text = "old"}, c.recording);
  FakeTranscriber t;
  t.loaded = "small";
  t.failing_models = c.failing;
  t.transcribe_error = c.transcribe_error;
  auto r = mh::reprocess_history_entry(*f.manager, t, id, "base");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), c.error);
  // An empty list means the run stopped before touching a model. After a failed transcription the
  // list is just "base", which shows that no restore is attempted on that path.
  EXPECT_EQ(t.loads, c.loads);
  EXPECT_EQ(f.manager->get_entry_by_id(id).value()->transcription_text, "old");
  EXPECT_TRUE(f.events->sent.empty());
}

// A valid recording that gets a case past the audio step, so that its failure comes from the model
// or the transcription.
const std::string kGood = wav_bytes(1, 1, 16000, 2, 16, pcm16({1, 2}));

// The first four cases fail on the path or the audio and expect no load, so a bad recording costs
// no model switch. "garbage!" is long enough to be read as a tag and is therefore refused for its
// content, not for its length.
INSTANTIATE_TEST_SUITE_P(
    History, ReprocessFailures,
    ::testing::Values(
        FailureCase{"NoRecording", "a.wav", std::nullopt, {}, {}, "Audio file not found", {}},
        FailureCase{"FloatRecording",
                    "a.wav",
                    wav_bytes(3, 1, 16000, 4, 32, std::string(8, '\0')),
                    {},
                    {},
                    "The sample format differs from the destination format.",
                    {}},
        FailureCase{"NotAWave",
                    "a.wav",
                    std::string("garbage!"),
                    {},
                    {},
                    "Ill-formed WAVE file: no RIFF tag found",
                    {}},
        FailureCase{
            "EscapingName", "../outside.wav", std::nullopt, {}, {}, "Invalid file path", {}},
        FailureCase{"LoadFails", "a.wav", kGood, {"base"}, {}, "Model not found: base", {"base"}},
        FailureCase{"TranscriptionFails",
                    "a.wav",
                    kGood,
                    {},
                    "Model is not loaded for transcription.",
                    "Model is not loaded for transcription.",
                    {"base"}}),
    [](const auto& info) { return info.param.name; });

TEST(Reprocess, UnknownEntry) {
  HistoryFixture f;
  FakeTranscriber t;
  auto r = mh::reprocess_history_entry(*f.manager, t, 999, "base");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "History entry not found");
  // The entry is looked up before any model work, so a wrong id leaves the transcriber alone.
  EXPECT_THAT(t.loads, IsEmpty());
}

TEST(Reprocess, FailedStoreKeepsTheRequestedModelLoaded) {
  HistoryFixture f;
  auto id = f.add({.file_name = "a.wav", .text = "old"}, kGood);
  // The trigger lets the earlier insert stand and aborts the later text update. Its message comes
  // back as the whole error text.
  exec(f.db(),
       "CREATE TRIGGER frozen BEFORE UPDATE ON transcription_history "
       "BEGIN SELECT RAISE(ABORT, 'read only'); END;");
  FakeTranscriber t;
  t.loaded = "small";
  auto r = mh::reprocess_history_entry(*f.manager, t, id, "base");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "read only");
  // Transcription worked but storing did not. The restore comes after the store, so the run ends
  // with "base" still loaded.
  EXPECT_THAT(t.loads, ElementsAre("base"));
  EXPECT_EQ(t.loaded, "base");
  EXPECT_EQ(f.manager->get_entry_by_id(id).value()->transcription_text, "old");
}

TEST(Reprocess, EmptyRecordingStoresEmptyTextAndRestoresTheModel) {
  HistoryFixture f;
  // A WAV file with a header and no samples is valid input, so the old text is replaced by an
  // empty one instead of being kept behind an error.
  auto id = f.add({.file_name = "a.wav", .text = "old"}, wav_bytes(1, 1, 16000, 2, 16, ""));
  FakeTranscriber t;
  t.loaded = "small";
  auto r = mh::reprocess_history_entry(*f.manager, t, id, "base");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "");
  EXPECT_EQ(f.manager->get_entry_by_id(id).value()->transcription_text, "");
  EXPECT_THAT(t.loads, ElementsAre("base", "small"));
}

TEST(Reprocess, RecordingIsConvertedTo16kMonoBeforeTranscription) {
  HistoryFixture f;
  // Interleaved stereo needs two values per frame, so 88200 values make one second. If the
  // channels were not mixed, resampling would leave about 32000 values; with no conversion at all,
  // 88200.
  std::vector<std::int16_t> stereo(2 * 44100, 1000);  // one second at 44.1 kHz
  auto id = f.add({.file_name = "a.wav"}, wav_bytes(1, 2, 44100, 2, 16, pcm16(stereo)));
  FakeTranscriber t;
  ASSERT_TRUE(mh::reprocess_history_entry(*f.manager, t, id, "base").has_value());
  ASSERT_EQ(t.transcribed_sizes.size(), 1u);
  // The tolerance of 2 samples leaves room for rounding in the resampler.
  EXPECT_NEAR(static_cast<double>(t.transcribed_sizes[0]), 16000.0, 2.0);
}

}  // namespace
}  // namespace velmo_test::history
