/*
 * Wraps Oniguruma for compiling patterns and listing their matches as byte ranges, and offers the
 * same listing for literal texts. compile prepares the library, builds the regex and hands it to a
 * Regex whose copies share it; find_all then searches repeatedly, each time from the end of the
 * last match. The literal search needs no compiled state.
 */
#include "managers/translation/tokenizer/regex.h"

#include <fmt/format.h>
#include <oniguruma.h>

#include <mutex>

#include "managers/translation/tokenizer/unicode.h"

namespace velmo_app_lib::managers::translation::tokenizer {

// Owns the compiled regex and frees it when the last Regex that shares it is gone.
struct Regex::Impl {
  OnigRegex regex = nullptr;
  ~Impl() {
    if (regex != nullptr) onig_free(regex);
  }
};

namespace {
// The library is initialized once per process, and call_once makes concurrent first calls wait for
// it.
void initialize_onig() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}
}  // namespace

std::expected<Regex, std::string> Regex::compile(std::string_view pattern) {
  initialize_onig();
  auto impl = std::make_shared<Impl>();
  OnigErrorInfo info;
  const auto* begin = reinterpret_cast<const OnigUChar*>(pattern.data());
  const int r = onig_new(&impl->regex, begin, begin + pattern.size(), ONIG_OPTION_NONE,
                         ONIG_ENCODING_UTF8, ONIG_SYNTAX_RUBY, &info);
  if (r != ONIG_NORMAL) {
    OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(buf, r, &info);
    // Cleared so that the destructor of Impl has nothing to free after a failed compilation.
    impl->regex = nullptr;
    return std::unexpected(
        fmt::format("invalid regular expression {}: {}", pattern, reinterpret_cast<char*>(buf)));
  }
  Regex re;
  re.impl_ = std::move(impl);
  return re;
}

std::vector<std::pair<std::size_t, std::size_t>> Regex::find_all(std::string_view text) const {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  const auto* str = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = str + text.size();
  OnigRegion* region = onig_region_new();
  std::size_t start = 0;
  // The bound includes the end of the text, where an empty match is still possible. For "a*" on
  // "ba" the result is [0, 0), [1, 2) and [2, 2).
  while (start <= text.size()) {
    // The search gets the whole text and a start position, not a substring, so anchors and
    // lookbehind still see what comes before.
    const int r = onig_search(impl_->regex, str, end, str + start, end, region, ONIG_OPTION_NONE);
    // Negative results cover both "no match" and a search error; either way the matches found so
    // far are returned.
    if (r < 0) break;
    const auto b = static_cast<std::size_t>(region->beg[0]);
    const auto e = static_cast<std::size_t>(region->end[0]);
    out.emplace_back(b, e);
    if (e > b) {
      start = e;
    } else {
      // An empty match: step over one character.
      const std::size_t len = utf8_char_length(text, e);
      start = e + (len == 0 ? 1 : len);
    }
  }
  onig_region_free(region, 1);
  return out;
}

// The search goes on after the end of each hit, so "aa" in "aaa" is found once, at [0, 2).
std::vector<std::pair<std::size_t, std::size_t>> find_all_literal(std::string_view text,
                                                                  std::string_view needle) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  // An empty needle would match without moving pos and the loop would never end.
  if (needle.empty()) return out;
  std::size_t pos = 0;
  while ((pos = text.find(needle, pos)) != std::string_view::npos) {
    out.emplace_back(pos, pos + needle.size());
    pos += needle.size();
  }
  return out;
}

}  // namespace velmo_app_lib::managers::translation::tokenizer
