// A finished dictation in the history database and recordings folder.
#include <gtest/gtest.h>

#include "actions/dictation_history.h"
#include "managers/history/history_test_support.h"
#include "managers/history/wav_reader.h"

namespace velmo_app_lib::actions {
namespace {

using velmo_test::history::HistoryFixture;

// Saves dictations through a HistoryRecorder into the fixture's database and folder, then reads
// back the rows and the sound files. The recorder gets three callables: one for the manager, one
// that counts update notices, and a clock fixed at one second, which makes the file names
// predictable and forces two saves to compete for the same name.
struct Rig {
  HistoryFixture f;
  int updates = 0;
  HistoryRecorder recorder{{[this] { return f.manager; }, [this] { ++updates; },
                            [] { return std::int64_t{1766131200}; }}};
};

DictationRecord record(std::string text, std::size_t samples = 16000) {
  DictationRecord r;
  r.samples.assign(samples, 0.25f);
  r.transcription_text = std::move(text);
  return r;
}

TEST(DictationHistory, TheRowRefersToAWholeRecordingAndKeepsBothTexts) {
  Rig rig;
  auto r = record("hello world");
  r.post_processed_text = "Hello, world.";
  r.post_process_prompt = "Fix: ${output}";
  r.post_process_action_key = 3;
  rig.recorder.save(r);
  rig.recorder.save(record("second one"));  // the same second: another file name
  auto entries = rig.f.manager->get_history_entries();
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 2u);
  // Rows are told apart by file name, so the test does not depend on the order of the entries.
  // Both branches are elements of the vector, so this binds to the element itself, and the address
  // comparison below can pick the other one.
  const auto& first =
      entries->at(0).file_name == "velmo-1766131200.wav" ? entries->at(0) : entries->at(1);
  const auto& second = &first == &entries->at(0) ? entries->at(1) : entries->at(0);
  EXPECT_EQ(first.transcription_text, "hello world");
  EXPECT_EQ(first.post_processed_text, "Hello, world.");
  EXPECT_EQ(first.post_process_prompt, "Fix: ${output}");
  EXPECT_EQ(first.post_process_action_key, 3);
  EXPECT_FALSE(first.saved);
  EXPECT_EQ(first.timestamp, 1766131200);
  EXPECT_EQ(second.file_name, "velmo-1766131200-2.wav");
  EXPECT_EQ(second.post_processed_text, std::nullopt);
  auto samples = managers::history::read_wav_samples(rig.f.recordings() / first.file_name);
  ASSERT_TRUE(samples.has_value());
  ASSERT_EQ(samples->size(), 16000u);
  // Allows for the rounding of samples on their way through the sound file.
  EXPECT_NEAR((*samples)[0], 0.25f, 1e-4);
  EXPECT_EQ(rig.updates, 2);
  // Nothing half-written is left beside the recordings.
  for (const auto& e : std::filesystem::directory_iterator(rig.f.recordings())) {
    EXPECT_EQ(e.path().extension(), ".wav") << e.path();
  }
}

TEST(DictationHistory, TheLimitIsKeptAndARowThatCannotBeWrittenLeavesNoRecording) {
  Rig rig;
  rig.f.settings->limit = 2;
  for (int i = 0; i < 4; ++i)
    rig.recorder.save(record("text " + std::to_string(i)));
  // Four saves under a limit of 2 leave two rows.
  EXPECT_EQ(rig.f.count(), 2);

  Rig broken;
  // Without its table the insert must fail. The folder then has to be empty, and no update is
  // announced for a row that does not exist.
  velmo_test::history::exec(broken.f.db(), "DROP TABLE transcription_history");
  broken.recorder.save(record("lost"));
  EXPECT_TRUE(std::filesystem::is_empty(broken.f.recordings()));
  EXPECT_EQ(broken.updates, 0);
}

}  // namespace
}  // namespace velmo_app_lib::actions
