#include "audio_toolkit/text/custom_words.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "audio_toolkit/text/unicode.h"

namespace velmo_app_lib::audio_toolkit::text {

namespace {

// Candidates longer than this many bytes are never compared.
constexpr std::size_t kMaxCandidateBytes = 50;
// Score factor when the sound codes agree.
constexpr double kPhoneticBonus = 0.3;
constexpr char kMarker = 'h';  // h and w: dropped before runs are collapsed

char sound_digit(char32_t c) {
  switch (c) {
    case 'b':
    case 'f':
    case 'p':
    case 'v':
      return '1';
    case 'c':
    case 'g':
    case 'j':
    case 'k':
    case 'q':
    case 's':
    case 'x':
    case 'z':
      return '2';
    case 'd':
    case 't':
      return '3';
    case 'l':
      return '4';
    case 'm':
    case 'n':
      return '5';
    case 'r':
      return '6';
    case 'h':
    case 'w':
      return kMarker;
    default:
      return '0';
  }
}

std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size())
    out.push_back(next_code_point(text, i));
  return out;
}

// The edit distance when it is at most `limit`, else limit + 1.
std::size_t bounded_levenshtein(std::u32string_view a, std::u32string_view b, std::size_t limit,
                                std::vector<std::size_t>& row) {
  if (a.size() < b.size()) std::swap(a, b);
  if (a.size() - b.size() > limit) return limit + 1;
  if (b.empty()) return a.size();
  row.resize(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j)
    row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    std::size_t smallest = row[0];
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + cost});
      diagonal = above;
      smallest = std::min(smallest, row[j]);
    }
    if (smallest > limit) return limit + 1;
  }
  return std::min(row[b.size()], limit + 1);
}

struct Key {
  std::u32string code_points;
  std::size_t bytes = 0;
  std::string sound;
};

struct Word {
  std::string_view text;
  std::string_view leading;   // non-alphanumeric characters before the first alphanumeric one
  std::string_view trailing;  // ... and after the last one
  std::string piece;          // the rest, lower-cased
};

Word split_word(std::string_view word) {
  Word w{word, word, word, {}};
  std::size_t first = std::string_view::npos;
  std::size_t last_end = 0;
  std::size_t i = 0;
  while (i < word.size()) {
    const std::size_t at = i;
    if (is_alphanumeric(next_code_point(word, i))) {
      if (first == std::string_view::npos) first = at;
      last_end = i;
    }
  }
  if (first != std::string_view::npos) {
    w.leading = word.substr(0, first);
    w.trailing = word.substr(last_end);
    w.piece = to_lower(word.substr(first, last_end - first));
  }
  return w;
}

std::string cased_like(std::string_view first_word, const std::string& custom) {
  std::size_t i = 0;
  bool all_upper = true;
  bool first_upper = false;
  bool first_char = true;
  while (i < first_word.size()) {
    const bool upper = is_uppercase(next_code_point(first_word, i));
    if (first_char) first_upper = upper;
    first_char = false;
    all_upper = all_upper && upper;
  }
  if (all_upper) return to_upper(custom);
  if (first_upper && !custom.empty()) {
    std::size_t rest = 0;
    const std::string mapped = to_upper(next_code_point(custom, rest));
    std::size_t one = 0;
    if (mapped.empty()) return custom;
    next_code_point(mapped, one);
    return mapped.substr(0, one) + custom.substr(rest);
  }
  return custom;
}

std::string joined_pieces(const std::vector<Word>& words, std::size_t from, std::size_t count) {
  std::string out;
  for (std::size_t k = 0; k < count; ++k)
    out += words[from + k].piece;
  return out;
}

bool passes_length_test(std::size_t lc, std::size_t lk) {
  const double longer = static_cast<double>(std::max(lc, lk));
  const double difference = static_cast<double>(lc > lk ? lc - lk : lk - lc);
  return !(difference > std::max(0.25 * longer, 2.0));
}

// The score of a candidate against a key, or the largest double when they are not compared.
double full_score(const std::string& candidate, const Key& key) {
  if (candidate.empty() || candidate.size() > kMaxCandidateBytes ||
      !passes_length_test(candidate.size(), key.bytes)) {
    return std::numeric_limits<double>::max();
  }
  const double longer = static_cast<double>(std::max(candidate.size(), key.bytes));
  double score = static_cast<double>(levenshtein(decode(candidate), key.code_points)) / longer;
  if (phonetic_code(candidate) == key.sound) score = score * kPhoneticBonus;
  return score;
}

}  // namespace

std::string phonetic_code(std::string_view lower) {
  std::string out;
  std::size_t symbols = 0;
  std::size_t i = 0;
  if (!lower.empty()) {
    append_utf8(out, next_code_point(lower, i));
    symbols = 1;
  }
  char previous = 0;  // the first character never merges with a following code
  while (i < lower.size() && symbols < 4) {
    const char digit = sound_digit(next_code_point(lower, i));
    if (digit == kMarker || digit == previous) continue;
    previous = digit;
    if (digit == '0') continue;
    out.push_back(digit);
    ++symbols;
  }
  for (; symbols < 4; ++symbols)
    out.push_back('0');
  return out;
}

std::size_t levenshtein(std::u32string_view a, std::u32string_view b) {
  std::vector<std::size_t> row;
  return bounded_levenshtein(a, b, std::max(a.size(), b.size()), row);
}

std::string apply_custom_words(std::string_view input, const std::vector<std::string>& custom_words,
                               double threshold) {
  if (custom_words.empty()) return std::string(input);
  const std::string text = to_valid_utf8(input);

  // Keys grouped by byte length, each group in list order.
  std::vector<std::string> stored;
  std::vector<Key> keys;
  stored.reserve(custom_words.size());
  keys.reserve(custom_words.size());
  std::size_t longest_key = 0;
  for (const auto& word : custom_words) {
    stored.push_back(to_valid_utf8(word));
    std::string key = to_lower(stored.back());
    std::erase(key, ' ');
    Key k{decode(key), key.size(), phonetic_code(key)};
    longest_key = std::max(longest_key, k.bytes);
    keys.push_back(std::move(k));
  }
  std::vector<std::vector<std::size_t>> by_length(longest_key + 1);
  for (std::size_t i = 0; i < keys.size(); ++i)
    by_length[keys[i].bytes].push_back(i);

  const auto raw_words = split_whitespace(text);
  std::vector<Word> words;
  words.reserve(raw_words.size());
  for (auto w : raw_words)
    words.push_back(split_word(w));

  std::vector<std::string> out;
  out.reserve(words.size());
  std::string candidate;
  std::vector<std::size_t> row;
  const bool can_match = threshold > 0.0;  // scores are never negative; NaN matches nothing

  std::size_t p = 0;
  while (p < words.size()) {
    bool replaced = false;
    for (std::size_t n = 3; can_match && n >= 1 && !replaced; --n) {
      if (p + n > words.size()) continue;
      candidate.clear();
      for (std::size_t k = 0; k < n; ++k)
        candidate += words[p + k].piece;
      if (candidate.empty() || candidate.size() > kMaxCandidateBytes) continue;
      const std::u32string code_points = decode(candidate);
      const std::string sound = phonetic_code(candidate);
      const std::size_t lc = candidate.size();

      double best = std::numeric_limits<double>::max();
      std::size_t best_index = keys.size();
      for (std::size_t lk = 0; lk <= longest_key; ++lk) {
        if (by_length[lk].empty()) continue;
        if (!passes_length_test(lc, lk)) continue;
        const double longer = static_cast<double>(std::max(lc, lk));
        for (std::size_t index : by_length[lk]) {
          const Key& key = keys[index];
          const double factor = key.sound == sound ? kPhoneticBonus : 1.0;
          const double limit = std::min(threshold, best);
          // Distances above this bound cannot reach the limit; one more absorbs rounding.
          const double reach = limit * longer / factor;
          const std::size_t most = std::max(code_points.size(), key.code_points.size());
          const std::size_t bound =
              reach >= static_cast<double>(most) ? most : static_cast<std::size_t>(reach) + 1;
          const std::size_t distance =
              bounded_levenshtein(code_points, key.code_points, bound, row);
          if (distance > bound) continue;
          double score = static_cast<double>(distance) / longer;
          if (factor != 1.0) score = score * kPhoneticBonus;
          if (score < threshold && (score < best || (score == best && index < best_index))) {
            best = score;
            best_index = index;
          }
        }
      }
      if (best_index == keys.size()) continue;
      // A span of several words counts only when each end word helps: else the close word after
      // or before it would be swallowed ("kubernetis is" -> "Kubernetes"). The shorter span is
      // tried next instead.
      if (n > 1) {
        const Key& key = keys[best_index];
        const std::string without_first = joined_pieces(words, p + 1, n - 1);
        const std::string without_last = joined_pieces(words, p, n - 1);
        if (full_score(without_first, key) <= best || full_score(without_last, key) <= best) {
          continue;
        }
      }
      std::string element(words[p].leading);
      element += cased_like(words[p].text, stored[best_index]);
      element += words[p + n - 1].trailing;
      out.push_back(std::move(element));
      p += n;
      replaced = true;
    }
    if (!replaced) {
      out.emplace_back(words[p].text);
      ++p;
    }
  }

  std::string joined;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) joined.push_back(' ');
    joined += out[i];
  }
  return joined;
}

}  // namespace velmo_app_lib::audio_toolkit::text
