// SenseVoice input features: 80-band log-mel filter bank, low-frame-rate stacking and
// normalisation.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace sonvek::engines::sense_voice {

inline constexpr std::size_t kMelBins = 80;
inline constexpr std::size_t kFrameLength = 400;  // 25 ms at 16 kHz
inline constexpr std::size_t kFrameShift = 160;   // 10 ms
inline constexpr std::size_t kFftSize = 512;

// Row-major rows x cols values.
struct FeatureMatrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<float> data;
};

// Hamming window of the frame length.
std::vector<double> hamming_window();
// kMelBins triangles over the kFftSize / 2 + 1 power bins, row-major.
std::vector<double> mel_filter_bank();

// Log-mel energies, one row per 25 ms frame every 10 ms; samples are multiplied by 32768 unless
// `samples_normalized`. Fewer samples than one frame give no rows.
FeatureMatrix compute_fbank(std::span<const float> samples, bool samples_normalized);

// Row i joins rows i*shift .. i*shift+window-1; no rows when there are fewer than `window`.
// window and shift must be at least 1.
FeatureMatrix apply_lfr(const FeatureMatrix& fbank, std::size_t window, std::size_t shift);

// value j of every row becomes (value + neg_mean[j]) * inv_stddev[j]; both lists must hold at
// least `cols` values.
void apply_cmvn(FeatureMatrix& features, std::span<const float> neg_mean,
                std::span<const float> inv_stddev);

}  // namespace sonvek::engines::sense_voice
