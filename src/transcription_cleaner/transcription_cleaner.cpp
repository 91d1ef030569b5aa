/*
 * Turns raw dictated text into tidy sentences: invisible characters and bracketed notes go first,
 * then filler and opening words of French or English, repeated words and abandoned starts, and
 * last punctuation, capitals and the closing full stop. clean_transcription runs these steps in a
 * fixed order, each working on the text the one before left. The regular expressions are compiled
 * once, on first use, and shared by later calls; one that does not compile makes its step do
 * nothing.
 */
#include "transcription_cleaner/transcription_cleaner.h"

#include <array>
#include <optional>
#include <vector>

#include "audio_toolkit/text/regex.h"
#include "audio_toolkit/text/unicode.h"

namespace velmo_app_lib::transcription_cleaner {

namespace {

namespace text = velmo_app_lib::audio_toolkit::text;
using text::Regex;

std::optional<Regex> compile(std::string_view pattern) {
  auto re = Regex::compile(pattern);
  if (!re) return std::nullopt;
  return std::move(*re);
}

struct FixedExpressions {
  std::optional<Regex> invisible = compile("[\\x{200B}\\x{200C}\\x{200D}\\x{FEFF}\\x{00AD}]");
  std::optional<Regex> bracketed = compile("\\[.*?\\]|\\(.*?\\)");
  std::optional<Regex> space_runs = compile(" {2,}");
  std::optional<Regex> leading_punctuation = compile("^\\s*[.,]+\\s*");
  // The first mark of a run is kept: "wait..." becomes "wait." and "what?!" becomes "what?".
  std::optional<Regex> punctuation_runs = compile("([.!?,;:])(?:\\s*[.!?,;:])+");
  std::optional<Regex> space_before_punctuation = compile(" ([.,!?;:])");
  std::optional<Regex> missing_space = compile("([.!?])(\\p{L})");
  std::optional<Regex> french_closing = compile("(?i)\\s*voilà\\s*[.]?\\s*$");
};

const FixedExpressions& fixed() {
  static const FixedExpressions expressions;
  return expressions;
}

enum class Language { Other, French, English };

constexpr std::array<std::string_view, 9> kFrenchFillers = {"euh", "heu", "euhm", "heum", "hmm",
                                                            "hm",  "bah", "ben",  "beh"};
constexpr std::array<std::string_view, 7> kFrenchOpeners = {"genre", "en fait", "du coup", "bon",
                                                            "alors", "voilà",   "donc"};
constexpr std::array<std::string_view, 8> kEnglishFillers = {"uh",  "uhm", "um", "umm",
                                                             "hmm", "hm",  "er", "erm"};
constexpr std::array<std::string_view, 8> kEnglishOpeners = {
    "like", "so", "well", "you know", "i mean", "basically", "actually", "right"};

// A pattern that fails to compile is left out of the list.
struct Filler {
  Regex expression;
  // The word in lower case when a text without it (compared in ASCII lower case) cannot match;
  // empty when the expression must always run.
  std::string required;
};

struct WordExpressions {
  std::vector<Filler> fillers;
  std::vector<Regex> openers;
};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Case-insensitive matching of an ASCII word finds only ASCII letters, except for k and s, whose
// case partners include the Kelvin sign and the long s.
std::string required_text(std::string_view word) {
  for (char c : word) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || c == 'k' || c == 'K' || c == 's' || c == 'S') return {};
  }
  return ascii_lower(word);
}

template <std::size_t F, std::size_t O>
WordExpressions build(const std::array<std::string_view, F>& fillers,
                      const std::array<std::string_view, O>& openers) {
  WordExpressions e;
  for (auto word : fillers) {
    // The match takes one character on each side of the word with it, so the caller puts a space
    // back: "I, um, think" gets two spaces after "I,", which are collapsed later. Needing these
    // edges keeps "umbrella" whole.
    if (auto re = compile("(?i)(?:^|\\s)" + Regex::escape(word) + "(?:\\s|,|$)")) {
      e.fillers.push_back({std::move(*re), required_text(word)});
    }
  }
  for (auto word : openers) {
    if (auto re = compile("(?i)^\\s*" + Regex::escape(word) + "\\s*,?\\s+")) {
      e.openers.push_back(std::move(*re));
    }
  }
  return e;
}

// Answers the English lists for Language::Other too, so the caller has to rule that out first.
// Both languages are compiled on the first call.
const WordExpressions& word_expressions(Language language) {
  static const WordExpressions french = build(kFrenchFillers, kFrenchOpeners);
  static const WordExpressions english = build(kEnglishFillers, kEnglishOpeners);
  return language == Language::French ? french : english;
}

Language language_of(std::string_view code) {
  // A case-sensitive prefix test: "fr-CA" is French, while "FR" gives Other and skips the word
  // lists.
  if (code.starts_with("fr")) return Language::French;
  if (code.starts_with("en")) return Language::English;
  return Language::Other;
}

// Every text here derives from one checked at the start, by edits that keep it well-formed.
constexpr auto kChecked = Regex::Utf8::Checked;

std::string replace_all(const std::optional<Regex>& re, std::string_view s, std::string_view with) {
  return re ? re->replace_all(s, with, kChecked) : std::string(s);
}

std::string replace_first(const std::optional<Regex>& re, std::string_view s,
                          std::string_view with) {
  return re ? re->replace_first(s, with, kChecked) : std::string(s);
}

std::string collapse_spaces_and_trim(std::string_view s) {
  const std::string collapsed = replace_all(fixed().space_runs, s, " ");
  return std::string(text::trim(collapsed));
}

bool ends_with_sentence_mark(std::string_view s) {
  return s.ends_with('.') || s.ends_with('!') || s.ends_with('?');
}

// Keeps the first of a run of equal words, compared in lower case with their punctuation: "The the
// cat" gives "The cat", but "no, no" stays.
std::string remove_repeated_words(const std::string& s) {
  const auto words = text::split_whitespace(s);
  if (words.size() < 2) return s;
  std::vector<std::string_view> kept;
  std::size_t i = 0;
  while (i < words.size()) {
    kept.push_back(words[i]);
    const std::string lower = text::to_lower(words[i]);
    std::size_t j = i + 1;
    while (j < words.size() && text::to_lower(words[j]) == lower)
      ++j;
    i = j;
  }
  return text::join_words(kept);
}

// Drops an abandoned start ("I want to... I want to go") and the words it repeats.
std::string remove_false_starts(const std::string& s) {
  const auto words = text::split_whitespace(s);
  if (words.size() < 2) return s;
  std::vector<std::string> lower;
  lower.reserve(words.size());
  for (auto w : words)
    lower.push_back(text::to_lower(w));
  const std::size_t last = words.size() - 1;

  std::vector<std::size_t> output;  // indices into words
  std::size_t i = 0;
  while (i < words.size()) {
    const std::string_view w = words[i];
    // Only a word ending in three dots marks an abandoned start, and the last word has nothing
    // after it to restart with. A bare "..." elsewhere has an empty stem, which any word starts
    // with, so it is dropped.
    if (w.size() < 3 || !w.ends_with("...") || i == last) {
      output.push_back(i);
      ++i;
      continue;
    }
    std::string_view stem = w;
    while (stem.ends_with('.'))
      stem.remove_suffix(1);
    const std::string lower_stem = text::to_lower(stem);

    std::optional<std::size_t> found;
    for (std::size_t j = i + 1; j <= std::min(i + 4, last); ++j) {
      if (std::string_view(lower[j]).starts_with(lower_stem)) {
        found = j;
        break;
      }
    }
    if (!found) {
      if (output.empty()) {
        output.push_back(i);
        ++i;
        continue;
      }
      const std::string& previous = lower[output.back()];
      for (std::size_t j = i + 1; j <= std::min(i + 3, last); ++j) {
        if (lower[j] == previous) {
          found = j;
          break;
        }
      }
      if (!found) {
        output.push_back(i);
        ++i;
        continue;
      }
      output.pop_back();
    }
    const std::size_t j = *found;
    if (j == i + 1) {
      i = j;
      continue;
    }
    std::size_t k = 0;
    for (std::size_t m = 0;; ++m) {
      if (m >= output.size() || m + 1 > j) break;
      const std::size_t input_index = j - 1 - m;
      if (lower[output[output.size() - 1 - m]] != lower[input_index]) break;
      ++k;
      if (input_index == i + 1) break;
    }
    output.resize(output.size() - k);
    i = j - k;
  }
  std::vector<std::string_view> kept;
  kept.reserve(output.size());
  for (auto index : output)
    kept.push_back(words[index]);
  return text::join_words(kept);
}

std::string capitalise_sentences(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  // Stays true until a letter uses it up, so spaces, digits or quotes after a full stop do not
  // lose the capital.
  bool capitalise = true;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t at = i;
    const char32_t c = text::next_code_point(s, i);
    const bool letter = text::is_alphabetic(c);
    if (capitalise && letter) {
      out += text::to_upper(c);
      capitalise = false;
      continue;
    }
    out.append(s.substr(at, i - at));
    if (c == '.' || c == '!' || c == '?') {
      capitalise = true;
    } else if (letter) {
      capitalise = false;
    }
  }
  return out;
}

}  // namespace

std::string clean_transcription(std::string_view input, std::string_view language_code) {
  const std::string valid = text::to_valid_utf8(input);
  // Blank input goes back unchanged, not trimmed.
  if (text::is_blank(valid)) return std::string(input);
  const auto& re = fixed();
  const Language language = language_of(language_code);

  std::string s = replace_all(re.invisible, valid, "");
  std::string spaced;
  spaced.reserve(s.size());
  // Turns no-break spaces into plain ones, because space_runs matches only the plain space. In
  // valid UTF-8 the byte C2 only begins a two-byte character, so the pair cannot straddle two
  // others.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\xC2' && i + 1 < s.size() && s[i + 1] == '\xA0') {
      spaced.push_back(' ');
      ++i;
    } else {
      spaced.push_back(s[i]);
    }
  }
  s = replace_all(re.bracketed, spaced, "");
  s = collapse_spaces_and_trim(s);

  if (language != Language::Other) {
    const auto& words = word_expressions(language);
    for (const auto& filler : words.fillers) {
      if (!filler.required.empty() && ascii_lower(s).find(filler.required) == std::string::npos) {
        continue;  // the word does not occur: nothing to replace
      }
      s = filler.expression.replace_all(s, " ", kChecked);
    }
    for (const auto& opener : words.openers) {
      std::string without = opener.replace_first(s, "", kChecked);
      // An opener is kept if nothing else would be left: "so um" has become "so " here and stays.
      // Openers go in list order, so "like, so, it works" loses both.
      if (!text::is_blank(without)) s = std::move(without);
    }
    s = collapse_spaces_and_trim(s);
  }

  s = remove_repeated_words(s);
  // Has to come before punctuation_runs, which would turn the "..." that remove_false_starts looks
  // for into a single full stop.
  s = remove_false_starts(s);

  if (language == Language::French && re.french_closing &&
      re.french_closing->is_match(s, kChecked)) {
    const std::string removed = re.french_closing->replace_first(s, "", kChecked);
    const std::string_view trimmed = text::trim(removed);
    if (!text::is_blank(trimmed)) {
      // The closing word takes its full stop with it, so one is put back: "On y va voilà." becomes
      // "On y va."
      s = ends_with_sentence_mark(trimmed) ? std::string(trimmed) : std::string(trimmed) + ".";
    }
  }

  s = replace_first(re.leading_punctuation, s, "");
  s = replace_all(re.punctuation_runs, s, "$1");
  s = replace_all(re.space_before_punctuation, s, "$1");
  s = replace_all(re.missing_space, s, "$1 $2");
  s = capitalise_sentences(s);
  s = collapse_spaces_and_trim(s);

  // Nothing may be left, as with "(music)"; an empty result is returned without a lone full stop.
  if (s.empty()) return s;
  if (!ends_with_sentence_mark(s) && !s.ends_with(',')) s += '.';
  return s;
}

}  // namespace velmo_app_lib::transcription_cleaner
