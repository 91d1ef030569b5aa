/*
 * Turns UTF-8 text into key strokes, grouped into chunks that each need no more temporary key
 * bindings than there are spare codes. plan_typing() decodes one code point at a time, maps it
 * with keysym_for() and uses a direct key if there is one, else a binding in the current chunk.
 * Strokes keep the order of the text, so the chunks must be typed in sequence.
 */
#include "platform/typing_plan.h"

#include <algorithm>

namespace velmo_app_lib::platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `i` and moves past it; an ill-formed sequence yields U+FFFD and
// moves one byte.
char32_t decode(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  // Moving on by one byte means each leftover byte is judged again: a final E2 82 gives two
  // U+FFFD.
  if (i + len > s.size()) {
    ++i;
    return kReplacement;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += len;
  return cp;
}

}  // namespace

std::uint32_t keysym_for(char32_t c) {
  if (c == U'\n') return 0xFF0D;  // Return
  if (c == U'\t') return 0xFF09;  // Tab
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return 0;
  if (c <= 0xFF) return c;
  // The euro sign, U+20AC, becomes 0x010020AC.
  return 0x01000000u | static_cast<std::uint32_t>(c);
}

std::expected<std::vector<TypingChunk>, std::string> plan_typing(
    std::string_view text, const std::unordered_map<std::uint32_t, unsigned>& direct,
    std::size_t spare_codes) {
  std::vector<TypingChunk> chunks(1);
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = decode(text, i);
    if (c == U'\r') {
      // The line feed is typed on the next round, so CR LF gives one Return; a lone CR becomes a
      // line feed.
      if (i < text.size() && text[i] == '\n') continue;
      c = U'\n';
    }
    const std::uint32_t sym = keysym_for(c);
    if (sym == 0) continue;
    if (auto it = direct.find(sym); it != direct.end()) {
      chunks.back().strokes.push_back({false, it->second});
      continue;
    }
    if (spare_codes == 0) {
      return std::unexpected(std::string("the keyboard map has no free key code to type with"));
    }
    auto* chunk = &chunks.back();
    auto found = std::find(chunk->bindings.begin(), chunk->bindings.end(), sym);
    // A symbol already bound here is reused even when the chunk is full. With 2 spare codes, three
    // different unmapped characters need two chunks.
    if (found == chunk->bindings.end() && chunk->bindings.size() == spare_codes) {
      chunks.emplace_back();
      chunk = &chunks.back();
      found = chunk->bindings.end();
    }
    if (found == chunk->bindings.end()) {
      chunk->bindings.push_back(sym);
      found = chunk->bindings.end() - 1;
    }
    chunk->strokes.push_back(
        {true, static_cast<unsigned>(std::distance(chunk->bindings.begin(), found))});
  }
  // Only text that types nothing leaves the last chunk empty; the result is then an empty list.
  if (chunks.back().strokes.empty()) chunks.pop_back();
  return chunks;
}

}  // namespace velmo_app_lib::platform
