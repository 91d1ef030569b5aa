// Framing into 480-sample frames, resampling to 16 kHz and the flush at the end.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "audio_toolkit/audio/resampler.h"

namespace {

using namespace velmo_app_lib::audio_toolkit::audio;

// Gathers copies of the frames, since a sink only gets a view of the samples. total counts each
// frame as a full one, which holds after finish but not after flush, whose last frame may be
// shorter.
struct Collected {
  std::vector<std::vector<float>> frames;
  // The returned function points back to this object, which must stay in place while the function
  // is in use.
  FrameResampler::FrameSink sink() {
    return [this](std::span<const float> f) { frames.emplace_back(f.begin(), f.end()); };
  }
  std::size_t total() const { return frames.size() * FrameResampler::kFrameSamples; }
};

TEST(FrameResampler, FramingAt16kHz) {
  struct Case {
    std::vector<std::size_t> chunks;
    std::size_t frames_before_finish;
    std::size_t frames_after_finish;
  };
  // 1000 samples fill two frames and leave 40, which finish turns into a third. The chunks adding
  // up to 960 leave nothing over, so finish adds no frame there.
  const std::vector<Case> cases = {
      {{100}, 0, 1}, {{480}, 1, 1}, {{479, 1}, 1, 1}, {{1000}, 2, 3}, {{300, 300, 300, 60}, 2, 2},
      {{}, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = FrameResampler::create(16000);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->resamples());
    Collected out;
    // Samples are numbered from 1 across the chunks, so a zero can only be padding. After pushing,
    // next is one past the last number used.
    float next = 1.0f;
    for (std::size_t n : c.chunks) {
      std::vector<float> chunk(n);
      for (auto& x : chunk)
        x = next++;
      r->push(chunk, out.sink());
    }
    EXPECT_EQ(out.frames.size(), c.frames_before_finish);
    r->finish(out.sink());
    ASSERT_EQ(out.frames.size(), c.frames_after_finish);
    // Samples come out in order, the last frame padded with zeros.
    float expect = 1.0f;
    for (const auto& f : out.frames) {
      ASSERT_EQ(f.size(), 480u);
      for (float x : f) {
        // Below next there are still real samples to come; from there on each one must be zero.
        if (expect < next) {
          ASSERT_EQ(x, expect);
          ++expect;
        } else {
          ASSERT_EQ(x, 0.0f);
        }
      }
    }
    EXPECT_EQ(r->pending(), 0u);
  }
}

TEST(FrameResampler, ChunkOf100ThenFinishGivesOneFrameOf100AndZeros) {
  auto r = FrameResampler::create(16000);
  ASSERT_TRUE(r);
  Collected out;
  r->push(std::vector<float>(100, 0.5f), out.sink());
  r->finish(out.sink());
  ASSERT_EQ(out.frames.size(), 1u);
  EXPECT_EQ(std::count(out.frames[0].begin(), out.frames[0].end(), 0.5f), 100);
  EXPECT_EQ(std::count(out.frames[0].begin(), out.frames[0].end(), 0.0f), 380);
}

TEST(FrameResampler, ResamplesToSixteenKilohertz) {
  // Covers a whole-number ratio, a fractional one and a rate below the target, where samples have
  // to be added.
  for (std::uint32_t rate : {48000u, 44100u, 8000u}) {
    auto r = FrameResampler::create(rate);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->resamples());
    Collected out;
    // One second of a 440 Hz tone, in 10 ms chunks.
    const std::size_t n = rate;
    std::vector<float> tone(n);
    for (std::size_t i = 0; i < n; ++i) {
      tone[i] = 0.5f * std::sin(2.0f * std::numbers::pi_v<float> * 440.0f * i / rate);
    }
    for (std::size_t off = 0; off < n; off += rate / 100) {
      r->push(std::span<const float>(tone).subspan(off, std::min<std::size_t>(rate / 100, n - off)),
              out.sink());
    }
    r->finish(out.sink());
    // About 16000 samples: the converter's delay keeps a few ms back.
    EXPECT_GT(out.total(), 15000u) << rate;
    EXPECT_LT(out.total(), 17000u) << rate;
    // The tone keeps its level: RMS of a 0.5 sine is about 0.354 (checked in the middle).
    std::vector<float> all;
    for (const auto& f : out.frames)
      all.insert(all.end(), f.begin(), f.end());
    double sum = 0;
    // Half a second from the middle, 8000 samples, away from the start and the padded end.
    for (std::size_t i = 4000; i < 12000; ++i)
      sum += all[i] * all[i];
    EXPECT_NEAR(std::sqrt(sum / 8000), 0.3536, 0.01) << rate;
    // Zero crossings show the pitch: about 880 per second at 440 Hz.
    int crossings = 0;
    for (std::size_t i = 4001; i < 12000; ++i)
      crossings += (all[i - 1] < 0) != (all[i] < 0);
    // Half a second at 880 crossings a second gives 440.
    EXPECT_NEAR(crossings, 440, 6) << rate;
  }
}

TEST(FrameResampler, FinishPadsAPartialInputChunk) {
  auto r = FrameResampler::create(48000);
  ASSERT_TRUE(r);
  Collected out;
  r->push(std::vector<float>(1500, 0.25f), out.sink());  // one full chunk of 1024, 476 left over
  // 1024 samples at 48 kHz shrink to about 341 at 16 kHz, less than one frame, so the count may
  // still be zero here.
  const std::size_t before = out.total();
  r->finish(out.sink());
  EXPECT_GT(out.total(), before);  // the partial chunk was processed
  EXPECT_EQ(r->pending(), 0u);
  EXPECT_EQ(out.total() % 480, 0u);
}

TEST(FrameResampler, FlushHandsTheLastFrameOverUnpadded) {
  for (std::uint32_t rate : {16000u, 48000u}) {
    auto r = FrameResampler::create(rate);
    ASSERT_TRUE(r);
    Collected out;
    r->push(std::vector<float>(1500, 0.25f), out.sink());
    r->flush(out.sink());
    EXPECT_EQ(r->pending(), 0u);
    ASSERT_FALSE(out.frames.empty());
    // Written as i + 1 < size so that no unsigned subtraction is needed; the last frame is left
    // out because it may be short.
    for (std::size_t i = 0; i + 1 < out.frames.size(); ++i)
      EXPECT_EQ(out.frames[i].size(), 480u);
    // Only at 16 kHz do the samples pass through unchanged, so only there is the length of the
    // last frame known exactly.
    if (rate == 16000) {
      EXPECT_EQ(out.frames.back().size(), 1500u - 3 * 480u);  // the 60 samples left, no zeros
      EXPECT_EQ(out.frames.back().back(), 0.25f);
    }
  }
}

TEST(FrameResampler, RefusesARateOfZero) {
  auto r = FrameResampler::create(0);
  // Must stop the test when a resampler was made, because error may only be read when there is no
  // value.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to create resampler");
}

}  // namespace
