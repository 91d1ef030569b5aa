// Sample conversion, down-mixing and the padding of short recordings.
#include <gtest/gtest.h>

#include "audio_toolkit/audio/samples.h"

namespace {

using namespace velmo_app_lib::audio_toolkit::audio;

// The integer formats map onto -1 to just under 1 by dividing by the magnitude of their lowest
// value, and unsigned bytes are first centred on 128. So 0 gives (0 - 128) / 128 = -1, while 255
// gives 127 / 128 = 0.9921875 and never reaches 1. Floats pass through unscaled.
TEST(Samples, ConversionOfEachFormat) {
  EXPECT_FLOAT_EQ(to_f32(std::uint8_t{128}), 0.0f);
  EXPECT_FLOAT_EQ(to_f32(std::uint8_t{0}), -1.0f);
  EXPECT_FLOAT_EQ(to_f32(std::uint8_t{255}), 0.9921875f);
  EXPECT_FLOAT_EQ(to_f32(std::int8_t{-128}), -1.0f);
  EXPECT_FLOAT_EQ(to_f32(std::int8_t{64}), 0.5f);
  EXPECT_FLOAT_EQ(to_f32(std::int16_t{-32768}), -1.0f);
  EXPECT_FLOAT_EQ(to_f32(std::int16_t{16384}), 0.5f);
  EXPECT_FLOAT_EQ(to_f32(std::int32_t{-2147483647 - 1}), -1.0f);
  EXPECT_FLOAT_EQ(to_f32(std::int32_t{1073741824}), 0.5f);
  EXPECT_FLOAT_EQ(to_f32(0.25f), 0.25f);
}

TEST(Samples, DownMixAveragesCompleteFramesAndDropsATrailingPart) {
  std::vector<float> out;
  const std::vector<float> stereo = {0.5f, -0.5f, 1.0f, 0.0f, 0.25f};
  mix_to_mono(std::span<const float>(stereo), 2, out);
  EXPECT_EQ(out, (std::vector<float>{0.0f, 0.5f}));

  // The length argument counts samples, not bytes. Seven samples in three channels make two
  // frames: (0.5 + 0.5 - 1) / 3 = 0 and a silent one. The trailing 100 belongs to no complete
  // frame.
  const std::vector<std::int16_t> three = {16384, 16384, -32768, 0, 0, 0, 100};
  ASSERT_TRUE(mix_bytes_to_mono(three.data(), three.size(), SampleFormat::I16, 3, out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FLOAT_EQ(out[0], 0.0f);
  EXPECT_FLOAT_EQ(out[1], 0.0f);

  const std::vector<std::uint8_t> mono = {128, 0, 255};
  ASSERT_TRUE(mix_bytes_to_mono(mono.data(), mono.size(), SampleFormat::U8, 1, out));
  EXPECT_EQ(out, (std::vector<float>{0.0f, -1.0f, 0.9921875f}));

  // The buffer is reused: an empty chunk leaves it empty.
  mix_to_mono(std::span<const float>(), 2, out);
  EXPECT_TRUE(out.empty());
  // A format the mixer does not take is reported through the return value, so callers have to
  // check it before using the output.
  const std::vector<double> f64 = {0.5};
  EXPECT_FALSE(mix_bytes_to_mono(f64.data(), 1, SampleFormat::F64, 1, out));
}

TEST(Samples, PaddingOfShortRecordings) {
  struct Case {
    std::size_t in;
    std::size_t out;
  };
  // The length jumps at 16000: 15999 samples grow to 20000, while 16000 stay as they are. An empty
  // recording stays empty and does not turn into pure silence.
  for (const Case c : {Case{0, 0}, Case{1, 20000}, Case{8000, 20000}, Case{15999, 20000},
                       Case{16000, 16000}, Case{30000, 30000}}) {
    std::vector<float> s(c.in, 0.5f);
    pad_short_recording(s);
    ASSERT_EQ(s.size(), c.out) << c.in;
    // Only padded cases have an element at index c.in, and for c.in == 0 the unsigned c.in - 1
    // would wrap around.
    if (c.in > 0 && c.in < 16000) {
      EXPECT_EQ(s[c.in - 1], 0.5f);
      EXPECT_EQ(s[c.in], 0.0f);
      EXPECT_EQ(s.back(), 0.0f);
    }
  }
}

// The ranking does not follow sample width: I16 beats the wider I32. The two 8-bit formats tie, so
// the score alone cannot choose between them.
TEST(Samples, FormatScores) {
  EXPECT_GT(sample_format_score(SampleFormat::F32), sample_format_score(SampleFormat::I16));
  EXPECT_GT(sample_format_score(SampleFormat::I16), sample_format_score(SampleFormat::I32));
  EXPECT_GT(sample_format_score(SampleFormat::I32), sample_format_score(SampleFormat::U8));
  EXPECT_EQ(sample_format_score(SampleFormat::U8), sample_format_score(SampleFormat::I8));
}

}  // namespace
