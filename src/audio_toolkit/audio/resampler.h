// Resampling of mono audio to 16 kHz (libsoxr) and cutting it into 30 ms frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace velmo_app_lib::audio_toolkit::audio {

inline constexpr std::uint32_t kTargetRate = 16000;

class FrameResampler {
 public:
  using FrameSink = std::function<void(std::span<const float>)>;
  static constexpr std::size_t kChunkIn = 1024;
  static constexpr std::size_t kFrameSamples = 480;

  // "Failed to create resampler" when libsoxr refuses the rate.
  static std::expected<FrameResampler, std::string> create(std::uint32_t input_rate);

  FrameResampler(FrameResampler&&) noexcept;
  FrameResampler& operator=(FrameResampler&&) noexcept;
  ~FrameResampler();

  // Resamples in chunks of 1024 input samples (none at 16 kHz) and calls `sink` with every
  // completed frame of 480 samples.
  void push(std::span<const float> data, const FrameSink& sink);
  // Pads a partly filled input chunk with zeros and processes it, then pads a partly filled
  // frame with zeros and hands it over.
  void finish(const FrameSink& sink);
  // Like finish, but hands a partly filled last frame over unpadded.
  void flush(const FrameSink& sink);

  bool resamples() const { return soxr_ != nullptr; }
  std::size_t pending() const { return pending_.size(); }

 private:
  explicit FrameResampler(std::uint32_t input_rate);
  void process_input(const FrameSink& sink);
  void frame(std::span<const float> data, const FrameSink& sink);
  void drain(const FrameSink& sink, bool pad_frame);

  std::uint32_t input_rate_;
  void* soxr_ = nullptr;  // soxr_t
  std::vector<float> input_;
  std::vector<float> output_;
  std::vector<float> pending_;
};

}  // namespace velmo_app_lib::audio_toolkit::audio
