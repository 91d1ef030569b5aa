// Wraps PCRE2's 8-bit interface, whose width macro must be defined before pcre2.h is included.
// Compiling yields one code block that copies of an expression share; matching only reads it and
// puts its results in match data created for that call, which is what lets threads share an
// expression. Both replace methods run one loop that splits the template into pieces once, then
// alternates between copying untouched subject text and writing the pieces for each match.
// Matching errors are not reported: they count as no match.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "audio_toolkit/text/regex.h"

#include <fmt/format.h>
#include <pcre2.h>

#include <vector>

namespace velmo_app_lib::audio_toolkit::text {

// Frees the block when the last Regex sharing it goes away, so exactly one Code may own a given
// block.
struct Regex::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

namespace {

// Result space sized for the pattern's groups. It is not copyable because the destructor frees the
// block.
struct MatchData {
  // Null when the allocation failed; callers test it before matching.
  pcre2_match_data* data;
  explicit MatchData(const pcre2_code* code)
      : data(pcre2_match_data_create_from_pattern(code, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(data); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
};

// One piece of a replacement template: literal text, or a group number.
struct Piece {
  // Points into the caller's template, so pieces must not outlive that string.
  std::string_view literal;
  // -1 marks a literal; 0 is the whole match.
  int group = -1;
};

// Cuts the template at each "$$" or "$n". For example, "a$$b$1" gives "a$", "b", group 1 and a
// final empty literal.
std::vector<Piece> parse_replacement(std::string_view replacement) {
  std::vector<Piece> pieces;
  std::size_t literal_start = 0;
  std::size_t i = 0;
  while (i < replacement.size()) {
    // A dollar sign at the very end has nothing to introduce and stays literal.
    if (replacement[i] != '$' || i + 1 >= replacement.size()) {
      ++i;
      continue;
    }
    const char next = replacement[i + 1];
    if (next == '$') {
      // The length takes in the first dollar sign; the second is skipped.
      pieces.push_back({replacement.substr(literal_start, i + 1 - literal_start)});
      i += 2;
      literal_start = i;
    } else if (next >= '0' && next <= '9') {
      pieces.push_back({replacement.substr(literal_start, i - literal_start)});
      std::size_t j = i + 1;
      int group = 0;
      // Takes as many digits as it can, so "$12" means group 12, not group 1 followed by "2". The
      // bound keeps the number from overflowing: "$12345" reads group 1234 and leaves "5" as
      // literal text.
      while (j < replacement.size() && replacement[j] >= '0' && replacement[j] <= '9' &&
             group < 1000) {
        group = group * 10 + (replacement[j] - '0');
        ++j;
      }
      pieces.push_back({{}, group});
      i = j;
      literal_start = i;
    } else {
      ++i;
    }
  }
  pieces.push_back({replacement.substr(literal_start)});
  return pieces;
}

}  // namespace

std::expected<Regex, std::string> Regex::compile(std::string_view pattern) {
  pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
  if (context == nullptr) return std::unexpected(std::string("out of memory"));
  // Fixes the line ending to a line feed whatever default the PCRE2 library was built with, since
  // this decides where "." stops.
  pcre2_set_newline(context, PCRE2_NEWLINE_LF);
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                    PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error, &offset, context);
  // The context is needed only during compilation, so it is released here for success and failure
  // alike.
  pcre2_compile_context_free(context);
  if (code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    return std::unexpected(
        fmt::format("{} at offset {}", reinterpret_cast<const char*>(message), offset));
  }
  // Without the JIT the interpreter still runs the expression.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  // JIT compilation modifies the code block, so it has to come before the block is shared as
  // const.
  auto owned = std::make_shared<Code>();
  owned->code = code;
  return Regex(std::move(owned));
}

std::string Regex::escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    const bool ascii_alnum =
        (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
    // Only printable ASCII punctuation gets a backslash: "a.b" becomes "a\.b". Letters and digits
    // must not, because "\b" or "\1" would take on a special meaning.
    if (u < 0x80 && !ascii_alnum && u > 0x20 && u != 0x7F) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

bool Regex::is_match(std::string_view subject, Utf8 utf8) const {
  MatchData match(code_->code);
  if (match.data == nullptr) return false;
  // Negative results cover both "no match" and errors such as ill-formed UTF-8, so either gives
  // false.
  return pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                     utf8 == Utf8::Checked ? PCRE2_NO_UTF_CHECK : 0, match.data, nullptr) >= 0;
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement,
                               Utf8 utf8) const {
  return replace(subject, replacement, true, utf8);
}

std::string Regex::replace_first(std::string_view subject, std::string_view replacement,
                                 Utf8 utf8) const {
  return replace(subject, replacement, false, utf8);
}

std::string Regex::replace(std::string_view subject, std::string_view replacement, bool all,
                           Utf8 utf8) const {
  MatchData match(code_->code);
  if (match.data == nullptr) return std::string(subject);
  const auto pieces = parse_replacement(replacement);
  const auto* data = reinterpret_cast<PCRE2_SPTR>(subject.data());
  std::string out;
  std::size_t copied = 0;  // subject bytes already handled
  std::size_t offset = 0;  // where the next search starts
  // The first search checks the UTF-8 (unless the caller did), later ones need not.
  uint32_t options = utf8 == Utf8::Checked ? PCRE2_NO_UTF_CHECK : 0;
  // The end position itself is searched too, so an empty match can occur there or in an empty
  // subject.
  while (offset <= subject.size()) {
    const int rc =
        pcre2_match(code_->code, data, subject.size(), offset, options, match.data, nullptr);
    if (rc < 0) break;  // no further match (or a failure: the rest stays as it is)
    options = PCRE2_NO_UTF_CHECK;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.data);
    const std::size_t start = ovector[0];
    const std::size_t end = ovector[1];
    if (out.empty() && copied == 0) out.reserve(subject.size());
    out.append(subject.substr(copied, start - copied));
    const auto groups = static_cast<int>(pcre2_get_ovector_count(match.data));
    // PCRE2 returns one more than the highest group that was set, or 0 when the result space was
    // too small for all groups. Groups from this number on insert nothing, nor do lower ones that
    // took no part in the match.
    const int captured = rc == 0 ? groups : rc;
    for (const auto& piece : pieces) {
      if (piece.group < 0) {
        out.append(piece.literal);
      } else if (piece.group < captured && ovector[2 * piece.group] != PCRE2_UNSET) {
        out.append(subject.substr(ovector[2 * piece.group],
                                  ovector[2 * piece.group + 1] - ovector[2 * piece.group]));
      }
    }
    copied = end;
    if (!all) break;
    // Without this step the same empty match would be found forever. Replacing "x*" by "-" in "ab"
    // gives "-a-b-".
    if (end == start) {
      // An empty match: step over one character so the search moves on.
      if (end >= subject.size()) break;
      // Bytes of the form 10xxxxxx continue a character, so "é" is stepped over as two bytes and
      // the next search never starts inside a character.
      std::size_t next = end + 1;
      while (next < subject.size() && (static_cast<unsigned char>(subject[next]) & 0xC0) == 0x80)
        ++next;
      out.append(subject.substr(end, next - end));
      copied = next;
      offset = next;
    } else {
      offset = end;
    }
  }
  // Adds what follows the last match, or the whole subject when nothing matched.
  out.append(subject.substr(copied));
  return out;
}

}  // namespace velmo_app_lib::audio_toolkit::text
