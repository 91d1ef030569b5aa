// The pattern of Replace and Split: a literal text or a regular expression.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "managers/translation/tokenizer/regex.h"

namespace velmo_app_lib::managers::translation::tokenizer {

class Pattern {
 public:
  // {"String": text} or {"Regex": pattern}.
  static std::expected<Pattern, std::string> from_json(const nlohmann::json& j);
  std::vector<std::pair<std::size_t, std::size_t>> find_all(std::string_view text) const;
  // Replaces every match by the content.
  std::string replace_all(std::string_view text, std::string_view content) const;

 private:
  std::string literal_;
  std::optional<Regex> regex_;
};

// Reads a string member or fails with a text naming the component.
std::expected<std::string, std::string> string_member(const nlohmann::json& j, const char* key,
                                                      std::string_view component);

}  // namespace velmo_app_lib::managers::translation::tokenizer
