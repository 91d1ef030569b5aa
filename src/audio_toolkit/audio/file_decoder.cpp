/*
 * Turns the audio track of a chosen file into mono floats, first at the track's rate and then,
 * through a resampler, in blocks of the size the caller asks for. FFmpeg is bound at run time:
 * load_ffmpeg() fills one shared table of function pointers, and it has to succeed before ff() is
 * used or a State exists. A State owns the descriptor, demuxer, decoder and converter, and FFmpeg
 * reads the file through callbacks that receive the State's address. Data is pulled: read() calls
 * refill() while it is short of samples, refill() calls decode_more(), and that loop fetches
 * packets just until some samples come out. At the end the converter is drained first and the
 * resampler flushed after it.
 */
#include "audio_toolkit/audio/file_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/macros.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include <dlfcn.h>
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
// Bytes the demuxer's buffer starts with. libavformat may later replace that buffer with one of
// another size, so this is no bound on what a single read asks for.
constexpr int kIoBufferSize = 64 * 1024;
// Decoding errors in a row after which the decoder is fed the next packet instead.
constexpr int kMaxErrorsInARow = 64;
// Rates a track or a decoded frame may have (as the history's WAV reader): a file declaring a
// rate of a few hertz would otherwise expand into days of 16 kHz audio.
constexpr int kMinRate = 4000;
// Both bounds are inclusive and are tested twice: against the rate the track declares when it is
// opened, and against each decoded frame in configure(), because a frame can differ from what the
// container said.
constexpr int kMaxRate = 768000;

// FFmpeg and the many codec libraries it brings are loaded when the first file is opened rather
// than with the program: the loader's start-up work grows with every library, and most runs
// never decode a file.
struct Ffmpeg {
  // Each pointer takes its type from FFmpeg's own header, so calls are checked like direct ones.
  // decltype does not evaluate the name, so the program gets no link-time reference to the
  // library. A new function needs both a field here and a find() line in load_all().
  decltype(&::avio_context_free) avio_context_free = nullptr;
  decltype(&::avio_alloc_context) avio_alloc_context = nullptr;
  decltype(&::avformat_open_input) avformat_open_input = nullptr;
  decltype(&::avformat_find_stream_info) avformat_find_stream_info = nullptr;
  decltype(&::avformat_close_input) avformat_close_input = nullptr;
  decltype(&::avformat_alloc_context) avformat_alloc_context = nullptr;
  decltype(&::avcodec_send_packet) avcodec_send_packet = nullptr;
  decltype(&::avcodec_receive_frame) avcodec_receive_frame = nullptr;
  decltype(&::avcodec_parameters_to_context) avcodec_parameters_to_context = nullptr;
  decltype(&::avcodec_open2) avcodec_open2 = nullptr;
  decltype(&::avcodec_free_context) avcodec_free_context = nullptr;
  decltype(&::avcodec_find_decoder) avcodec_find_decoder = nullptr;
  decltype(&::avcodec_alloc_context3) avcodec_alloc_context3 = nullptr;
  decltype(&::av_strerror) av_strerror = nullptr;
  decltype(&::av_read_frame) av_read_frame = nullptr;
  decltype(&::av_packet_unref) av_packet_unref = nullptr;
  decltype(&::av_packet_free) av_packet_free = nullptr;
  decltype(&::av_packet_alloc) av_packet_alloc = nullptr;
  decltype(&::av_malloc) av_malloc = nullptr;
  decltype(&::av_log_set_callback) av_log_set_callback = nullptr;
  decltype(&::av_log_format_line2) av_log_format_line2 = nullptr;
  decltype(&::av_freep) av_freep = nullptr;
  decltype(&::av_free) av_free = nullptr;
  decltype(&::av_frame_unref) av_frame_unref = nullptr;
  decltype(&::av_frame_free) av_frame_free = nullptr;
  decltype(&::av_frame_alloc) av_frame_alloc = nullptr;
  decltype(&::av_dict_set) av_dict_set = nullptr;
  decltype(&::av_dict_free) av_dict_free = nullptr;
  decltype(&::av_channel_layout_default) av_channel_layout_default = nullptr;
  decltype(&::av_channel_layout_compare) av_channel_layout_compare = nullptr;
  decltype(&::av_channel_layout_copy) av_channel_layout_copy = nullptr;
  decltype(&::av_channel_layout_uninit) av_channel_layout_uninit = nullptr;
  decltype(&::swr_free) swr_free = nullptr;
  decltype(&::swr_get_out_samples) swr_get_out_samples = nullptr;
  decltype(&::swr_convert) swr_convert = nullptr;
  decltype(&::swr_set_matrix) swr_set_matrix = nullptr;
  decltype(&::swr_init) swr_init = nullptr;
  decltype(&::swr_alloc_set_opts2) swr_alloc_set_opts2 = nullptr;
};

// Written only by load_all() inside load_ffmpeg()'s call_once and read through ff() afterwards,
// which is why reads need no lock.
Ffmpeg api;

void* open_library(const char* name, std::string& error) {
  // RTLD_NOW makes a missing dependency fail here, where it can be reported, instead of at a first
  // call in the middle of decoding. RTLD_LOCAL keeps the library's symbols out of global lookup,
  // so functions are found through the returned handle.
  void* h = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    // dlerror() clears its message when read, so the pointer is kept rather than asking a second
    // time.
    const char* why = dlerror();
    error = fmt::format("cannot load {}: {}", name, why ? why : "unknown error");
  }
  return h;
}

// Fn is deduced from the table field passed as `out`, so the untyped address from dlsym gets
// exactly that field's signature. On failure the field is left null and `error` names the
// function.
template <class Fn>
bool find(void* library, const char* name, Fn& out, std::string& error) {
  out = reinterpret_cast<Fn>(dlsym(library, name));
  if (out == nullptr) error = fmt::format("FFmpeg has no {}", name);
  return out != nullptr;
}

// Fills the table library by library and stops at the first failure, which may leave it partly
// filled; ff() must then stay unused. The order follows the dependencies: libavutil is needed by
// the other three, and libavformat builds on libavcodec. The handles are not closed, because
// unloading a library would leave the stored pointers dangling.
bool load_all(std::string& error) {
  {
    // The major version of the headers becomes part of the file name, so headers of major version
    // N load libavutil.so.N. Struct layouts may change between major versions, and this code reads
    // and writes fields of FFmpeg's structs directly.
    void* h = open_library("libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR), error);
    if (h == nullptr) return false;
    if (!find(h, "av_strerror", api.av_strerror, error)) return false;
    if (!find(h, "av_malloc", api.av_malloc, error)) return false;
    if (!find(h, "av_log_set_callback", api.av_log_set_callback, error)) return false;
    if (!find(h, "av_log_format_line2", api.av_log_format_line2, error)) return false;
    if (!find(h, "av_freep", api.av_freep, error)) return false;
    if (!find(h, "av_free", api.av_free, error)) return false;
    if (!find(h, "av_frame_unref", api.av_frame_unref, error)) return false;
    if (!find(h, "av_frame_free", api.av_frame_free, error)) return false;
    if (!find(h, "av_frame_alloc", api.av_frame_alloc, error)) return false;
    if (!find(h, "av_dict_set", api.av_dict_set, error)) return false;
    if (!find(h, "av_dict_free", api.av_dict_free, error)) return false;
    if (!find(h, "av_channel_layout_default", api.av_channel_layout_default, error)) return false;
    if (!find(h, "av_channel_layout_compare", api.av_channel_layout_compare, error)) return false;
    if (!find(h, "av_channel_layout_copy", api.av_channel_layout_copy, error)) return false;
    if (!find(h, "av_channel_layout_uninit", api.av_channel_layout_uninit, error)) return false;
  }
  {
    void* h = open_library("libswresample.so." AV_STRINGIFY(LIBSWRESAMPLE_VERSION_MAJOR), error);
    if (h == nullptr) return false;
    if (!find(h, "swr_free", api.swr_free, error)) return false;
    if (!find(h, "swr_get_out_samples", api.swr_get_out_samples, error)) return false;
    if (!find(h, "swr_convert", api.swr_convert, error)) return false;
    if (!find(h, "swr_set_matrix", api.swr_set_matrix, error)) return false;
    if (!find(h, "swr_init", api.swr_init, error)) return false;
    if (!find(h, "swr_alloc_set_opts2", api.swr_alloc_set_opts2, error)) return false;
  }
  {
    void* h = open_library("libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR), error);
    if (h == nullptr) return false;
    if (!find(h, "avcodec_send_packet", api.avcodec_send_packet, error)) return false;
    if (!find(h, "avcodec_receive_frame", api.avcodec_receive_frame, error)) return false;
    if (!find(h, "avcodec_parameters_to_context", api.avcodec_parameters_to_context, error))
      return false;
    if (!find(h, "avcodec_open2", api.avcodec_open2, error)) return false;
    if (!find(h, "avcodec_free_context", api.avcodec_free_context, error)) return false;
    if (!find(h, "avcodec_find_decoder", api.avcodec_find_decoder, error)) return false;
    if (!find(h, "avcodec_alloc_context3", api.avcodec_alloc_context3, error)) return false;
    if (!find(h, "av_packet_unref", api.av_packet_unref, error)) return false;
    if (!find(h, "av_packet_free", api.av_packet_free, error)) return false;
    if (!find(h, "av_packet_alloc", api.av_packet_alloc, error)) return false;
  }
  {
    void* h = open_library("libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR), error);
    if (h == nullptr) return false;
    if (!find(h, "avio_context_free", api.avio_context_free, error)) return false;
    if (!find(h, "avio_alloc_context", api.avio_alloc_context, error)) return false;
    if (!find(h, "avformat_open_input", api.avformat_open_input, error)) return false;
    if (!find(h, "avformat_find_stream_info", api.avformat_find_stream_info, error)) return false;
    if (!find(h, "avformat_close_input", api.avformat_close_input, error)) return false;
    if (!find(h, "avformat_alloc_context", api.avformat_alloc_context, error)) return false;
    if (!find(h, "av_read_frame", api.av_read_frame, error)) return false;
  }
  return true;
}

// The loaded functions, or the reason they could not be loaded. Any thread; loads once.
const std::string* load_ffmpeg() {
  static std::once_flag once;
  // Written once inside call_once and unchanged afterwards, so callers can hold the returned
  // pointer without a lock. A failed load is remembered too: later calls report the same reason
  // and do not try again.
  static std::string failure;
  std::call_once(once, [] {
    if (!load_all(failure) && failure.empty()) failure = "cannot load FFmpeg";
  });
  // Null means success here, so a caller's `if (failure)` branch is the error path.
  return failure.empty() ? nullptr : &failure;
}

// The functions; only called once load_ffmpeg() succeeded.
const Ffmpeg& ff() {
  return api;
}

std::string av_error_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  // For a code it does not know, av_strerror still writes a generic text, so its return value is
  // not needed.
  ff().av_strerror(code, buf, sizeof buf);
  return buf;
}

// Demuxers that open further files or addresses (playlists, references, image sequences) get a
// refusal: only the file the user chose is read.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  // A negative AVERROR value is how FFmpeg callbacks report failure. The demuxer sees an ordinary
  // failed open and gets no I/O context.
  return AVERROR(EPERM);
}

// FFmpeg's own messages (damaged packets, guesses about the container) go to the debug log
// instead of the console.
void forward_ffmpeg_log(void* avcl, int level, const char* format, va_list args) {
  // FFmpeg's level numbers grow as messages get less important, so this keeps warnings and worse
  // and drops info, verbose and debug output before any formatting is done.
  if (level > AV_LOG_WARNING) return;
  // Buffer and prefix flag are local because FFmpeg may log from several threads at once. A longer
  // message is cut to fit, still with its terminating zero.
  char line[1024];
  int print_prefix = 1;
  if (ff().av_log_format_line2(avcl, level, format, args, line, sizeof line, &print_prefix) < 0)
    return;
  std::string_view text = line;
  // FFmpeg ends its messages with a line break. Trimming also turns a message made of nothing but
  // line breaks into an empty one, which is then dropped.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  if (!text.empty()) logger().debug("FFmpeg: {}", text);
}

// The callback is a setting of the whole process, so it is installed once. It goes through ff(),
// so the libraries must be loaded first.
void route_ffmpeg_log() {
  static std::once_flag once;
  std::call_once(once, [] { ff().av_log_set_callback(&forward_ffmpeg_log); });
}

}  // namespace

// Everything one open file needs. FFmpeg keeps this object's address as the callbacks' argument,
// so it lives on the heap and must not be moved or copied; moving a FileDecoder moves just the
// pointer to it.
struct FileDecoder::State {
  int fd = -1;
  AVIOContext* io = nullptr;
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  SwrContext* swr = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  // Index of the chosen track, or -1 until open() finds one.
  int stream = -1;
  // The track's declared rate and the converter's output rate. A frame that arrives at another
  // accepted rate is resampled to it, so the output keeps one rate throughout.
  std::uint32_t rate = 0;
  // The track's declared channel count, at least 1. It is information for callers; the samples
  // handed out are mono whatever it says.
  unsigned channels = 0;
  bool input_done = false;  // the demuxer has no more packets; the decoder was told so
  bool finished = false;    // the decoder has handed out its last frame
  // What the converter was set up for.
  AVChannelLayout swr_layout{};
  // -1 matches no real sample format, so it forces configure() to build a converter for the next
  // frame.
  int swr_format = -1;
  int swr_rate = 0;

  // Also runs when open() gives up half way, so each member may still be unset. The demuxer is
  // closed before its I/O context because closing it may still use that context, and the
  // descriptor goes last because the context reads from it.
  ~State() {
    ff().swr_free(&swr);
    ff().av_channel_layout_uninit(&swr_layout);
    ff().av_frame_free(&frame);
    ff().av_packet_free(&packet);
    ff().avcodec_free_context(&codec);
    ff().avformat_close_input(&format);
    if (io != nullptr) {
      // The buffer is taken from the context, not from the pointer open() allocated, since
      // libavformat may have replaced it. avio_context_free() does not release it.
      ff().av_freep(&io->buffer);
      ff().avio_context_free(&io);
    }
    if (fd >= 0) ::close(fd);
  }

  // The demuxer's read callback. It may return fewer bytes than asked, but end of file must be
  // AVERROR_EOF and not 0. A read interrupted by a signal is simply repeated; otherwise it would
  // look like a read error and cut the track short.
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
    // AVSEEK_SIZE is a question, not a move: the answer is the file's length and the position
    // stays where it is.
    if (whence & AVSEEK_SIZE) {
      struct stat st {};
      if (::fstat(s->fd, &st) != 0) return AVERROR(errno);
      return st.st_size;
    }
    // AVSEEK_FORCE is FFmpeg's own flag and lseek() would not understand it, so it is masked out,
    // leaving SEEK_SET, SEEK_CUR or SEEK_END.
    off_t r = ::lseek(s->fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return r < 0 ? AVERROR(errno) : static_cast<std::int64_t>(r);
  }

  // Sets the converter up for frames of this layout, format and rate: 32-bit float, mono (the
  // mean of the channels), at the track's rate.
  bool configure(const AVFrame& f) {
    if (f.sample_rate < kMinRate || f.sample_rate > kMaxRate) return false;
    // Frames of a track normally look alike, so the converter is reused. Rebuilding it for each
    // frame would throw away the resampling history it carries from one frame to the next.
    if (swr != nullptr && f.format == swr_format && f.sample_rate == swr_rate &&
        ff().av_channel_layout_compare(&f.ch_layout, &swr_layout) == 0) {
      return true;
    }
    ff().swr_free(&swr);
    ff().av_channel_layout_uninit(&swr_layout);
    // Marks the converter as unset until the rebuild has succeeded, so a failure below makes the
    // next frame try again.
    swr_format = -1;
    AVChannelLayout in{};
    // Some decoders give a channel count without saying which channels they are. The usual layout
    // for that count is assumed then, and mono if there is no count either.
    if (f.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || f.ch_layout.nb_channels <= 0) {
      ff().av_channel_layout_default(&in,
                                     f.ch_layout.nb_channels > 0 ? f.ch_layout.nb_channels : 1);
    } else if (ff().av_channel_layout_copy(&in, &f.ch_layout) < 0) {
      return false;
    }
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    int r =
        ff().swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_FLT, static_cast<int>(rate), &in,
                                 static_cast<AVSampleFormat>(f.format), f.sample_rate, 0, nullptr);
    if (r >= 0) {
      const int n = in.nb_channels;
      // One output row with a weight of 1/n per input channel. For stereo both weights are 0.5, so
      // 0.8 on the left and 0.2 on the right give 0.5. Since the weights add up to 1, the mix
      // cannot exceed the loudest channel. The matrix has to be set before swr_init(), which would
      // otherwise work out its own.
      std::vector<double> matrix(static_cast<std::size_t>(n), 1.0 / n);
      r = ff().swr_set_matrix(swr, matrix.data(), n);
    }
    if (r >= 0) r = ff().swr_init(swr);
    ff().av_channel_layout_uninit(&in);
    if (r < 0) {
      logger().warn("Cannot convert the decoded audio: {}", av_error_text(r));
      ff().swr_free(&swr);
      return false;
    }
    // The frame's own layout is stored, not the one assumed for it above, because the next frame
    // is compared with it. Otherwise a track with unspecified layouts would get a new converter
    // for each frame.
    ff().av_channel_layout_copy(&swr_layout, &f.ch_layout);
    swr_format = f.format;
    swr_rate = f.sample_rate;
    return true;
  }

  // Appends one frame's samples to `out`. A frame that is empty, or that configure() turns down,
  // adds nothing and decoding goes on with the next.
  void convert(const AVFrame& f, std::vector<float>& out) {
    if (f.nb_samples <= 0 || !configure(f)) return;
    // An upper bound that includes samples the converter still holds. The output grows by that
    // much and is cut back to what was really written: with room for 1100 and 1024 returned, `out`
    // ends 1024 longer, and after an error it has its old length.
    const int room = ff().swr_get_out_samples(swr, f.nb_samples);
    if (room <= 0) return;
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(room));
    // Taken after the resize, which may have moved the vector's storage. One pointer is enough
    // because the output has a single channel.
    auto* dst = reinterpret_cast<std::uint8_t*>(out.data() + at);
    const int got = ff().swr_convert(
        swr, &dst, room, const_cast<const std::uint8_t**>(f.extended_data), f.nb_samples);
    out.resize(at + static_cast<std::size_t>(got > 0 ? got : 0));
  }

  // What the converter still holds (only when it had to change the rate).
  void drain_converter(std::vector<float>& out) {
    if (swr == nullptr) return;
    const int room = ff().swr_get_out_samples(swr, 0);
    if (room <= 0) return;
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(room));
    auto* dst = reinterpret_cast<std::uint8_t*>(out.data() + at);
    // A null input tells the converter that nothing more will come, so it gives up the samples it
    // kept back for resampling.
    const int got = ff().swr_convert(swr, &dst, room, nullptr, 0);
    out.resize(at + static_cast<std::size_t>(got > 0 ? got : 0));
  }
};

// The constructor, moves and destructor are defined here because State is an incomplete type in
// the header, and unique_ptr needs the full type to delete it. A moved-from decoder has no State
// and may just be destroyed or assigned to.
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
  // Comes before any State is made, because State's destructor calls into the loaded libraries.
  if (const std::string* failure = load_ffmpeg()) {
    return std::unexpected(fmt::format("Failed to open file: {}", *failure));
  }
  route_ffmpeg_log();
  struct stat st {};
  // The type is checked before opening, since opening some devices has effects of its own.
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
  // O_NONBLOCK keeps the open from waiting if the path has become a pipe since the check above; it
  // makes no difference to reads of a regular file. O_CLOEXEC keeps the descriptor out of programs
  // started later.
  s->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (s->fd < 0) {
    return std::unexpected(fmt::format("Failed to open file: {}", std::strerror(errno)));
  }
  // Asks again about the descriptor itself, because the path could have been pointed at something
  // else between stat() and open().
  if (::fstat(s->fd, &st) != 0) {
    return std::unexpected(fmt::format("Failed to open file: {}", std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) return not_regular(st);

  // Must come from FFmpeg's allocator, since libavformat may free or reallocate it.
  auto* buffer = static_cast<std::uint8_t*>(ff().av_malloc(kIoBufferSize));
  if (buffer == nullptr) return std::unexpected(std::string("Failed to open file: out of memory"));
  s->io = ff().avio_alloc_context(buffer, kIoBufferSize, 0, s.get(), &State::read, nullptr,
                                  &State::seek);
  if (s->io == nullptr) {
    // Without a context nothing owns the buffer yet, so the State's destructor would not release
    // it.
    ff().av_free(buffer);
    return std::unexpected(std::string("Failed to open file: out of memory"));
  }
  s->format = ff().avformat_alloc_context();
  if (s->format == nullptr)
    return std::unexpected(std::string("Failed to open file: out of memory"));
  s->format->pb = s->io;
  // Says that the I/O context belongs to the caller, so closing the demuxer leaves it to the
  // State's destructor.
  s->format->flags |= AVFMT_FLAG_CUSTOM_IO;
  s->format->io_open = &refuse_nested_open;
  // Demuxers that open a nested demuxer of their own (concatenation lists) pass this on: no
  // protocol at all, so the nested one cannot read anything either.
  AVDictionary* options = nullptr;
  ff().av_dict_set(&options, "protocol_whitelist", "none", 0);
  // The path's name, extension included, is the demuxers' hint next to the content itself.
  int opened = ff().avformat_open_input(&s->format, path.c_str(), nullptr, &options);
  // FFmpeg leaves the options it did not use in the dictionary, so it is released on success and
  // on failure.
  ff().av_dict_free(&options);
  if (opened < 0) {
    return std::unexpected(fmt::format("Unsupported audio format: {}", av_error_text(opened)));
  }
  // Not fatal: the header alone often describes the track well enough, and a rate that is still
  // missing is refused further down.
  if (int r = ff().avformat_find_stream_info(s->format, nullptr); r < 0) {
    logger().debug("Stream information incomplete: {}", av_error_text(r));
  }

  const AVCodec* codec = nullptr;
  // Takes the first audio track that has a decoder and tells the demuxer to discard the rest. With
  // video at 0, an undecodable audio track at 1 and usable ones at 2 and 3, `stream` becomes 2 and
  // the other three are discarded.
  for (unsigned i = 0; i < s->format->nb_streams; ++i) {
    const AVCodecParameters* par = s->format->streams[i]->codecpar;
    if (s->stream < 0 && par->codec_type == AVMEDIA_TYPE_AUDIO) {
      if (const AVCodec* c = ff().avcodec_find_decoder(par->codec_id)) {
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

  s->codec = ff().avcodec_alloc_context3(codec);
  if (s->codec == nullptr) {
    return std::unexpected(std::string("Failed to create decoder: out of memory"));
  }
  if (int r = ff().avcodec_parameters_to_context(s->codec, stream->codecpar); r < 0) {
    return std::unexpected(fmt::format("Failed to create decoder: {}", av_error_text(r)));
  }
  // Gives the decoder the unit of the packets' timestamps, which the codec parameters do not
  // carry.
  s->codec->pkt_timebase = stream->time_base;
  if (int r = ff().avcodec_open2(s->codec, codec, nullptr); r < 0) {
    return std::unexpected(fmt::format("Failed to create decoder: {}", av_error_text(r)));
  }
  s->packet = ff().av_packet_alloc();
  s->frame = ff().av_frame_alloc();
  if (s->packet == nullptr || s->frame == nullptr) {
    return std::unexpected(std::string("Failed to create decoder: out of memory"));
  }
  return FileDecoder(std::move(s));
}

// Each turn asks the decoder for a frame first and reads a packet only when it has none, since one
// packet can yield several frames and some packets yield none. Frames that convert to nothing keep
// the loop going, so true means that samples really were added.
bool FileDecoder::decode_more(std::vector<float>& out) {
  State& s = *s_;
  const std::size_t before = out.size();
  int errors = 0;
  while (out.size() == before && !s.finished) {
    int r = ff().avcodec_receive_frame(s.codec, s.frame);
    if (r == 0) {
      errors = 0;
      s.convert(*s.frame, out);
      ff().av_frame_unref(s.frame);
      continue;
    }
    if (r == AVERROR_EOF) {
      s.finished = true;
      s.drain_converter(out);
      break;
    }
    // EAGAIN means the decoder wants input and goes straight on to reading. Other errors are
    // retried: the 1st to the 63rd in a row ask for a frame again, and the 64th moves on to the
    // next packet, so a decoder that keeps failing cannot hold the loop forever.
    if (r != AVERROR(EAGAIN) && ++errors < kMaxErrorsInARow) continue;  // a damaged frame
    errors = 0;
    // The decoder already knows that the input is over and still has no frame, so waiting longer
    // would loop without end.
    if (s.input_done) {
      s.finished = true;
      s.drain_converter(out);
      break;
    }
    r = ff().av_read_frame(s.format, s.packet);
    if (r < 0) {
      if (r != AVERROR_EOF) {
        logger().debug("Reading stopped: {}", av_error_text(r));
      }
      s.input_done = true;
      // A null packet puts the decoder into draining mode: the following turns receive the frames
      // it was holding back, until it reports AVERROR_EOF.
      ff().avcodec_send_packet(s.codec, nullptr);
      continue;
    }
    if (s.packet->stream_index == s.stream) {
      // A packet the decoder refuses is skipped.
      ff().avcodec_send_packet(s.codec, s.packet);
    }
    // av_read_frame() hands over a reference that has to be released for packets of other tracks
    // too. The decoder keeps its own reference to what it accepted.
    ff().av_packet_unref(s.packet);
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
  // The resampler is fixed to the track's rate. That holds for the whole file because
  // decode_more() delivers each frame at this rate.
  auto resampler = FrameResampler::create(decoder->sample_rate());
  if (!resampler) {
    return std::unexpected(
        fmt::format("Failed to create resampler: {} Hz is not supported", decoder->sample_rate()));
  }
  return FileSampleStream(std::move(*decoder), std::move(*resampler));
}

// Adds one batch to `ready_`, or the resampler's remainder at the end. True means that a step was
// made, not that samples arrived: a batch may be too short to complete a frame. False comes on
// calls after the flush.
bool FileSampleStream::refill() {
  if (ended_) return false;
  // Keep the buffer small: what was handed out goes before more comes in.
  if (offset_ > 0) {
    ready_.erase(ready_.begin(), ready_.begin() + static_cast<std::ptrdiff_t>(offset_));
    offset_ = 0;
  }
  // Built anew on each call, so the captured `this` is right even after the stream has been moved.
  const auto sink = [this](std::span<const float> frame) {
    ready_.insert(ready_.end(), frame.begin(), frame.end());
  };
  // decode_more() appends, so the last batch must go first or it would be resampled twice. The
  // vector's memory is kept for the next one.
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
  // offset_ never exceeds the size, so the unsigned difference cannot wrap. With 1000 samples,
  // offset_ 800 and count 480, 200 are left: refill() drops the 800 and appends until 480 are
  // there or the file ends.
  while (ready_.size() - offset_ < count && refill()) {
  }
  const std::size_t n = std::min(count, ready_.size() - offset_);
  // Taken after the loop, because refill() erases from and inserts into `ready_`, which
  // invalidates iterators.
  const auto from = ready_.begin() + static_cast<std::ptrdiff_t>(offset_);
  out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(n));
  offset_ += n;
  delivered_ += n;
  return n;
}

}  // namespace velmo_app_lib::audio_toolkit::audio
