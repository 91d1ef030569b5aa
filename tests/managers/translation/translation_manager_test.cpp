/*
 * Drives TranslationManager through loading, downloading, translating, unloading and deleting,
 * with the tiny fixture model in a temporary folder. ManagerTest gives each test a fresh folder, a
 * fake HTTP factory and a manager; the tests that download build another manager on the same
 * folder against a file server and count its requests. Results are checked against the oracle, the
 * log and the loaded language. The two table tests at the end cover text clean-up and sentence
 * splitting on their own.
 */
#include "managers/translation/translation_manager.h"

#include <gtest/gtest.h>

#include <thread>

#include "http_test_support.h"
#include "test_support.h"

namespace velmo_app_lib::managers::translation {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The translation the fixture model gives for a sentence, from the oracle's tokens.
std::string expected_translation(const std::string& text) {
  const auto expected =
      velmo_test::read_json(velmo_test::fixture("translation_marian/expected.json"));
  auto tok =
      tokenizer::Tokenizer::from_file(velmo_test::fixture("translation_tokenizer/tokenizer.json"));
  for (const auto& s : expected["sentences"]) {
    if (s["text"] != text) continue;
    auto tokens = s["tokens"].get<std::vector<std::uint32_t>>();
    // Drops the start token, id 2 in the manager's log, which is not part of the translation.
    tokens.erase(tokens.begin());
    return clean_translation(*tok->decode(tokens, true));
  }
  // ADD_FAILURE marks the test as failed and goes on; the ASSERT macros can't be used here because
  // the function returns a value.
  ADD_FAILURE() << "no oracle for " << text;
  return {};
}

// Members are built in this order and destroyed in reverse: models needs dir, and the manager
// needs models and http, so it must stay last.
struct ManagerTest : ::testing::Test {
  velmo_test::TempDir dir;
  velmo_test::FakeHttp http;
  fs::path models = dir.path() / "translation_models";
  TranslationManager manager{models, http.factory(), "https://models.test"};
};

// The code is checked before anything else happens: no log line, no models folder, no HTTP client.
// Matching is case-sensitive, as EN-FR is refused while en-fr loads in a later test.
TEST_F(ManagerTest, UnsupportedCodesTouchNothing) {
  for (const std::string code : {"EN-FR", "en", "fr-CA", "", "../fr", "en_US"}) {
    velmo_test::LogCapture log;
    auto r = manager.load_model(code);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Unsupported translation language: " + code);
    EXPECT_TRUE(log.messages().empty()) << code;
  }
  EXPECT_FALSE(fs::exists(models));
  EXPECT_EQ(http.clients_made(), 0);
}

TEST_F(ManagerTest, WithoutAStorageServerAMissingModelHasNoAddress) {
  TranslationManager m(models, http.factory(), "");
  auto r = m.load_model("de");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "No download URL for model");
  EXPECT_EQ(http.clients_made(), 0);
  // A model already in its folder needs no server.
  velmo_test::install_fixture_model(models / "fr");
  EXPECT_TRUE(m.load_model("fr"));
}

TEST_F(ManagerTest, LoadsCompleteFolderWithoutNetworkAndTranslates) {
  velmo_test::install_fixture_model(models / "fr");
  velmo_test::LogCapture log;
  ASSERT_TRUE(manager.load_model("fr")) << "load";
  EXPECT_EQ(http.clients_made(), 0);
  // The right side of the arrow is the target language: English for fr, but French for the code
  // en-fr in the download test.
  EXPECT_EQ(log.count("Loading translation model: fr -> en"), 1u);
  EXPECT_EQ(log.count("Translation model already downloaded for: fr"), 1u);
  EXPECT_TRUE(log.contains_prefix("Translation model loaded in "));
  EXPECT_TRUE(manager.is_loaded());
  EXPECT_EQ(manager.loaded_language(), "fr");
  for (const std::string text :
       {"Le chat dort.", "Nous allons au marché demain matin.", "Elle lit un livre."}) {
    auto out = manager.translate(text);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, expected_translation(text)) << text;
    // Nothing of the first run may carry over into the decoding of the second.
    EXPECT_EQ(*manager.translate(text), *out) << "the same text twice";
  }
  // An empty text is translated like any other.
  EXPECT_TRUE(manager.translate(""));
}

TEST_F(ManagerTest, DownloadsMissingFilesThenLoads) {
  velmo_test::FileServer server;
  for (const auto& [file, from] : velmo_test::fixture_model_files()) {
    server.set("/translation-models/en-fr/" + file,
               {velmo_test::read_file(velmo_test::fixture(from))});
  }
  TranslationManager m(
      models, [] { return std::make_unique<velmo_test::HttplibClient>(); }, server.base_url());
  // Only config.json and no marker: every file is fetched again, without a clean-up.
  fs::create_directories(models / "en-fr");
  // This stub lacks the model's fields and would fail to load, so the successful load also shows
  // that it was replaced.
  velmo_test::write_file(models / "en-fr" / "config.json", "{}");
  velmo_test::LogCapture log;
  auto r = m.load_model("en-fr");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(server.requests().size(), 4u);
  EXPECT_FALSE(log.contains_prefix("Cleaning up"));
  EXPECT_EQ(log.count("Loading translation model: en-fr -> fr"), 1u);
  EXPECT_TRUE(translation_model_files_present(models / "en-fr"));
  EXPECT_EQ(*m.translate("Le chat dort."), expected_translation("Le chat dort."));
  // A second load of the complete folder fetches nothing.
  server.clear_requests();
  ASSERT_TRUE(m.load_model("en-fr"));
  EXPECT_TRUE(server.requests().empty());
}

// Each row damages one file of another language's folder; the load must fail with a telling error
// while the French model stays in use.
TEST_F(ManagerTest, FailedLoadsKeepThePreviousModel) {
  velmo_test::install_fixture_model(models / "fr");
  ASSERT_TRUE(manager.load_model("fr"));
  const std::string before = *manager.translate("Le chat dort.");

  struct Case {
    std::string code;
    std::function<void(const fs::path&)> damage;
    std::string error_part;
  };
  // Where a file becomes a directory of the same name, it still counts as present, as no client is
  // made, and fails only when read. Five bytes are too few for a safetensors file, which begins
  // with an 8-byte header length. The weights hold encoder layers 0 and 1, so a config asking for
  // 7 fails at layer 2, the first one missing.
  const Case cases[] = {
      {"de",
       [](const fs::path& f) {
         auto c = velmo_test::read_json(f / "config.json");
         c.erase("d_model");
         velmo_test::write_file(f / "config.json", c.dump());
       },
       "missing field `d_model`"},
      {"es", [](const fs::path& f) { velmo_test::write_file(f / "config.json", "\xff\xfe{}"); },
       "stream did not contain valid UTF-8"},
      {"it",
       [](const fs::path& f) {
         fs::remove(f / "config.json");
         fs::create_directory(f / "config.json");
       },
       "Is a directory"},
      {"ru", [](const fs::path& f) { velmo_test::write_file(f / "model.safetensors", "short"); },
       "safetensors file too short"},
      {"zh",
       [](const fs::path& f) {
         auto c = velmo_test::read_json(f / "config.json");
         c["encoder_layers"] = 7;
         velmo_test::write_file(f / "config.json", c.dump());
       },
       "cannot find tensor model.encoder.layers.2"},
      {"ko",
       [](const fs::path& f) {
         fs::remove(f / "tokenizer-src.json");
         fs::create_directory(f / "tokenizer-src.json");
       },
       "Failed to load source tokenizer: cannot read "},
      {"ja", [](const fs::path& f) { velmo_test::write_file(f / "tokenizer-src.json", "{}"); },
       "Failed to load source tokenizer: "},
      {"ar",
       [](const fs::path& f) {
         velmo_test::write_file(f / "tokenizer-tgt.json", "{\"model\":{\"type\":\"WordPiece\"}}");
       },
       "Failed to load target tokenizer: unsupported model type"},
  };
  for (const auto& c : cases) {
    // Install comes before damage because it overwrites the files; the other order would repair
    // them.
    velmo_test::install_fixture_model(models / c.code);
    c.damage(models / c.code);
    auto r = manager.load_model(c.code);
    ASSERT_FALSE(r) << c.code;
    EXPECT_NE(r.error().text().find(c.error_part), std::string::npos)
        << c.code << ": " << r.error().text();
    EXPECT_EQ(manager.loaded_language(), "fr") << c.code;
    EXPECT_EQ(*manager.translate("Le chat dort."), before) << c.code;
    // The folder is complete, so the same failure repeats without a download.
    EXPECT_FALSE(manager.load_model(c.code));
  }
  EXPECT_EQ(http.clients_made(), 0);

  // Loading the loaded language again rebuilds it.
  ASSERT_TRUE(manager.load_model("fr"));
  EXPECT_EQ(manager.loaded_language(), "fr");
}

TEST_F(ManagerTest, UnloadLogsEveryTimeAndTranslateThenFails) {
  velmo_test::LogCapture log;
  manager.unload_model();
  manager.unload_model();
  EXPECT_EQ(log.count("Translation model unloaded"), 2u);
  EXPECT_FALSE(manager.is_loaded());
  auto r = manager.translate("Le chat dort.");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Translation model not loaded");

  velmo_test::install_fixture_model(models / "nl");
  ASSERT_TRUE(manager.load_model("nl"));
  manager.unload_model();
  EXPECT_FALSE(manager.loaded_language());
  EXPECT_EQ(manager.translate("x").error().text(), "Translation model not loaded");
}

// A delete has two effects of different reach: a supported code unloads whatever model is loaded,
// but removes only its own folder.
TEST_F(ManagerTest, DeleteUnloadsAnyModelAndRemovesOnlyASupportedFolder) {
  velmo_test::install_fixture_model(models / "fr");
  velmo_test::install_fixture_model(models / "ko");
  ASSERT_TRUE(manager.load_model("fr"));
  // Unsupported codes change nothing.
  for (const std::string code : {"", "..", "/etc", "fr/../ko", "xx"}) {
    auto r = manager.delete_model(code);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Unsupported translation language: " + code);
    EXPECT_TRUE(manager.is_loaded());
  }
  EXPECT_TRUE(fs::exists(models / "ko"));
  // Another language's delete unloads the loaded one all the same.
  velmo_test::LogCapture log;
  ASSERT_TRUE(manager.delete_model("ko"));
  EXPECT_FALSE(manager.is_loaded());
  EXPECT_FALSE(fs::exists(models / "ko"));
  EXPECT_TRUE(fs::exists(models / "fr"));
  EXPECT_EQ(log.count("Deleted translation model files for: ko"), 1u);
  // A language without a folder: success, no deletion message.
  ASSERT_TRUE(manager.load_model("fr"));
  ASSERT_TRUE(manager.delete_model("pt"));
  EXPECT_FALSE(manager.is_loaded());
  EXPECT_EQ(log.count("Deleted translation model files for: pt"), 0u);
}

TEST_F(ManagerTest, LongTextsAreSplitIntoPartsThatFit) {
  velmo_test::install_fixture_model(models / "fr");
  ASSERT_TRUE(manager.load_model("fr"));
  // Eight sentences exceed the fixture's 64 positions; each half of four fits.
  std::string four;
  for (int i = 0; i < 4; ++i)
    four += (i ? " " : "") + std::string("Le chat dort.");
  const std::string eight = four + " " + four;
  auto tok =
      tokenizer::Tokenizer::from_file(velmo_test::fixture("translation_tokenizer/tokenizer.json"));
  // Guards the premise of the test: if the eight sentences fitted, translate would have nothing to
  // split.
  ASSERT_GT(tok->encode(eight, true)->size() + 1, 64u);
  auto half = manager.translate(four);
  ASSERT_TRUE(half) << half.error().text();
  auto whole = manager.translate(eight);
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(*whole, *half + " " + *half);

  // No sentence end at all: the text is cut between words instead.
  std::string words;
  for (int i = 0; i < 40; ++i)
    words += "chat ";
  auto cut = manager.translate(words);
  ASSERT_TRUE(cut) << cut.error().text();
}

// With these weights decoding runs to the step limit instead of ending by itself. A text of two
// sentences is then translated again sentence by sentence, so it equals the two single results
// joined with a blank. One sentence can't be split further, and its cut-off output is accepted.
TEST_F(ManagerTest, DecodingThatHitsTheStepLimitIsRetriedPerSentence) {
  velmo_test::install_fixture_model(models / "fr", "model_no_eos.safetensors");
  ASSERT_TRUE(manager.load_model("fr"));
  velmo_test::LogCapture log;
  auto a = manager.translate("Le chat dort.");
  // The start token and 64 generated ones: the fixture's position table bounds the steps.
  EXPECT_TRUE(log.contains_prefix("Translation generated 65 tokens: [2, "));
  auto b = manager.translate("Elle lit un livre.");
  auto both = manager.translate("Le chat dort. Elle lit un livre.");
  ASSERT_TRUE(a && b && both);
  EXPECT_EQ(*both, *a + " " + *b);
}

// Both tokenizers still load after the changes, so the failures come up only in translate. The
// files must be changed before load_model, which reads them.
TEST_F(ManagerTest, TokenizerFailuresDuringTranslation) {
  velmo_test::install_fixture_model(models / "fr");
  auto src = velmo_test::read_json(models / "fr" / "tokenizer-src.json");
  src["model"]["unk_id"] = nullptr;
  velmo_test::write_file(models / "fr" / "tokenizer-src.json", src.dump());
  auto tgt = velmo_test::read_json(models / "fr" / "tokenizer-tgt.json");
  // Two pieces are left, ids 0 and 1, and with the added tokens gone a generated id from 2 up has
  // nothing to decode to. json::array keeps the string-first pairs from becoming an object.
  tgt["model"]["vocab"] = json::array({json::array({"</s>", 0.0}), json::array({"<unk>", 0.0})});
  tgt["added_tokens"] = json::array();
  velmo_test::write_file(models / "fr" / "tokenizer-tgt.json", tgt.dump());
  ASSERT_TRUE(manager.load_model("fr"));
  auto unknown = manager.translate("\xF0\x9F\x98\x80");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(),
            "Tokenization failed: Encountered an unknown token but `unk_id` is missing");
  auto undecodable = manager.translate("Le chat dort.");
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(undecodable.error().text().rfind("Decoding failed: token id ", 0), 0u)
      << undecodable.error().text();
  EXPECT_TRUE(manager.is_loaded());
}

// The model ends at once, so its tokens are the start token 2 and the end token 0. That is a valid
// empty translation: three texts give exactly three log lines, so the two-sentence text isn't
// retried in parts.
TEST_F(ManagerTest, EndTokenFirstGivesTheEmptyText) {
  velmo_test::install_fixture_model(models / "fr", "model_eos_first.safetensors");
  ASSERT_TRUE(manager.load_model("fr"));
  velmo_test::LogCapture log;
  for (const std::string text : {"Le chat dort.", "", "Le chat dort. Elle lit un livre."}) {
    auto r = manager.translate(text);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, "") << text;
  }
  EXPECT_EQ(log.count("Translation generated 2 tokens: [2, 0]"), 3u);
}

// Whether the threads overlap or run one after the other, the four files are fetched once, so four
// requests arrive and not eight.
TEST_F(ManagerTest, TwoLoadsOfOneLanguageDownloadOnce) {
  velmo_test::FileServer server;
  for (const auto& [file, from] : velmo_test::fixture_model_files()) {
    server.set("/translation-models/de/" + file,
               {velmo_test::read_file(velmo_test::fixture(from))});
  }
  TranslationManager m(
      models, [] { return std::make_unique<velmo_test::HttplibClient>(); }, server.base_url());
  // A default std::expected of void already holds success, so these results mean something only
  // after both joins.
  std::expected<void, AppError> r1, r2;
  std::thread t1([&] { r1 = m.load_model("de"); });
  std::thread t2([&] { r2 = m.load_model("de"); });
  t1.join();
  t2.join();
  ASSERT_TRUE(r1) << r1.error().text();
  ASSERT_TRUE(r2) << r2.error().text();
  EXPECT_EQ(server.requests().size(), 4u);
  EXPECT_EQ(m.loaded_language(), "de");
}

TEST(TranslationCleanUp, RemovesEndAndPadTokensBetweenTrims) {
  // The end token is removed before the pad token: in the fourth row taking it out joins the rest
  // into a pad token, which then goes too. Trimming follows the removal, since the blank after
  // Hello reaches the end only once the tokens are gone; blanks inside stay, so x and y keep two.
  const std::pair<std::string, std::string> cases[] = {
      {" Hello </s><pad>", "Hello"},
      {"a<pad>b", "ab"},
      {"x </s> y", "x  y"},
      {"<pa</s>d>", ""},
      {"</s>", ""},
      {"\u3000text\u00a0", "text"},
      {"", ""},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(clean_translation(in), want) << in;
}

TEST(TranslationSentences, SplitsAfterSentenceEnds) {
  // The dot in 3.14 is followed by a digit and doesn't split, while the full-width marks split
  // without a blank. Runs such as ... and ?! stay together, and a newline ends a part too. Blanks
  // after a mark stay with the sentence before them, so the parts put together give back the
  // input.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"One. Two! Three?", {"One. ", "Two! ", "Three?"}},
      {"Pi is 3.14 today.", {"Pi is 3.14 today."}},
      {"Wait... what?!  Yes", {"Wait... ", "what?!  ", "Yes"}},
      {"你好。再见！", {"你好。", "再见！"}},
      {"line one\nline two", {"line one\n", "line two"}},
      {"no end", {"no end"}},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(split_sentences(in), want) << in;
}

}  // namespace
}  // namespace velmo_app_lib::managers::translation
