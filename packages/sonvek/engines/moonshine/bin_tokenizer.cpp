/*
 * Reads a binary token table and turns token ids back into text. Loading checks that the file
 * exists, reads it up to a size limit and parses it into a list in which a token's position is its
 * id; decoding looks ids up there, joins the bytes and only then treats them as UTF-8.
 */
#include "sonvek/engines/moonshine/bin_tokenizer.h"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "desktop/files/atomic_file.h"
#include "desktop/log/log.h"
#include "sonvek/utf8.h"

namespace sonvek::engines::moonshine {
namespace {
// Real tokenizer files are well under 1 MB.
constexpr std::uint64_t kMaxTokenizerBytes = 64ull << 20;
}  // namespace

BinTokenizer BinTokenizer::parse(std::string_view bytes) {
  BinTokenizer t;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[pos]);
    std::size_t length = 0, prefix = 1;
    if (b >= 128) {
      if (pos + 1 >= bytes.size()) break;
      // Bytes 82 01 give (130 - 128) + 128 * 1 = 130; the largest two-byte length is 127 + 128 *
      // 255 = 32767.
      length = (b - 128u) + 128u * static_cast<unsigned char>(bytes[pos + 1]);
      prefix = 2;
    } else {
      length = b;
    }
    if (bytes.size() - pos - prefix < length) break;
    // Empty entries are stored too, because skipping one would shift the id of every later token.
    t.tokens_.emplace_back(bytes.substr(pos + prefix, length));
    pos += prefix + length;
  }
  return t;
}

std::string BinTokenizer::decode(std::span<const std::int64_t> ids) const {
  std::string bytes;
  for (std::int64_t id : ids) {
    if (id < 0 || static_cast<std::uint64_t>(id) >= tokens_.size()) continue;
    const std::string& t = tokens_[static_cast<std::size_t>(id)];
    if (t.empty()) continue;
    // "<s>" is dropped as a marker, but the two-character "<>" is kept as text.
    if (t.size() >= 3 && t.front() == '<' && t.back() == '>') continue;
    bytes += t;
  }
  // Decoding waits until all tokens are joined, since one character's bytes may be split between
  // tokens.
  std::string text = utf8::decode_lossy(bytes);
  std::string out;
  out.reserve(text.size());
  static constexpr std::string_view kMark = "\xE2\x96\x81";
  std::string_view rest = text;
  while (!rest.empty()) {
    auto p = rest.find(kMark);
    out.append(rest.substr(0, p));
    if (p == std::string_view::npos) break;
    out.push_back(' ');
    rest.remove_prefix(p + kMark.size());
  }
  return std::string(utf8::trim(out));
}

std::expected<BinTokenizer, EngineError> load_bin_tokenizer(const std::filesystem::path& dir) {
  const auto path = dir / "tokenizer.bin";
  std::error_code ec;
  if (!std::filesystem::exists(path, ec))
    return std::unexpected(EngineError::tokenizer_not_found(path.string()));
  auto bytes = desktop::files::read_file_bounded(path, kMaxTokenizerBytes);
  if (!bytes) {
    return std::unexpected(
        EngineError::io(fmt::format("cannot read {}: {}", path.string(), bytes.error().message)));
  }
  BinTokenizer t = BinTokenizer::parse(*bytes);
  // Parsing itself never fails, so an empty table is the sign of an unusable file.
  if (t.tokens().empty())
    return std::unexpected(EngineError::tokenization("No tokens found in tokenizer.bin"));
  desktop::log::get("sonvek::engines::moonshine::bin_tokenizer")
      .info("Loaded {} tokens from {:?}", t.tokens().size(), path.string());
  return t;
}

}  // namespace sonvek::engines::moonshine
