/*
 * Turns microphone samples into a few smoothed loudness levels for a meter. The constructor
 * prepares a window curve, the range of FFT bins for each band and an in-place FFTW plan. Feeding
 * gathers samples until a window is full, then transforms it, averages the power in each band,
 * maps decibels to the range 0 to 1 and smooths across neighbours. One object must not be fed from
 * two threads at once, as its sample and spectrum buffers are shared by every call.
 */
#include "audio_toolkit/audio/visualizer.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>

namespace velmo_app_lib::audio_toolkit::audio {

namespace {
// FFTW's planner is not thread-safe.
std::mutex& planner_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

AudioVisualizer::AudioVisualizer(std::uint32_t sample_rate) {
  for (std::size_t i = 0; i < kWindowSize; ++i) {
    // A Hann curve, 0 at index 0 and 1 at index 256, which fades the window's edges so that
    // cutting the signal there smears less across bins.
    window_[i] = 0.5f * (1.0f - std::cos(2.0f * std::numbers::pi_v<float> * static_cast<float>(i) /
                                         static_cast<float>(kWindowSize)));
  }
  const float rate = static_cast<float>(sample_rate);
  const float nyquist = rate * 0.5f;
  const float f_low = std::min(nyquist, 400.0f);
  const float f_high = std::min(nyquist, 4000.0f);
  const float span = f_high - f_low;
  auto bin = [&](float freq) -> std::size_t {
    const float b = std::floor(freq * static_cast<float>(kWindowSize) / rate);
    // A sample rate of 0 makes the quotient NaN, which lands here as bin 0 instead of an undefined
    // conversion.
    return b <= 0.0f || !std::isfinite(b) ? 0 : static_cast<std::size_t>(b);
  };
  for (std::size_t i = 0; i < kBandCount; ++i) {
    const float a = static_cast<float>(i) / kBandCount;
    const float b = static_cast<float>(i + 1) / kBandCount;
    // Squaring the fractions makes low bands narrow and high ones wide. At 16000 Hz band 0 covers
    // bin 12 alone, and band 15 covers bins 114 to 127.
    std::size_t start = bin(f_low + span * a * a);
    std::size_t end = bin(f_low + span * b * b);
    // Narrow bands can round to nothing: at 48000 Hz band 0 starts and ends at bin 4, so its end
    // becomes 5. Neighbouring bands may then share a bin.
    if (end <= start) end = start + 1;
    bands_[i] = {std::min<std::size_t>(start, kWindowSize / 2),
                 std::min<std::size_t>(end, kWindowSize / 2)};
  }
  buffer_.reserve(1024);
  spectrum_ = reinterpret_cast<float*>(fftwf_alloc_complex(kWindowSize));
  std::lock_guard lock(planner_mutex());
  auto* s = reinterpret_cast<fftwf_complex*>(spectrum_);
  plan_ = fftwf_plan_dft_1d(static_cast<int>(kWindowSize), s, s, FFTW_FORWARD, FFTW_ESTIMATE);
}

// The plan is tied to the spectrum's address, so both pointers move together and the allocation
// stays where it is.
AudioVisualizer::AudioVisualizer(AudioVisualizer&& o) noexcept
    : window_(o.window_),
      bands_(o.bands_),
      buffer_(std::move(o.buffer_)),
      spectrum_(std::exchange(o.spectrum_, nullptr)),
      plan_(std::exchange(o.plan_, nullptr)) {}

AudioVisualizer::~AudioVisualizer() {
  if (plan_ != nullptr) {
    std::lock_guard lock(planner_mutex());
    fftwf_destroy_plan(static_cast<fftwf_plan>(plan_));
  }
  if (spectrum_ != nullptr) fftwf_free(spectrum_);
}

// Each step reads a lower neighbour that is already smoothed, so a peak trails upwards: 0, 1, 0, 0
// becomes 0, 0.7, 0.105, 0.
void smooth_levels(std::span<float> levels) {
  for (std::size_t k = 1; k + 1 < levels.size(); ++k) {
    levels[k] = 0.15f * levels[k - 1] + 0.7f * levels[k] + 0.15f * levels[k + 1];
  }
}

std::optional<std::vector<float>> AudioVisualizer::feed(std::span<const float> chunk) {
  buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
  if (buffer_.size() < kWindowSize) return std::nullopt;

  // Only the first 512 samples are analysed. Subtracting their mean keeps a constant offset from
  // leaking into the low bands.
  float mean = 0.0f;
  for (std::size_t k = 0; k < kWindowSize; ++k)
    mean += buffer_[k];
  mean /= static_cast<float>(kWindowSize);
  auto* s = reinterpret_cast<fftwf_complex*>(spectrum_);
  for (std::size_t k = 0; k < kWindowSize; ++k) {
    s[k][0] = (buffer_[k] - mean) * window_[k];
    s[k][1] = 0.0f;
  }
  fftwf_execute(static_cast<fftwf_plan>(plan_));

  std::vector<float> levels(kBandCount, 0.0f);
  for (std::size_t j = 0; j < kBandCount; ++j) {
    const auto [start, end] = bands_[j];
    if (!(start < end && end <= kWindowSize / 2)) continue;
    float power = 0.0f;
    for (std::size_t k = start; k < end; ++k) {
      const float mag = std::hypot(s[k][0], s[k][1]);
      power += mag * mag;
    }
    const float average = power / static_cast<float>(end - start);
    // The threshold keeps silence away from the logarithm of zero. Levels run from 0 at -55 dB to
    // full scale, and the curve lifts quiet sounds: -31.5 dB gives x = 0.5 and a level of about
    // 0.74. The boost of 1.3 reaches 1 at about -19 dB.
    const float db =
        average > 1e-12f ? 20.0f * std::log10(std::sqrt(average) / kWindowSize) : -80.0f;
    const float x = std::clamp((db + 55.0f) / 47.0f, 0.0f, 1.0f);
    levels[j] = std::clamp(std::pow(1.3f * x, 0.7f), 0.0f, 1.0f);
  }
  smooth_levels(levels);
  buffer_.clear();
  return levels;
}

}  // namespace velmo_app_lib::audio_toolkit::audio
