/*
 * Cleans a transcript in two independent ways. One pass either hands back the whole text or drops
 * it all, judging by listed phrases and by how many scripts are mixed; the other edits the text by
 * deleting filler words, collapsing stuttered short words and squeezing whitespace. Both first
 * make the input valid UTF-8, which the character loops and the regex calls that skip the encoding
 * check build on. The only shared state is the set of compiled expressions.
 */
#include "audio_toolkit/text/filters.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <vector>

#include "audio_toolkit/text/regex.h"
#include "audio_toolkit/text/unicode.h"
#include "desktop/log/log.h"

namespace velmo_app_lib::audio_toolkit::text {

namespace {

constexpr std::string_view kLogTarget = "velmo_app_lib::audio_toolkit::text";
constinit desktop::log::Target logger{kLogTarget};

// Tested in this order; the first contained one is named in the log.
constexpr std::array<std::string_view, 16> kHallucinationPhrases = {
    "sous-titrage société radio-canada",
    "sous-titres réalisés para la communauté",
    "sous-titres par la communauté",
    "subtitles by the amara.org community",
    "amara.org",
    "thanks for watching",
    "thank you for watching",
    "please subscribe",
    "like and subscribe",
    "merci d'avoir regardé",
    "copyright",
    "www.",
    "http",
    ".com",
    ".org",
    ".net",
};

constexpr std::array<std::string_view, 15> kFillerWords = {
    "uh",  "um", "uhm", "umm", "uhh", "uhhh", "ah",  "eh",
    "hmm", "hm", "mmm", "mm",  "mh",  "ha",   "ehh",
};

// Regex has no default constructor, so the whitespace expression sits in an optional; while it is
// empty, the squeezing step is skipped.
struct FillerExpressions {
  std::vector<Regex> fillers;
  std::optional<Regex> spacing;
};

// Built once for the whole process, read-only afterwards.
const FillerExpressions& filler_expressions() {
  static const FillerExpressions expressions = [] {
    FillerExpressions e;
    for (auto word : kFillerWords) {
      // The word boundaries keep "um" from matching inside "umbrella", and one comma or full stop
      // directly behind the filler goes with it: "Um, yes" becomes " yes". A pattern that fails to
      // compile is left out and the others still work.
      if (auto re = Regex::compile("(?i)\\b" + Regex::escape(word) + "\\b[,.]?")) {
        e.fillers.push_back(std::move(*re));
      }
    }
    if (auto re = Regex::compile("\\s{2,}")) e.spacing = std::move(*re);
    return e;
  }();
  return expressions;
}

// Number of script groups (Latin letters of ASCII, CJK ideographs, Hangul, kana, Cyrillic,
// Arabic) that occur in the text.
int count_script_groups(std::string_view text) {
  // Characters outside the ranges below, such as digits, punctuation and accented Latin letters,
  // count for no group.
  bool seen[6] = {};
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t c = next_code_point(text, i);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      seen[0] = true;
    } else if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF)) {
      seen[1] = true;
    } else if ((c >= 0xAC00 && c <= 0xD7AF) || (c >= 0x1100 && c <= 0x11FF)) {
      seen[2] = true;
    } else if (c >= 0x3040 && c <= 0x30FF) {
      seen[3] = true;
    } else if (c >= 0x0400 && c <= 0x04FF) {
      seen[4] = true;
    } else if (c >= 0x0600 && c <= 0x06FF) {
      seen[5] = true;
    }
  }
  int count = 0;
  for (bool s : seen)
    count += s ? 1 : 0;
  return count;
}

// Records name the transcript's size, never its words.
std::string withheld(std::string_view text) {
  return fmt::format("<{} bytes>", text.size());
}

// The limit is two bytes, not two letters: "é" passes with two bytes, "né" fails with three.
// Attached punctuation fails the letter test, so "I," is never part of a stutter.
bool is_short_letter_word(std::string_view lower) {
  if (lower.size() > 2) return false;
  std::size_t i = 0;
  while (i < lower.size()) {
    if (!is_alphabetic(next_code_point(lower, i))) return false;
  }
  return true;
}

}  // namespace

std::string filter_hallucinations(std::string_view input) {
  if (input.empty()) return {};
  const std::string text = to_valid_utf8(input);
  const std::string lower = to_lower(text);
  for (auto phrase : kHallucinationPhrases) {
    // The search runs on lower-cased text, so list entries must be lower-case. One hit anywhere
    // discards the whole transcript, not just the phrase.
    if (lower.find(phrase) != std::string::npos) {
      logger().debug("Hallucination filtered (blacklist match: '{}'): {}", phrase, withheld(text));
      return {};
    }
  }
  const int scripts = count_script_groups(text);
  if (scripts >= 3) {
    logger().debug("Hallucination filtered (mixed scripts, {} scripts detected): {}", scripts,
                   withheld(text));
    return {};
  }
  // The lower-cased copy served only the search; the result keeps its original case.
  return text;
}

std::string remove_filler_words(std::string_view input) {
  const auto& expressions = filler_expressions();
  std::string text = to_valid_utf8(input);
  // Each pass works on the output of the one before. Matches begin and end on character
  // boundaries, so the text stays well-formed and the encoding check can be skipped.
  for (const auto& filler : expressions.fillers)
    text = filler.replace_all(text, "", Regex::Utf8::Checked);

  const auto words = split_whitespace(text);
  std::string joined;
  if (words.empty()) {
    joined = text;
  } else {
    std::vector<std::string_view> kept;
    kept.reserve(words.size());
    std::size_t i = 0;
    while (i < words.size()) {
      const std::string lower = to_lower(words[i]);
      if (is_short_letter_word(lower)) {
        std::size_t run = 1;
        while (i + run < words.size() && to_lower(words[i + run]) == lower)
          ++run;
        if (run >= 3) {
          kept.push_back(words[i]);
          i += run;
          continue;
        }
      }
      kept.push_back(words[i]);
      ++i;
    }
    joined = join_words(kept);
  }
  if (expressions.spacing)
    joined = expressions.spacing->replace_all(joined, " ", Regex::Utf8::Checked);
  return std::string(trim(joined));
}

}  // namespace velmo_app_lib::audio_toolkit::text
