/*
 * Builds the map from token id to token text that turns decoded ids into words. Loading reads the
 * file under a size limit and parses it line by line, dropping lines it cannot use. A separate
 * pass decodes tables whose texts are stored as Base64; the caller decides whether it is needed.
 */
#include "sonvek/engines/sense_voice/tokens.h"

#include <cerrno>
#include <charconv>
#include <system_error>

#include "desktop/files/atomic_file.h"
#include "desktop/log/log.h"
#include "sonvek/utf8.h"

namespace sonvek::engines::sense_voice {
namespace {

// A real token list (25000 tokens) is a few hundred kB.
constexpr std::uint64_t kMaxTokensBytes = 16ull << 20;

spdlog::logger& logger() {
  return desktop::log::get("sonvek::engines::sense_voice::tokens");
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::optional<std::int64_t> parse_id(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  if (s.front() == '-' && s.size() == 1) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole field must be a number that fits, so "12a" is refused instead of being read as 12.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

TokenTable parse_tokens(std::string_view text) {
  TokenTable table;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? text.size() - pos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = utf8::trim(line);
    if (line.empty()) continue;
    std::size_t split = line.size();
    // Walks back to just after the last white space, since a token text may itself contain spaces.
    // For "hello 42" `split` ends at 6: the id is "42" and the text the first 5 characters.
    while (split > 0 && !is_space(line[split - 1]))
      --split;
    // A line with a single field has no text to go with an id.
    if (split == 0) continue;
    auto id = parse_id(line.substr(split));
    if (!id) continue;
    table[*id] = std::string(line.substr(0, split - 1));
  }
  return table;
}

std::expected<TokenTable, EngineError> load_tokens(const std::filesystem::path& path) {
  auto text = desktop::files::read_file_bounded(path, kMaxTokensBytes);
  if (!text) {
    return std::unexpected(
        EngineError::io(fmt::format("cannot read {}: {}", path.string(), text.error().message)));
  }
  TokenTable table = parse_tokens(*text);
  logger().info("Loaded {} tokens from {}", table.size(), path.string());
  return table;
}

std::optional<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      // Padding counts only in the last two places of the final group; elsewhere "=" falls through
      // to base64_value and is refused.
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[j] = base64_value(c);
      if (v[j] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits, or three bytes. "QQ==" gives 0x410000, hence the single byte
    // "A"; "QR==" gives 0x411000 and fails the check on dropped bits.
    const std::uint32_t n =
        (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
        (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    // Bits that the padding drops must be zero.
    if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0)) return std::nullopt;
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

// Texts that do not decode to valid UTF-8 stay as they are. Run this once per table, because a
// decoded text could happen to be Base64 again.
void decode_base64_tokens(TokenTable& tokens) {
  for (auto& [id, text] : tokens) {
    auto bytes = decode_base64(text);
    if (bytes && utf8::is_valid(*bytes)) text = std::move(*bytes);
  }
}

}  // namespace sonvek::engines::sense_voice
