// Audio and video files read as a stream of mono samples: FFmpeg demuxes and decodes the first
// audio track packet by packet, libswresample converts each decoded buffer to 32-bit float and
// mixes its channels to their mean, and the frame resampler brings the result to 16 kHz. Only a
// few packets are held at any time, whatever the file's length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "audio_toolkit/audio/resampler.h"

namespace velmo_app_lib::audio_toolkit::audio {

// The first audio track of a file whose codec FFmpeg can decode, as mono float samples at the
// track's own rate. The demuxer reads the chosen file only: a container that refers to other
// files or addresses (playlists, references) cannot make it open them.
class FileDecoder {
 public:
  // Errors: "File not found: {path}", "Failed to open file: {cause}", "Unsupported audio format:
  // {cause}", "No audio track found in file", "Could not determine sample rate", "Unsupported
  // sample rate: {rate} Hz (supported: 4000 to 768000 Hz)", "Failed to create decoder: {cause}".
  // Decoded frames at a rate outside those bounds are skipped.
  static std::expected<FileDecoder, std::string> open(const std::filesystem::path& path);

  FileDecoder(FileDecoder&&) noexcept;
  FileDecoder& operator=(FileDecoder&&) noexcept;
  ~FileDecoder();

  std::uint32_t sample_rate() const;
  unsigned channels() const;

  // Appends the samples of the next packets to `out` until at least one sample was added;
  // false once the track is exhausted. Packets of other tracks and packets that fail to decode
  // are skipped; a read error ends the track like its end.
  bool decode_more(std::vector<float>& out);

 private:
  struct State;
  explicit FileDecoder(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

// A file's samples as 16 kHz mono, handed out in pieces of the caller's size.
class FileSampleStream {
 public:
  // The decoder's errors, or "Failed to create resampler: {cause}".
  static std::expected<FileSampleStream, std::string> open(const std::filesystem::path& path);

  FileSampleStream(FileSampleStream&&) noexcept;
  FileSampleStream& operator=(FileSampleStream&&) noexcept;
  ~FileSampleStream();

  std::uint32_t file_rate() const { return decoder_.sample_rate(); }
  bool resamples() const { return resampler_.resamples(); }

  // Appends up to `count` samples to `out` and returns how many; fewer only at the end, 0 once
  // everything was handed out.
  std::size_t read(std::vector<float>& out, std::size_t count);

  // Mono samples decoded so far at the file's rate, and 16 kHz samples handed out so far.
  std::uint64_t decoded_samples() const { return decoded_; }
  std::uint64_t delivered_samples() const { return delivered_; }

 private:
  FileSampleStream(FileDecoder decoder, FrameResampler resampler);
  bool refill();

  FileDecoder decoder_;
  FrameResampler resampler_;
  std::vector<float> raw_;    // one batch of decoded samples at the file's rate
  std::vector<float> ready_;  // 16 kHz samples not handed out yet, from offset_ on
  std::size_t offset_ = 0;
  bool ended_ = false;
  std::uint64_t decoded_ = 0;
  std::uint64_t delivered_ = 0;
};

}  // namespace velmo_app_lib::audio_toolkit::audio
