// Compares the correction with a direct, unoptimised reading of the rule on random texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "audio_toolkit/text/custom_words.h"
#include "audio_toolkit/text/unicode.h"

namespace {

namespace text = velmo_app_lib::audio_toolkit::text;

// next_code_point moves i past the character it reads; the loop has no other step and ends only
// because of that.
std::u32string decode(const std::string& s) {
  std::u32string out;
  std::size_t i = 0;
  while (i < s.size())
    out.push_back(text::next_code_point(s, i));
  return out;
}

// Ascii-only reference: stripping keeps [a-z0-9], casing follows the first word's letters.
std::string piece(const std::string& w) {
  // Only the ends are stripped, so punctuation inside a word stays. A word without letters or
  // digits, such as "-", becomes empty and adds nothing to a span.
  std::size_t b = 0, e = w.size();
  auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  while (b < e && !alnum(w[b]))
    ++b;
  while (e > b && !alnum(w[e - 1]))
    --e;
  return text::to_lower(w.substr(b, e - b));
}

// Lower is better, and the maximum double marks a pair that must not be compared. For "kubernetis"
// against "kubernetes" the distance is 1 over length 10, so 0.1; their phonetic codes are equal,
// which reduces it to 0.03.
double score(const std::string& candidate, const std::string& key) {
  if (candidate.empty() || candidate.size() > 50) return std::numeric_limits<double>::max();
  const double l = static_cast<double>(std::max(candidate.size(), key.size()));
  const double diff = std::abs(static_cast<double>(candidate.size()) - double(key.size()));
  // The allowed length difference is 2 up to a longer length of 8 and a quarter of that length
  // beyond: 3 for 12 bytes.
  if (diff > std::max(0.25 * l, 2.0)) return std::numeric_limits<double>::max();
  double s = static_cast<double>(text::levenshtein(decode(candidate), decode(key))) / l;
  if (text::phonetic_code(candidate) == text::phonetic_code(key)) s = s * 0.3;
  return s;
}

std::string reference(const std::string& input, const std::vector<std::string>& customs,
                      double threshold) {
  std::vector<std::string> words;
  for (auto w : text::split_whitespace(input))
    words.emplace_back(w);
  std::vector<std::string> keys;
  // Spans are joined without spaces, so keys lose theirs too: "New York" becomes "newyork" and can
  // match "new" followed by "york". keys[i] must stay aligned with customs[i], which supplies the
  // replacement text.
  for (const auto& c : customs) {
    std::string k = text::to_lower(c);
    std::erase(k, ' ');
    keys.push_back(k);
  }
  auto span = [&](std::size_t from, std::size_t n) {
    std::string c;
    for (std::size_t k = 0; k < n; ++k)
      c += piece(words[from + k]);
    return c;
  };
  std::vector<std::string> out;
  std::size_t p = 0;
  while (p < words.size()) {
    bool done = false;
    // Longer spans go first; near the end of the text, those that would run past the last word are
    // skipped.
    for (std::size_t n = 3; n >= 1 && !done; --n) {
      if (p + n > words.size()) continue;
      const std::string candidate = span(p, n);
      double best = std::numeric_limits<double>::max();
      std::size_t index = keys.size();
      for (std::size_t i = 0; i < keys.size(); ++i) {
        const double s = score(candidate, keys[i]);
        // Both comparisons are strict: a score equal to the threshold is no match, and on a tie
        // the earlier custom word stays.
        if (s < threshold && s < best) {
          best = s;
          index = i;
        }
      }
      if (index == keys.size()) continue;
      // Each end word has to improve the score. For "- kubernetis" the span scores 0.03 with or
      // without the "-", so it is rejected, the "-" is copied as it stands and the next word is
      // corrected alone.
      if (n > 1 && (score(span(p + 1, n - 1), keys[index]) <= best ||
                    score(span(p, n - 1), keys[index]) <= best)) {
        continue;
      }
      const std::string& w = words[p];
      // Leading punctuation comes from the first word of the span and trailing punctuation from
      // the last; whatever stood between them disappears with the replaced words.
      std::size_t lead = 0;
      while (lead < w.size() && !std::isalnum(static_cast<unsigned char>(w[lead])))
        ++lead;
      const std::string& last = words[p + n - 1];
      std::size_t trail = last.size();
      while (trail > 0 && !std::isalnum(static_cast<unsigned char>(last[trail - 1])))
        --trail;
      std::string cased = customs[index];
      // Every character has to be a capital, so "NASA," fails on its comma and falls to the
      // first-letter rule, while a lone "A" passes and puts the whole custom word in capitals.
      const bool all_upper =
          std::all_of(w.begin(), w.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
      if (all_upper) {
        cased = text::to_upper(cased);
      } else if (w[0] >= 'A' && w[0] <= 'Z' && !cased.empty()) {
        cased[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(cased[0])));
      }
      out.push_back(w.substr(0, std::min(lead, w.size())) + cased +
                    (trail == 0 ? last : last.substr(trail)));
      // The walk resumes after the whole span, so a replacement is never matched again.
      p += n;
      done = true;
    }
    if (!done) out.push_back(words[p++]);
  }
  std::string joined;
  for (std::size_t i = 0; i < out.size(); ++i)
    joined += (i ? " " : "") + out[i];
  return joined;
}

// A linear congruential generator on wrapping 64-bit arithmetic. The shift keeps the top 31 bits,
// because the low bits of such a generator repeat after short periods.
struct Random {
  std::uint64_t state;
  std::uint32_t next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state >> 33);
  }
};

TEST(ApplyCustomWordsReference, AgreesWithADirectReadingOfTheRule) {
  Random random{7};
  const std::string letters = "abcdeknorstuy";
  auto word = [&](std::size_t max) {
    std::string w;
    // The length is at least 1, which the writes to c[0] and w[0] and the modulo by w.size() below
    // depend on.
    const std::size_t n = 1 + random.next() % max;
    for (std::size_t i = 0; i < n; ++i)
      w.push_back(letters[random.next() % letters.size()]);
    return w;
  };
  int changed = 0;
  // A short list of mixed lengths, and a long one of equal lengths (many keys per length).
  for (const int key_count : {12, 150}) {
    // A distance never exceeds the longer length, so at 1.5 every pair that passes the length
    // checks counts as a match.
    for (double threshold : {0.05, 0.18, 0.3, 0.6, 1.5}) {
      for (int round = 0; round < 60; ++round) {
        std::vector<std::string> customs;
        for (int i = 0; i < key_count; ++i) {
          std::string c =
              key_count > 100 ? word(1) + word(1) + word(1) + word(1) + word(1) + word(1) : word(9);
          if (random.next() % 4 == 0) c[0] = static_cast<char>(std::toupper(c[0]));
          if (random.next() % 6 == 0) c += " " + word(4);
          customs.push_back(c);
        }
        std::string input;
        for (int i = 0; i < 40; ++i) {
          std::string w;
          // One roll picks at most one variation per word. The "-" words have no letters at all
          // and test how spans treat empty pieces.
          const auto r = random.next() % 10;
          if (r == 0) {
            w = customs[random.next() % customs.size()];  // near or exact custom words
            w[random.next() % w.size()] = letters[random.next() % letters.size()];
          } else {
            w = word(6);
          }
          if (r == 1) w = text::to_upper(w);
          if (r == 2) w[0] = static_cast<char>(std::toupper(w[0]));
          if (r == 3) w += ",";
          if (r == 4) w = "(" + w;
          if (r == 5) w = "-";
          input += w + (random.next() % 5 == 0 ? "\n" : " ");
        }
        const std::string corrected = text::apply_custom_words(input, customs, threshold);
        ASSERT_EQ(corrected, reference(input, customs, threshold))
            << "threshold " << threshold << " round " << round << "\ninput: " << input;
        // The correction also turns line breaks into single spaces, so the comparison is with the
        // rejoined input; otherwise white space alone would count as a change.
        if (corrected != text::join_words(text::split_whitespace(input))) ++changed;
      }
    }
  }
  // There are 2 * 5 * 60 = 600 rounds. Without this check the test could pass on texts in which
  // neither side replaces anything.
  EXPECT_GT(changed, 300);  // most rounds replace something
}

}  // namespace
