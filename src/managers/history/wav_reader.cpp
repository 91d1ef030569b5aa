/*
 * Loads a WAV recording as 16 kHz mono float samples. The file is opened and checked, its chunks
 * are walked in order until the sample data, and 8-bit or 16-bit PCM is decoded to floats; the
 * channels are then averaged and the result is resampled if its rate differs. Parsing is strictly
 * forward through one buffered reader, so each step must consume exactly its own bytes for the
 * next to start in the right place. Failures, including failed allocations, come back as error
 * values.
 */
#include "managers/history/wav_reader.h"

#include <fcntl.h>
#include <soxr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "desktop/log/log.h"
#include "managers/history/recording_files.h"

namespace velmo_app_lib::managers::history {

namespace {

constexpr std::string_view kTarget = "velmo_app_lib::audio_toolkit::audio::utils";
constinit desktop::log::Target logger{kTarget};
constexpr std::uint32_t kTargetRate = 16000;

// Below and above what any capture device records at; also what bounds the resampler's output
// (at most four output samples per stored one).
constexpr std::uint32_t kMinRate = 4000;
constexpr std::uint32_t kMaxRate = 768000;

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

AppError ill_formed(std::string_view reason) {
  return format_error("Ill-formed WAVE file: {}", reason);
}

AppError os_error(int err) {
  return AppError(IoError::from_errno(err));
}

// Applied both to the parsed header and again before conversion, because a WavAudio handed to
// to_mono_16k need not come from the parser.
std::optional<AppError> rate_error(std::uint32_t rate) {
  if (rate == 0) return ill_formed("sample rate is zero");
  if (rate < kMinRate || rate > kMaxRate) {
    return ill_formed(
        fmt::format("sample rate {} Hz is outside {} to {} Hz", rate, kMinRate, kMaxRate));
  }
  return std::nullopt;
}

// Runs `body`, turning a failed allocation into an error value.
template <class Body>
auto without_exceptions(Body body) -> decltype(body()) {
  // Both handlers are empty on purpose: they fall through to the error return below. A vector
  // throws length_error instead of bad_alloc when the requested size exceeds its maximum.
  try {
    return body();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return std::unexpected(error_from_message("Not enough memory for the recording"));
}

// Reads through one 8192-byte buffer.
class FileReader {
 public:
  // Takes ownership of the descriptor, which the destructor closes.
  explicit FileReader(int fd) : fd_(fd) {}
  ~FileReader() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Reads exactly n bytes; false with `eof` set when the file ends first.
  std::expected<void, AppError> read_exact(void* out, std::size_t n) {
    auto* dst = static_cast<unsigned char*>(out);
    while (n > 0) {
      // Refills only once the buffer is used up, since fill() discards whatever it held. With 100
      // bytes left, a request for 4096 copies 100, refills, then copies 3996.
      if (pos_ == len_) {
        auto r = fill();
        if (!r) return std::unexpected(std::move(r.error()));
        // A successful fill that leaves the buffer empty means end of file.
        if (len_ == 0) return std::unexpected(error_from_message("Failed to read enough bytes."));
      }
      std::size_t take = std::min(n, len_ - pos_);
      std::memcpy(dst, buffer_.data() + pos_, take);
      pos_ += take;
      dst += take;
      n -= take;
    }
    return {};
  }

  // Reads up to n bytes; returns how many were read (0 at the end of the file).
  std::expected<std::size_t, AppError> read_some(void* out, std::size_t n) {
    if (pos_ == len_) {
      auto r = fill();
      if (!r) return std::unexpected(std::move(r.error()));
      if (len_ == 0) return 0;
    }
    std::size_t take = std::min(n, len_ - pos_);
    std::memcpy(out, buffer_.data() + pos_, take);
    pos_ += take;
    return take;
  }

  std::expected<void, AppError> skip(std::uint64_t n) {
    // Skipping reads and discards instead of seeking, which keeps the buffer in step with the
    // descriptor and makes a length that runs past the end of the file fail.
    unsigned char sink[512];
    while (n > 0) {
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof sink));
      auto r = read_exact(sink, take);
      if (!r) return r;
      n -= take;
    }
    return {};
  }

 private:
  std::expected<void, AppError> fill() {
    // Emptied before reading, so after a failed read no stale bytes can be handed out.
    pos_ = 0;
    len_ = 0;
    while (true) {
      ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
      // A signal arrived before any data was read; the read is simply repeated.
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return std::unexpected(os_error(errno));
      len_ = static_cast<std::size_t>(got);
      return {};
    }
  }

  int fd_;
  std::array<unsigned char, 8192> buffer_{};
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

std::uint16_t le16(const unsigned char* p) {
  // Least significant byte first: 0x80 0x3E gives 0x3E80, which is 16000.
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const unsigned char* p) {
  // Each byte is widened before the shift, because a byte promoted to int could overflow when
  // shifted by 24.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

struct Format {
  std::uint16_t tag = 0;  // PCM or float after resolving the extensible form
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits_per_sample = 0;
};

std::expected<Format, AppError> parse_fmt(FileReader& reader, std::uint32_t size) {
  // The fields read below occupy the first 16 bytes.
  if (size < 16) return std::unexpected(ill_formed("invalid fmt chunk size"));
  std::array<unsigned char, 40> head{};
  // A chunk of 18 bytes is read whole; one of 48 bytes has 40 read and 8 skipped, so either way
  // the reader ends just past the chunk body.
  std::size_t want = std::min<std::size_t>(size, head.size());
  if (auto r = reader.read_exact(head.data(), want); !r)
    return std::unexpected(std::move(r.error()));
  if (auto r = reader.skip(size - want); !r) return std::unexpected(std::move(r.error()));

  Format f;
  f.tag = le16(&head[0]);
  f.channels = le16(&head[2]);
  f.sample_rate = le32(&head[4]);
  f.block_align = le16(&head[12]);
  f.bits_per_sample = le16(&head[14]);
  if (f.tag == kFormatExtensible) {
    if (size < 40) return std::unexpected(ill_formed("invalid extensible fmt chunk size"));
    // The first two bytes of the sub-format GUID carry the plain format tag.
    f.tag = le16(&head[24]);
  }
  if (f.tag != kFormatPcm && f.tag != kFormatFloat) {
    return std::unexpected(error_from_message("The wave format of the file is not supported."));
  }
  if (f.channels == 0) return std::unexpected(ill_formed("file contains zero channels"));
  if (auto e = rate_error(f.sample_rate)) return std::unexpected(std::move(*e));
  // Guarantees that block_align / channels is exact and not zero, which the caller relies on for
  // the bytes per sample and for its own division by block_align.
  if (f.block_align == 0 || f.block_align % f.channels != 0) {
    return std::unexpected(ill_formed("invalid block align"));
  }
  return f;
}

}  // namespace

namespace {

std::expected<WavAudio, AppError> read_wav_file(const std::filesystem::path& path) {
  // O_NOFOLLOW refuses a symbolic link as the last path component. O_NONBLOCK keeps the open from
  // waiting on a FIFO that has no writer; it is cleared again once the file proves to be a regular
  // one.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(os_error(errno));
  // From here on every return closes the descriptor through the reader.
  FileReader reader(fd);
  struct stat st {};
  // Asks about the open descriptor, not the path, so the file checked is the file read even if the
  // name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(os_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

  unsigned char riff[12];
  if (auto r = reader.read_exact(riff, 4); !r) return std::unexpected(std::move(r.error()));
  if (std::memcmp(riff, "RIFF", 4) != 0) return std::unexpected(ill_formed("no RIFF tag found"));
  // The four bytes after the tag hold the RIFF length, which is read past and not used; the chunk
  // headers and the end of the file set the limits.
  if (auto r = reader.read_exact(riff + 4, 8); !r) return std::unexpected(std::move(r.error()));
  if (std::memcmp(riff + 8, "WAVE", 4) != 0)
    return std::unexpected(ill_formed("no WAVE tag found"));

  std::optional<Format> format;
  std::uint32_t data_size = 0;
  while (true) {
    unsigned char header[8];
    // One byte is requested first to tell a clean end of file, meaning no more chunks, from a
    // header cut short, which the next read reports as an error.
    auto got = reader.read_some(header, 1);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) {
      return std::unexpected(ill_formed(format ? "no data chunk found" : "missing fmt chunk"));
    }
    if (auto r = reader.read_exact(header + 1, 7); !r) return std::unexpected(std::move(r.error()));
    std::uint32_t size = le32(header + 4);
    if (std::memcmp(header, "data", 4) == 0) {
      if (!format) return std::unexpected(ill_formed("missing fmt chunk"));
      data_size = size;
      // Leaves the reader at the first sample byte; chunks after the data are not read.
      break;
    }
    if (std::memcmp(header, "fmt ", 4) == 0) {
      auto f = parse_fmt(reader, size);
      if (!f) return std::unexpected(std::move(f.error()));
      format = *f;
      // Chunks are padded to an even length, and parse_fmt consumes only the stated size.
      if (auto r = reader.skip(size & 1u); !r) return std::unexpected(std::move(r.error()));
    } else {
      // Widened before adding, since a size of 0xFFFFFFFF plus its pad byte would wrap to 0 in 32
      // bits.
      std::uint64_t padded = std::uint64_t{size} + (size & 1u);
      if (auto r = reader.skip(padded); !r) return std::unexpected(std::move(r.error()));
    }
  }

  // Storage size of one sample: 16-bit stereo has a block of 4 bytes, so 4 / 2 = 2.
  const std::size_t bytes = format->block_align / format->channels;
  if (format->tag == kFormatFloat) {
    return std::unexpected(
        error_from_message("The sample format differs from the destination format."));
  }
  if (bytes >= 3) {
    return std::unexpected(
        error_from_message("The sample has more bits than the destination type."));
  }
  // The stated bit depth must fill its storage, so 12-bit samples kept in two bytes are refused.
  if (!((bytes == 1 && format->bits_per_sample == 8) ||
        (bytes == 2 && format->bits_per_sample == 16))) {
    return std::unexpected(error_from_message("The wave format of the file is not supported."));
  }
  // Ensures whole frames: with a block of 4 bytes, a length of 10 is refused.
  if (data_size % format->block_align != 0) {
    return std::unexpected(ill_formed("data chunk length is not a multiple of the block size"));
  }

  WavAudio audio;
  audio.channels = format->channels;
  audio.sample_rate = format->sample_rate;
  const std::size_t count = data_size / bytes;
  // A damaged header may claim more data than the file holds.
  audio.samples.reserve(std::min<std::size_t>(count, static_cast<std::size_t>(st.st_size)));
  unsigned char chunk[4096];
  std::size_t remaining = data_size;
  while (remaining > 0) {
    // The chunk size is even, and for 16-bit data so is the total, so no sample is split between
    // two chunks.
    std::size_t take = std::min(remaining, sizeof chunk);
    if (auto r = reader.read_exact(chunk, take); !r) return std::unexpected(std::move(r.error()));
    if (bytes == 1) {
      for (std::size_t i = 0; i < take; ++i) {
        // 8-bit WAV samples are unsigned with silence at 128. Scaling to the 16-bit range maps 0
        // to -32768, 128 to 0 and 255 to 32512, so both depths share one divisor.
        int value = (static_cast<int>(chunk[i]) - 128) * 256;
        audio.samples.push_back(static_cast<float>(value) / 32767.0f);
      }
    } else {
      for (std::size_t i = 0; i + 1 < take; i += 2) {
        // The cast restores the sign: the bytes 0xFF 0xFF become -1, not 65535.
        auto value = static_cast<std::int16_t>(le16(chunk + i));
        audio.samples.push_back(static_cast<float>(value) / 32767.0f);
      }
    }
    remaining -= take;
  }
  return audio;
}

std::expected<std::vector<float>, AppError> convert_to_mono_16k(WavAudio audio) {
  if (auto e = rate_error(audio.sample_rate)) return std::unexpected(std::move(*e));
  std::vector<float> mono;
  if (audio.channels <= 1) {
    mono = std::move(audio.samples);
  } else {
    // Integer division drops an incomplete last frame, keeping the index below within the samples.
    const std::size_t frames = audio.samples.size() / audio.channels;
    mono.resize(frames);
    for (std::size_t f = 0; f < frames; ++f) {
      float sum = 0.0f;
      for (std::size_t c = 0; c < audio.channels; ++c)
        sum += audio.samples[f * audio.channels + c];
      // Averaging instead of summing keeps the level in range: 0.5 and -0.1 give 0.2.
      mono[f] = sum / static_cast<float>(audio.channels);
    }
  }
  if (audio.sample_rate == kTargetRate || mono.empty()) return mono;

  const double ratio = static_cast<double>(kTargetRate) / audio.sample_rate;
  // Room for the rounded-up expected length plus 16 spare samples: 48000 samples at 48000 Hz give
  // 16000 + 16 = 16016.
  std::vector<float> out(static_cast<std::size_t>(std::ceil(mono.size() * ratio)) + 16);
  std::size_t done_in = 0;
  std::size_t done_out = 0;
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_error_t err =
      soxr_oneshot(audio.sample_rate, kTargetRate, 1, mono.data(), mono.size(), &done_in,
                   out.data(), out.size(), &done_out, &io, &quality, nullptr);
  if (err != nullptr) return std::unexpected(format_error("Failed to resample audio: {}", err));
  // Cuts the buffer to what the resampler actually wrote, so no unused zeros trail the audio.
  out.resize(done_out);
  return out;
}

}  // namespace

std::expected<WavAudio, AppError> read_wav(const std::filesystem::path& path) {
  return without_exceptions([&] { return read_wav_file(path); });
}

std::expected<std::vector<float>, AppError> to_mono_16k(WavAudio audio) {
  return without_exceptions([&] { return convert_to_mono_16k(std::move(audio)); });
}

std::expected<std::vector<float>, AppError> read_wav_samples(const std::filesystem::path& path) {
  // The inner calls already catch their own allocation failures; this outer guard also covers the
  // strings built for logging.
  return without_exceptions([&]() -> std::expected<std::vector<float>, AppError> {
    auto audio = read_wav(path);
    if (!audio) return std::unexpected(std::move(audio.error()));
    // Taken before the audio is moved away. It counts the samples of all channels, so one second
    // of 48000 Hz stereo is logged as 96000.
    const std::size_t stored = audio->samples.size();
    const auto channels = audio->channels;
    const auto rate = audio->sample_rate;
    auto samples = to_mono_16k(std::move(*audio));
    if (!samples) return std::unexpected(std::move(samples.error()));
    auto& log = logger();
    if (channels != 1 || rate != kTargetRate) {
      log.debug("Converted WAV audio from {} Hz, {} channels to 16000 Hz mono", rate, channels);
    }
    log.debug("Loaded WAV file: {} ({} samples)", debug_path(path), stored);
    return samples;
  });
}

}  // namespace velmo_app_lib::managers::history
