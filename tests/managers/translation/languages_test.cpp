/*
 * Pins down the table of translation languages, the functions that check a code, find its target
 * and normalize a tag, and the duration formatter. The tests share no state and mostly walk
 * through tables of inputs and expected results. The normalization test also captures the log,
 * since falling back to French must leave a message.
 */
#include "managers/translation/languages.h"

#include <gtest/gtest.h>

#include "managers/translation/duration_format.h"
#include "test_support.h"

namespace velmo_app_lib::managers::translation {
namespace {

TEST(TranslationLanguages, TableHoldsTwelveRowsInOrder) {
  ASSERT_EQ(TRANSLATION_LANGUAGES.size(), 12u);
  EXPECT_EQ(TRANSLATION_LANGUAGES.front().code, "fr");
  EXPECT_EQ(TRANSLATION_LANGUAGES.front().native_name, "Français");
  EXPECT_EQ(TRANSLATION_LANGUAGES.back().code, "en-fr");
  EXPECT_EQ(TRANSLATION_LANGUAGES.back().native_name, "English \xE2\x86\x92 Français");
  EXPECT_EQ(TRANSLATION_LANGUAGES.back().target_code, "fr");
  // Stops before the last row, the one whose target is not English.
  for (std::size_t i = 0; i + 1 < TRANSLATION_LANGUAGES.size(); ++i) {
    EXPECT_EQ(TRANSLATION_LANGUAGES[i].target_code, "en") << i;
  }
}

TEST(TranslationLanguages, SupportIsExactByteComparison) {
  const std::pair<std::string, bool> cases[] = {
      {"fr", true},  {"en-fr", true},  {"ko", true},   {"pt", true}, {"FR", false},
      {"en", false}, {"fr-CA", false}, {" fr", false}, {"", false},  {"EN-FR", false},
  };
  for (const auto& [code, want] : cases) {
    EXPECT_EQ(is_supported_translation_language(code), want) << "'" << code << "'";
  }
}

// Unknown and empty codes get "en" too, so the answer does not show that a code is supported.
TEST(TranslationLanguages, TargetLanguage) {
  const std::pair<std::string, std::string> cases[] = {
      {"en-fr", "fr"}, {"ko", "en"}, {"xx", "en"}, {"", "en"}, {"fr", "en"}};
  for (const auto& [code, want] : cases)
    EXPECT_EQ(translation_target_language(code), want);
}

// The cut comes before the lookup: "en-fr" is a supported code, yet it is reduced to "en", which
// is not, and ends as "fr".
TEST(TranslationLanguages, NormalizeCutsAtFirstSeparatorAndFallsBackToFrench) {
  struct Case {
    std::string tag;
    std::string want;
    // No value means nothing may be logged; an empty string, as for "-fr", means a message with an
    // empty name.
    std::optional<std::string> logged_prefix;
  };
  const Case cases[] = {
      {"fr-CA", "fr", std::nullopt},
      {"pt_BR", "pt", std::nullopt},
      {"zh-TW", "zh", std::nullopt},
      {"de", "de", std::nullopt},
      {"en", "fr", "en"},
      {"en-US", "fr", "en"},
      {"FR", "fr", "FR"},
      {"-fr", "fr", ""},
      {"en-fr", "fr", "en"},
      {"日本語_x", "fr", "日本語"},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps earlier messages out of the count.
    velmo_test::LogCapture log;
    EXPECT_EQ(normalize_translation_language(c.tag), c.want) << c.tag;
    if (c.logged_prefix) {
      EXPECT_EQ(log.count("Language '" + *c.logged_prefix +
                          "' not supported for translation, defaulting to 'fr'"),
                1u)
          << c.tag;
    } else {
      EXPECT_TRUE(log.messages().empty()) << c.tag;
    }
  }
}

// The unit is the largest that fits at least once: 850250000 ns is under a second and gives
// 850.25ms. Trailing zeros go, but no digit is rounded away, as 1.000000001s shows.
TEST(TranslationDurations, LargestUnitWithTrimmedFraction) {
  using namespace std::chrono;
  const std::pair<nanoseconds, std::string> cases[] = {
      {seconds(3), "3s"},
      {milliseconds(12500), "12.5s"},
      {nanoseconds(850250000), "850.25ms"},
      {nanoseconds(1000000001), "1.000000001s"},
      {microseconds(7), "7\u00b5s"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {nanoseconds(42), "42ns"},
      {nanoseconds(0), "0ns"},
  };
  for (const auto& [d, want] : cases)
    EXPECT_EQ(format_duration(d), want);
}

}  // namespace
}  // namespace velmo_app_lib::managers::translation
