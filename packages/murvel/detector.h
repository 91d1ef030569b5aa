// Voice-activity detectors: the interface the recorder holds, the thresholded Silero model and
// the smoothing wrapper that adds onset, hangover and pre-roll.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "murvel/vad.h"

namespace murvel {

inline constexpr std::size_t kFrameSamples = 480;  // 30 ms at 16 kHz

// What one offered frame gives: samples to keep (valid until the next call on the same
// detector) or nothing.
struct VadFrame {
  enum class Kind { Speech, Noise };
  Kind kind = Kind::Noise;
  std::span<const float> samples;

  static VadFrame speech(std::span<const float> s) { return {Kind::Speech, s}; }
  static VadFrame noise() { return {}; }
  bool is_speech() const { return kind == Kind::Speech; }
};

class VoiceActivityDetector {
 public:
  virtual ~VoiceActivityDetector() = default;
  virtual std::expected<VadFrame, std::string> push_frame(std::span<const float> frame) = 0;
  virtual std::expected<bool, std::string> is_voice(std::span<const float> frame) = 0;
  // Forgets the history of earlier frames.
  virtual void reset() = 0;
};

// The Silero model with a threshold: a frame is voice when its probability is above it.
class SileroVad final : public VoiceActivityDetector {
 public:
  // "Failed to create VAD: {}" with the session error.
  static std::expected<std::unique_ptr<SileroVad>, std::string> create(
      const std::filesystem::path& model, float threshold);

  std::expected<VadFrame, std::string> push_frame(std::span<const float> frame) override;
  std::expected<bool, std::string> is_voice(std::span<const float> frame) override;
  // Keeps the model's recurrent state.
  void reset() override {}

  // The probability of one frame; "expected 480 samples, got {}" or "Silero VAD error: {}".
  std::expected<float, std::string> probability(std::span<const float> frame);

 private:
  SileroVad(Vad vad, float threshold) : vad_(std::move(vad)), threshold_(threshold) {}
  Vad vad_;
  float threshold_;
};

// Speech starts after `onset_frames` consecutive voice frames and is returned with the frames
// before it (up to `prefill_frames`); it goes on for `hangover_frames` non-voice frames. Frames
// already returned are never returned again as part of a later pre-roll.
class SmoothedVad final : public VoiceActivityDetector {
 public:
  SmoothedVad(std::unique_ptr<VoiceActivityDetector> inner, std::size_t prefill_frames,
              std::size_t hangover_frames, std::size_t onset_frames);

  std::expected<VadFrame, std::string> push_frame(std::span<const float> frame) override;
  std::expected<bool, std::string> is_voice(std::span<const float> frame) override;
  void reset() override;

  bool in_speech() const { return in_speech_; }
  std::size_t window_size() const { return window_.size(); }

 private:
  struct Frame {
    std::vector<float> samples;
    bool returned = false;
  };
  std::deque<Frame> window_;
  std::vector<float> output_;
  std::unique_ptr<VoiceActivityDetector> inner_;
  std::size_t prefill_frames_;
  std::size_t hangover_frames_;
  std::size_t onset_frames_;
  std::size_t hangover_counter_ = 0;
  std::size_t onset_counter_ = 0;
  bool in_speech_ = false;
};

// The recorder's chain: Silero at 16 kHz with threshold 0.3, smoothed with 15 prefill, 15
// hangover and 2 onset frames.
std::expected<std::unique_ptr<VoiceActivityDetector>, std::string> create_recorder_vad(
    const std::filesystem::path& model);

}  // namespace murvel
