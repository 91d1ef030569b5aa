/*
 * Checks two clean-up steps for transcribed text. One judges the text as a whole and gives back
 * either the unchanged input or an empty string; the other edits within the text, taking out
 * filler words, collapsing stutters and normalising white space. Tables of input and expected
 * output drive both, followed by a very long input for the second and a run of both from several
 * threads.
 */
#include "audio_toolkit/text/filters.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using velmo_app_lib::audio_toolkit::text::filter_hallucinations;
using velmo_app_lib::audio_toolkit::text::remove_filler_words;

struct Case {
  const char* input;
  const char* expected;
};

// Parameterised values go to every test of the fixture they name, so each function has its own
// fixture although both use Case. With a shared one, each table would also run through the other
// function.
class FilterHallucinations : public ::testing::TestWithParam<Case> {};

TEST_P(FilterHallucinations, KeepsOrDropsTheWholeText) {
  EXPECT_EQ(filter_hallucinations(GetParam().input), GetParam().expected)
      << "input: " << GetParam().input;
}

// Kept text comes back untrimmed, as the three spaces show. For the script rule, "Привет мир 你好"
// has Cyrillic and Han and stays; adding "hi" brings in Latin as the third group and the result is
// empty. Accented letters such as those in "café" do not count as a further script.
INSTANTIATE_TEST_SUITE_P(
    Cases, FilterHallucinations,
    ::testing::Values(Case{"", ""}, Case{"   ", "   "},
                      // Phrases, matched after lower-casing, anywhere (inside words too).
                      Case{"Thanks for watching!", ""}, Case{"Merci d'avoir regardé la vidéo", ""},
                      Case{"MERCI D'AVOIR REGARDÉ", ""},
                      Case{"Sous-titrage Société Radio-Canada", ""},
                      Case{"Sous-titres réalisés para la communauté d'Amara.org", ""},
                      Case{"Thank you for watching, please subscribe.", ""},
                      Case{"like and subscribe", ""},
                      Case{"All rights reserved, Copyright 2024", ""}, Case{"go to www.site", ""},
                      Case{"Check HTTPS links", ""}, Case{"visit example.com today", ""},
                      Case{"the page example.org", ""}, Case{"some.net", ""},
                      Case{"see example dot com", "see example dot com"},
                      Case{"Thanks for the watch", "Thanks for the watch"},
                      // Script groups: three or more drop the text.
                      Case{"今日はいい天気ですね", "今日はいい天気ですね"},
                      Case{"今日はOKいい天気ですね", ""}, Case{"Привет, hello", "Привет, hello"},
                      Case{"café", "café"}, Case{"Привет мир 你好", "Привет мир 你好"},
                      Case{"Привет мир 你好 hi", ""}, Case{"مرحبا 안녕 Привет", ""},
                      Case{"ᄀ 가 a", "ᄀ 가 a"}, Case{"Ünïcödé çà et là", "Ünïcödé çà et là"}));

class RemoveFillerWords : public ::testing::TestWithParam<Case> {};

// A filler takes at most one following comma or period with it: in "should, hmm, go." the comma
// after "hmm" goes and the one after "should" stays, and "Ehh..." leaves "..". A hyphen is a word
// boundary, so "uh-huh" becomes "-huh".
TEST_P(RemoveFillerWords, GivesTheCleanedText) {
  EXPECT_EQ(remove_filler_words(GetParam().input), GetParam().expected)
      << "input: " << GetParam().input;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemoveFillerWords,
    ::testing::Values(Case{"", ""}, Case{" \t\n ", ""}, Case{"uh um", ""},
                      Case{"Um, I think uh we should, hmm, go.", "I think we should, go."},
                      Case{"Uhm.", ""}, Case{"UH,", ""}, Case{"human ahead", "human ahead"},
                      Case{"Ehh... mmm hm mh ha ah eh uhhh uhh umm", ".."},
                      // Word boundaries on every script: letters next to the filler keep it.
                      Case{"приветuh", "приветuh"}, Case{"日本uh語", "日本uh語"},
                      Case{"ümm", "ümm"}, Case{"uh-huh", "-huh"},
                      Case{"Привет uh, мир", "Привет мир"},
                      // Stutters of words of at most two bytes.
                      Case{"I I I think", "I think"}, Case{"no no no", "no"},
                      Case{"No no NO way", "No way"}, Case{"I I think", "I I think"},
                      Case{"the the the", "the the the"}, Case{"I, I, I", "I, I, I"},
                      Case{"ä ä ä ok", "ä ok"}, Case{"я я я тут", "я тут"},
                      Case{"日 日 日", "日 日 日"}, Case{"1 1 1", "1 1 1"},
                      Case{"so so so so so good", "so good"},
                      // Line breaks and runs of white space become single spaces.
                      Case{"first\nsecond\t\tthird   fourth", "first second third fourth"},
                      Case{"a\u3000\u3000b", "a b"}));

TEST(RemoveFillerWordsLong, KeepsEveryOtherWordOfAVeryLongText) {
  std::string text;
  std::string expected;
  // Each round adds nine bytes, 450000 in total. The input ends in a space and the expected text
  // does not, so trimming at the end is covered too.
  for (int i = 0; i < 50000; ++i) {
    text += "uh word, ";
    expected += i == 0 ? "word," : " word,";
  }
  EXPECT_EQ(remove_filler_words(text), expected);
}

TEST(TextFilters, RunFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  // Each thread writes only its own element. Failures are counted there and asserted once, after
  // the joins.
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 200; ++i) {
        if (remove_filler_words("Um, I think uh we should, hmm, go.") != "I think we should, go.")
          ++wrong[t];
        if (!filter_hallucinations("MERCI D'AVOIR REGARDÉ").empty()) ++wrong[t];
        // Folding has to work outside ASCII here: "я Я я" counts as one word repeated three times.
        if (remove_filler_words("я Я я Straße") != "я Straße") ++wrong[t];
      }
    });
  }
  // Destroying a thread that is still joinable ends the program, so all of them are joined before
  // the vector goes out of scope.
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

}  // namespace
