// The tray menu's texts: the generated table holds what the pages' text tables hold, the lookup
// picks a row by tag, and the generator fills gaps from English and refuses broken tables.
#include "tray_i18n/tray_i18n.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>

namespace velmo_app_lib::tray_i18n {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// VELMO_SOURCE_DIR is built in, so the tests read the pages' own tables in the source tree,
// whatever directory they are started from.
const fs::path kLocales = fs::path(VELMO_SOURCE_DIR) / "frontend/src/i18n/locales";

// A table without a "tray" section gives an empty object, so each key then counts as lacking. A
// missing or malformed file makes the parse throw, which fails the test.
json tray_section(const std::string& tag) {
  std::ifstream in(kLocales / tag / "translation.json");
  auto doc = json::parse(in);
  return doc.value("tray", json::object());
}

// The order must match `keys` in expected(): the two lists are compared position by position.
std::vector<std::string> texts(const TrayLabels& l) {
  return {l.cancel, l.check_updates, l.copy_last_transcript, l.file_transcription,
          l.quit,   l.settings,      l.translation,          l.unload_model};
}

// What a language's table says, English where it says nothing.
std::vector<std::string> expected(const std::string& tag) {
  static const char* keys[] = {"cancel", "checkUpdates", "copyLastTranscript", "fileTranscription",
                               "quit",   "settings",     "translation",        "unloadModel"};
  auto own = tray_section(tag), en = tray_section("en");
  std::vector<std::string> out;
  for (const char* k : keys) {
    // A missing key, a value that is no string and an empty string all count as a gap. contains()
    // has to come first, because operator[] would insert a null for a missing key.
    bool has = own.contains(k) && own[k].is_string() && !own[k].get<std::string>().empty();
    out.push_back(has ? own[k].get<std::string>() : en[k].get<std::string>());
  }
  return out;
}

TEST(TrayLabels, TheTableHoldsEveryLanguageOfThePagesWithTheirTexts) {
  std::vector<std::string> tags;
  for (const auto& e : fs::directory_iterator(kLocales)) {
    if (fs::exists(e.path() / "translation.json")) tags.push_back(e.path().filename());
  }
  // A directory iterator gives no fixed order. The loop below pairs rows and tags by index, so the
  // table itself must be sorted by tag, with "zh" before "zh-TW".
  std::sort(tags.begin(), tags.end());
  // A new language needs this number raised.
  ASSERT_EQ(tags.size(), 17u);
  auto rows = tray_label_rows();
  ASSERT_EQ(rows.size(), tags.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].tag, tags[i]);
    EXPECT_EQ(texts(lookup_tray_labels(tags[i])), expected(tags[i])) << tags[i];
  }
  // The texts as the menu shows them in English (three full stops included).
  auto en = lookup_tray_labels("en");
  EXPECT_EQ(en.settings, "Settings...");
  EXPECT_EQ(en.check_updates, "Check for Updates...");
  EXPECT_EQ(en.quit, "Quit");
}

TEST(TrayLabels, ATagFindsItsOwnRowThenItsLanguageThenEnglish) {
  struct Case {
    const char* tag;
    const char* row;
  } cases[] = {
      {"zh-TW", "zh-TW"}, {"zh", "zh"},    {"zh-CN", "zh"}, {"zh_TW", "zh"}, {"pt-BR", "pt"},
      {"pt_PT", "pt"},    {"de-AT", "de"}, {"de", "de"},    {"ar-EG", "ar"}, {"en-US", "en"},
      {"", "en"},         {"xx", "en"},    {"ZH-TW", "en"}, {"-de", "en"},
  };
  // An exact match wins, so "zh-TW" has its own row. Otherwise the part before '-' or '_' decides:
  // "zh-CN" and "zh_TW" both end at "zh". Case counts, so "ZH-TW" falls through to English, as
  // does "-de", whose language part is empty.
  for (const auto& c : cases) {
    EXPECT_EQ(texts(lookup_tray_labels(c.tag)), expected(c.row)) << "tag '" << c.tag << "'";
  }
  // If both Chinese rows held the same texts, the cases above could not tell which one was picked.
  EXPECT_NE(lookup_tray_labels("zh-TW").settings, lookup_tray_labels("zh").settings);
}

// Each test runs the built generator program on tables in a temporary directory of its own.
class Generator : public ::testing::Test {
 protected:
  // Writing a tag again replaces its table. The unnamed stream closes at the end of the statement,
  // so the text is on disk before run().
  void write(const std::string& tag, const std::string& body) {
    fs::create_directories(dir_.path() / "locales" / tag);
    std::ofstream(dir_.path() / "locales" / tag / "translation.json") << body;
  }
  // Runs the generator; its exit code, with its messages in `messages`.
  int run() {
    auto cmd = std::string(VELMO_BINARY_DIR) + "/src/velmo_tray_labels_gen '" +
               (dir_.path() / "locales").string() + "' '" + out().string() + "' 2>'" +
               (dir_.path() / "err.txt").string() + "'";
    int rc = std::system(cmd.c_str());
    std::ifstream in(dir_.path() / "err.txt");
    messages.assign(std::istreambuf_iterator<char>(in), {});
    // std::system returns a wait status, not the exit code; -1 stands for a program that did not
    // exit normally.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  fs::path out() const { return dir_.path() / "table.cpp"; }
  std::string output() const {
    std::ifstream in(out());
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static constexpr const char* kEnglish =
      R"({"tray": {"cancel": "Cancel", "checkUpdates": "Check", "copyLastTranscript": "Copy",
          "fileTranscription": "File", "quit": "Quit", "settings": "Settings",
          "translation": "Translation", "unloadModel": "Unload"}, "other": {}})";
  velmo_test::TempDir dir_;
  std::string messages;
};

// German has one text of its own, an empty one, a null and five missing keys; French has no tray
// section at all.
TEST_F(Generator, FillsWhatALanguageLacksFromEnglish) {
  write("en", kEnglish);
  write("de", R"({"tray": {"cancel": "Abbrechen", "quit": "", "settings": null}})");
  write("fr", R"({"sidebar": {}})");
  // After JSON parsing the text holds plain quotes and a single backslash, which the generator
  // must escape again for C++.
  write("ja", R"({"tray": {"quit": "終了 \"x\" \\"}})");
  ASSERT_EQ(run(), 0) << messages;
  auto table = output();
  EXPECT_NE(table.find(R"({"de",
     {"Abbrechen",
      "Check",
      "Copy",
      "File",
      "Quit",
      "Settings",)"),
            std::string::npos)
      << table;
  EXPECT_NE(table.find(R"({"fr",
     {"Cancel",)"),
            std::string::npos);
  // Bytes outside printable ASCII are escaped, quotes and backslashes too.
  EXPECT_NE(table.find(R"("\347\265\202\344\272\206 \"x\" \\")"), std::string::npos) << table;
  EXPECT_NE(table.find("kTrayLabelRowCount = 4;"), std::string::npos);
}

TEST_F(Generator, RefusesBrokenTablesAndAnIncompleteEnglishOne) {
  write("en", R"({"tray": {"cancel": "Cancel"}})");
  EXPECT_EQ(run(), 1);
  EXPECT_NE(messages.find("English translations must exist"), std::string::npos) << messages;
  EXPECT_FALSE(fs::exists(out()));

  // With English complete, the next refusals can only come from the German table.
  write("en", kEnglish);
  // A number is an error, unlike the null above, which counts as a gap.
  write("de", R"({"tray": {"quit": 3}})");
  EXPECT_EQ(run(), 1);
  EXPECT_NE(messages.find("tray.quit is not a text"), std::string::npos) << messages;

  write("de", R"({"tray": )");
  EXPECT_EQ(run(), 1);
  EXPECT_NE(messages.find("de/translation.json is not a JSON object"), std::string::npos)
      << messages;
  // None of the three refused runs may leave a table behind.
  EXPECT_FALSE(fs::exists(out()));
}

}  // namespace
}  // namespace velmo_app_lib::tray_i18n
