/*
 * Decides for each 30 ms audio frame whether it counts as speech and which samples to keep. The
 * model gives a probability and the threshold turns it into yes or no; SmoothedVad takes those
 * answers, decides when speech starts and ends, and keeps recent frames so that a start can
 * include what came just before it. State carries over between calls, so frames have to be offered
 * once each and in order.
 */
#include "murvel/detector.h"

#include <fmt/format.h>

namespace murvel {

std::expected<std::unique_ptr<SileroVad>, std::string> SileroVad::create(
    const std::filesystem::path& model, float threshold) {
  auto vad = Vad::create(model, 16000);
  if (!vad) return std::unexpected(fmt::format("Failed to create VAD: {}", vad.error()));
  return std::unique_ptr<SileroVad>(new SileroVad(std::move(*vad), threshold));
}

std::expected<float, std::string> SileroVad::probability(std::span<const float> frame) {
  if (frame.size() != kFrameSamples) {
    return std::unexpected(fmt::format("expected {} samples, got {}", kFrameSamples, frame.size()));
  }
  auto p = vad_.compute(frame);
  if (!p) return std::unexpected(fmt::format("Silero VAD error: {}", p.error()));
  return *p;
}

std::expected<bool, std::string> SileroVad::is_voice(std::span<const float> frame) {
  auto p = probability(frame);
  if (!p) return std::unexpected(std::move(p.error()));
  return *p > threshold_;
}

std::expected<VadFrame, std::string> SileroVad::push_frame(std::span<const float> frame) {
  auto voice = is_voice(frame);
  if (!voice) return std::unexpected(std::move(voice.error()));
  return *voice ? VadFrame::speech(frame) : VadFrame::noise();
}

SmoothedVad::SmoothedVad(std::unique_ptr<VoiceActivityDetector> inner, std::size_t prefill_frames,
                         std::size_t hangover_frames, std::size_t onset_frames)
    : inner_(std::move(inner)),
      prefill_frames_(prefill_frames),
      hangover_frames_(hangover_frames),
      onset_frames_(onset_frames) {}

std::expected<VadFrame, std::string> SmoothedVad::push_frame(std::span<const float> frame) {
  // Copied because a later pre-roll needs the samples after the caller's buffer may be gone. The
  // window holds the current frame and the pre-roll, 16 frames with a prefill of 15.
  window_.push_back(Frame{std::vector<float>(frame.begin(), frame.end()), false});
  while (window_.size() > prefill_frames_ + 1)
    window_.pop_front();

  auto voice = inner_->is_voice(frame);
  if (!voice) return std::unexpected(std::move(voice.error()));

  Frame& current = window_.back();
  if (in_speech_) {
    if (*voice) {
      hangover_counter_ = hangover_frames_;
    } else if (hangover_counter_ == 0) {
      // The counter is tested before it is lowered: with a hangover of 15, 15 quiet frames still
      // count as speech and the 16th ends it.
      in_speech_ = false;
      return VadFrame::noise();
    } else {
      --hangover_counter_;
    }
    current.returned = true;
    return VadFrame::speech(current.samples);
  }

  if (!*voice) {
    onset_counter_ = 0;
    return VadFrame::noise();
  }
  ++onset_counter_;
  // With an onset of 2 the first voice frame is answered as noise, but with a non-zero prefill it
  // stays in the window and is returned with the second.
  if (onset_counter_ < onset_frames_) return VadFrame::noise();

  in_speech_ = true;
  hangover_counter_ = hangover_frames_;
  onset_counter_ = 0;
  output_.clear();
  for (Frame& f : window_) {
    if (f.returned) continue;  // kept by the previous speech already
    output_.insert(output_.end(), f.samples.begin(), f.samples.end());
    f.returned = true;
  }
  return VadFrame::speech(output_);
}

// Advances the state just as push_frame() does, so calling both for one frame counts it twice.
std::expected<bool, std::string> SmoothedVad::is_voice(std::span<const float> frame) {
  auto r = push_frame(frame);
  if (!r) return std::unexpected(std::move(r.error()));
  return r->is_speech();
}

void SmoothedVad::reset() {
  window_.clear();
  output_.clear();
  hangover_counter_ = 0;
  onset_counter_ = 0;
  in_speech_ = false;
}

std::expected<std::unique_ptr<VoiceActivityDetector>, std::string> create_recorder_vad(
    const std::filesystem::path& model) {
  auto silero = SileroVad::create(model, 0.3f);
  if (!silero) return std::unexpected(std::move(silero.error()));
  return std::make_unique<SmoothedVad>(std::move(*silero), 15, 15, 2);
}

}  // namespace murvel
