/*
 * Walks a model file from front to back and refuses it at the first value that does not fit.
 * Opening gives the file size, which becomes a byte budget that each read and skip must stay
 * within; header numbers are checked before they are used for arithmetic. Filters, token texts and
 * tensor data are only stepped over, so memory use stays small for large models. The sections have
 * no index, so their order here must match the file layout exactly.
 */
#include "sonvek/engines/whisper/model_check.h"

#include <fmt/format.h>
#include <ggml.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace sonvek::engines::whisper {
namespace {

// Compared after little-endian decoding, so on disk the four bytes come in the order l, m, g, g.
constexpr std::uint32_t kMagic = 0x67676d6c;  // "ggml"
// Whisper's analysis window is 400 samples: 201 frequency bins per mel filter.
constexpr std::int32_t kFilterBins = 201;

// unique_ptr calls this only for a non-null handle, so a failed fopen never reaches fclose.
struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Reads little-endian integers and skips bytes, keeping count of what is left of the file.
class Reader {
 public:
  Reader(std::FILE* f, std::uint64_t size) : file_(f), left_(size) {}
  std::uint64_t left() const { return left_; }

  // Assembles the value from single bytes, so the result does not depend on the host's byte order:
  // 50 00 00 00 in hex gives 80. On failure out is left as it was.
  bool i32(std::int32_t& out) {
    unsigned char b[4];
    if (!bytes(b, 4)) return false;
    out = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
        (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24));
    return true;
  }
  bool bytes(void* out, std::size_t n) {
    if (n > left_ || std::fread(out, 1, n, file_) != n) return false;
    left_ -= n;
    return true;
  }
  // Seeking past the end of a file can succeed, so the comparison with left_ is what detects data
  // that is cut short. It also keeps the subtraction from wrapping below zero.
  bool skip(std::uint64_t n) {
    if (n > left_ || fseeko(file_, static_cast<off_t>(n), SEEK_CUR) != 0) return false;
    left_ -= n;
    return true;
  }

 private:
  std::FILE* file_;
  std::uint64_t left_;
};

std::unexpected<std::string> damaged(std::string_view what) {
  return std::unexpected(fmt::format("The Whisper model file is damaged: {}.", what));
}

bool in_range(std::int32_t v, std::int32_t lo, std::int32_t hi) {
  return v >= lo && v <= hi;
}

// The weight types whisper.cpp can load (what ggml_ftype_to_ggml_type accepts).
bool known_ftype(std::int32_t ftype) {
  switch (static_cast<ggml_ftype>(ftype)) {
    case GGML_FTYPE_ALL_F32:
    case GGML_FTYPE_MOSTLY_F16:
    case GGML_FTYPE_MOSTLY_BF16:
    case GGML_FTYPE_MOSTLY_Q4_0:
    case GGML_FTYPE_MOSTLY_Q4_1:
    case GGML_FTYPE_MOSTLY_Q1_0:
    case GGML_FTYPE_MOSTLY_Q5_0:
    case GGML_FTYPE_MOSTLY_Q5_1:
    case GGML_FTYPE_MOSTLY_Q8_0:
    case GGML_FTYPE_MOSTLY_MXFP4:
    case GGML_FTYPE_MOSTLY_NVFP4:
    case GGML_FTYPE_MOSTLY_Q2_K:
    case GGML_FTYPE_MOSTLY_Q3_K:
    case GGML_FTYPE_MOSTLY_Q4_K:
    case GGML_FTYPE_MOSTLY_Q5_K:
    case GGML_FTYPE_MOSTLY_Q6_K:
    case GGML_FTYPE_MOSTLY_IQ2_XXS:
    case GGML_FTYPE_MOSTLY_IQ2_XS:
    case GGML_FTYPE_MOSTLY_IQ3_XXS:
    case GGML_FTYPE_MOSTLY_IQ1_S:
    case GGML_FTYPE_MOSTLY_IQ1_M:
    case GGML_FTYPE_MOSTLY_IQ4_NL:
    case GGML_FTYPE_MOSTLY_IQ4_XS:
    case GGML_FTYPE_MOSTLY_IQ3_S:
    case GGML_FTYPE_MOSTLY_IQ2_S:
      return true;
    default:
      return false;
  }
}

// A tensor type with a block layout (removed types have none).
bool known_tensor_type(std::int32_t type) {
  // The range test comes first because only a value inside the enum may be handed to ggml's size
  // queries.
  if (type < 0 || type >= GGML_TYPE_COUNT) return false;
  const auto t = static_cast<ggml_type>(type);
  return ggml_blck_size(t) > 0 && ggml_type_size(t) > 0;
}

}  // namespace

bool has_ggml_magic(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, FileClose> f(std::fopen(path.c_str(), "rb"));
  if (!f) return false;
  unsigned char b[4];
  if (std::fread(b, 1, 4, f.get()) != 4) return false;
  // The top byte is widened to unsigned before the shift, since shifting it as an int could reach
  // the sign bit.
  const std::uint32_t magic =
      b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
  return magic == kMagic;
}

std::expected<void, std::string> check_model_file(const std::filesystem::path& path) {
  // With an error code, file_size reports a missing or unreadable path here instead of throwing.
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec)
    return std::unexpected(fmt::format("Cannot read the Whisper model file: {}", ec.message()));
  std::unique_ptr<std::FILE, FileClose> f(std::fopen(path.c_str(), "rb"));
  if (!f) return std::unexpected(std::string("Cannot read the Whisper model file."));
  Reader r(f.get(), size);

  std::int32_t magic = 0;
  if (!r.i32(magic) || static_cast<std::uint32_t>(magic) != kMagic) return damaged("no ggml magic");

  // n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx, n_text_state,
  // n_text_head, n_text_layer, n_mels, ftype.
  std::array<std::int32_t, 11> hp{};
  for (auto& v : hp) {
    if (!r.i32(v)) return damaged("the header is cut short");
  }
  const auto [n_vocab, audio_ctx, audio_state, audio_head, audio_layer, text_ctx, text_state,
              text_head, text_layer, n_mels, ftype] = hp;
  if (!in_range(n_vocab, 1, 1 << 17)) return damaged("vocabulary size out of range");
  if (!in_range(audio_ctx, 1, 4096) || !in_range(text_ctx, 1, 4096)) {
    return damaged("context length out of range");
  }
  // Requiring equal widths also puts text_state in range, which the head checks below rely on.
  if (!in_range(audio_state, 1, 8192) || text_state != audio_state) {
    return damaged("model width out of range or not the same in encoder and decoder");
  }
  // Each range test precedes its remainder, so a head count of 0 never becomes a divisor. A width
  // of 384 passes with 6 heads; with 7 the remainder is 6 and the file is refused.
  if (!in_range(audio_head, 1, audio_state) || audio_state % audio_head != 0 ||
      !in_range(text_head, 1, text_state) || text_state % text_head != 0) {
    return damaged("attention head count does not divide the model width");
  }
  if (!in_range(audio_layer, 1, 128) || !in_range(text_layer, 1, 128)) {
    return damaged("layer count out of range");
  }
  if (!in_range(n_mels, 1, 512)) return damaged("mel band count out of range");
  // The quantization version is stored as a multiple of the factor on top of the weight type: with
  // a factor of 1000, 2007 means type 7. Negative values are refused first, as -1000 would
  // otherwise leave 0 and pass.
  if (ftype < 0 || !known_ftype(ftype % GGML_QNT_VERSION_FACTOR)) {
    return damaged("unknown weight type");
  }

  std::int32_t filter_mels = 0, filter_bins = 0;
  if (!r.i32(filter_mels) || !r.i32(filter_bins)) return damaged("the mel filters are cut short");
  if (filter_mels != n_mels || filter_bins != kFilterBins) {
    return damaged("mel filters of the wrong size");
  }
  // The factors are widened before multiplying. For 80 mel bands this skips 80 * 201 * 4 = 64320
  // bytes.
  if (!r.skip(std::uint64_t(filter_mels) * std::uint64_t(filter_bins) * sizeof(float))) {
    return damaged("the mel filters are cut short");
  }

  std::int32_t tokens = 0;
  if (!r.i32(tokens) || !in_range(tokens, 0, 1 << 17)) return damaged("token count out of range");
  for (std::int32_t i = 0; i < tokens; ++i) {
    std::int32_t len = 0;
    if (!r.i32(len) || !in_range(len, 0, 4096) || !r.skip(static_cast<std::uint64_t>(len))) {
      return damaged(fmt::format("token {} is damaged or cut short", i));
    }
  }

  int count = 0;
  // Tensors run to the end of the file without a stored count, so stray bytes after the last one
  // are taken as another header and fail there.
  while (r.left() > 0) {
    std::int32_t n_dims = 0, name_len = 0, type = 0;
    if (!r.i32(n_dims) || !r.i32(name_len) || !r.i32(type)) {
      return damaged(fmt::format("tensor {} has a cut-short header", count));
    }
    if (!in_range(n_dims, 1, 4))
      return damaged(fmt::format("tensor {} has {} dimensions", count, n_dims));
    if (!known_tensor_type(type))
      return damaged(fmt::format("tensor {} has an unknown type", count));
    std::uint64_t elements = 1;
    std::int32_t first = 0;
    for (std::int32_t d = 0; d < n_dims; ++d) {
      std::int32_t ne = 0;
      if (!r.i32(ne) || !in_range(ne, 1, 1 << 24)) {
        return damaged(fmt::format("tensor {} has a dimension out of range", count));
      }
      if (d == 0) first = ne;
      elements *= static_cast<std::uint64_t>(ne);
      // Tested after each factor: the product so far is below 2^31 and the next factor at most
      // 2^24, so the 64-bit multiplication cannot overflow before this catches it.
      if (elements > static_cast<std::uint64_t>(INT32_MAX)) {
        return damaged(fmt::format("tensor {} is too large", count));
      }
    }
    if (!in_range(name_len, 1, 256) || !r.skip(static_cast<std::uint64_t>(name_len))) {
      return damaged(fmt::format("tensor {} has a damaged name", count));
    }
    const auto t = static_cast<ggml_type>(type);
    const auto block = static_cast<std::uint64_t>(ggml_blck_size(t));
    // Blocks lie along the first dimension. With blocks of 32 elements a row of 384 fills 12,
    // while a row of 400 would need 12.5 and is refused.
    if (static_cast<std::uint64_t>(first) % block != 0) {
      return damaged(fmt::format("tensor {} rows do not fill whole blocks", count));
    }
    // The division is exact because the first dimension is a multiple of the block. A 384 x 384
    // tensor with 32-element blocks of 34 bytes takes 147456 / 32 * 34 = 156672 bytes.
    const std::uint64_t bytes = elements / block * ggml_type_size(t);
    if (!r.skip(bytes)) return damaged(fmt::format("tensor {} is cut short", count));
    ++count;
  }
  if (count == 0) return damaged("no tensors");
  return {};
}

}  // namespace sonvek::engines::whisper
