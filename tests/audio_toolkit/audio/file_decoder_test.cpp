// Media files of every supported container decoded to 16 kHz mono, and the files that cannot be.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "audio_toolkit/audio/file_decoder.h"
#include "support/temp_dir.h"

namespace {

using namespace velmo_app_lib::audio_toolkit::audio;
namespace fs = std::filesystem;

const fs::path kMedia = fs::path(VELMO_FIXTURES_DIR) / "media";
// Two tests build file names from this list, so an entry added here needs both a tone and a speech
// file with that extension under kMedia.
const std::vector<std::string> kExtensions = {"mp3", "wav", "flac", "ogg",  "m4a", "aac",
                                              "wma", "mp4", "mkv",  "webm", "avi"};

// read appends to out and returns how many samples it added, so one vector gathers the whole file
// and the first 0 ends the loop.
std::vector<float> read_all(FileSampleStream& s) {
  std::vector<float> out;
  while (s.read(out, 100000) > 0) {
  }
  return out;
}

// Uses EXPECT because ASSERT only works in functions that return void. A file that fails to open
// records the failure and yields an empty vector, so callers check the size before they measure
// it.
std::vector<float> decode(const fs::path& path) {
  auto s = FileSampleStream::open(path);
  EXPECT_TRUE(s) << path << ": " << (s ? "" : s.error());
  return s ? read_all(*s) : std::vector<float>{};
}

// Root mean square over the half-open range from..to. The range must lie inside v and hold at
// least one sample: an empty one would divide zero by zero and give NaN.
double rms(const std::vector<float>& v, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i)
    sum += double(v[i]) * v[i];
  return std::sqrt(sum / double(to - from));
}

TEST(FileDecoder, EveryContainerGivesTheToneAtSixteenKilohertz) {
  // The left channel holds a 0.5 sine, the right one silence: the mono mix is a 0.25 sine.
  for (const auto& ext : kExtensions) {
    SCOPED_TRACE(ext);
    auto s = FileSampleStream::open(kMedia / ("tone." + ext));
    ASSERT_TRUE(s) << s.error();
    // Neither file rate is 16000, so each container has to pass through the resampler.
    EXPECT_EQ(s->file_rate(), ext == "webm" ? 48000u : 44100u);
    EXPECT_TRUE(s->resamples());
    const auto all = read_all(*s);
    EXPECT_EQ(s->delivered_samples(), all.size());
    // 3 s, give or take the encoders' padding.
    EXPECT_NEAR(double(all.size()), 48000.0, 1600.0);
    // Stops here when the file is short, because the checks below index up to sample 39999.
    ASSERT_GT(all.size(), 40000u);
    // The window runs from 0.5 s to 2.5 s, clear of padding at either end. A sine of peak 0.25 has
    // an RMS of 0.25 / sqrt(2), about 0.177.
    EXPECT_NEAR(rms(all, 8000, 40000), 0.25 / std::numbers::sqrt2, 0.02);
    int crossings = 0;
    // Starts at 8001 because each step looks at the sample before it. A tone changes sign twice a
    // cycle, so 880 cycles in 2 s give about 1760 crossings, halved below.
    for (std::size_t i = 8001; i < 40000; ++i)
      crossings += (all[i - 1] < 0) != (all[i] < 0);
    EXPECT_NEAR(crossings / 2.0, 440.0 * 2, 10.0);  // 2 s of a 440 Hz tone
  }
}

TEST(FileDecoder, EveryContainerGivesTheSpeechOfTheWaveFile) {
  const auto reference = decode(kMedia / "speech.wav");
  ASSERT_GT(reference.size(), 16000u);
  const double level = rms(reference, 0, reference.size());
  for (const auto& ext : kExtensions) {
    SCOPED_TRACE(ext);
    const auto all = decode(kMedia / ("speech." + ext));
    // 1600 samples are 0.1 s at 16 kHz. Lossy formats change the samples themselves, so only
    // length and loudness are compared with the wave file.
    EXPECT_NEAR(double(all.size()), double(reference.size()), 1600.0);
    ASSERT_FALSE(all.empty());
    EXPECT_NEAR(rms(all, 0, all.size()), level, level * 0.2);
  }
}

TEST(FileDecoder, StereoIsTheMeanOfItsChannelsAtTheFileRate) {
  auto d = FileDecoder::open(kMedia / "tone.wav");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->sample_rate(), 44100u);
  EXPECT_EQ(d->channels(), 2u);
  std::vector<float> all;
  // decode_more appends as well, and its false marks the end of the file.
  while (d->decode_more(all)) {
  }
  // Three seconds with one mono sample for each stereo pair, not two. The count is exact because
  // nothing is resampled at this level.
  ASSERT_EQ(all.size(), 3u * 44100u);
  for (std::size_t k = 0; k < all.size(); ++k) {
    // Rebuilds the left channel as the 16-bit integers in the file. Dividing by 32768 scales to
    // floats, and the further halving is the mean with the silent right channel: 16383 becomes
    // about 0.25.
    const double left = std::round(16383 * std::sin(2 * std::numbers::pi * 440 * k / 44100.0));
    ASSERT_FLOAT_EQ(all[k], float(left / 32768.0 / 2.0)) << k;
  }
  // Asking again after the end must keep reporting the end.
  EXPECT_FALSE(d->decode_more(all));
}

TEST(FileDecoder, SixteenKilohertzMonoIsHandedOutUnchangedInPieces) {
  auto s = FileSampleStream::open(kMedia / "long65.wav");
  ASSERT_TRUE(s) << s.error();
  EXPECT_FALSE(s->resamples());
  std::vector<float> all;
  std::vector<std::size_t> pieces;
  // The file lasts 65 s, which is 1040000 samples: two full pieces of 480000 and a last one of
  // 80000.
  while (std::size_t n = s->read(all, 480000))
    pieces.push_back(n);
  EXPECT_EQ(pieces, (std::vector<std::size_t>{480000, 480000, 80000}));
  EXPECT_EQ(s->decoded_samples(), 1040000u);
  // The tone repeats every 400 samples, and 7 shares no factor with 400, so the stride still
  // visits every phase of the wave while checking a seventh of the samples.
  for (std::size_t k = 0; k < all.size(); k += 7) {
    const double v = std::round(8000 * std::sin(2 * std::numbers::pi * 440 * k / 16000.0));
    ASSERT_EQ(all[k], float(v / 32768.0)) << k;
  }
  EXPECT_EQ(s->read(all, 10), 0u);
}

TEST(FileDecoder, FilesThatCannotBeOpenedSaySo) {
  velmo_test::TempDir dir;
  const auto fifo = dir.path() / "pipe.wav";  // opening it for reading would wait for a writer
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Both special files must be refused by their type before any reading: /dev/zero never ends, and
  // the pipe has no writer.
  const struct {
    fs::path path;
    std::string error;  // the whole text, or its beginning when it ends with ": "
  } cases[] = {
      {dir.path() / "missing.mp3", "File not found: " + (dir.path() / "missing.mp3").string()},
      {dir.path(), "Failed to open file: Is a directory"},
      {"/dev/zero", "Failed to open file: not a regular file"},
      {fifo, "Failed to open file: not a regular file"},
      {kMedia / "not_audio.wav", "Unsupported audio format: "},
      {kMedia / "truncated.m4a", "Unsupported audio format: "},
      {kMedia / "video_only.mp4", "No audio track found in file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto s = FileSampleStream::open(c.path);
    ASSERT_FALSE(s);
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(s.error().starts_with(c.error)) << s.error();
      EXPECT_GT(s.error().size(), c.error.size()) << "the cause follows";
    } else {
      EXPECT_EQ(s.error(), c.error);
    }
  }
}

// A 16-bit mono PCM wave file of `samples` samples that declares `rate`.
void write_wav(const fs::path& path, std::uint32_t rate, std::uint32_t samples) {
  std::string d;
  // Wave files store numbers with the lowest byte first, so the bytes are written by shifts and do
  // not depend on the host.
  const auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
      d.push_back(char(v >> (8 * i)));
  };
  const auto u16 = [&](std::uint16_t v) {
    d.push_back(char(v));
    d.push_back(char(v >> 8));
  };
  d += "RIFF";
  // Counts the bytes after this field: 4 for WAVE, 24 for the format chunk, 8 for the data header,
  // then 2 for each sample.
  u32(36 + samples * 2);
  d += "WAVEfmt ";
  u32(16);
  // Format 1 is PCM; the next field is the channel count.
  u16(1);
  u16(1);
  u32(rate);
  // Bytes per second, then bytes per sample frame and bits per sample. All three follow from
  // 16-bit mono and must change together.
  u32(rate * 2);
  u16(2);
  u16(16);
  d += "data";
  u32(samples * 2);
  // The cast turns -1000 into 64536, which has the same 16 bits as the signed value.
  for (std::uint32_t i = 0; i < samples; ++i)
    u16(std::uint16_t(i % 2 ? 1000 : -1000));
  // The temporary stream is closed at the end of the statement, so the file is complete before a
  // test opens it.
  std::ofstream(path, std::ios::binary) << d;
}

TEST(FileDecoder, SampleRatesOutsideTheBoundsAreRefusedSoTheOutputStaysSmall) {
  velmo_test::TempDir dir;
  // The pairs 3999/4000 and 768000/768001 show that both bounds are themselves accepted.
  const struct {
    std::uint32_t rate;
    bool accepted;
  } cases[] = {{1, false},    {100, false},   {3999, false},   {4000, true},    {8000, true},
               {48000, true}, {768000, true}, {768001, false}, {2000000, false}};
  constexpr std::uint32_t kSamples = 4000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    const auto path = dir.path() / ("rate-" + std::to_string(c.rate) + ".wav");
    write_wav(path, c.rate, kSamples);
    auto s = FileSampleStream::open(path);
    if (!c.accepted) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error(), "Unsupported sample rate: " + std::to_string(c.rate) +
                               " Hz (supported: 4000 to 768000 Hz)");
      continue;
    }
    ASSERT_TRUE(s) << s.error();
    const auto all = read_all(*s);
    // No more than the length at 16 kHz (the resampler's last part-filled block aside), so at
    // most four times the samples read.
    EXPECT_LE(double(all.size()), kSamples * 16000.0 / c.rate);
    // The worst case is the lowest accepted rate: 4000 samples at 4000 Hz last one second, which
    // is 16000 samples at 16 kHz.
    EXPECT_LE(all.size(), 4 * kSamples);
  }
}

TEST(FileDecoder, AFileWithoutSamplesOpensAndEndsAtOnce) {
  auto s = FileSampleStream::open(kMedia / "empty.wav");
  ASSERT_TRUE(s) << s.error();
  std::vector<float> out;
  EXPECT_EQ(s->read(out, 480000), 0u);
  EXPECT_EQ(s->decoded_samples(), 0u);
}

TEST(FileDecoder, DamagedPacketsAreSkipped) {
  // A tenth of the file overwritten: what surrounds it still decodes.
  const auto reference = decode(kMedia / "speech.mp3");
  const auto damaged = decode(kMedia / "damaged.mp3");
  // With a tenth of the file overwritten, up to a fifth of the audio may go missing. The upper
  // bound allows 0.1 s more than the intact file gives.
  EXPECT_GT(damaged.size(), reference.size() * 8 / 10);
  EXPECT_LE(damaged.size(), reference.size() + 1600);
}

TEST(FileDecoder, ReadsNoOtherFileThanTheOneChosen) {
  // Containers that name other files (a concatenation list, a playlist) get nothing from them.
  velmo_test::TempDir dir;
  // The file the lists name really exists beside them. Without it the test would pass merely
  // because the name leads nowhere.
  fs::copy_file(kMedia / "tone.wav", dir.path() / "tone.wav");
  const std::pair<std::string, std::string> lists[] = {
      {"list.mp3", "ffconcat version 1.0\nfile 'tone.wav'\n"},
      {"list.ffconcat", "ffconcat version 1.0\nfile 'tone.wav'\n"},
      {"play.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXTINF:3.0,\ntone.wav\n#EXT-X-ENDLIST\n"},
      {"play.mp3", "#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXTINF:3.0,\n" +
                       (dir.path() / "tone.wav").string() + "\n#EXT-X-ENDLIST\n"},
  };
  for (const auto& [name, text] : lists) {
    SCOPED_TRACE(name);
    std::ofstream(dir.path() / name) << text;
    auto s = FileSampleStream::open(dir.path() / name);
    // Both outcomes satisfy the test: the list is refused, or it opens and delivers no samples.
    if (!s) continue;  // refused outright
    std::vector<float> out;
    EXPECT_EQ(s->read(out, 480000), 0u);
  }
}

}  // namespace
