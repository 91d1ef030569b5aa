// Correction of misrecognised names and terms against the user's list of custom words.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmo_app_lib::audio_toolkit::text {

// Replaces words and runs of up to three words by the closest custom word when their letter
// distance, relative to the longer byte length, is below `threshold` (sounding alike earns a
// bonus). An empty list returns the text unchanged; otherwise the words come back joined with
// single spaces. Never fails.
std::string apply_custom_words(std::string_view text, const std::vector<std::string>& custom_words,
                               double threshold);

// The four-symbol sound code used for the bonus, computed on lower-cased text: the first
// character kept, then digit codes of the following letters ("kubernetes" -> "k165").
std::string phonetic_code(std::string_view lower);

// Edit distance over code points (insertion, deletion, substitution cost 1).
std::size_t levenshtein(std::u32string_view a, std::u32string_view b);

}  // namespace velmo_app_lib::audio_toolkit::text
