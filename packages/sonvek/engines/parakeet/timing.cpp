/*
 * Turns the decoder's parallel lists of token texts and start times into timed tokens, words and
 * sentence segments, and tidies white space in joined text. sentence_segments drives the timing
 * path: timestamped_tokens gives each token an end, group_words cuts the list into words through
 * build_word, and build_segment joins the words of each sentence. The functions share no state
 * apart from one compiled expression, which only normalize_text uses.
 */
#include "sonvek/engines/parakeet/timing.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <memory>

#include "sonvek/utf8.h"

namespace sonvek::engines::parakeet {
namespace {

constexpr std::string_view kWordMark = "\xE2\x96\x81";  // U+2581

bool starts_with_space_or_mark(std::string_view t) {
  return (!t.empty() && t.front() == ' ') || t.starts_with(kWordMark);
}

// Compiled once per process; null when the expression cannot be compiled.
const pcre2_code* space_expression() {
  // The order of the alternatives matters: a leading space before a word also fits the third one,
  // which would keep it, so \A\s must be tried first. Only the third alternative sets group 1. UTF
  // and UCP make \s and \b follow Unicode classes, and malformed UTF-8 in the subject does not
  // fail the match.
  static const std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> code = [] {
    int err = 0;
    PCRE2_SIZE offset = 0;
    const char* pattern = R"(\A\s|\s\B|(\s)\b)";
    return std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)>(
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                      PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &offset, nullptr),
        &pcre2_code_free);
  }();
  return code.get();
}

}  // namespace

std::string normalize_text(const std::string& joined) {
  const pcre2_code* re = space_expression();
  if (!re || joined.empty()) return joined;
  // Writes one space when group 1 took part in the match and nothing otherwise: " Hello ,  world"
  // becomes "Hello, world".
  const char* replacement = "${1:+ :}";
  std::string out(joined.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // On input out_len is the buffer's capacity, on success the length without the terminating
    // zero. When the buffer is too small, OVERFLOW_LENGTH makes it the size needed, which the
    // second attempt allocates.
    PCRE2_SIZE out_len = out.size();
    int rc = pcre2_substitute(
        re, reinterpret_cast<PCRE2_SPTR>(joined.data()), joined.size(), 0,
        PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_EXTENDED | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH,
        nullptr, nullptr, reinterpret_cast<PCRE2_SPTR>(replacement), PCRE2_ZERO_TERMINATED,
        reinterpret_cast<PCRE2_UCHAR*>(out.data()), &out_len);
    if (rc >= 0) {
      out.resize(out_len);
      return out;
    }
    if (rc != PCRE2_ERROR_NOMEMORY) break;
    out.assign(out_len + 1, '\0');
  }
  // Any other failure gives the caller the text unchanged instead of an error.
  return joined;
}

std::vector<TimestampedToken> timestamped_tokens(const DecoderResult& r) {
  std::vector<TimestampedToken> out;
  std::size_t n = std::min(r.tokens.size(), r.timestamps.size());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    float start = r.timestamps[i];
    // A token lasts until the next one starts, and the last gets 0.05 s: starts 0.4 and 0.8 give
    // 0.4-0.8 and 0.8-0.85.
    float end = i + 1 < r.timestamps.size() ? r.timestamps[i + 1] : start + 0.05f;
    out.push_back({r.tokens[i], start, end, utf8::trim(r.tokens[i]).empty()});
  }
  return out;
}

TimestampedWord build_word(std::span<const TimestampedToken> tokens) {
  TimestampedWord w;
  std::string text;
  for (const auto& t : tokens) {
    std::string_view s = t.text;
    // Takes off one word-start sign, a space or U+2581, from the joined text only; the tokens
    // stored in the word keep theirs.
    if (!s.empty() && s.front() == ' ') {
      s.remove_prefix(1);
    } else if (s.size() > 2 && s.starts_with(kWordMark)) {
      s.remove_prefix(kWordMark.size());
    }
    text.append(s);
  }
  w.text = std::string(utf8::trim(text));
  if (!tokens.empty()) {
    w.start = tokens.front().start;
    w.end = tokens.back().end;
  }
  w.tokens.assign(tokens.begin(), tokens.end());
  return w;
}

std::vector<TimestampedWord> group_words(std::span<const TimestampedToken> tokens) {
  std::vector<TimestampedWord> words;
  std::vector<TimestampedToken> current;
  auto close = [&] {
    if (current.empty()) return;
    auto w = build_word(current);
    if (!w.text.empty()) words.push_back(std::move(w));
    current.clear();
  };
  for (const auto& t : tokens) {
    // Blank tokens go before the word-start test, so a lone space neither ends the current word
    // nor lends it its times.
    if (t.is_blank) continue;
    if (starts_with_space_or_mark(t.text)) close();
    current.push_back(t);
  }
  // No later token closes the last word, so it is closed here.
  close();
  return words;
}

SentenceSegment build_segment(std::span<const TimestampedWord> words) {
  SentenceSegment s;
  for (const auto& w : words) {
    // A word without text adds no separator, yet it stays in the word list and counts for the
    // start and end.
    if (w.text.empty()) continue;
    if (!s.text.empty()) s.text.push_back(' ');
    s.text.append(w.text);
  }
  if (!words.empty()) {
    s.start = words.front().start;
    s.end = words.back().end;
  }
  s.words.assign(words.begin(), words.end());
  return s;
}

std::vector<SentenceSegment> sentence_segments(const DecoderResult& r) {
  std::vector<SentenceSegment> segments;
  // Without tokens or times there is nothing to align, so the whole text becomes one segment from
  // 0 to 0 with no words.
  if (r.tokens.empty() || r.timestamps.empty()) {
    if (!utf8::trim(r.text).empty()) segments.push_back({r.text, 0, 0, {}});
    return segments;
  }
  auto tokens = timestamped_tokens(r);
  auto words = group_words(tokens);
  std::size_t begin = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto& t = words[i].text;
    // The mark may stand anywhere in the word, so a closing quote after it does not hide the end;
    // "3.5" ends a segment too. The last word closes its segment with or without a mark.
    bool ends = t.find_first_of(".!?") != std::string::npos;
    if (ends || i + 1 == words.size()) {
      auto seg = build_segment(std::span(words).subspan(begin, i + 1 - begin));
      if (!seg.text.empty()) segments.push_back(std::move(seg));
      begin = i + 1;
    }
  }
  if (segments.empty() && !words.empty()) {
    auto seg = build_segment(words);
    if (!seg.text.empty()) segments.push_back(std::move(seg));
  }
  return segments;
}

}  // namespace sonvek::engines::parakeet
