// The level meter: band edges, levels of known signals, windowing of chunks, smoothing.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "audio_toolkit/audio/visualizer.h"

namespace {

using namespace velmo_app_lib::audio_toolkit::audio;
using Bands = std::vector<std::pair<std::size_t, std::size_t>>;

Bands bands_of(std::uint32_t rate) {
  AudioVisualizer v(rate);
  return Bands(v.bands().begin(), v.bands().end());
}

std::vector<float> tone(float freq, float amplitude, std::uint32_t rate, std::size_t n) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) {
    s[i] = amplitude * std::sin(2.0f * std::numbers::pi_v<float> * freq * i / rate);
  }
  return s;
}

TEST(AudioVisualizer, BandEdges) {
  EXPECT_EQ(bands_of(16000), (Bands{{12, 13},
                                    {13, 14},
                                    {14, 16},
                                    {16, 20},
                                    {20, 24},
                                    {24, 29},
                                    {29, 34},
                                    {34, 41},
                                    {41, 49},
                                    {49, 57},
                                    {57, 67},
                                    {67, 77},
                                    {77, 88},
                                    {88, 101},
                                    {101, 114},
                                    {114, 128}}));
  EXPECT_EQ(bands_of(48000), (Bands{{4, 5},
                                    {4, 5},
                                    {4, 5},
                                    {5, 6},
                                    {6, 8},
                                    {8, 9},
                                    {9, 11},
                                    {11, 13},
                                    {13, 16},
                                    {16, 19},
                                    {19, 22},
                                    {22, 25},
                                    {25, 29},
                                    {29, 33},
                                    {33, 38},
                                    {38, 42}}));
  // Below 800 Hz the Nyquist frequency caps both ends at bin 256: every band is empty and
  // shows 0.
  EXPECT_EQ(bands_of(600), Bands(16, {256, 256}));
  AudioVisualizer low(600);
  auto levels = low.feed(tone(100.0f, 0.5f, 600, 512));
  ASSERT_TRUE(levels);
  EXPECT_EQ(*levels, std::vector<float>(16, 0.0f));
}

TEST(AudioVisualizer, SilenceAndConstantsGiveZeros) {
  for (float value : {0.0f, 0.5f, -1.0f}) {
    AudioVisualizer v(16000);
    auto levels = v.feed(std::vector<float>(512, value));
    ASSERT_TRUE(levels);
    EXPECT_EQ(*levels, std::vector<float>(16, 0.0f)) << value;
  }
}

TEST(AudioVisualizer, ToneLightsItsBand) {
  AudioVisualizer v(16000);
  // 1 kHz falls into bin 32 at 16 kHz: band 6 ([29, 34)).
  auto levels = v.feed(tone(1000.0f, 0.5f, 16000, 512));
  ASSERT_TRUE(levels);
  const auto peak = std::max_element(levels->begin(), levels->end()) - levels->begin();
  EXPECT_EQ(peak, 6);
  EXPECT_GT((*levels)[6], 0.6f);  // full scale, then smoothed with its quieter neighbours
  EXPECT_LT((*levels)[15], 0.2f);
  for (float x : *levels) {
    EXPECT_GE(x, 0.0f);
    EXPECT_LE(x, 1.0f);
  }
  // A quieter tone shows a lower level in the same band.
  auto quiet = v.feed(tone(1000.0f, 0.02f, 16000, 512));
  ASSERT_TRUE(quiet);
  EXPECT_LT((*quiet)[6], (*levels)[6]);
  EXPECT_GT((*quiet)[6], 0.0f);
}

TEST(AudioVisualizer, WindowsOfChunks) {
  AudioVisualizer v(16000);
  // 1500 samples: one vector from the first 512; the rest is dropped.
  EXPECT_TRUE(v.feed(tone(1000.0f, 0.5f, 16000, 1500)));
  EXPECT_FALSE(v.feed(std::vector<float>(511, 0.0f)));
  auto silent = v.feed(std::vector<float>(1, 0.0f));
  ASSERT_TRUE(silent);
  EXPECT_EQ(*silent, std::vector<float>(16, 0.0f));  // nothing of the tone was kept

  // Two chunks of 300: nothing, then one vector from the first 512 of the 600.
  AudioVisualizer w(16000);
  auto t = tone(1000.0f, 0.5f, 16000, 600);
  EXPECT_FALSE(w.feed(std::span<const float>(t).first(300)));
  auto two = w.feed(std::span<const float>(t).subspan(300));
  AudioVisualizer ref(16000);
  auto one = ref.feed(std::span<const float>(t).first(512));
  ASSERT_TRUE(two && one);
  EXPECT_EQ(*two, *one);

  // reset drops what was collected.
  EXPECT_FALSE(w.feed(std::vector<float>(300, 0.3f)));
  w.reset();
  EXPECT_FALSE(w.feed(std::vector<float>(300, 0.3f)));
}

TEST(AudioVisualizer, SmoothingRunsInPlaceFromLowToHigh) {
  std::vector<float> levels(16, 0.0f);
  levels[5] = 1.0f;
  smooth_levels(levels);
  EXPECT_FLOAT_EQ(levels[4], 0.15f);
  EXPECT_FLOAT_EQ(levels[5], 0.7225f);
  EXPECT_FLOAT_EQ(levels[6], 0.108375f);
  EXPECT_FLOAT_EQ(levels[7], 0.01625625f);
  for (int k = 8; k <= 14; ++k)
    EXPECT_FLOAT_EQ(levels[k], 0.15f * levels[k - 1]) << k;
  EXPECT_EQ(levels[15], 0.0f);
  EXPECT_EQ(levels[0], 0.0f);
}

}  // namespace
