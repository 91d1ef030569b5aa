#include "transcription_cleaner/transcription_cleaner.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using velmo_app_lib::transcription_cleaner::clean_transcription;

struct Case {
  const char* input;
  const char* language;
  const char* expected;
};

class CleanTranscription : public ::testing::TestWithParam<Case> {};

TEST_P(CleanTranscription, GivesTheTidiedText) {
  const Case& c = GetParam();
  EXPECT_EQ(clean_transcription(c.input, c.language), c.expected)
      << "input: " << c.input << " language: " << c.language;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CleanTranscription,
    ::testing::Values(
        // Blank input comes back as it was.
        Case{"   ", "en", "   "}, Case{"", "fr", ""}, Case{" \n\t ", "auto", " \n\t "},
        // Fillers and openers.
        Case{"uh I think um that's right", "en", "I think that's right."},
        Case{"so, so we go", "en", "So we go."}, Case{"well", "en", "Well."},
        Case{"Um, hmm, you know, it works", "en-US", "It works."},
        Case{"you know", "en", "You know."},  // removing the opener would leave nothing
        Case{"euh je pense que c'est bien", "fr", "Je pense que c'est bien."},
        Case{"en fait, du coup on y va", "fr-CA", "On y va."},
        Case{"c'est bon voilà", "fr", "C'est bon."}, Case{"c'est bon VOILÀ", "fr", "C'est bon."},
        Case{"voilà", "fr", "Voilà."}, Case{"on part voilà.", "fr", "On part."},
        Case{"voilà.", "fr", "Voilà."},
        // Word lists only for codes starting with "fr" or "en", case-sensitive.
        Case{"uh I think", "de", "Uh I think."}, Case{"uh I think", "EN", "Uh I think."},
        Case{"c'est bon voilà", "en", "C'est bon voilà."},
        // Repeated words and false starts.
        Case{"the the The cat", "auto", "The cat."},
        Case{"I want to... I want to go", "en", "I want to go."},
        Case{"I think... I believe", "en", "I believe."}, Case{"ok ... we go", "en", "Ok we go."},
        Case{"I saw a... big a dog", "en", "I saw a dog."}, Case{"go... now", "de", "Go. Now."},
        Case{"wait...", "en", "Wait."},
        // The restart is looked for at most four words on, the repeated word before the false
        // start at most three.
        Case{"ab... w x y abc", "de", "Abc."}, Case{"ab... v w x y abc", "de", "Ab. V w x y abc."},
        Case{"we ab... x y we go", "de", "We go."},
        Case{"we ab... x y z we go", "de", "We ab. X y z we go."},
        // Brackets, invisible characters and no-break spaces.
        Case{"hello [music] world", "en", "Hello world."},
        Case{"(laughs) fine (ok) thanks", "de", "Fine thanks."},
        Case{"an [open bracket\nnext] line", "de", "An [open bracket next] line."},
        Case{"zero\u200Bwidth\u00ADsoft\u00A0space", "de", "Zerowidthsoft space."},
        // Punctuation and capitals.
        Case{"wait , what ?? ok", "en", "Wait, what? Ok."}, Case{"end.next", "de", "End. Next."},
        Case{"3 apples. 4 pears", "de", "3 Apples. 4 Pears."},
        Case{"first, then,", "de", "First, then,"}, Case{"., .hello", "de", ". Hello."},
        Case{"what?! really...", "de", "What? Really."},
        // Non-Latin scripts: capitals where the script has them, a period at the end.
        Case{"привет. как дела", "ru", "Привет. Как дела."},
        Case{"straße ist gut. ß", "de", "Straße ist gut. SS."},
        Case{"你好 你好 世界", "zh", "你好 世界."}, Case{"こんにちは。", "ja", "こんにちは。."},
        Case{"مرحبا  بالعالم", "ar", "مرحبا بالعالم."}));

TEST(CleanTranscriptionLong, HandlesAVeryLongText) {
  std::string text;
  for (int i = 0; i < 20000; ++i)
    text += "uh the word [x] number, ";
  const std::string cleaned = clean_transcription(text, "en");
  ASSERT_FALSE(cleaned.empty());
  EXPECT_EQ(cleaned.substr(0, 20), "The word number, the");
  EXPECT_EQ(cleaned.find("uh"), std::string::npos);
  EXPECT_EQ(cleaned.find('['), std::string::npos);
  EXPECT_EQ(cleaned.back(), ',');
}

TEST(CleanTranscriptionInput, IllFormedUtf8IsKeptAsReplacementCharacters) {
  EXPECT_EQ(clean_transcription("caf\xC3 ok", "en"), "Caf\uFFFD ok.");
}

}  // namespace
