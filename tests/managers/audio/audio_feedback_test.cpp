// The feedback sounds: their files, the output device choice, the volume and the switches.
#include <gtest/gtest.h>

#include "audio_feedback/audio_feedback.h"
#include "managers/audio/fake_audio_host.h"

namespace {

using namespace velmo_app_lib::audio_feedback;
using namespace velmo_app_lib::managers::audio;
using velmo_test::FakeAudioHost;

// Everything a playback needs, on a fake host that records what was played. Members are built in
// declaration order, so host and settings must stay above ctx, which takes both. A new instance
// starts with no plays recorded.
struct Feedback {
  std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
  std::shared_ptr<MemoryAudioSettingsStore> settings = std::make_shared<MemoryAudioSettingsStore>();
  FeedbackContext ctx{settings, host, folder_resource_resolver(VELMO_RESOURCES_DIR)};
};

TEST(FeedbackSounds, FourShortFilesInTwoThemes) {
  Feedback f;
  for (auto theme : {SoundTheme::Marimba, SoundTheme::Bubble}) {
    for (auto kind : {SoundKind::Start, SoundKind::Stop}) {
      auto path = get_sound_path(f.ctx, theme, kind);
      ASSERT_TRUE(path);
      const std::string expect = std::string(sound_theme_name(theme)) +
                                 (kind == SoundKind::Start ? "_start.wav" : "_stop.wav");
      EXPECT_EQ(path->filename(), expect);
      EXPECT_EQ(path->parent_path(), std::filesystem::path(VELMO_RESOURCES_DIR) / "sounds");
      auto sound = decode_sound_file(*path);
      ASSERT_TRUE(sound) << sound.error();
      // The samples of all channels share one vector, so dividing by the channels gives frames and
      // dividing by the rate gives seconds: 8000 samples in 2 channels at 8000 Hz last 0.5 s. The
      // cast comes first so that neither division drops its fraction.
      const double seconds =
          static_cast<double>(sound->samples.size()) / sound->channels / sound->rate;
      EXPECT_GT(seconds, 0.05) << expect;
      EXPECT_LT(seconds, 1.0) << expect;
      float peak = 0.0f;
      for (float s : sound->samples)
        peak = std::max(peak, std::abs(s));
      EXPECT_GT(peak, 0.5f) << expect;
      EXPECT_LE(peak, 1.0f) << expect;
    }
  }
  // A resolver without a folder yields no path at all, which the caller sees as an empty result.
  FeedbackContext none{f.settings, f.host, folder_resource_resolver({})};
  EXPECT_FALSE(get_sound_path(none, SoundTheme::Bubble, SoundKind::Start));
}

TEST(FeedbackSounds, OutputDeviceAndVolume) {
  struct Case {
    std::optional<std::string> selected;
    std::string played_on;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "spk0"},  {"Default", "spk0"},
      {"default", "spk0"},  // a device name like any other: not found, the default plays
      {"HDMI Output", "hdmi"}, {"Gone Headphones", "spk0"},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each case, or the count of exactly one play below would grow from case
    // to case.
    Feedback f;
    f.settings->update([&](AudioSettings& s) {
      s.selected_output_device = c.selected;
      s.audio_feedback_volume = 0.5f;
    });
    auto path = get_sound_path(f.ctx, SoundTheme::Marimba, SoundKind::Stop);
    ASSERT_TRUE(play_sound_file(f.ctx, *path));
    auto plays = f.host->plays();
    ASSERT_EQ(plays.size(), 1u);
    EXPECT_EQ(plays[0].device_id, c.played_on) << c.selected.value_or("-");
    EXPECT_EQ(plays[0].volume, 0.5f);
    // The recorded peak already includes the volume: 0.8 * 0.5 = 0.4. Applying the volume twice
    // would give 0.2.
    EXPECT_NEAR(plays[0].peak, 0.4f, 0.01f);  // the files peak at 0.8
  }
}

TEST(FeedbackSounds, FailuresAndSwitches) {
  Feedback f;
  auto missing = play_sound_file(f.ctx, std::filesystem::path(VELMO_BINARY_DIR) / "none.wav");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  play_sound_file_logged(f.ctx, "/nonexistent/sound.wav");  // only logged

  // Not a sound file.
  auto garbage = play_sound_file(f.ctx, std::filesystem::path(VELMO_SOURCE_DIR) / "CMakeLists.txt");
  EXPECT_FALSE(garbage);

  // No device is selected here, so without a default output there is nothing left to play on.
  f.host->default_output.reset();
  auto path = get_sound_path(f.ctx, SoundTheme::Bubble, SoundKind::Start);
  EXPECT_FALSE(play_sound_file(f.ctx, *path));
  f.host->default_output = "spk0";
  // The default output is back by now, so the error can come only from the listing. A selected
  // name that is not in the list falls back to the default, but a list that cannot be read ends
  // the playback with its error.
  f.host->list_error = "server gone";
  f.settings->update([](AudioSettings& s) { s.selected_output_device = "HDMI Output"; });
  auto listed = play_sound_file(f.ctx, *path);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "server gone");
  // None of the failed attempts above may leave a play behind.
  EXPECT_TRUE(f.host->plays().empty());

  Feedback off;
  off.settings->update([](AudioSettings& s) { s.audio_feedback = false; });
  play_start_feedback(off.ctx);
  EXPECT_FALSE(play_stop_feedback(off.ctx));
  EXPECT_TRUE(off.host->plays().empty());

  Feedback on;
  // The play is counted right after this call without waiting, which holds only because the call
  // blocks. The stop sound below is judged by its return value instead, true here and false with
  // the feedback switched off.
  play_start_feedback(on.ctx);  // blocks until played
  ASSERT_EQ(on.host->plays().size(), 1u);
  EXPECT_TRUE(play_stop_feedback(on.ctx));
}

}  // namespace
