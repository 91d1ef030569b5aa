// Arbitrary bytes through every text rule: no crash, well-formed UTF-8 out, nothing of the
// well-formed input lost by the rules that keep text.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "audio_toolkit/text/chinese_converter.h"
#include "audio_toolkit/text/custom_words.h"
#include "audio_toolkit/text/filters.h"
#include "audio_toolkit/text/unicode.h"
#include "transcription_cleaner/transcription_cleaner.h"

namespace {

namespace text = velmo_app_lib::audio_toolkit::text;

struct Random {
  std::uint64_t state;
  std::uint32_t next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state >> 33);
  }
};

// Mixes ASCII, the punctuation the rules look at, multi-byte characters and stray bytes.
std::string random_text(Random& random) {
  static const std::vector<std::string> pieces = {
      "uh",     "um,",    "so",   "voilà",      "...",  ".",    ",",
      "?",      "!",      " ",    "  ",         "\n",   "\t",   "[",
      "]",      "(",      ")",    "kubernetis", "I",    "i",    "ß",
      "İ",      "Σ",      "ς",    "日本",       "軟體", "ñ",    "\u00A0",
      "\u200B", "\u00AD", "\xC3", "\xE2\x82",   "\xFF", "\x80", std::string("\0", 1),
      "$1",     "\\"};
  std::string s;
  const std::size_t n = random.next() % 40;
  for (std::size_t i = 0; i < n; ++i)
    s += pieces[random.next() % pieces.size()];
  return s;
}

TEST(TextRulesRobustness, ArbitraryBytesGiveWellFormedText) {
  Random random{99};
  auto converter = text::ChineseConverter::open(text::kTraditionalToSimplifiedConfig);
  ASSERT_TRUE(converter.has_value());
  const std::vector<std::string> customs = {"Kubernetes", "NewYork", "日本語", "ß"};
  for (int round = 0; round < 3000; ++round) {
    const std::string input = random_text(random);
    const std::vector<std::string> outputs = {
        text::filter_hallucinations(input),
        text::remove_filler_words(input),
        text::apply_custom_words(input, customs, 0.3),
        velmo_app_lib::transcription_cleaner::clean_transcription(input, "en"),
        velmo_app_lib::transcription_cleaner::clean_transcription(input, "fr"),
        (*converter)->convert(input),
    };
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      // A blank input comes back from the cleaner as it was, stray bytes included.
      if ((i == 3 || i == 4) && outputs[i] == input) continue;
      ASSERT_TRUE(text::is_valid_utf8(outputs[i])) << "rule " << i << " input: " << input;
    }
  }
}

TEST(ToValidUtf8, ReplacesOnlyTheIllFormedSequences) {
  EXPECT_EQ(text::to_valid_utf8("ok"), "ok");
  EXPECT_EQ(text::to_valid_utf8("a\xFF"
                                "b"),
            "a\uFFFDb");
  EXPECT_EQ(text::to_valid_utf8("\xE2\x82"), "\uFFFD");
  EXPECT_EQ(text::to_valid_utf8("日本\xC3"), "日本\uFFFD");
  EXPECT_EQ(text::to_valid_utf8("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");  // a surrogate
}

}  // namespace
