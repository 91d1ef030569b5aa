/*
 * Decodes UTF-8 one sequence at a time to repair, check or trim text. The three public functions
 * share one scanner, which reports either a complete character or how many bytes to skip. Each
 * caller advances by that amount, which is at least 1, so the loops end on any input.
 */
#include "sonvek/utf8.h"

#include <cstdint>

namespace sonvek::utf8 {
namespace {

// Length of the well-formed sequence at `i` (0 when ill-formed) and, for ill-formed ones, how
// many bytes its maximal valid prefix holds.
struct Scan {
  std::size_t length;
  std::size_t bad;
  char32_t cp;
};

Scan scan(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t c = b(i);
  if (c < 0x80) return {1, 0, c};
  std::size_t need;
  // Bounds for the second byte only; the lead byte narrows them to reject overlong forms (E0, F0),
  // surrogates (ED) and values above U+10FFFF (F4).
  std::uint8_t lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, 0};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // Input that ends mid-sequence is ill-formed: the k bytes already accepted form the prefix to
    // skip.
    if (i + k >= s.size()) return {0, k, 0};
    std::uint8_t n = b(i + k);
    std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (n < l || n > h) return {0, k, 0};
    cp = (cp << 6) | (n & 0x3F);
  }
  return {need + 1, 0, cp};
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    Scan r = scan(bytes, i);
    if (r.length) {
      out.append(bytes.substr(i, r.length));
      i += r.length;
    } else {
      // For E2 82 41 the scan stops at 41 with bad = 2, so the output is one U+FFFD followed by
      // "A".
      out.append("\xEF\xBF\xBD");
      i += r.bad;
    }
  }
  return out;
}

bool is_valid(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    Scan r = scan(bytes, i);
    if (!r.length) return false;
    i += r.length;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    Scan r = scan(text, begin);
    if (!r.length || !is_space(r.cp)) break;
    begin += r.length;
  }
  // Walk forward remembering the end of the last non-space character.
  std::size_t end = begin, i = begin;
  // Ill-formed bytes count as non-space and are kept. For " a b ", begin is 1 and end moves to 2,
  // then 4, giving "a b"; all-space text leaves end at begin and gives an empty view.
  while (i < text.size()) {
    Scan r = scan(text, i);
    std::size_t len = r.length ? r.length : r.bad;
    i += len;
    if (!r.length || !is_space(r.cp)) end = i;
  }
  return text.substr(begin, end - begin);
}

}  // namespace sonvek::utf8
