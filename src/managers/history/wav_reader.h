// Reads the stored recordings: RIFF WAVE files of 8- or 16-bit integer PCM, any channel count,
// at a sample rate from 4000 to 768000 Hz. Samples come out as 32-bit floats in the 16-bit range
// (value / 32767). No allocation grows beyond a small multiple of the file's size, and a failed
// one is an error value.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "lib/app_error.h"

namespace velmo_app_lib::managers::history {

struct WavAudio {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::vector<float> samples;  // interleaved as stored
};

// Parses the file without following a symbolic link. 8-bit samples are scaled to the 16-bit
// range ((byte - 128) * 256 / 32767).
std::expected<WavAudio, AppError> read_wav(const std::filesystem::path& path);

// Down-mixes to mono (the mean of the channels) and resamples to 16000 Hz when needed.
std::expected<std::vector<float>, AppError> to_mono_16k(WavAudio audio);

// read_wav followed by to_mono_16k: the samples that transcription expects.
std::expected<std::vector<float>, AppError> read_wav_samples(const std::filesystem::path& path);

}  // namespace velmo_app_lib::managers::history
