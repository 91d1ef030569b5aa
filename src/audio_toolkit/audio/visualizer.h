// The microphone level meter: 16 frequency bands between 400 Hz and 4 kHz from each window of
// 512 samples, as levels in [0, 1].
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace velmo_app_lib::audio_toolkit::audio {

// Receives the 16 levels; called on the recorder worker thread.
using LevelCallback = std::function<void(std::vector<float>)>;

class AudioVisualizer {
 public:
  static constexpr std::size_t kWindowSize = 512;
  static constexpr std::size_t kBandCount = 16;

  explicit AudioVisualizer(std::uint32_t sample_rate);
  AudioVisualizer(AudioVisualizer&&) noexcept;
  AudioVisualizer& operator=(AudioVisualizer&&) = delete;
  ~AudioVisualizer();

  // Collects the chunk; once 512 samples are there, returns their levels and drops everything
  // collected.
  std::optional<std::vector<float>> feed(std::span<const float> chunk);
  void reset() { buffer_.clear(); }

  const std::array<std::pair<std::size_t, std::size_t>, kBandCount>& bands() const {
    return bands_;
  }

 private:
  std::array<float, kWindowSize> window_{};
  std::array<std::pair<std::size_t, std::size_t>, kBandCount> bands_{};
  std::vector<float> buffer_;
  float* spectrum_ = nullptr;  // fftwf_complex[512]
  void* plan_ = nullptr;
};

// The smoothing pass across bands, in place from low to high (band 0 and 15 unchanged).
void smooth_levels(std::span<float> levels);

}  // namespace velmo_app_lib::audio_toolkit::audio
