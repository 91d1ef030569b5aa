#include "audio_toolkit/text/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using velmo_app_lib::audio_toolkit::text::Regex;

struct Case {
  const char* pattern;
  const char* subject;
  const char* replacement;
  const char* all;    // every match replaced
  const char* first;  // the first match replaced
};

TEST(Regex, ReplacesLikeTheTextRulesExpect) {
  const std::vector<Case> cases = {
      // Leftmost-first, non-overlapping, "$n" groups, "$$" and a lone "$" literal.
      {"a|ab", "abab", "x", "xbxb", "xbab"},
      {"aa", "aaaaa", "b", "bba", "baaa"},
      {"(\\w)(\\d)", "a1 b2", "$2$1", "1a 2b", "1a b2"},
      {"([.!?])(\\p{L})", "end.next!ok", "$1 $2", "end. next! ok", "end. next!ok"},
      {"x", "x", "$$ $9 $", "$  $", "$  $"},
      // Empty matches move on by one character, never inside a multi-byte one.
      {"", "ab", "-", "-a-b-", "-ab"},
      {"y*", "日本", ".", ".日.本.", ".日本"},
      // Unicode white space, word boundaries and case folding.
      {"\\s{2,}", "a \u3000b\u00A0\u2003c", " ", "a b c", "a b\u00A0\u2003c"},
      {"(?i)\\bum\\b[,.]?", "UM, ümm umlaut Um.", "", " ümm umlaut ", " ümm umlaut Um."},
      {"(?i)привет", "ПРИВЕТ привет", "x", "x x", "x привет"},
      // `.` stops at a line feed and `$` matches only at the very end.
      {"\\[.*?\\]", "[a\nb] [c]", "", "[a\nb] ", "[a\nb] "},
      {"end$", "end\n", "X", "end\n", "end\n"},
      {"(?:^|\\s)so(?:\\s|,|$)", "so so,so", "_", "_so,so", "_so,so"},
  };
  for (const auto& c : cases) {
    auto re = Regex::compile(c.pattern);
    ASSERT_TRUE(re.has_value()) << c.pattern << ": " << re.error();
    EXPECT_EQ(re->replace_all(c.subject, c.replacement), c.all) << c.pattern << " on " << c.subject;
    EXPECT_EQ(re->replace_first(c.subject, c.replacement), c.first)
        << c.pattern << " on " << c.subject;
  }
}

TEST(Regex, EscapedWordsMatchLiterally) {
  for (const char* word : {"a.b", "(x)", "c++", "en fait", "voilà", "$1", "a\\E b", "[?]"}) {
    auto re = Regex::compile("^" + Regex::escape(word) + "$");
    ASSERT_TRUE(re.has_value()) << word;
    EXPECT_TRUE(re->is_match(word)) << word;
    EXPECT_FALSE(re->is_match(std::string(word) + "x")) << word;
  }
  auto dot = Regex::compile(Regex::escape("a.b"));
  ASSERT_TRUE(dot.has_value());
  EXPECT_FALSE(dot->is_match("axb"));
}

TEST(Regex, BadPatternsAndBadSubjects) {
  auto bad = Regex::compile("(unclosed");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("offset"), std::string::npos);
  auto re = Regex::compile("a");
  ASSERT_TRUE(re.has_value());
  // Ill-formed UTF-8 never matches and comes back untouched.
  EXPECT_EQ(re->replace_all("a\xFF"
                            "a",
                            "b"),
            "a\xFF"
            "a");
  EXPECT_FALSE(re->is_match("a\xC3"));
}

}  // namespace
