// The generated model of the dictation tests decodes one sentence from any sound.
#include <gtest/gtest.h>

#include <random>

#include "sonvek/sonvek.h"

namespace sonvek::engines::parakeet {
namespace {

TEST(DictationModel, AnySoundOfAFrameOrMoreIsTheSentence) {
  ParakeetEngine engine;
  ASSERT_TRUE(engine.load_model(std::filesystem::path(VELMO_FIXTURES_DIR) / "dictation_model", true)
                  .has_value());
  // The fixed seed gives the same noise on each run, so a failure can be repeated.
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  // The shortest input is exactly one frame of 1280 samples; 20000 is no whole number of frames,
  // so a partial last frame is covered too.
  for (std::size_t n : {1280u, 20000u, 48000u}) {
    std::vector<float> audio(n);
    for (auto& s : audio)
      s = noise(rng);
    auto r = engine.transcribe_samples(audio);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->text, "The quick brown fox jumps over the lazy dog.") << n;
  }
  // With 1000 samples there is not even one frame, which gives empty text and not an error.
  auto silent = engine.transcribe_samples(std::vector<float>(1000, 0.0f));
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->text, "");
}

}  // namespace
}  // namespace sonvek::engines::parakeet
