// The Silero model step and its threshold, on small models of the same signature and on the
// real Silero v4 model.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "murvel/murvel.h"

namespace {

const std::filesystem::path kFixtures = VELMO_FIXTURES_DIR;
const std::filesystem::path kSilero =
    std::filesystem::path(VELMO_RESOURCES_DIR) / "models" / "silero_vad_v4.onnx";

std::vector<float> frame_of(float value, std::size_t n = murvel::kFrameSamples) {
  return std::vector<float>(n, value);
}

TEST(SileroVad, ThresholdIsStrictAndStateFeedsBack) {
  // Probability = max(frame) + h[0,0,0]; the model adds 1 to h at every step.
  auto vad = murvel::SileroVad::create(kFixtures / "murvel_max.onnx", 0.3f);
  ASSERT_TRUE(vad) << vad.error();
  auto first = (*vad)->probability(frame_of(0.3f));
  ASSERT_TRUE(first) << first.error();
  EXPECT_FLOAT_EQ(*first, 0.3f);
  auto second = (*vad)->probability(frame_of(-0.5f));
  ASSERT_TRUE(second);
  EXPECT_FLOAT_EQ(*second, 0.5f);  // h went from 0 to 1

  auto v = murvel::SileroVad::create(kFixtures / "murvel_max.onnx", 0.3f);
  ASSERT_TRUE(v);
  struct Case {
    float value;
    bool voice;
  };
  // Each step adds 1 to the state: subtract it again so the frame alone sets the probability.
  const std::vector<Case> cases = {{0.3f, false}, {0.3001f, true}, {0.1f, false}, {0.9f, true}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const float offset = static_cast<float>(i);
    auto is_voice = (*v)->is_voice(frame_of(cases[i].value - offset));
    ASSERT_TRUE(is_voice) << is_voice.error();
    EXPECT_EQ(*is_voice, cases[i].voice) << "case " << i;
  }
  std::vector<float> f = frame_of(0.9f - 4.0f);
  auto pushed = (*v)->push_frame(f);
  ASSERT_TRUE(pushed);
  ASSERT_TRUE(pushed->is_speech());
  EXPECT_EQ(pushed->samples.data(), f.data());  // the caller's own frame
  EXPECT_EQ(pushed->samples.size(), murvel::kFrameSamples);
}

TEST(SileroVad, WrongFrameLengthFailsWithoutAModelStep) {
  auto vad = murvel::SileroVad::create(kFixtures / "murvel_max.onnx", 0.3f);
  ASSERT_TRUE(vad);
  for (std::size_t n : {0u, 479u, 481u, 512u}) {
    auto r = (*vad)->push_frame(frame_of(0.5f, n));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "expected 480 samples, got " + std::to_string(n));
  }
  auto p = (*vad)->probability(frame_of(0.25f));
  ASSERT_TRUE(p);
  EXPECT_FLOAT_EQ(*p, 0.25f);  // the state was not advanced by the refused frames
}

TEST(SileroVad, CreationAndStepErrors) {
  auto missing = murvel::SileroVad::create(kFixtures / "no_such_model.onnx", 0.3f);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to create VAD: ")) << missing.error();
  EXPECT_GT(missing.error().size(), std::string("Failed to create VAD: ").size());

  auto bad = murvel::SileroVad::create(kFixtures / "murvel_badstate.onnx", 0.3f);
  ASSERT_TRUE(bad) << bad.error();
  auto r = (*bad)->is_voice(frame_of(0.5f));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Silero VAD error: ")) << r.error();
  EXPECT_NE(r.error().find("[2, 1, 64]"), std::string::npos) << r.error();
}

TEST(SileroVad, RealModelRunsWithItsScalarRate) {
  auto vad = murvel::Vad::create(kSilero, 16000);
  ASSERT_TRUE(vad) << vad.error();
  auto silence = vad->compute(frame_of(0.0f));
  ASSERT_TRUE(silence) << silence.error();
  EXPECT_LT(*silence, 0.3f);
  EXPECT_GE(*silence, 0.0f);
  // The state moves away from zero after a step.
  float sum = 0.0f;
  for (float x : vad->h())
    sum += std::fabs(x);
  EXPECT_GT(sum, 0.0f);
}

}  // namespace
