#include "audio_toolkit/text/custom_words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using velmo_app_lib::audio_toolkit::text::apply_custom_words;
using velmo_app_lib::audio_toolkit::text::levenshtein;
using velmo_app_lib::audio_toolkit::text::phonetic_code;

struct Case {
  const char* input;
  std::vector<std::string> words;
  double threshold;
  const char* expected;
};

class ApplyCustomWords : public ::testing::TestWithParam<Case> {};

TEST_P(ApplyCustomWords, ReplacesCloseWords) {
  const Case& c = GetParam();
  EXPECT_EQ(apply_custom_words(c.input, c.words, c.threshold), c.expected) << "input: " << c.input;
}

const std::vector<std::string> kKube = {"Kubernetes"};

INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyCustomWords,
    ::testing::Values(
        Case{"deploy to kubernetis today", kKube, 0.18, "deploy to Kubernetes today"},
        Case{"KUBERNETIS", kKube, 0.18, "KUBERNETES"},
        Case{"Kubernetis,", kKube, 0.18, "Kubernetes,"},
        Case{"«kubernetis»", kKube, 0.18, "«Kubernetes»"},
        Case{"(Kubernetis).", kKube, 0.18, "(Kubernetes)."},
        Case{"NASA.", {"nasa"}, 0.18, "Nasa."},  // punctuation: only the first-character rule
        Case{"we flew to new york.", {"NewYork"}, 0.18, "we flew to NewYork."},
        Case{"we flew to new york.", {"New York"}, 0.18, "we flew to New York."},
        Case{"we flew to New, York!", {"new york"}, 0.18, "we flew to New york!"},
        // A span of several words is taken only when each end word helps the match: close
        // words and punctuation next to the corrected word stay.
        Case{"so ... kubernetis", kKube, 0.18, "so ... Kubernetes"},
        Case{"kubernetis - ok", kKube, 0.18, "Kubernetes - ok"},
        Case{"kubernetis is great", kKube, 0.18, "Kubernetes is great"},
        Case{"use Kubernetes a lot", kKube, 0.18, "use Kubernetes a lot"},
        Case{"a kubernetes cluster", kKube, 0.18, "a Kubernetes cluster"},
        Case{"new - york", {"NewYork"}, 0.18, "NewYork"},
        // Nothing close enough: text rejoined with single spaces.
        Case{"a  b\nc", {"zzz"}, 0.0, "a b c"}, Case{"a  b\nc", {"a"}, -1.0, "a b c"},
        Case{"kubernetis", kKube, 0.03, "kubernetis"},  // 0.03 is not below 0.03
        Case{"kubernetis", kKube, 0.0300001, "Kubernetes"}, Case{"", kKube, 0.18, ""},
        Case{" \n\t", kKube, 0.18, ""}, Case{"untouched  text", {}, 0.18, "untouched  text"},
        // Equal scores: the earlier word wins; a better later score wins.
        Case{"cat", {"cax", "cay"}, 0.5, "cax"}, Case{"cat", {"cax", "cat"}, 0.5, "cat"},
        // Three-word spans are tried before shorter ones.
        Case{"post gre sql rocks", {"PostgreSQL", "Post"}, 0.18, "PostgreSQL rocks"},
        // Length test in bytes: 'a' against 'abc' passes (difference 2), against 'abcd' not.
        Case{"a", {"abc"}, 0.7, "abc"}, Case{"a", {"abcd"}, 10.0, "a"},
        // Candidates over 50 bytes are never compared.
        Case{"abcdefghijabcdefghijabcdefghijabcdefghijabcdefghijk",
             {"abcdefghijabcdefghijabcdefghijabcdefghijabcdefghijk"},
             0.5,
             "abcdefghijabcdefghijabcdefghijabcdefghijabcdefghijk"},
        Case{"abcdefghijabcdefghijabcdefghijabcdefghijabcdefghij",
             {"ABCDEFGHIJABCDEFGHIJABCDEFGHIJABCDEFGHIJABCDEFGHIJ"},
             0.01,
             "ABCDEFGHIJABCDEFGHIJABCDEFGHIJABCDEFGHIJABCDEFGHIJ"},
        // Other scripts: distances over characters, lengths over bytes.
        Case{"Москва", {"москвы"}, 0.18, "Москвы"}, Case{"ТАСС", {"тасс"}, 0.18, "ТАСС"},
        Case{"腾讯去 很好", {"腾讯云"}, 0.18, "腾讯云 很好"},  // 1 / 9 bytes
        Case{"腾讯云 很好", {"腾讯"}, 0.18, "腾讯云 很好"},    // 3 bytes longer: not compared
        Case{"東京タワー", {"東京タワ"}, 0.18, "東京タワ"},
        Case{"مرحبا بكم", {"مرحبا"}, 0.18, "مرحبا بكم"},
        Case{"straße", {"STRASSE"}, 0.3, "STRASSE"}));

TEST(PhoneticCode, FollowsTheCodeTable) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"kubernetes", "k165"}, {"kubernetis", "k165"}, {"pfister", "p123"}, {"robert", "r163"},
      {"ashcraft", "a261"},   {"tymczak", "t522"},    {"a", "a000"},       {"bb", "b100"},
      {"éclair", "é246"},     {"", "0000"},           {"привет", "п000"},  {"abhbc", "a120"}};
  for (const auto& [input, code] : cases)
    EXPECT_EQ(phonetic_code(input), code) << input;
}

TEST(Levenshtein, CountsCharacters) {
  EXPECT_EQ(levenshtein(U"kitten", U"sitting"), 3u);
  EXPECT_EQ(levenshtein(U"", U"abc"), 3u);
  EXPECT_EQ(levenshtein(U"腾讯云", U"腾讯"), 1u);
  EXPECT_EQ(levenshtein(U"same", U"same"), 0u);
}

TEST(ApplyCustomWordsLong, CorrectsAVeryLongText) {
  std::string text;
  std::string expected;
  for (int i = 0; i < 20000; ++i) {
    text += "run kubernetis\n";
    expected += i == 0 ? "run Kubernetes" : " run Kubernetes";
  }
  EXPECT_TRUE(apply_custom_words(text, {"Kubernetes", "Docker", "Grafana"}, 0.18) == expected);
}

}  // namespace
