// A compiled Oniguruma regular expression (Ruby syntax, UTF-8).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmo_app_lib::managers::translation::tokenizer {

class Regex {
 public:
  static std::expected<Regex, std::string> compile(std::string_view pattern);
  // Byte ranges of the non-overlapping matches, from left to right; empty matches included.
  std::vector<std::pair<std::size_t, std::size_t>> find_all(std::string_view text) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Byte ranges of the non-overlapping occurrences of a literal text.
std::vector<std::pair<std::size_t, std::size_t>> find_all_literal(std::string_view text,
                                                                  std::string_view needle);

}  // namespace velmo_app_lib::managers::translation::tokenizer
