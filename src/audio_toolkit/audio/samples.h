// Sample conversion and down-mixing of captured audio, and the padding of short recordings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/audio_host.h"

namespace velmo_app_lib::audio_toolkit::audio {

using platform::SampleFormat;

// "i8", "i16", "i32", "u8", "f32", "f64" or "other".
const char* sample_format_name(SampleFormat format);
// Bytes per sample (0 for Other).
std::size_t sample_format_size(SampleFormat format);
// The preference among formats of equal range: f32 4, i16 3, i32 2, any other 1.
int sample_format_score(SampleFormat format);
// Whether the capture path converts this format.
bool is_accepted_format(SampleFormat format);

inline float to_f32(float s) {
  return s;
}
inline float to_f32(std::int16_t s) {
  return static_cast<float>(s) / 32768.0f;
}
inline float to_f32(std::int32_t s) {
  return static_cast<float>(static_cast<double>(s) / 2147483648.0);
}
inline float to_f32(std::int8_t s) {
  return static_cast<float>(s) / 128.0f;
}
inline float to_f32(std::uint8_t s) {
  return (static_cast<float>(s) - 128.0f) / 128.0f;
}

// Converts interleaved samples of `channels` channels to mono into `out` (cleared first): each
// complete frame becomes the mean of its samples; a trailing incomplete frame is dropped.
template <typename T>
void mix_to_mono(std::span<const T> data, std::size_t channels, std::vector<float>& out) {
  out.clear();
  if (channels <= 1) {
    out.reserve(data.size());
    for (T s : data)
      out.push_back(to_f32(s));
    return;
  }
  const std::size_t frames = data.size() / channels;
  const float scale = static_cast<float>(channels);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < channels; ++c)
      sum += to_f32(data[f * channels + c]);
    out.push_back(sum / scale);
  }
}

// The same on raw bytes of the given format; false (and `out` empty) for a format outside the
// accepted ones.
bool mix_bytes_to_mono(const void* data, std::size_t sample_count, SampleFormat format,
                       std::size_t channels, std::vector<float>& out);

inline constexpr std::size_t kPaddedLength = 20000;
inline constexpr std::size_t kMinUnpaddedLength = 16000;

// A recording of 1 to 15999 samples gets zeros up to 20000 samples; others stay as they are.
void pad_short_recording(std::vector<float>& samples);

}  // namespace velmo_app_lib::audio_toolkit::audio
