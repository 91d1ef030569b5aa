// Output filters run on every transcription: the hallucination filter and the filler-word removal.
// Both are pure, never fail, and may be called from any thread at the same time.
#pragma once

#include <string>
#include <string_view>

namespace velmo_app_lib::audio_toolkit::text {

// The text unchanged, or the empty text when it looks like something a speech model invents on
// silence or noise (subtitle credits, video sign-offs, web addresses, three or more scripts).
std::string filter_hallucinations(std::string_view text);

// Removes hesitation sounds, collapses stutters of short words and normalises spacing.
std::string remove_filler_words(std::string_view text);

}  // namespace velmo_app_lib::audio_toolkit::text
