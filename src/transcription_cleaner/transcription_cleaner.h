// Tidies a raw transcription before it is pasted: invisible characters, bracketed annotations,
// fillers and hesitation openers (French and English), repeated words, false starts, punctuation
// and spacing, capitals at sentence starts and a closing period.
#pragma once

#include <string>
#include <string_view>

namespace velmo_app_lib::transcription_cleaner {

// Pure; `language` is the language setting ("fr", "fr-CA", "en-US", "auto", ...): codes starting
// with "fr" or "en" add the word lists of that language. A blank text is returned unchanged.
std::string clean_transcription(std::string_view text, std::string_view language);

}  // namespace velmo_app_lib::transcription_cleaner
