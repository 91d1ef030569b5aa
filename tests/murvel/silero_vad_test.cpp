// The Silero model step and its threshold, on small models of the same signature and on the
// real Silero v4 model.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <numbers>
#include <vector>

#include "murvel/murvel.h"
#include "murvel/session.h"

namespace {

// The murvel_*.onnx fixtures give probabilities that can be worked out by hand, so they serve the
// exact checks. kSilero serves the checks that need real speech behaviour or a graph with a rate
// input.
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

  // A fresh detector, so its state starts at 0 and equals the loop index at each step below.
  auto v = murvel::SileroVad::create(kFixtures / "murvel_max.onnx", 0.3f);
  ASSERT_TRUE(v);
  struct Case {
    float value;
    bool voice;
  };
  // Each step adds 1 to the state: subtract it again so the frame alone sets the probability.
  const std::vector<Case> cases = {{0.3f, false}, {0.3001f, true}, {0.1f, false}, {0.9f, true}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // At step i the state is i, so the model sees value - i and answers value: case 1 is 0.3001 -
    // 1 + 1. Keep the exact 0.3 case first, because with an offset of 0 no rounding can move it
    // off the threshold.
    const float offset = static_cast<float>(i);
    auto is_voice = (*v)->is_voice(frame_of(cases[i].value - offset));
    ASSERT_TRUE(is_voice) << is_voice.error();
    EXPECT_EQ(*is_voice, cases[i].voice) << "case " << i;
  }
  // Four steps have run, so h is 4 and the result is about 0.9. The frame needs a name because the
  // returned samples point into it, and a temporary would be gone when the pointers are compared.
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
  // Empty, one short, one long and a larger block: only the exact length may reach the model.
  for (std::size_t n : {0u, 479u, 481u, 512u}) {
    auto r = (*vad)->push_frame(frame_of(0.5f, n));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "expected 480 samples, got " + std::to_string(n));
  }
  // One step taken by a refused frame would give 1.25 here instead of 0.25.
  auto p = (*vad)->probability(frame_of(0.25f));
  ASSERT_TRUE(p);
  EXPECT_FLOAT_EQ(*p, 0.25f);  // the state was not advanced by the refused frames
}

TEST(SileroVad, CreationAndStepErrors) {
  auto missing = murvel::SileroVad::create(kFixtures / "no_such_model.onnx", 0.3f);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to create VAD: ")) << missing.error();
  // The prefix must be followed by the loader's own reason, whose wording is left open.
  EXPECT_GT(missing.error().size(), std::string("Failed to create VAD: ").size());

  // This model loads, so its state shape can only be rejected when the first step runs.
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
  // Absolute values keep positive and negative entries from cancelling to zero.
  for (float x : vad->h())
    sum += std::fabs(x);
  EXPECT_GT(sum, 0.0f);
}

}  // namespace

namespace {

// Binary mode keeps the bytes unchanged. A file that cannot be opened gives an empty string, not
// an error.
std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(SileroVad, TheModelGivenItsRateAsAConstantAnswersAsTheModelFedTheRate) {
  namespace ort = sonvek::ort;
  // The reference side: this session still has its rate input, and the loop below carries h and c
  // for it by hand.
  auto fed = murvel::create_session(kSilero);
  ASSERT_TRUE(fed) << fed.error();
  ASSERT_NE(fed->find_input("sr"), nullptr);
  auto constant = murvel::create_session(kSilero, 16000);
  ASSERT_TRUE(constant) << constant.error();
  EXPECT_EQ(constant->find_input("sr"), nullptr);
  auto vad = murvel::Vad::create(kSilero, 16000);  // takes the rate as a constant
  ASSERT_TRUE(vad) << vad.error();
  // An empty shape makes a scalar, which still holds one value.
  auto sr = ort::Tensor::i64({}, std::vector<std::int64_t>{16000});
  ASSERT_TRUE(sr);
  std::vector<float> h(murvel::Vad::kStateSize, 0.0f), c(murvel::Vad::kStateSize, 0.0f);
  for (int i = 0; i < 40; ++i) {
    // Every five frames the signal switches between silence and a tone, and the tone's frequency
    // factor cycles from 1 to 7. Frames 0 to 4 are silent as (i / 5) % 2 is 0; frame 5 is the
    // first with sound, at factor 6.
    std::vector<float> frame(murvel::kFrameSamples);
    for (std::size_t k = 0; k < frame.size(); ++k)
      frame[k] = 0.3f * std::sin(0.05f * static_cast<float>(k * (i % 7 + 1))) * ((i / 5) % 2);
    auto in = ort::Tensor::f32({1, static_cast<std::int64_t>(frame.size())}, frame);
    auto th = ort::Tensor::f32({2, 1, 64}, h);
    auto tc = ort::Tensor::f32({2, 1, 64}, c);
    ASSERT_TRUE(in && th && tc);
    auto out = fed->run({{"input", *in}, {"sr", *sr}, {"h", *th}, {"c", *tc}});
    ASSERT_TRUE(out) << out.error().message;
    const float expected = (*out->find("output")->f32_data())[0];
    auto hn = *out->find("hn")->f32_data();
    auto cn = *out->find("cn")->f32_data();
    // Feeding this step's state into the next one mirrors what vad does inside. Without it the two
    // sides would run from different states from the second frame on.
    h.assign(hn.begin(), hn.end());
    c.assign(cn.begin(), cn.end());
    auto got = vad->compute(frame);
    ASSERT_TRUE(got) << got.error();
    // The two graphs differ, so their rounding may too; the tolerance allows for that.
    EXPECT_NEAR(*got, expected, 1e-5) << "frame " << i;
  }
}

TEST(SileroVad, OnlyAModelWithARateInputIsRewritten) {
  const std::string model = file_bytes(kSilero);
  auto fixed = murvel::with_fixed_rate(model, 16000);
  ASSERT_TRUE(fixed);
  // A rewritten model no longer has the input, so a second rewrite yields nothing.
  EXPECT_FALSE(murvel::with_fixed_rate(*fixed, 16000)) << "no rate input left";
  EXPECT_FALSE(murvel::with_fixed_rate("", 16000));
  EXPECT_FALSE(murvel::with_fixed_rate("not a model at all", 16000));
  // Half of a real model starts with valid bytes, so this checks that a cut-off file is refused
  // too.
  EXPECT_FALSE(murvel::with_fixed_rate(std::string_view(model).substr(0, model.size() / 2), 16000));
}

}  // namespace
