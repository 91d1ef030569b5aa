/*
 * Decodes, checks, case-maps and splits UTF-8 text, with ICU supplying the Unicode data. The
 * scanning functions (trim, is_blank, split_whitespace) rest on next_code_point, which checks
 * neither bounds nor form, so text that may be ill-formed has to pass through to_valid_utf8 first.
 * Case mapping takes a short path for pure ASCII and otherwise goes through map_case, which shares
 * one process-wide ICU case map. Results of type std::string_view point into the caller's text,
 * which must outlive them.
 */
#include "audio_toolkit/text/unicode.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>
#include <memory>

namespace velmo_app_lib::audio_toolkit::text {

namespace {

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// The root locale's case map; read-only after creation, so any thread may use it.
const UCaseMap* root_case_map() {
  // The static local is initialised once, even when several threads arrive together. A failed open
  // is kept as well: the pointer then stays null for the rest of the process and map_case hands
  // text back unchanged.
  static const std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &status);
    return std::unique_ptr<UCaseMap, CaseMapCloser>(U_SUCCESS(status) ? m : nullptr);
  }();
  return map.get();
}

bool is_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

using CaseFunction = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t,
                                 UErrorCode*);

// Runs one ICU mapping function in at most two passes. Without a case map, with too long a text or
// on an ICU failure, the caller gets an unchanged copy instead of an error.
std::string map_case(std::string_view text, CaseFunction function) {
  const UCaseMap* map = root_case_map();
  // ICU takes int32_t lengths; capping the input at a quarter of INT32_MAX keeps the larger output
  // buffer below in range too.
  if (map == nullptr || text.size() > static_cast<std::size_t>(INT32_MAX / 4)) {
    return std::string(text);
  }
  // Mapping can lengthen text, so the first buffer has slack: 10 bytes of input get 10 + 5 + 8 =
  // 23.
  std::string out(text.size() + text.size() / 2 + 8, '\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = function(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                            static_cast<int32_t>(text.size()), &status);
  // On overflow ICU still returns the full length it needs, so the second pass fits. The status
  // must be reset in between, because ICU functions do nothing when handed a failure code.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(length), '\0');
    status = U_ZERO_ERROR;
    length = function(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                      static_cast<int32_t>(text.size()), &status);
  }
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<std::size_t>(length));
  return out;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int64_t>(text.size());
  int64_t i = 0;
  while (i < length) {
    if (s[i] < 0x80) {
      // Runs of ASCII eight bytes at a time.
      std::uint64_t chunk;
      // The mask tests the top bit of eight bytes at once; memcpy avoids an unaligned read.
      while (i + 8 <= length &&
             (std::memcpy(&chunk, s + i, 8), (chunk & 0x8080808080808080ULL) == 0))
        i += 8;
      // Fewer than eight bytes may be left, or a non-ASCII byte may lie within the next eight or
      // right at `i`, hence the repeated test. Eleven ASCII bytes take one block and three single
      // steps.
      if (i < length && s[i] < 0x80) ++i;
      continue;
    }
    UChar32 c;
    // Advances `i` and gives a negative value for an ill-formed sequence, including one cut off by
    // the end of the text.
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  // A replacement takes three bytes where as little as one stood, so the spare 16 cover eight of
  // them before the string must grow.
  out.reserve(text.size() + 16);
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int64_t>(text.size());
  int64_t i = 0;
  while (i < length) {
    const int64_t start = i;
    UChar32 c;
    // `start` to `i` is the sequence just read, copied as it stands when well-formed. The bytes 61
    // FF 62 come out as 61 EF BF BD 62.
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      append_utf8(out, U'\uFFFD');
    } else {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out;
}

// Requires `i` to be below the text's size and at the first byte of a character; the macro trusts
// the lead byte for the length.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  UChar32 c;
  U8_NEXT_UNSAFE(s, i, c);
  return static_cast<char32_t>(c);
}

// Expects a Unicode scalar value. The lead byte carries the length and top bits, each later byte
// six more: U+00E9 becomes C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::size_t code_point_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) {
    // Counts the bytes that are not continuation bytes (binary 10xxxxxx), thus one for each
    // character of valid text.
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string to_lower(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  return map_case(text, &ucasemap_utf8ToLower);
}

std::string to_upper(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  return map_case(text, &ucasemap_utf8ToUpper);
}

// Returns a string because one character can become several: U+00DF gives "SS".
std::string to_upper(char32_t c) {
  std::string one;
  append_utf8(one, c);
  return to_upper(one);
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool is_alphabetic(char32_t c) {
  // Setting bit 0x20 folds upper case onto lower case; the neighbours '@' and '[' become 0x60 and
  // 0x7B, just outside the range.
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return u_isUAlphabetic(static_cast<UChar32>(c));
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t c) {
  return is_alphabetic(c) || is_numeric(c);
}

bool is_uppercase(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return u_isUUppercase(static_cast<UChar32>(c));
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_white_space(next_code_point(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  // Walks back from the end: steps over continuation bytes to a character's first byte, then
  // decodes it forwards. Stopping at `begin` keeps the scan inside the part left by the first
  // loop.
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    std::size_t probe = start;
    if (!is_white_space(next_code_point(text, probe))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) {
  return trim(text).empty();
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  // npos means that no word is open. In "a  b" the first space closes "a", the second finds
  // nothing open, and "b" is closed after the loop.
  std::size_t word_start = std::string_view::npos;
  while (i < text.size()) {
    const std::size_t at = i;
    const char32_t c = next_code_point(text, i);
    if (is_white_space(c)) {
      if (word_start != std::string_view::npos) {
        words.push_back(text.substr(word_start, at - word_start));
        word_start = std::string_view::npos;
      }
    } else if (word_start == std::string_view::npos) {
      word_start = at;
    }
  }
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

std::string join_words(const std::vector<std::string_view>& words) {
  // The separators number one less than the words; the empty case is apart because size() - 1
  // would wrap around.
  std::size_t size = words.empty() ? 0 : words.size() - 1;
  for (auto w : words)
    size += w.size();
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(words[i]);
  }
  return out;
}

}  // namespace velmo_app_lib::audio_toolkit::text
