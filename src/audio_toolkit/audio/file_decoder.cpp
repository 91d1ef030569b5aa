#include "audio_toolkit/audio/file_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

#include "desktop/log/log.h"

namespace velmo_app_lib::audio_toolkit::audio {

namespace {

constexpr const char* kTarget = "velmo_app_lib::audio_toolkit::audio::file_decoder";
constinit desktop::log::Target logger{kTarget};
constexpr int kIoBufferSize = 64 * 1024;
// Decoding errors in a row after which the decoder is fed the next packet instead.
constexpr int kMaxErrorsInARow = 64;
// Rates a track or a decoded frame may have (as the history's WAV reader): a file declaring a
// rate of a few hertz would otherwise expand into days of 16 kHz audio.
constexpr int kMinRate = 4000;
constexpr int kMaxRate = 768000;

std::string av_error_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

// Demuxers that open further files or addresses (playlists, references, image sequences) get a
// refusal: only the file the user chose is read.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

// FFmpeg's own messages (damaged packets, guesses about the container) go to the debug log
// instead of the console.
void forward_ffmpeg_log(void* avcl, int level, const char* format, va_list args) {
  if (level > AV_LOG_WARNING) return;
  char line[1024];
  int print_prefix = 1;
  if (av_log_format_line2(avcl, level, format, args, line, sizeof line, &print_prefix) < 0) return;
  std::string_view text = line;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  if (!text.empty()) logger().debug("FFmpeg: {}", text);
}

void route_ffmpeg_log() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(&forward_ffmpeg_log); });
}

}  // namespace

struct FileDecoder::State {
  int fd = -1;
  AVIOContext* io = nullptr;
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  SwrContext* swr = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  int stream = -1;
  std::uint32_t rate = 0;
  unsigned channels = 0;
  bool input_done = false;  // the demuxer has no more packets; the decoder was told so
  bool finished = false;    // the decoder has handed out its last frame
  // What the converter was set up for.
  AVChannelLayout swr_layout{};
  int swr_format = -1;
  int swr_rate = 0;

  ~State() {
    swr_free(&swr);
    av_channel_layout_uninit(&swr_layout);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    if (io != nullptr) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
    if (fd >= 0) ::close(fd);
  }

  static int read(void* opaque, std::uint8_t* buf, int size) {
    auto* s = static_cast<State*>(opaque);
    for (;;) {
      ssize_t n = ::read(s->fd, buf, static_cast<std::size_t>(size));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return AVERROR(errno);
      if (n == 0) return AVERROR_EOF;
      return static_cast<int>(n);
    }
  }

  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto* s = static_cast<State*>(opaque);
    if (whence & AVSEEK_SIZE) {
      struct stat st {};
      if (::fstat(s->fd, &st) != 0) return AVERROR(errno);
      return st.st_size;
    }
    off_t r = ::lseek(s->fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return r < 0 ? AVERROR(errno) : static_cast<std::int64_t>(r);
  }

  // Sets the converter up for frames of this layout, format and rate: 32-bit float, mono (the
  // mean of the channels), at the track's rate.
  bool configure(const AVFrame& f) {
    if (f.sample_rate < kMinRate || f.sample_rate > kMaxRate) return false;
    if (swr != nullptr && f.format == swr_format && f.sample_rate == swr_rate &&
        av_channel_layout_compare(&f.ch_layout, &swr_layout) == 0) {
      return true;
    }
    swr_free(&swr);
    av_channel_layout_uninit(&swr_layout);
    swr_format = -1;
    AVChannelLayout in{};
    if (f.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || f.ch_layout.nb_channels <= 0) {
      av_channel_layout_default(&in, f.ch_layout.nb_channels > 0 ? f.ch_layout.nb_channels : 1);
    } else if (av_channel_layout_copy(&in, &f.ch_layout) < 0) {
      return false;
    }
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    int r = swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_FLT, static_cast<int>(rate), &in,
                                static_cast<AVSampleFormat>(f.format), f.sample_rate, 0, nullptr);
    if (r >= 0) {
      const int n = in.nb_channels;
      std::vector<double> matrix(static_cast<std::size_t>(n), 1.0 / n);
      r = swr_set_matrix(swr, matrix.data(), n);
    }
    if (r >= 0) r = swr_init(swr);
    av_channel_layout_uninit(&in);
    if (r < 0) {
      logger().warn("Cannot convert the decoded audio: {}", av_error_text(r));
      swr_free(&swr);
      return false;
    }
    av_channel_layout_copy(&swr_layout, &f.ch_layout);
    swr_format = f.format;
    swr_rate = f.sample_rate;
    return true;
  }

  void convert(const AVFrame& f, std::vector<float>& out) {
    if (f.nb_samples <= 0 || !configure(f)) return;
    const int room = swr_get_out_samples(swr, f.nb_samples);
    if (room <= 0) return;
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(room));
    auto* dst = reinterpret_cast<std::uint8_t*>(out.data() + at);
    const int got = swr_convert(swr, &dst, room, const_cast<const std::uint8_t**>(f.extended_data),
                                f.nb_samples);
    out.resize(at + static_cast<std::size_t>(got > 0 ? got : 0));
  }

  // What the converter still holds (only when it had to change the rate).
  void drain_converter(std::vector<float>& out) {
    if (swr == nullptr) return;
    const int room = swr_get_out_samples(swr, 0);
    if (room <= 0) return;
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(room));
    auto* dst = reinterpret_cast<std::uint8_t*>(out.data() + at);
    const int got = swr_convert(swr, &dst, room, nullptr, 0);
    out.resize(at + static_cast<std::size_t>(got > 0 ? got : 0));
  }
};

FileDecoder::FileDecoder(std::unique_ptr<State> state) : s_(std::move(state)) {}
FileDecoder::FileDecoder(FileDecoder&&) noexcept = default;
FileDecoder& FileDecoder::operator=(FileDecoder&&) noexcept = default;
FileDecoder::~FileDecoder() = default;

std::uint32_t FileDecoder::sample_rate() const {
  return s_->rate;
}

unsigned FileDecoder::channels() const {
  return s_->channels;
}

std::expected<FileDecoder, std::string> FileDecoder::open(const std::filesystem::path& path) {
  route_ffmpeg_log();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(fmt::format("File not found: {}", path.string()));
  }
  // Only a regular file: a pipe or a device would block the open or never end.
  const auto not_regular = [](const struct stat& st) -> std::expected<FileDecoder, std::string> {
    if (S_ISDIR(st.st_mode)) {
      return std::unexpected(fmt::format("Failed to open file: {}", std::strerror(EISDIR)));
    }
    return std::unexpected(std::string("Failed to open file: not a regular file"));
  };
  if (!S_ISREG(st.st_mode)) return not_regular(st);
  auto s = std::make_unique<State>();
  s->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (s->fd < 0) {
    return std::unexpected(fmt::format("Failed to open file: {}", std::strerror(errno)));
  }
  if (::fstat(s->fd, &st) != 0) {
    return std::unexpected(fmt::format("Failed to open file: {}", std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) return not_regular(st);

  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferSize));
  if (buffer == nullptr) return std::unexpected(std::string("Failed to open file: out of memory"));
  s->io =
      avio_alloc_context(buffer, kIoBufferSize, 0, s.get(), &State::read, nullptr, &State::seek);
  if (s->io == nullptr) {
    av_free(buffer);
    return std::unexpected(std::string("Failed to open file: out of memory"));
  }
  s->format = avformat_alloc_context();
  if (s->format == nullptr)
    return std::unexpected(std::string("Failed to open file: out of memory"));
  s->format->pb = s->io;
  s->format->flags |= AVFMT_FLAG_CUSTOM_IO;
  s->format->io_open = &refuse_nested_open;
  // Demuxers that open a nested demuxer of their own (concatenation lists) pass this on: no
  // protocol at all, so the nested one cannot read anything either.
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "none", 0);
  // The path's name, extension included, is the demuxers' hint next to the content itself.
  int opened = avformat_open_input(&s->format, path.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (opened < 0) {
    return std::unexpected(fmt::format("Unsupported audio format: {}", av_error_text(opened)));
  }
  if (int r = avformat_find_stream_info(s->format, nullptr); r < 0) {
    logger().debug("Stream information incomplete: {}", av_error_text(r));
  }

  const AVCodec* codec = nullptr;
  for (unsigned i = 0; i < s->format->nb_streams; ++i) {
    const AVCodecParameters* par = s->format->streams[i]->codecpar;
    if (s->stream < 0 && par->codec_type == AVMEDIA_TYPE_AUDIO) {
      if (const AVCodec* c = avcodec_find_decoder(par->codec_id)) {
        codec = c;
        s->stream = static_cast<int>(i);
        continue;
      }
    }
    s->format->streams[i]->discard = AVDISCARD_ALL;
  }
  if (s->stream < 0) return std::unexpected(std::string("No audio track found in file"));
  AVStream* stream = s->format->streams[s->stream];
  if (stream->codecpar->sample_rate <= 0) {
    return std::unexpected(std::string("Could not determine sample rate"));
  }
  if (const int rate = stream->codecpar->sample_rate; rate < kMinRate || rate > kMaxRate) {
    return std::unexpected(fmt::format("Unsupported sample rate: {} Hz (supported: {} to {} Hz)",
                                       rate, kMinRate, kMaxRate));
  }
  s->rate = static_cast<std::uint32_t>(stream->codecpar->sample_rate);
  s->channels = static_cast<unsigned>(std::max(stream->codecpar->ch_layout.nb_channels, 1));

  s->codec = avcodec_alloc_context3(codec);
  if (s->codec == nullptr) {
    return std::unexpected(std::string("Failed to create decoder: out of memory"));
  }
  if (int r = avcodec_parameters_to_context(s->codec, stream->codecpar); r < 0) {
    return std::unexpected(fmt::format("Failed to create decoder: {}", av_error_text(r)));
  }
  s->codec->pkt_timebase = stream->time_base;
  if (int r = avcodec_open2(s->codec, codec, nullptr); r < 0) {
    return std::unexpected(fmt::format("Failed to create decoder: {}", av_error_text(r)));
  }
  s->packet = av_packet_alloc();
  s->frame = av_frame_alloc();
  if (s->packet == nullptr || s->frame == nullptr) {
    return std::unexpected(std::string("Failed to create decoder: out of memory"));
  }
  return FileDecoder(std::move(s));
}

bool FileDecoder::decode_more(std::vector<float>& out) {
  State& s = *s_;
  const std::size_t before = out.size();
  int errors = 0;
  while (out.size() == before && !s.finished) {
    int r = avcodec_receive_frame(s.codec, s.frame);
    if (r == 0) {
      errors = 0;
      s.convert(*s.frame, out);
      av_frame_unref(s.frame);
      continue;
    }
    if (r == AVERROR_EOF) {
      s.finished = true;
      s.drain_converter(out);
      break;
    }
    if (r != AVERROR(EAGAIN) && ++errors < kMaxErrorsInARow) continue;  // a damaged frame
    errors = 0;
    if (s.input_done) {
      s.finished = true;
      s.drain_converter(out);
      break;
    }
    r = av_read_frame(s.format, s.packet);
    if (r < 0) {
      if (r != AVERROR_EOF) {
        logger().debug("Reading stopped: {}", av_error_text(r));
      }
      s.input_done = true;
      avcodec_send_packet(s.codec, nullptr);
      continue;
    }
    if (s.packet->stream_index == s.stream) {
      // A packet the decoder refuses is skipped.
      avcodec_send_packet(s.codec, s.packet);
    }
    av_packet_unref(s.packet);
  }
  return out.size() > before;
}

FileSampleStream::FileSampleStream(FileDecoder decoder, FrameResampler resampler)
    : decoder_(std::move(decoder)), resampler_(std::move(resampler)) {}
FileSampleStream::FileSampleStream(FileSampleStream&&) noexcept = default;
FileSampleStream& FileSampleStream::operator=(FileSampleStream&&) noexcept = default;
FileSampleStream::~FileSampleStream() = default;

std::expected<FileSampleStream, std::string> FileSampleStream::open(
    const std::filesystem::path& path) {
  auto decoder = FileDecoder::open(path);
  if (!decoder) return std::unexpected(decoder.error());
  auto resampler = FrameResampler::create(decoder->sample_rate());
  if (!resampler) {
    return std::unexpected(
        fmt::format("Failed to create resampler: {} Hz is not supported", decoder->sample_rate()));
  }
  return FileSampleStream(std::move(*decoder), std::move(*resampler));
}

bool FileSampleStream::refill() {
  if (ended_) return false;
  // Keep the buffer small: what was handed out goes before more comes in.
  if (offset_ > 0) {
    ready_.erase(ready_.begin(), ready_.begin() + static_cast<std::ptrdiff_t>(offset_));
    offset_ = 0;
  }
  const auto sink = [this](std::span<const float> frame) {
    ready_.insert(ready_.end(), frame.begin(), frame.end());
  };
  raw_.clear();
  if (decoder_.decode_more(raw_)) {
    decoded_ += raw_.size();
    resampler_.push(raw_, sink);
  } else {
    resampler_.flush(sink);
    ended_ = true;
  }
  return true;
}

std::size_t FileSampleStream::read(std::vector<float>& out, std::size_t count) {
  while (ready_.size() - offset_ < count && refill()) {
  }
  const std::size_t n = std::min(count, ready_.size() - offset_);
  const auto from = ready_.begin() + static_cast<std::ptrdiff_t>(offset_);
  out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(n));
  offset_ += n;
  delivered_ += n;
  return n;
}

}  // namespace velmo_app_lib::audio_toolkit::audio
