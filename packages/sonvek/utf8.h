// UTF-8 helpers of the engines.
#pragma once

#include <string>
#include <string_view>

namespace sonvek::utf8 {

// The bytes as valid UTF-8: every ill-formed sequence (its maximal valid prefix, or one byte)
// becomes U+FFFD.
std::string decode_lossy(std::string_view bytes);

bool is_valid(std::string_view bytes);

// Removes leading and trailing Unicode white space (the White_Space property).
std::string_view trim(std::string_view text);

}  // namespace sonvek::utf8
