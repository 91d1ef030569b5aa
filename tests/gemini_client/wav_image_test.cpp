/*
 * Checks build_wav_image by reading its bytes back at fixed offsets, and base64_encode against
 * known texts. Three small readers turn header bytes into numbers and four-letter tags, so each
 * expectation names an offset in the 44-byte header or in the samples after it. The cases run from
 * an empty recording to out-of-range and NaN samples.
 */
#include "gemini_client/wav_image.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace velmo_app_lib::gemini_client {
namespace {

// WAV numbers are little-endian, so the byte at the lowest offset is the least significant. The
// top byte is cast before its shift because it would otherwise be promoted to a signed int, and a
// value of 0x80 or more would reach the sign bit.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t u16_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::string tag_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::string(b.begin() + at, b.begin() + at + 4);
}

TEST(WavImage, EmptyRecordingIsTheBareHeader) {
  const auto wav = build_wav_image({});
  ASSERT_EQ(wav.size(), 44u);
  EXPECT_EQ(tag_at(wav, 0), "RIFF");
  // The RIFF size leaves out the tag and the size field itself: 44 - 8 = 36.
  EXPECT_EQ(u32_at(wav, 4), 36u);
  EXPECT_EQ(tag_at(wav, 8), "WAVE");
  EXPECT_EQ(tag_at(wav, 12), "fmt ");
  EXPECT_EQ(u32_at(wav, 16), 16u);
  EXPECT_EQ(u16_at(wav, 20), 1u);      // PCM
  EXPECT_EQ(u16_at(wav, 22), 1u);      // mono
  EXPECT_EQ(u32_at(wav, 24), 16000u);  // sample rate
  EXPECT_EQ(u32_at(wav, 28), 32000u);  // byte rate
  EXPECT_EQ(u16_at(wav, 32), 2u);      // block align
  EXPECT_EQ(u16_at(wav, 34), 16u);     // bits per sample
  EXPECT_EQ(tag_at(wav, 36), "data");
  EXPECT_EQ(u32_at(wav, 40), 0u);
  // Base64 turns each started group of 3 bytes into 4 characters: 44 bytes make 15 groups, hence
  // 60.
  EXPECT_EQ(base64_encode(wav).size(), 60u);
}

TEST(WavImage, SamplesAreScaledClampedAndCutTowardZero) {
  // The factor is 32767, so -1.0 gives -32767 and -32768 appears just when clamping. 0.5 gives
  // 16383.5, cut to 16383, and NaN becomes silence.
  const std::pair<float, std::int16_t> cases[] = {
      {1.0f, 32767},     {-1.0f, -32767},
      {1.5f, 32767},     {-2.0f, -32768},
      {0.5f, 16383},     {-0.5f, -16383},
      {0.0f, 0},         {std::numeric_limits<float>::quiet_NaN(), 0},
      {INFINITY, 32767}, {-INFINITY, -32768},
  };
  std::vector<float> samples;
  for (const auto& c : cases)
    samples.push_back(c.first);
  const auto wav = build_wav_image(samples);
  ASSERT_EQ(wav.size(), 44 + 2 * samples.size());
  EXPECT_EQ(u32_at(wav, 40), 2 * samples.size());
  EXPECT_EQ(u32_at(wav, 4), 36 + 2 * samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(static_cast<std::int16_t>(u16_at(wav, 44 + 2 * i)), cases[i].second)
        << cases[i].first;
  }

  // 0.25 * 32767 = 8191.75, cut to 8191 = 0x1FFF, which is stored low byte first as FF 1F.
  const float quarter = 0.25f;
  const auto one = build_wav_image({&quarter, 1});
  ASSERT_EQ(one.size(), 46u);
  EXPECT_EQ(u32_at(one, 40), 2u);
  EXPECT_EQ(one[44], 0xFF);
  EXPECT_EQ(one[45], 0x1F);
}

TEST(WavImage, Base64IsStandardPaddedWithoutLineBreaks) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="},
  };
  for (const auto& [in, out] : cases) {
    const std::vector<std::uint8_t> bytes(in.begin(), in.end());
    EXPECT_EQ(base64_encode(bytes), out) << in;
  }
  // 300 bytes are 100 full groups, so 400 characters without padding, long enough to show an
  // encoder that wraps its lines.
  const std::vector<std::uint8_t> long_input(300, 0xAB);
  const auto text = base64_encode(long_input);
  EXPECT_EQ(text.size(), 400u);
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace velmo_app_lib::gemini_client
