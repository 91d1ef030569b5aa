/*
 * Finds and replaces text by a pattern that is either a literal or a compiled regular expression.
 * from_json decides which, and the presence of regex_ is the switch that find_all reads later;
 * replace_all builds on find_all and so serves both kinds. The JSON helper string_member is shared
 * by the component factories.
 */
#include "managers/translation/tokenizer/pattern.h"

#include <fmt/format.h>

namespace velmo_app_lib::managers::translation::tokenizer {

std::expected<Pattern, std::string> Pattern::from_json(const nlohmann::json& j) {
  Pattern p;
  // The object must have exactly one member, so a pattern that gives both kinds is rejected as
  // ambiguous.
  if (j.is_object() && j.size() == 1) {
    if (const auto s = j.find("String"); s != j.end() && s->is_string()) {
      p.literal_ = s->get<std::string>();
      return p;
    }
    if (const auto r = j.find("Regex"); r != j.end() && r->is_string()) {
      auto re = Regex::compile(r->get<std::string>());
      if (!re) return std::unexpected(re.error());
      p.regex_ = std::move(*re);
      return p;
    }
  }
  return std::unexpected(fmt::format("invalid pattern {}", j.dump()));
}

std::vector<std::pair<std::size_t, std::size_t>> Pattern::find_all(std::string_view text) const {
  return regex_ ? regex_->find_all(text) : find_all_literal(text, literal_);
}

// Copies the gaps between matches and puts the content in place of each match. This needs ordered
// matches without overlap, or b - last would wrap around. With "a b", " " and "_", the match [1,
// 2) gives "a", "_" and "b". An empty regex match removes nothing and inserts the content.
std::string Pattern::replace_all(std::string_view text, std::string_view content) const {
  std::string out;
  std::size_t last = 0;
  for (const auto& [b, e] : find_all(text)) {
    out.append(text.substr(last, b - last));
    out.append(content);
    last = e;
  }
  out.append(text.substr(last));
  return out;
}

std::expected<std::string, std::string> string_member(const nlohmann::json& j, const char* key,
                                                      std::string_view component) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_string()) {
    return std::unexpected(fmt::format("{}: missing or invalid `{}`", component, key));
  }
  return it->get<std::string>();
}

}  // namespace velmo_app_lib::managers::translation::tokenizer
