/*
 * Computes log-mel features from audio samples, stacks neighbouring rows and normalises the
 * values. compute_fbank frames, filters and transforms the samples, then weighs the power spectrum
 * with the triangles of mel_filter_bank. apply_lfr and apply_cmvn work on the same row-major
 * matrix, so they can follow in turn; after stacking, the normalisation lists must cover the
 * widened rows. The only shared state is the FFT plan, made on first use and kept for the life of
 * the process.
 */
#include "sonvek/engines/sense_voice/features.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <numbers>
#include <utility>

namespace sonvek::engines::sense_voice {
namespace {

// A real transform of n values has n / 2 + 1 distinct bins, here 257.
constexpr std::size_t kBins = kFftSize / 2 + 1;

struct FftwFree {
  void operator()(void* p) const { fftw_free(p); }
};

// The transform runs in double precision: in single precision its rounding, relative to a
// frame's strongest bins, shows in the log energies of weak bands (about 1e-3 after
// pre-emphasis). FFTW's planner is not thread-safe; the plan is made once and then only executed
// (which is), on buffers of the alignment it was planned with.
fftw_plan forward_plan() {
  static std::once_flag once;
  static fftw_plan plan = nullptr;
  std::call_once(once, [] {
    // These buffers serve only for planning and are freed afterwards; each call executes the plan
    // on its own. FFTW_ESTIMATE picks a plan without timing trial transforms.
    std::unique_ptr<double, FftwFree> in(fftw_alloc_real(kFftSize));
    std::unique_ptr<fftw_complex, FftwFree> out(fftw_alloc_complex(kBins));
    plan = fftw_plan_dft_r2c_1d(static_cast<int>(kFftSize), in.get(), out.get(), FFTW_ESTIMATE);
  });
  return plan;
}

// Natural-log form of the mel scale, with 1000 Hz close to 1000 mel; hz() is its exact inverse.
double mel(double hz) {
  return 1127.0 * std::log(1.0 + hz / 700.0);
}
double hz(double mel) {
  return 700.0 * (std::exp(mel / 1127.0) - 1.0);
}

}  // namespace

std::vector<double> hamming_window() {
  std::vector<double> w(kFrameLength);
  for (std::size_t i = 0; i < kFrameLength; ++i) {
    // Dividing by the length minus one makes the window symmetric, with 0.08 at both ends.
    w[i] = 0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                  static_cast<double>(kFrameLength - 1));
  }
  return w;
}

std::vector<double> mel_filter_bank() {
  std::vector<double> edges(kMelBins + 2);
  const double lo = mel(20.0), hi = mel(8000.0);
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const double m = lo + (hi - lo) * static_cast<double>(i) / static_cast<double>(kMelBins + 1);
    // Edges are evenly spaced in mel but kept as fractional bin numbers, 31.25 Hz per bin: 20 Hz
    // is 0.64 and 8000 Hz is 256. Bin 0 therefore gets no weight.
    edges[i] = hz(m) * static_cast<double>(kFftSize) / 16000.0;
  }
  std::vector<double> bank(kMelBins * kBins, 0.0);
  for (std::size_t j = 0; j < kMelBins; ++j) {
    // Neighbouring triangles share edges, and the slopes are straight in frequency, not in mel.
    // The first has edges near 0.64, 1.36 and 2.10, so it weighs bin 1 by about 0.5 and bin 2 by
    // about 0.14.
    const double left = edges[j], centre = edges[j + 1], right = edges[j + 2];
    for (std::size_t k = 0; k < kBins; ++k) {
      const double b = static_cast<double>(k);
      double w = 0;
      if (b > left && b < centre)
        w = (b - left) / (centre - left);
      else if (b >= centre && b < right)
        w = (right - b) / (right - centre);
      bank[j * kBins + k] = w;
    }
  }
  return bank;
}

FeatureMatrix compute_fbank(std::span<const float> samples, bool samples_normalized) {
  FeatureMatrix out;
  out.cols = kMelBins;
  // Must precede the subtraction below, which would wrap around for short input. Only whole frames
  // count: 16000 samples give 15600 / 160 + 1 = 98 rows, and the remaining samples are ignored.
  if (samples.size() < kFrameLength) return out;
  const std::size_t frames = (samples.size() - kFrameLength) / kFrameShift + 1;
  out.rows = frames;
  out.data.resize(frames * kMelBins);

  const std::vector<double> window = hamming_window();
  const std::vector<double> bank = mel_filter_bank();
  // The bins where each triangle is not zero; the others add nothing to its energy.
  std::vector<std::pair<std::size_t, std::size_t>> support(kMelBins, {0, 0});
  for (std::size_t j = 0; j < kMelBins; ++j) {
    const double* w = bank.data() + j * kBins;
    std::size_t lo = 0, hi = kBins;
    // A triangle without any weight ends with lo == hi == kBins, an empty range.
    while (lo < kBins && w[lo] == 0.0)
      ++lo;
    while (hi > lo && w[hi - 1] == 0.0)
      --hi;
    support[j] = {lo, hi};
  }
  const double scale = samples_normalized ? 1.0 : 32768.0;
  fftw_plan plan = forward_plan();
  // fftw_alloc gives the alignment the plan expects; buffers from a plain vector might not have
  // it.
  std::unique_ptr<double, FftwFree> in(fftw_alloc_real(kFftSize));
  std::unique_ptr<fftw_complex, FftwFree> spectrum(fftw_alloc_complex(kBins));
  std::vector<double> power(kBins);

  for (std::size_t t = 0; t < frames; ++t) {
    double* x = in.get();
    const float* src = samples.data() + t * kFrameShift;
    for (std::size_t i = 0; i < kFrameLength; ++i)
      x[i] = static_cast<double>(src[i]) * scale;
    // Pre-emphasis runs backwards so that x[i - 1] is still the unfiltered sample. The first
    // sample has no predecessor and uses itself, which leaves 0.03 of it.
    for (std::size_t i = kFrameLength - 1; i > 0; --i)
      x[i] -= 0.97 * x[i - 1];
    x[0] -= 0.97 * x[0];
    for (std::size_t i = 0; i < kFrameLength; ++i)
      x[i] *= window[i];
    // The frame fills 400 of the 512 inputs; the rest must be zero, not whatever the buffer holds.
    std::fill(x + kFrameLength, x + kFftSize, 0.0);
    fftw_execute_dft_r2c(plan, x, spectrum.get());
    for (std::size_t k = 0; k < kBins; ++k) {
      const double re = spectrum.get()[k][0], im = spectrum.get()[k][1];
      power[k] = re * re + im * im;
    }
    float* row = out.data.data() + t * kMelBins;
    for (std::size_t j = 0; j < kMelBins; ++j) {
      const double* w = bank.data() + j * kBins;
      double energy = 0;
      for (std::size_t k = support[j].first; k < support[j].second; ++k)
        energy += w[k] * power[k];
      // The floor keeps silence finite: zero energy gives about -23.03 instead of minus infinity.
      row[j] = static_cast<float>(std::log(std::max(energy, 1e-10)));
    }
  }
  return out;
}

FeatureMatrix apply_lfr(const FeatureMatrix& fbank, std::size_t window, std::size_t shift) {
  FeatureMatrix out;
  out.cols = fbank.cols * window;
  if (window == 0 || shift == 0 || fbank.rows < window) return out;
  // With 98 rows, window 7 and shift 6 this gives 91 / 6 + 1 = 16 rows; the last joins rows 90 to
  // 96, and row 97 is dropped.
  out.rows = (fbank.rows - window) / shift + 1;
  out.data.resize(out.rows * out.cols);
  for (std::size_t i = 0; i < out.rows; ++i) {
    // Rows lie one after another, so a single copy of window * cols values joins them; they
    // overlap when shift is below window.
    const float* src = fbank.data.data() + i * shift * fbank.cols;
    std::copy(src, src + out.cols, out.data.data() + i * out.cols);
  }
  return out;
}

void apply_cmvn(FeatureMatrix& features, std::span<const float> neg_mean,
                std::span<const float> inv_stddev) {
  const std::size_t cols = features.cols;
  // Lists that are too short leave the features unchanged, without any sign to the caller.
  if (neg_mean.size() < cols || inv_stddev.size() < cols) return;
  for (std::size_t i = 0; i < features.rows; ++i) {
    float* row = features.data.data() + i * cols;
    for (std::size_t j = 0; j < cols; ++j)
      row[j] = (row[j] + neg_mean[j]) * inv_stddev[j];
  }
}

}  // namespace sonvek::engines::sense_voice
