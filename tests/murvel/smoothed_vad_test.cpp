// The smoothing wrapper: onset, hangover, pre-roll, errors and reset, driven by a scripted inner
// detector.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "murvel/murvel.h"

namespace {

// Answers from a script: 'v' voice, '.' not voice, 'e' an error. Frames carry their number.
class ScriptedDetector final : public murvel::VoiceActivityDetector {
 public:
  explicit ScriptedDetector(std::string script) : script_(std::move(script)) {}
  std::expected<murvel::VadFrame, std::string> push_frame(std::span<const float> f) override {
    auto v = is_voice(f);
    if (!v) return std::unexpected(v.error());
    return *v ? murvel::VadFrame::speech(f) : murvel::VadFrame::noise();
  }
  std::expected<bool, std::string> is_voice(std::span<const float>) override {
    const char c = pos_ < script_.size() ? script_[pos_] : '.';
    ++pos_;
    if (c == 'e') return std::unexpected(std::string("inner failure"));
    return c == 'v';
  }
  void reset() override { ++resets; }
  int resets = 0;

 private:
  std::string script_;
  std::size_t pos_ = 0;
};

std::vector<float> numbered(int n) {
  return std::vector<float>(4, static_cast<float>(n));
}

// The frame numbers each push returns: -1 for Noise, -2 for an error.
struct VadRun {
  std::vector<std::vector<int>> returned;  // per push: the frame numbers returned
  std::vector<int> all;                    // every frame number kept, in order
};

VadRun run(const std::string& script, std::size_t prefill, std::size_t hangover, std::size_t onset,
           ScriptedDetector** inner_out = nullptr) {
  auto inner = std::make_unique<ScriptedDetector>(script);
  if (inner_out != nullptr) *inner_out = inner.get();
  murvel::SmoothedVad vad(std::move(inner), prefill, hangover, onset);
  VadRun r;
  for (std::size_t i = 0; i < script.size(); ++i) {
    auto f = numbered(static_cast<int>(i));
    auto res = vad.push_frame(f);
    std::vector<int> got;
    if (!res) {
      got.push_back(-2);
    } else if (res->is_speech()) {
      for (std::size_t k = 0; k < res->samples.size(); k += 4) {
        got.push_back(static_cast<int>(res->samples[k]));
        r.all.push_back(static_cast<int>(res->samples[k]));
      }
    } else {
      got.push_back(-1);
    }
    r.returned.push_back(got);
  }
  return r;
}

std::vector<int> range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i <= to; ++i)
    v.push_back(i);
  return v;
}

TEST(SmoothedVad, OnsetHangoverAndPreRoll) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<int> kept;
  };
  const std::string pad20(20, '.');
  const std::vector<Case> cases = {
      {"single voice frame never starts speech", pad20 + "v" + pad20, {}},
      {"two voice frames start speech with up to 14 earlier frames", pad20 + "vv", range(6, 21)},
      {"onset at the very start holds all frames seen", "...vv", range(0, 4)},
      {"15 hangover frames after the last voice frame", pad20 + "vv" + pad20, range(6, 21 + 15)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.script, 15, 15, 2).all, c.kept) << c.name;
  }
  // The 16th non-voice frame after speech returns Noise.
  const VadRun r = run("vv" + std::string(16, '.'), 15, 15, 2);
  EXPECT_EQ(r.returned[1], (std::vector<int>{0, 1}));
  EXPECT_EQ(r.returned[16], (std::vector<int>{16}));
  EXPECT_EQ(r.returned[17], (std::vector<int>{-1}));
}

TEST(SmoothedVad, PreRollNeverRepeatsFramesAlreadyReturned) {
  // Speech ends after frame 1 + 3 hangover frames; a new onset follows at once.
  const VadRun r =
      run("vv...."
          "..vv",
          15, 3, 2);
  // Every frame comes back at most once and in order.
  std::vector<int> sorted = r.all;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, r.all);
  EXPECT_EQ(std::adjacent_find(r.all.begin(), r.all.end()), r.all.end());
  EXPECT_EQ(r.all, range(0, 9));  // 0-4 speech+hangover, 5 noise, 6-9 as the new pre-roll
}

TEST(SmoothedVad, ErrorsPassThroughAndLeaveCountersAlone) {
  // v, error, v: the error neither counts nor breaks the run of voice frames.
  const VadRun r = run("vev", 15, 15, 2);
  EXPECT_EQ(r.returned[1], (std::vector<int>{-2}));
  EXPECT_EQ(r.returned[2], (std::vector<int>{0, 1, 2}));  // the failed frame stayed in the window
}

TEST(SmoothedVad, ResetClearsSmoothingNotTheInnerDetector) {
  ScriptedDetector* inner = nullptr;
  auto owned = std::make_unique<ScriptedDetector>("vv...vv");
  inner = owned.get();
  murvel::SmoothedVad vad(std::move(owned), 15, 15, 2);
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(vad.push_frame(numbered(i)));
  EXPECT_TRUE(vad.in_speech());
  vad.reset();
  EXPECT_FALSE(vad.in_speech());
  EXPECT_EQ(vad.window_size(), 0u);
  EXPECT_EQ(inner->resets, 0);
  // After a reset a single voice frame is not yet speech.
  for (int i = 2; i < 5; ++i)
    ASSERT_FALSE(vad.push_frame(numbered(i))->is_speech());
  EXPECT_FALSE(vad.push_frame(numbered(5))->is_speech());
  auto onset = vad.push_frame(numbered(6));
  ASSERT_TRUE(onset->is_speech());
  EXPECT_EQ(onset->samples.size(), 5u * 4u);  // frames 2-6 since the reset
}

TEST(SmoothedVad, IsVoiceAdvancesLikePushFrame) {
  murvel::SmoothedVad a(std::make_unique<ScriptedDetector>(".vv.."), 15, 1, 2);
  murvel::SmoothedVad b(std::make_unique<ScriptedDetector>(".vv.."), 15, 1, 2);
  for (int i = 0; i < 5; ++i) {
    auto f = numbered(i);
    auto pushed = a.push_frame(f);
    auto voice = b.is_voice(f);
    ASSERT_TRUE(pushed && voice);
    EXPECT_EQ(pushed->is_speech(), *voice) << i;
  }
}

}  // namespace
