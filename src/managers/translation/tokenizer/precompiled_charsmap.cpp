/*
 * Decodes a binary character map and applies it to text. from_blob reads a little-endian trie
 * size, the trie units and then the pool of replacement texts; normalize walks the text, asks
 * longest_prefix for the longest key at each position and copies the pool text that the key's
 * value points to. The offsets come from the blob, so lookups are checked against the sizes of
 * units_ and pool_.
 */
#include "managers/translation/tokenizer/precompiled_charsmap.h"

#include <fmt/format.h>

#include <cstring>

#include "managers/translation/tokenizer/unicode.h"

namespace velmo_app_lib::managers::translation::tokenizer {

namespace {
// Bit 8 tells that a key ends at this node and that its value unit sits at the node's offset.
bool has_leaf(std::uint32_t u) {
  return ((u >> 8) & 1u) != 0;
}
std::uint32_t value_of(std::uint32_t u) {
  return u & ((1u << 31) - 1);
}
// Bit 31 is kept along with the label byte, so a value unit, which has that bit set, never equals
// an input byte.
std::uint32_t label_of(std::uint32_t u) {
  return u & ((1u << 31) | 0xffu);
}
// The offset sits in the bits from 10 up. If bit 9 is set, it is shifted left by another 8: a
// field of 3 then means 768.
std::uint32_t offset_of(std::uint32_t u) {
  return (u >> 10) << ((u & (1u << 9)) >> 6);
}
}  // namespace

std::expected<PrecompiledCharsmap, std::string> PrecompiledCharsmap::from_blob(
    std::string_view blob) {
  PrecompiledCharsmap map;
  if (blob.empty()) return map;
  if (blob.size() < 4) return std::unexpected(std::string("precompiled charsmap too short"));
  std::uint32_t trie_size = 0;
  for (int i = 3; i >= 0; --i)
    trie_size = (trie_size << 8) | static_cast<unsigned char>(blob[i]);
  // The subtraction can't wrap, since the blob has at least four bytes here.
  if (trie_size % 4 != 0 || trie_size > blob.size() - 4) {
    return std::unexpected(fmt::format(
        "precompiled charsmap trie of {} bytes does not fit its {} bytes", trie_size, blob.size()));
  }
  map.units_.resize(trie_size / 4);
  for (std::size_t i = 0; i < map.units_.size(); ++i) {
    std::uint32_t u = 0;
    for (int k = 3; k >= 0; --k)
      u = (u << 8) | static_cast<unsigned char>(blob[4 + 4 * i + k]);
    map.units_[i] = u;
  }
  map.pool_ = std::string(blob.substr(4 + trie_size));
  return map;
}

// Follows the trie one byte at a time: XOR with the byte selects the child, and XOR with the
// child's offset leads to the next base.
std::pair<std::size_t, std::uint32_t> PrecompiledCharsmap::longest_prefix(
    std::string_view text) const {
  std::pair<std::size_t, std::uint32_t> best{0, 0};
  if (units_.empty()) return best;
  std::size_t node = 0;
  node ^= offset_of(units_[node]);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Label 0 is the slot of the value unit, so a NUL byte can't be part of a key.
    if (c == 0) break;
    node ^= c;
    if (node >= units_.size()) break;
    const std::uint32_t u = units_[node];
    if (label_of(u) != c) break;
    node ^= offset_of(u);
    if (node >= units_.size()) break;
    // A later hit overwrites an earlier one, so the longest key wins even if the walk fails
    // further on.
    if (has_leaf(u)) best = {i + 1, value_of(units_[node])};
  }
  return best;
}

std::string PrecompiledCharsmap::normalize(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto [len, value] = longest_prefix(text.substr(i));
    // A value outside the pool is treated like no match, and the character is copied.
    if (len > 0 && value < pool_.size()) {
      const char* s = pool_.data() + value;
      const std::size_t max = pool_.size() - value;
      // The length is bounded by the rest of the pool, in case the last text lacks its NUL. A key
      // with an empty text deletes its characters.
      out.append(s, strnlen(s, max));
      i += len;
      continue;
    }
    const std::size_t clen = utf8_char_length(text, i);
    if (clen == 0) {
      utf8_append(out, 0xfffd);
      ++i;
    } else {
      out.append(text.substr(i, clen));
      i += clen;
    }
  }
  return out;
}

}  // namespace velmo_app_lib::managers::translation::tokenizer
