#include "audio_toolkit/text/custom_words.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "audio_toolkit/text/unicode.h"

namespace velmo_app_lib::audio_toolkit::text {

namespace {

// Candidates longer than this many bytes are never compared.
constexpr std::size_t kMaxCandidateBytes = 50;
// Score factor when the sound codes agree.
constexpr double kPhoneticBonus = 0.3;
constexpr char kMarker = 'h';  // h and w: dropped before runs are collapsed

// Sound digits of the lower-case letters a to z; everything else codes as '0'.
constexpr std::string_view kLetterDigits = "01230120022455012623010202";

char sound_digit(char32_t c) {
  if (c < 'a' || c > 'z') return '0';
  if (c == 'h' || c == 'w') return kMarker;
  return kLetterDigits[c - 'a'];
}

std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size())
    out.push_back(next_code_point(text, i));
  return out;
}

// The edit distance when it is at most `limit`, else limit + 1. Only the cells within `limit` of
// the diagonal are computed, and the work stops once a whole row is beyond the limit.
std::size_t bounded_levenshtein(std::u32string_view a, std::u32string_view b, std::size_t limit,
                                std::vector<std::size_t>& row) {
  if (a.size() < b.size()) std::swap(a, b);
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  if (n - m > limit) return limit + 1;
  if (m == 0) return n;
  const std::size_t beyond = limit + 1;
  row.assign(m + 1, beyond);
  for (std::size_t j = 0; j <= std::min(m, limit); ++j)
    row[j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    const std::size_t lo = i > limit ? i - limit : 0;
    const std::size_t hi = std::min(m, i + limit);
    std::size_t j = lo;
    std::size_t left = beyond;
    std::size_t diagonal = lo > 0 ? row[lo - 1] : 0;
    if (lo == 0) {
      diagonal = row[0];
      row[0] = i;
      left = i;
      j = 1;
    }
    std::size_t smallest = lo == 0 ? i : beyond;
    for (; j <= hi; ++j) {
      const std::size_t above = row[j];
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      const std::size_t value = std::min({above + 1, left + 1, diagonal + cost, beyond});
      diagonal = above;
      row[j] = value;
      left = value;
      smallest = std::min(smallest, value);
    }
    if (smallest > limit) return beyond;
  }
  return std::min(row[m], beyond);
}

// Hashes characters to one of 64 bits: a character of one string whose bit the other string
// lacks needs an edit of its own, so the count of such bits bounds the distance from below.
std::uint64_t character_bit(char32_t c) {
  return std::uint64_t{1} << ((static_cast<std::uint32_t>(c) * 0x9E3779B1u) >> 26);
}

std::uint64_t character_mask(std::u32string_view s) {
  std::uint64_t mask = 0;
  for (char32_t c : s)
    mask |= character_bit(c);
  return mask;
}

// The four sound symbols: the first character itself, then digits.
std::array<char32_t, 4> sound_symbols(std::u32string_view lower) {
  std::array<char32_t, 4> symbols = {U'0', U'0', U'0', U'0'};
  if (lower.empty()) return symbols;
  symbols[0] = lower[0];
  std::size_t count = 1;
  char previous = 0;  // the first character never merges with a following code
  for (std::size_t i = 1; i < lower.size() && count < 4; ++i) {
    const char digit = sound_digit(lower[i]);
    if (digit == kMarker || digit == previous) continue;
    previous = digit;
    if (digit == '0') continue;
    symbols[count++] = static_cast<char32_t>(digit);
  }
  return symbols;
}

std::uint64_t sound_id(std::u32string_view lower) {
  const auto s = sound_symbols(lower);
  return static_cast<std::uint64_t>(s[0]) | (static_cast<std::uint64_t>(s[1]) << 24) |
         (static_cast<std::uint64_t>(s[2]) << 32) | (static_cast<std::uint64_t>(s[3]) << 40);
}

struct Key {
  std::u32string code_points;
  std::size_t bytes = 0;
  std::uint64_t sound = 0;
  std::uint64_t mask = 0;
};

// What the search loop reads of a key, kept together per byte length.
struct KeyBrief {
  std::uint64_t sound;
  std::uint64_t mask;
  std::size_t code_point_count;
  std::size_t index;
};

std::size_t distance_bound(double reach) {
  return reach >= 1e6 ? std::size_t{1000000} : static_cast<std::size_t>(reach);
}

// Whether at most `limit` bits of `bits` are set.
bool at_most_bits(std::uint64_t bits, std::size_t limit) {
  for (std::size_t i = 0; i < limit && bits != 0; ++i)
    bits &= bits - 1;
  return bits == 0;
}

// Keys of one byte length, in list order, with a bit set per character bit: bit k of
// lacking[b * words + k / 64] is set when key k has no character hashed to bit b.
struct Bucket {
  std::vector<KeyBrief> keys;
  std::size_t words = 0;
  std::vector<std::uint64_t> lacking;
};

// Where the keys with one sound code are: their byte length and place in that bucket.
struct SoundEntry {
  std::uint64_t sound;
  std::size_t length;
  std::size_t position;
};

// Above this distance bound the per-bit counting costs more than scoring every key.
constexpr std::size_t kMaxSlicedBound = 4;

struct Word {
  std::string_view text;
  std::string_view leading;   // non-alphanumeric characters before the first alphanumeric one
  std::string_view trailing;  // ... and after the last one
  std::string piece;          // the rest, lower-cased
  std::u32string piece_code_points;
  std::uint64_t mask = 0;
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
    w.piece_code_points = decode(w.piece);
    w.mask = character_mask(w.piece_code_points);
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
  const std::u32string code_points = decode(candidate);
  const double longer = static_cast<double>(std::max(candidate.size(), key.bytes));
  double score = static_cast<double>(levenshtein(code_points, key.code_points)) / longer;
  if (sound_id(code_points) == key.sound) score = score * kPhoneticBonus;
  return score;
}

}  // namespace

std::string phonetic_code(std::string_view lower) {
  std::string out;
  for (char32_t symbol : sound_symbols(decode(lower)))
    append_utf8(out, symbol);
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
    Key k{decode(key), key.size(), 0, 0};
    k.sound = sound_id(k.code_points);
    k.mask = character_mask(k.code_points);
    longest_key = std::max(longest_key, k.bytes);
    keys.push_back(std::move(k));
  }
  std::vector<Bucket> by_length(longest_key + 1);
  std::vector<SoundEntry> by_sound;  // sorted by sound code
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto& bucket = by_length[keys[i].bytes];
    by_sound.push_back({keys[i].sound, keys[i].bytes, bucket.keys.size()});
    bucket.keys.push_back({keys[i].sound, keys[i].mask, keys[i].code_points.size(), i});
  }
  std::stable_sort(by_sound.begin(), by_sound.end(),
                   [](const SoundEntry& a, const SoundEntry& b) { return a.sound < b.sound; });
  for (auto& bucket : by_length) {
    bucket.words = (bucket.keys.size() + 63) / 64;
    bucket.lacking.assign(64 * bucket.words, 0);
    for (std::size_t k = 0; k < bucket.keys.size(); ++k) {
      for (unsigned bit = 0; bit < 64; ++bit) {
        if ((bucket.keys[k].mask >> bit & 1) == 0) {
          bucket.lacking[bit * bucket.words + k / 64] |= std::uint64_t{1} << (k % 64);
        }
      }
    }
  }

  const auto raw_words = split_whitespace(text);
  std::vector<Word> words;
  words.reserve(raw_words.size());
  for (auto w : raw_words)
    words.push_back(split_word(w));

  std::vector<std::string> out;
  out.reserve(words.size());
  std::u32string code_points;
  std::vector<std::size_t> row;
  std::vector<std::uint64_t> at_least;
  const bool can_match = threshold > 0.0;  // scores are never negative; NaN matches nothing

  std::size_t p = 0;
  while (p < words.size()) {
    bool replaced = false;
    for (std::size_t n = 3; can_match && n >= 1 && !replaced; --n) {
      if (p + n > words.size()) continue;
      std::size_t lc = 0;
      for (std::size_t k = 0; k < n; ++k)
        lc += words[p + k].piece.size();
      if (lc == 0 || lc > kMaxCandidateBytes) continue;
      code_points.clear();
      std::uint64_t mask = 0;
      for (std::size_t k = 0; k < n; ++k) {
        code_points += words[p + k].piece_code_points;
        mask |= words[p + k].mask;
      }
      const std::uint64_t sound = sound_id(code_points);

      double best = std::numeric_limits<double>::max();
      std::size_t best_index = keys.size();
      // Scores one key of byte length lk, after the cheap lower bounds of its distance.
      const auto evaluate = [&](const KeyBrief& brief, std::size_t lk) {
        const double longer = static_cast<double>(std::max(lc, lk));
        const bool alike = brief.sound == sound;
        // The largest distance whose score can still be taken (ties with the best included); the
        // small margin absorbs rounding.
        const double limit = std::min(threshold, best);
        const std::size_t bound =
            distance_bound(limit * longer / (alike ? kPhoneticBonus : 1.0) + 1e-9);
        const std::size_t gap = code_points.size() > brief.code_point_count
                                    ? code_points.size() - brief.code_point_count
                                    : brief.code_point_count - code_points.size();
        if (gap > bound || !at_most_bits(mask & ~brief.mask, bound) ||
            !at_most_bits(brief.mask & ~mask, bound)) {
          return;
        }
        const Key& key = keys[brief.index];
        const std::size_t most =
            std::min(bound, std::max(code_points.size(), key.code_points.size()));
        const std::size_t distance = bounded_levenshtein(code_points, key.code_points, most, row);
        if (distance > most) return;
        double score = static_cast<double>(distance) / longer;
        if (alike) score = score * kPhoneticBonus;
        if (score < threshold && (score < best || (score == best && brief.index < best_index))) {
          best = score;
          best_index = brief.index;
        }
      };
      // Keys that sound alike may be further away; look them up first.
      const auto alike_keys = std::equal_range(
          by_sound.begin(), by_sound.end(), SoundEntry{sound, 0, 0},
          [](const SoundEntry& a, const SoundEntry& b) { return a.sound < b.sound; });
      for (auto it = alike_keys.first; it != alike_keys.second; ++it) {
        if (passes_length_test(lc, it->length)) {
          evaluate(by_length[it->length].keys[it->position], it->length);
        }
      }
      const std::size_t distinct = static_cast<std::size_t>(std::popcount(mask));
      for (std::size_t lk = 0; lk <= longest_key; ++lk) {
        const Bucket& bucket = by_length[lk];
        if (bucket.keys.empty() || !passes_length_test(lc, lk)) continue;
        const double longer = static_cast<double>(std::max(lc, lk));
        const std::size_t bound = distance_bound(std::min(threshold, best) * longer + 1e-9);
        if (bound >= distinct || bound + 1 > kMaxSlicedBound) {
          for (const KeyBrief& brief : bucket.keys)
            evaluate(brief, lk);
          continue;
        }
        // Counts, for every key at once, how many of the candidate's characters it lacks (up to
        // bound + 1): at_least[c] holds the keys lacking at least c of them.
        const std::size_t words = bucket.words;
        at_least.assign((bound + 2) * words, 0);
        for (std::size_t w = 0; w < words; ++w)
          at_least[w] = ~std::uint64_t{0};
        for (std::uint64_t bits = mask; bits != 0; bits &= bits - 1) {
          const auto bit = static_cast<std::size_t>(std::countr_zero(bits));
          for (std::size_t w = 0; w < words; ++w) {
            const std::uint64_t lacking = bucket.lacking[bit * words + w];
            for (std::size_t c = bound + 1; c >= 1; --c) {
              at_least[c * words + w] |= at_least[(c - 1) * words + w] & lacking;
            }
          }
        }
        for (std::size_t w = 0; w < words; ++w) {
          std::uint64_t survivors = ~at_least[(bound + 1) * words + w];
          if (w + 1 == words && bucket.keys.size() % 64 != 0) {
            survivors &= (std::uint64_t{1} << (bucket.keys.size() % 64)) - 1;
          }
          for (; survivors != 0; survivors &= survivors - 1) {
            evaluate(bucket.keys[w * 64 + static_cast<std::size_t>(std::countr_zero(survivors))],
                     lk);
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
