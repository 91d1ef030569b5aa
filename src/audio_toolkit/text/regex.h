// A compiled PCRE2 expression for UTF-8 text with Unicode properties: `\s`, `\w` and `\b` follow
// Unicode, `(?i)` folds Unicode case, `.` stops at a line feed and `$` matches only at the very
// end. Matches are leftmost-first and never overlap. A compiled expression is read-only, so any
// thread may use it at the same time.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace velmo_app_lib::audio_toolkit::text {

class Regex {
 public:
  // The compile error text (with its pattern offset) when the pattern is rejected.
  static std::expected<Regex, std::string> compile(std::string_view pattern);

  // Every character of `text` as a literal (ASCII punctuation is escaped with a backslash).
  static std::string escape(std::string_view text);

  // Ill-formed UTF-8 never matches. A caller that has already checked the subject passes
  // `Utf8::Checked` to skip the check (it must then really be well-formed).
  enum class Utf8 { Unchecked, Checked };

  bool is_match(std::string_view subject, Utf8 utf8 = Utf8::Unchecked) const;
  // Every match replaced by `replacement`, in which "$n" inserts group n and "$$" a dollar sign.
  std::string replace_all(std::string_view subject, std::string_view replacement,
                          Utf8 utf8 = Utf8::Unchecked) const;
  std::string replace_first(std::string_view subject, std::string_view replacement,
                            Utf8 utf8 = Utf8::Unchecked) const;

 private:
  struct Code;
  explicit Regex(std::shared_ptr<const Code> code) : code_(std::move(code)) {}
  std::string replace(std::string_view subject, std::string_view replacement, bool all,
                      Utf8 utf8) const;

  std::shared_ptr<const Code> code_;
};

}  // namespace velmo_app_lib::audio_toolkit::text
