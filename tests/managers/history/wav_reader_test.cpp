/*
 * Checks how WAV files become the 16 kHz mono floats that transcription takes. Files are built
 * byte by byte, some are damaged on purpose, and read_wav must return either scaled samples or an
 * exact error text. to_mono_16k is then tested on its own with in-memory audio for mixing, length,
 * pitch and loudness. The last tests run read_wav_samples, which joins both stages, and show that
 * the rate limit holds in the reader and in the converter alike.
 */
#include "managers/history/wav_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "managers/history/history_test_support.h"

namespace velmo_test::history {
namespace {

using ::testing::ElementsAre;
using ::testing::FloatEq;
using ::testing::HasSubstr;

// One file image with its outcome. An empty error marks a success, so a file without samples,
// where both fields are empty, is expected to read well.
struct WavCase {
  std::string name;
  std::string bytes;
  std::vector<float> samples;  // expected on success
  std::string error;           // expected error text, empty on success
};

void PrintTo(const WavCase& c, std::ostream* os) {
  *os << c.name;
}

class WavTable : public ::testing::TestWithParam<WavCase> {};

TEST_P(WavTable, ReadsOrFailsWithItsText) {
  const auto& c = GetParam();
  TempDir dir;
  fs::path file = dir.path() / "r.wav";
  write_file(file, c.bytes);
  auto r = mh::read_wav(file);
  if (c.error.empty()) {
    ASSERT_TRUE(r.has_value()) << r.error().text();
    // The sizes must match before the loop indexes both vectors, so a mismatch ends the test here.
    ASSERT_EQ(r->samples.size(), c.samples.size());
    for (std::size_t i = 0; i < c.samples.size(); ++i) {
      // FloatEq allows a difference of 4 units in the last place, enough for rounding in the
      // scaling but not for a different divisor.
      EXPECT_THAT(r->samples[i], FloatEq(c.samples[i])) << i;
    }
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
  }
}

// Builds raw 8-bit samples. These are unsigned with silence at 128, so 255 stands for 127 and 0
// for -128.
std::string byte(int v) {
  return std::string(1, static_cast<char>(v));
}

// Both extremes and silence. Samples are divided by 32767, so 32767 gives exactly 1.0 and -32768
// lands slightly below -1.0. 8-bit values are first multiplied by 256: 255 becomes 127 * 256 /
// 32767, about 0.992.
const std::string kPcm = pcm16({32767, -32768, 0});

// wav_bytes() writes the fmt chunk's size at byte 16 and its block align at byte 32.
std::string patch16(std::string bytes, std::size_t at, std::uint16_t v) {
  // Low byte first, as in the file. The length stays the same, so later offsets still hold.
  bytes[at] = static_cast<char>(v & 0xFF);
  bytes[at + 1] = static_cast<char>(v >> 8);
  return bytes;
}

// The fmt chunk claims `size` bytes; the bytes after them up to the next chunk stay in place.
std::string with_fmt_size(std::string bytes, std::uint16_t size) {
  // The size field has four bytes, of which the lower two are replaced; the upper two are already
  // zero for the chunks built here.
  return patch16(std::move(bytes), 16, size);
}

// A 17-byte fmt chunk: one trailing byte of its own and one of padding before the next chunk.
std::string with_odd_fmt(const std::string& bytes) {
  // The fmt data starts at byte 20, so a 16-byte chunk ends at 36 and a 40-byte one at 60. The
  // unsigned cast keeps the size byte from being sign-extended.
  const std::size_t end = 20 + (static_cast<unsigned char>(bytes[16]) | bytes[17] << 8);
  // The two bytes go in right at that end and push the data chunk back by 2. The size grows by
  // one, to 17 or 41, because padding is not counted in a chunk's size.
  std::string out = bytes.substr(0, end) + std::string("\x07\x00", 2) + bytes.substr(end);
  return with_fmt_size(out, static_cast<std::uint16_t>(end - 20 + 1));
}

// Each damaged file breaks one rule, so its exact text shows which check fired. The LIST chunk
// declares 3 bytes but takes up 4, and a reader that ignored the padding byte would miss the data
// chunk. The truncated file keeps 3 of 6 data bytes, one and a half samples. Three 16-bit values
// in stereo make 6 bytes, not a multiple of the 4-byte frame, and a frame of 3 bytes cannot be
// shared by two channels.
INSTANTIATE_TEST_SUITE_P(
    History, WavTable,
    ::testing::Values(
        WavCase{"Pcm16", wav_bytes(1, 1, 16000, 2, 16, kPcm), {1.0f, -32768.0f / 32767.0f, 0.0f}},
        // 8-bit samples land in the same range as 16-bit ones.
        WavCase{"Pcm8",
                wav_bytes(1, 1, 16000, 1, 8, byte(255) + byte(128) + byte(0)),
                {127.0f * 256 / 32767, 0.0f, -128.0f * 256 / 32767}},
        WavCase{"Extensible16",
                wav_bytes(0xFFFE, 1, 16000, 2, 16, kPcm),
                {1.0f, -32768.0f / 32767.0f, 0.0f}},
        WavCase{"OddChunkSkipped",
                wav_bytes(1, 1, 16000, 2, 16, pcm16({100}),
                          std::string("LIST\x03\x00\x00\x00"
                                      "abc\x00",
                                      12)),
                {100.0f / 32767}},
        WavCase{"NoSamples", wav_bytes(1, 1, 16000, 2, 16, ""), {}},
        WavCase{"Float32",
                wav_bytes(3, 1, 16000, 4, 32, std::string(8, '\0')),
                {},
                "The sample format differs from the destination format."},
        WavCase{"Pcm24",
                wav_bytes(1, 1, 16000, 3, 24, std::string(6, '\0')),
                {},
                "The sample has more bits than the destination type."},
        WavCase{"Pcm12In2Bytes",
                wav_bytes(1, 1, 16000, 2, 12, kPcm),
                {},
                "The wave format of the file is not supported."},
        WavCase{"Adpcm",
                wav_bytes(2, 1, 16000, 2, 4, kPcm),
                {},
                "The wave format of the file is not supported."},
        WavCase{"NoRiff",
                "RIFX" + wav_bytes(1, 1, 16000, 2, 16, kPcm).substr(4),
                {},
                "Ill-formed WAVE file: no RIFF tag found"},
        WavCase{"NoWave",
                std::string("RIFF\x04\x00\x00\x00WAVX", 12),
                {},
                "Ill-formed WAVE file: no WAVE tag found"},
        WavCase{"NoFmt",
                std::string("RIFF\x0c\x00\x00\x00WAVEdata\x00\x00\x00\x00", 20),
                {},
                "Ill-formed WAVE file: missing fmt chunk"},
        WavCase{"Truncated",
                wav_bytes(1, 1, 16000, 2, 16, kPcm).substr(0, 44 + 3),
                {},
                "Failed to read enough bytes."},
        WavCase{"ShortHeader", std::string("RIF"), {}, "Failed to read enough bytes."},
        WavCase{"ZeroChannels",
                wav_bytes(1, 0, 16000, 2, 16, kPcm),
                {},
                "Ill-formed WAVE file: file contains zero channels"},
        WavCase{"ZeroRate",
                wav_bytes(1, 1, 0, 2, 16, kPcm),
                {},
                "Ill-formed WAVE file: sample rate is zero"},
        // Rates no capture device records at are refused; the edges of the range are read.
        WavCase{"Rate1Hz",
                wav_bytes(1, 1, 1, 2, 16, kPcm),
                {},
                "Ill-formed WAVE file: sample rate 1 Hz is outside 4000 to 768000 Hz"},
        WavCase{"Rate3999Hz",
                wav_bytes(1, 1, 3999, 2, 16, kPcm),
                {},
                "Ill-formed WAVE file: sample rate 3999 Hz is outside 4000 to 768000 Hz"},
        WavCase{"Rate768001Hz",
                wav_bytes(1, 1, 768001, 2, 16, kPcm),
                {},
                "Ill-formed WAVE file: sample rate 768001 Hz is outside 4000 to 768000 Hz"},
        WavCase{
            "Rate4000Hz", wav_bytes(1, 1, 4000, 2, 16, kPcm), {1.0f, -32768.0f / 32767.0f, 0.0f}},
        WavCase{"Rate768000Hz",
                wav_bytes(1, 1, 768000, 2, 16, kPcm),
                {1.0f, -32768.0f / 32767.0f, 0.0f}},
        // The fmt chunk's size: one byte short of the plain or the extensible form is refused
        // (the byte left over reads as padding); an odd size is padded before the next chunk.
        WavCase{"Fmt15Bytes",
                with_fmt_size(wav_bytes(1, 1, 16000, 2, 16, kPcm), 15),
                {},
                "Ill-formed WAVE file: invalid fmt chunk size"},
        WavCase{"ExtensibleFmt39Bytes",
                with_fmt_size(wav_bytes(0xFFFE, 1, 16000, 2, 16, kPcm), 39),
                {},
                "Ill-formed WAVE file: invalid extensible fmt chunk size"},
        WavCase{"OddFmtPadded",
                with_odd_fmt(wav_bytes(1, 1, 16000, 2, 16, kPcm)),
                {1.0f, -32768.0f / 32767.0f, 0.0f}},
        WavCase{"OddExtensibleFmtPadded",
                with_odd_fmt(wav_bytes(0xFFFE, 1, 16000, 2, 16, kPcm)),
                {1.0f, -32768.0f / 32767.0f, 0.0f}},
        // Frames that do not split into whole samples per channel, and data of a part frame.
        WavCase{"BlockAlignNotPerChannel",
                patch16(wav_bytes(1, 2, 16000, 1, 8, std::string(6, '\x80')), 32, 3),
                {},
                "Ill-formed WAVE file: invalid block align"},
        WavCase{"StereoDataOfHalfAFrame",
                wav_bytes(1, 2, 16000, 2, 16, pcm16({1, 2, 3})),
                {},
                "Ill-formed WAVE file: data chunk length is not a multiple of the block size"}),
    [](const auto& info) { return info.param.name; });

TEST(WavReader, OpenFailuresCarryTheSystemMessage) {
  TempDir dir;
  auto missing = mh::read_wav(dir.path() / "missing.wav");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "No such file or directory");

  // The link's target is a valid recording, so the refusal can come only from the link itself.
  write_file(dir.path() / "real.wav", wav_bytes(1, 1, 16000, 2, 16, kPcm));
  fs::create_symlink(dir.path() / "real.wav", dir.path() / "link.wav");
  auto link = mh::read_wav(dir.path() / "link.wav");
  ASSERT_FALSE(link.has_value()) << "symbolic links are not followed";
  EXPECT_EQ(link.error().text(), "Too many levels of symbolic links");

  fs::create_directory(dir.path() / "dir.wav");
  // The message for a directory is left open; what matters is that opening it does not count as an
  // empty recording.
  EXPECT_FALSE(mh::read_wav(dir.path() / "dir.wav").has_value());
}

TEST(WavConversion, StereoIsDownMixed) {
  // Two interleaved frames are averaged: (0.5, -0.5) gives 0 and (1.0, 0.0) gives 0.5. The rate is
  // already 16 kHz, so resampling has no part in the result.
  mh::WavAudio audio{2, 16000, {0.5f, -0.5f, 1.0f, 0.0f}};
  auto mono = mh::to_mono_16k(std::move(audio));
  ASSERT_TRUE(mono.has_value());
  EXPECT_THAT(*mono, ElementsAre(FloatEq(0.0f), FloatEq(0.5f)));
}

// Counts rising zero crossings: the frequency in Hz of a one-second sine.
int rising_crossings(const std::vector<float>& s) {
  int n = 0;
  // Starts at 1 because each sample is compared with the one before it. A sample of exactly zero
  // counts as risen, so a crossing through zero is counted once.
  for (std::size_t i = 1; i < s.size(); ++i)
    n += (s[i - 1] < 0 && s[i] >= 0) ? 1 : 0;
  return n;
}

class Resampling : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(Resampling, KeepsDurationAndPitch) {
  const std::uint32_t rate = GetParam();
  mh::WavAudio audio{1, rate, {}};
  // As many samples as the rate make exactly one second, so the number of crossings equals the
  // frequency in Hz.
  for (std::uint32_t i = 0; i < rate; ++i) {
    audio.samples.push_back(0.5f *
                            static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * i / rate)));
  }
  auto out = mh::to_mono_16k(std::move(audio));
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_NEAR(static_cast<double>(out->size()), 16000.0, 2.0);
  // The sine starts at zero with no negative sample before it, so its first rise is not counted
  // and the ideal result is 439; the tolerance covers that and the resampler's edges.
  EXPECT_NEAR(rising_crossings(*out), 440, 2);
  float peak = 0;
  for (float v : *out)
    peak = std::max(peak, std::abs(v));
  // One cycle at 16 kHz has about 36 samples, so some sample lies close to the true peak. A larger
  // difference would mean that resampling changed the volume.
  EXPECT_NEAR(peak, 0.5f, 0.02f);
}

// One rate below the target and three above it: 48000 divides evenly by 3, while 22050 and 44100
// have no whole-number ratio to 16000.
INSTANTIATE_TEST_SUITE_P(History, Resampling, ::testing::Values(8000u, 22050u, 44100u, 48000u));

TEST(WavSamples, AnAbsurdRateIsAnErrorNotAHugeAllocation) {
  // Two million samples at 1 Hz would resample to 32 billion: an allocation that cannot succeed.
  TempDir dir;
  write_file(dir.path() / "slow.wav",
             wav_bytes(1, 1, 1, 2, 16, pcm16(std::vector<std::int16_t>(2000000, 1000))));
  auto samples = mh::read_wav_samples(dir.path() / "slow.wav");
  ASSERT_FALSE(samples.has_value());
  EXPECT_THAT(samples.error().text(), HasSubstr("sample rate 1 Hz is outside"));
  // This call skips the file reader, so the converter must check the rate itself before it sizes
  // its output.
  auto direct = mh::to_mono_16k(mh::WavAudio{1, 1, std::vector<float>(2000000, 0.1f)});
  ASSERT_FALSE(direct.has_value());
  EXPECT_THAT(direct.error().text(), HasSubstr("sample rate 1 Hz is outside"));
}

TEST(WavSamples, StoredStereo48kComesOutAs16kMono) {
  TempDir dir;
  std::vector<std::int16_t> frames;
  // Both channels carry the same value, so mixing must leave it at 8000; a sum instead of an
  // average would give 16000.
  for (int i = 0; i < 48000; ++i) {
    frames.push_back(8000);
    frames.push_back(8000);
  }
  write_file(dir.path() / "s.wav", wav_bytes(1, 2, 48000, 2, 16, pcm16(frames)));
  // The message about the loaded file is logged under this target and not the history manager's,
  // so the default capture would miss it.
  LogCapture log("velmo_app_lib::audio_toolkit::audio::utils");
  auto samples = mh::read_wav_samples(dir.path() / "s.wav");
  ASSERT_TRUE(samples.has_value()) << samples.error().text();
  EXPECT_NEAR(static_cast<double>(samples->size()), 16000.0, 2.0);
  // Index 8000 is about the middle of the output, away from the ends where a resampler may distort
  // a constant signal.
  EXPECT_NEAR((*samples)[8000], 8000.0f / 32767, 1e-3);
  // The logged count is that of the stored values, 48000 frames times 2 channels, before mixing
  // and resampling.
  EXPECT_TRUE(log.contains("DEBUG Loaded WAV file: \"" + (dir.path() / "s.wav").string() +
                           "\" (96000 samples)"));
}

}  // namespace
}  // namespace velmo_test::history
