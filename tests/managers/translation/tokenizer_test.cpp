/*
 * Checks the tokenizer in both directions, text to ids and ids to text, and the error texts for
 * input it refuses. The fixture tokenizer is compared with a recorded table of sentences, while
 * small_tokenizer builds a JSON value of eleven pieces whose ids can be worked out by hand. The
 * table-driven tests put a component or a broken field into such a value, dump it and load the
 * text through from_json_text. No state is shared, as each test builds the tokenizers it uses.
 */
#include "managers/translation/tokenizer/tokenizer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "test_support.h"

namespace velmo_app_lib::managers::translation::tokenizer {
namespace {

using nlohmann::json;

TEST(Tokenizer, MatchesSentencePieceIdsOverTheFixtureTable) {
  auto tok = Tokenizer::from_file(velmo_test::fixture("translation_tokenizer/tokenizer.json"));
  ASSERT_TRUE(tok) << tok.error();
  const auto table =
      velmo_test::read_json(velmo_test::fixture("translation_tokenizer/sentences.json"));
  // An empty or cut-down table would let the loop below pass without checking much.
  ASSERT_GE(table["cases"].size(), 10u);
  for (const auto& c : table["cases"]) {
    const std::string text = c["text"];
    auto ids = tok->encode(text, true);
    ASSERT_TRUE(ids) << text << ": " << ids.error();
    EXPECT_EQ(*ids, c["ids"].get<std::vector<std::uint32_t>>()) << "'" << text << "'";
    auto decoded = tok->decode(*ids, true);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, c["decoded"].get<std::string>()) << "'" << text << "'";
  }
  // Without special tokens the template's end token is not appended.
  auto plain = tok->encode("Le chat dort.", false);
  ASSERT_TRUE(plain);
  // In the fixture tokenizer the end token has id 0, as the next check pins down; in
  // small_tokenizer id 0 is the unknown piece and the end token is 1.
  EXPECT_NE(plain->back(), 0u);
  EXPECT_EQ(tok->token_to_id("</s>"), 0u);
}

// A hand-made tokenizer with a tiny vocabulary; the components vary per case.
json small_tokenizer(json normalizer, json pre_tokenizer, json decoder) {
  // A piece's id is its index: 3 is ab with the leading mark, 4 to 7 are a, b, c and the hyphen, 8
  // is a with the mark, 9 and 10 are single bytes. The expected ids below rely on this order.
  // json::array is spelled out because a braced list of string-first pairs would become a JSON
  // object.
  json vocab = json::array(
      {json::array({"<unk>", 0.0}), json::array({"</s>", 0.0}), json::array({"\u2581", -2.0}),
       json::array({"\u2581ab", -1.0}), json::array({"a", -3.0}), json::array({"b", -3.0}),
       json::array({"c", -3.0}), json::array({"-", -3.0}), json::array({"\u2581a", -2.5}),
       json::array({"<0xC3>", -5.0}), json::array({"<0xA9>", -5.0})});
  // With byte_fallback on, a character without a piece is spelled as its UTF-8 bytes if those have
  // pieces: é gives 9, 10, while x has no byte piece and becomes the unknown id 0.
  return json{
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens", json::array({{{"id", 0}, {"content", "<unk>"}, {"special", true}},
                                    {{"id", 1}, {"content", "</s>"}, {"special", true}}})},
      {"normalizer", normalizer},
      {"pre_tokenizer", pre_tokenizer},
      {"post_processor", nullptr},
      {"decoder", decoder},
      {"model", {{"type", "Unigram"}, {"unk_id", 0}, {"vocab", vocab}, {"byte_fallback", true}}}};
}

// Puts the mark in front of the text even without a leading blank, so ab becomes id 3: its score
// of -1.0 beats marked a plus b at -2.5 - 3.0 = -5.5, and the highest total wins.
const json kMetaspace = {{"type", "Metaspace"},
                         {"replacement", "\u2581"},
                         {"prepend_scheme", "always"},
                         {"split", true}};

// Each row sets a normalizer and a pre-tokenizer and shows their effect through the ids; nullptr
// becomes a JSON null, meaning no such component.
TEST(Tokenizer, NormalizersAndPreTokenizers) {
  struct Case {
    std::string what;
    json normalizer;
    json pre_tokenizer;
    std::string text;
    std::vector<std::uint32_t> ids;
  };
  const json ws_then_meta = {
      {"type", "Sequence"},
      {"pretokenizers", json::array({{{"type", "WhitespaceSplit"}}, kMetaspace})}};
  // Some rows traced: a123b turns into acb, as the regex takes the digits as one match, giving 4,
  // 6, 5. The e with a separate accent is composed to é and falls back to bytes 9 and 10; é
  // decomposed has no byte pieces, and its unknown characters fuse into a single 0. In a--b the
  // isolated match is one chunk of two hyphens, so 7 comes twice. Inverting the split keeps what
  // the pattern matches. An added token cuts the text, and each side gets its own mark: 3, 1, 3.
  const Case cases[] = {
      {"plain", nullptr, kMetaspace, "ab", {3}},
      {"lowercase", {{"type", "Lowercase"}}, kMetaspace, "AB", {3}},
      {"nfkc ligature-free fullwidth", {{"type", "NFKC"}}, kMetaspace, "\uFF41\uFF42", {3}},
      {"nfc composes", {{"type", "NFC"}}, nullptr, "e\u0301", {9, 10}},
      {"nfd decomposes to unknowns", {{"type", "NFD"}}, nullptr, "\u00e9", {0}},
      {"nfkd", {{"type", "NFKD"}}, nullptr, "\u00e9", {0}},
      {"strip",
       {{"type", "Strip"}, {"strip_left", true}, {"strip_right", true}},
       kMetaspace,
       "  ab \u3000",
       {3}},
      {"replace regex",
       {{"type", "Replace"}, {"pattern", {{"Regex", "[0-9]+"}}}, {"content", "c"}},
       nullptr,
       "a123b",
       {4, 6, 5}},
      {"replace string",
       {{"type", "Replace"}, {"pattern", {{"String", "x"}}}, {"content", "ab"}},
       kMetaspace,
       "x",
       {3}},
      {"sequence of normalizers",
       {{"type", "Sequence"},
        {"normalizers", json::array({{{"type", "Lowercase"}}, {{"type", "Strip"}}})}},
       kMetaspace,
       " AB ",
       {3}},
      {"whitespace split", nullptr, ws_then_meta, "ab\t\nab", {3, 3}},
      {"split removed",
       nullptr,
       {{"type", "Split"},
        {"pattern", {{"String", "-"}}},
        {"behavior", "Removed"},
        {"invert", false}},
       "a-b",
       {4, 5}},
      {"split isolated",
       nullptr,
       {{"type", "Split"},
        {"pattern", {{"Regex", "-+"}}},
        {"behavior", "Isolated"},
        {"invert", false}},
       "a--b",
       {4, 7, 7, 5}},
      {"split merged with previous",
       nullptr,
       {{"type", "Split"}, {"pattern", {{"String", "-"}}}, {"behavior", "MergedWithPrevious"}},
       "a-b",
       {4, 7, 5}},
      {"split inverted",
       nullptr,
       {{"type", "Split"},
        {"pattern", {{"Regex", "\\p{L}+"}}},
        {"behavior", "Removed"},
        {"invert", true}},
       "ab--c",
       {4, 5, 6}},
      {"metaspace first only",
       nullptr,
       {{"type", "Metaspace"},
        {"replacement", "\u2581"},
        {"prepend_scheme", "never"},
        {"split", true}},
       "a ab",
       {4, 3}},
      {"byte fallback", nullptr, nullptr, "\u00e9", {9, 10}},
      {"unknowns fuse", nullptr, nullptr, "xyz", {0}},
      {"added token in text", nullptr, kMetaspace, "ab</s>ab", {3, 1, 3}},
  };
  for (const auto& c : cases) {
    auto tok =
        Tokenizer::from_json_text(small_tokenizer(c.normalizer, c.pre_tokenizer, nullptr).dump());
    ASSERT_TRUE(tok) << c.what << ": " << tok.error();
    auto ids = tok->encode(c.text, true);
    ASSERT_TRUE(ids) << c.what << ": " << ids.error();
    EXPECT_EQ(*ids, c.ids) << c.what;
  }
}

TEST(Tokenizer, Decoders) {
  struct Case {
    std::string what;
    json decoder;
    std::vector<std::uint32_t> ids;
    std::string text;
  };
  const json meta = {
      {"type", "Metaspace"}, {"replacement", "\u2581"}, {"prepend_scheme", "always"}};
  // Metaspace turns each mark into a blank except the one that opens the text: 3, 8, 6 gives "ab
  // ac". ByteFallback joins 9 and 10 into é, but a lone 9 is half a character and comes out as
  // U+FFFD. In the long sequence Fuse has to come before Strip: Strip then takes one blank off the
  // whole text, where piece by piece it would also remove the blank between the words.
  const Case cases[] = {
      {"none joins with blanks", nullptr, {4, 5}, "a b"},
      {"metaspace", meta, {3, 8, 6}, "ab ac"},
      {"metaspace keeps inner", meta, {4, 3}, "a ab"},
      {"fuse", {{"type", "Fuse"}}, {4, 5, 6}, "abc"},
      {"byte fallback valid",
       {{"type", "Sequence"},
        {"decoders", json::array({{{"type", "ByteFallback"}}, {{"type", "Fuse"}}})}},
       {4, 9, 10},
       "a\u00e9"},
      {"byte fallback invalid",
       {{"type", "Sequence"},
        {"decoders", json::array({{{"type", "ByteFallback"}}, {{"type", "Fuse"}}})}},
       {9, 4},
       "\uFFFDa"},
      {"replace then fuse then strip",
       {{"type", "Sequence"},
        {"decoders",
         json::array({{{"type", "Replace"}, {"pattern", {{"String", "\u2581"}}}, {"content", " "}},
                      {{"type", "Fuse"}},
                      {{"type", "Strip"}, {"content", " "}, {"start", 1}, {"stop", 0}}})}},
       {3, 8},
       "ab a"},
      {"skip special", meta, {3, 1, 0}, "ab"},
  };
  for (const auto& c : cases) {
    auto tok = Tokenizer::from_json_text(small_tokenizer(nullptr, nullptr, c.decoder).dump());
    ASSERT_TRUE(tok) << c.what << ": " << tok.error();
    auto text = tok->decode(c.ids, true);
    ASSERT_TRUE(text) << c.what << ": " << text.error();
    EXPECT_EQ(*text, c.text) << c.what;
  }
  auto tok = Tokenizer::from_json_text(small_tokenizer(nullptr, nullptr, nullptr).dump());
  ASSERT_TRUE(tok);
  EXPECT_EQ(*tok->decode(std::vector<std::uint32_t>{4, 1}, false), "a </s>");
  // 999 lies beyond the eleven pieces; the error must name the id instead of the decoder dropping
  // it.
  auto out_of_range = tok->decode(std::vector<std::uint32_t>{4, 999}, true);
  ASSERT_FALSE(out_of_range);
  EXPECT_NE(out_of_range.error().find("999"), std::string::npos);
}

TEST(Tokenizer, TemplateTruncationAndPadding) {
  auto j = small_tokenizer(nullptr, kMetaspace, nullptr);
  j["post_processor"] = {
      {"type", "TemplateProcessing"},
      {"single", json::array({{{"SpecialToken", {{"id", "</s>"}, {"type_id", 0}}}},
                              {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                              {{"SpecialToken", {{"id", "</s>"}, {"type_id", 0}}}}})},
      {"special_tokens", {{"</s>", {{"id", "</s>"}, {"ids", {1}}, {"tokens", {"</s>"}}}}}}};
  // The limit counts the template's two end tokens, so max_length 4 leaves room for two of the
  // three words: 1, 3, 3, 1. Without special tokens the three words fit: 3, 3, 3.
  j["truncation"] = {
      {"max_length", 4}, {"strategy", "LongestFirst"}, {"stride", 0}, {"direction", "Right"}};
  auto tok = Tokenizer::from_json_text(j.dump());
  ASSERT_TRUE(tok) << tok.error();
  EXPECT_EQ(*tok->encode("ab ab ab", true), (std::vector<std::uint32_t>{1, 3, 3, 1}));
  EXPECT_EQ(*tok->encode("ab ab ab", false), (std::vector<std::uint32_t>{3, 3, 3}));
  EXPECT_EQ(tok->truncation_length(), 4u);
  // Truncation is switched off so that only padding acts: 1, 3, 1 is filled up with pad_id 2 to
  // the fixed length of 5, after the closing end token.
  j["truncation"] = nullptr;
  j["padding"] = {{"strategy", {{"Fixed", 5}}}, {"pad_id", 2}};
  tok = Tokenizer::from_json_text(j.dump());
  ASSERT_TRUE(tok) << tok.error();
  EXPECT_EQ(*tok->encode("ab", true), (std::vector<std::uint32_t>{1, 3, 1, 2, 2}));
}

// The whole error text is compared, so a change to a limit or its wording shows up here.
TEST(Tokenizer, FilesAndCountsBeyondAnyRealModelAreRefused) {
  const json base =
      velmo_test::read_json(velmo_test::fixture("translation_tokenizer/tokenizer.json"));
  struct Case {
    std::string what;
    std::function<std::string()> text;
    std::string error;
  };
  const Case cases[] = {
      {"a vocabulary of more than a million pieces",
       [&] {
         json j = base;
         // A placeholder is dumped and then replaced in the text, so the test never holds the
         // million entries as JSON values; 7 is its length with the quotes. The loop includes
         // 1000000, one entry over the limit. At about three values an entry the text stays below
         // the eight million of the last row, so the vocabulary check is the one that answers.
         j["model"]["vocab"] = "VOCAB";
         std::string vocab = "[";
         for (int i = 0; i <= 1'000'000; ++i)
           vocab += (i ? ",[\"p" : "[\"p") + std::to_string(i) + "\",-1]";
         std::string text = j.dump();
         text.replace(text.find("\"VOCAB\""), 7, vocab + "]");
         return text;
       },
       "Unigram: vocabulary has more than 1000000 entries"},
      {"more than 100000 added tokens",
       [&] {
         json j = base;
         j["added_tokens"] = "ADDED";
         std::string added = "[";
         for (int i = 0; i <= 100'000; ++i)
           added += i ? R"(,{"id":0,"content":"a"})" : R"({"id":0,"content":"a"})";
         std::string text = j.dump();
         text.replace(text.find("\"ADDED\""), 7, added + "]");
         return text;
       },
       "more than 100000 added tokens"},
      {"more than eight million values",
       [&] {
         std::string text = base.dump();
         // Drops the object's closing brace so that another member can be added; the lambda's
         // return puts it back.
         text.pop_back();
         text += ", \"padding_values\": [0";
         for (int i = 0; i < 8'000'000; ++i)
           text += ",0";
         return text + "]}";
       },
       "invalid tokenizer JSON: JSON text holds more than 8000000 values"},
  };
  for (const auto& c : cases) {
    auto t = Tokenizer::from_json_text(c.text());
    ASSERT_FALSE(t) << c.what;
    EXPECT_EQ(t.error(), c.error) << c.what;
  }
  // A file beyond 64 MiB is refused before it is read (a sparse file: nothing is written).
  velmo_test::TempDir dir;
  const auto big = dir.path() / "tokenizer.json";
  velmo_test::write_file(big, "");
  std::filesystem::resize_file(big, (64ull << 20) + 1);
  auto t = Tokenizer::from_file(big);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "cannot read " + big.string() + ": the file is larger than 67108864 bytes");
}

// Each row changes one thing in a tokenizer that otherwise loads, and the error must contain the
// row's part.
TEST(Tokenizer, RefusesUnsupportedOrBrokenFiles) {
  struct Case {
    std::string what;
    std::function<void(json&)> change;
    std::string part;
  };
  const Case cases[] = {
      {"bpe model", [](json& j) { j["model"]["type"] = "BPE"; }, "unsupported model type"},
      {"no model", [](json& j) { j.erase("model"); }, "no model"},
      {"bert normalizer",
       [](json& j) {
         j["normalizer"] = {{"type", "BertNormalizer"}};
       },
       "unsupported normalizer type BertNormalizer"},
      {"byte level pre-tokenizer",
       [](json& j) {
         j["pre_tokenizer"] = {{"type", "ByteLevel"}};
       },
       "unsupported pre-tokenizer type ByteLevel"},
      {"wordpiece decoder",
       [](json& j) {
         j["decoder"] = {{"type", "WordPiece"}};
       },
       "unsupported decoder type WordPiece"},
      {"bert post-processor",
       [](json& j) {
         j["post_processor"] = {{"type", "BertProcessing"}};
       },
       "unsupported post-processor"},
      {"bad regex",
       [](json& j) {
         j["normalizer"] = {{"type", "Replace"}, {"pattern", {{"Regex", "(["}}}, {"content", ""}};
       },
       "invalid regular expression"},
      {"bad charsmap",
       [](json& j) {
         // These characters are valid Base64, so the refusal comes from the decoded charsmap; the
         // next row fails one step earlier, since @ is not in the Base64 alphabet.
         j["normalizer"] = {{"type", "Precompiled"}, {"precompiled_charsmap", "////"}};
       },
       "Precompiled"},
      {"charsmap not base64",
       [](json& j) {
         j["normalizer"] = {{"type", "Precompiled"}, {"precompiled_charsmap", "@@"}};
       },
       "Base64"},
      {"vocab entry", [](json& j) { j["model"]["vocab"][2] = "x"; }, "vocabulary entry 2"},
      {"unk beyond vocab", [](json& j) { j["model"]["unk_id"] = 99; }, "unk_id"},
      {"template names unknown token",
       [](json& j) {
         j["post_processor"] = {{"type", "TemplateProcessing"},
                                {"single", json::array({{{"SpecialToken", {{"id", "<s>"}}}}})},
                                {"special_tokens", json::object()}};
       },
       "<s>"},
      {"split behaviour",
       [](json& j) {
         j["pre_tokenizer"] = {
             {"type", "Split"}, {"pattern", {{"String", " "}}}, {"behavior", "Odd"}};
       },
       "unknown behavior"},
      {"metaspace scheme",
       [](json& j) {
         j["pre_tokenizer"] = {
             {"type", "Metaspace"}, {"replacement", "_"}, {"prepend_scheme", "sometimes"}};
       },
       "prepend_scheme"},
  };
  for (const auto& c : cases) {
    auto j = small_tokenizer(nullptr, nullptr, nullptr);
    c.change(j);
    auto tok = Tokenizer::from_json_text(j.dump());
    ASSERT_FALSE(tok) << c.what;
    EXPECT_NE(tok.error().find(c.part), std::string::npos) << c.what << ": " << tok.error();
  }
  EXPECT_FALSE(Tokenizer::from_json_text("{not json"));
  // The brackets are balanced, so it is the depth of 200000 that gets refused, and the error has
  // to say so.
  auto deep = Tokenizer::from_json_text("{\"normalizer\": " + std::string(200000, '[') +
                                        std::string(200000, ']') + "}");
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().find("nested"), std::string::npos) << deep.error();
  EXPECT_FALSE(Tokenizer::from_file("/nonexistent/tokenizer.json"));
}

// Checks both sides of the boundary: with eleven pieces, id 11 is refused on load and id 10 is
// accepted.
TEST(Tokenizer, TheUnknownTokenIdLiesInsideTheVocabulary) {
  auto j = small_tokenizer(nullptr, nullptr, nullptr);
  const auto size = j["model"]["vocab"].size();
  j["model"]["byte_fallback"] = false;
  j["model"]["unk_id"] = size;  // one past the last piece
  auto beyond = Tokenizer::from_json_text(j.dump());
  ASSERT_FALSE(beyond);
  EXPECT_NE(beyond.error().find(fmt::format("unk_id {} outside the vocabulary", size)),
            std::string::npos)
      << beyond.error();

  j["model"]["unk_id"] = size - 1;  // the last piece
  auto last = Tokenizer::from_json_text(j.dump());
  ASSERT_TRUE(last) << last.error();
  auto ids = last->encode("xyz", false);
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(*ids, std::vector<std::uint32_t>({static_cast<std::uint32_t>(size - 1)}));
}

// A null unk_id is legal on load and matters only once a text holds a character without a piece.
TEST(Tokenizer, UnknownWithoutUnkIdIsAnEncodeError) {
  auto j = small_tokenizer(nullptr, nullptr, nullptr);
  j["model"]["unk_id"] = nullptr;
  j["model"]["byte_fallback"] = false;
  auto tok = Tokenizer::from_json_text(j.dump());
  ASSERT_TRUE(tok) << tok.error();
  auto ids = tok->encode("xyz", true);
  ASSERT_FALSE(ids);
  EXPECT_NE(ids.error().find("unk_id"), std::string::npos);
  // Invalid UTF-8 input is read as U+FFFD, not refused or crashed on.
  auto with_unk = Tokenizer::from_json_text(small_tokenizer(nullptr, nullptr, nullptr).dump());
  EXPECT_TRUE(with_unk->encode(std::string("a\xff\xfe", 3), true));
}

}  // namespace
}  // namespace velmo_app_lib::managers::translation::tokenizer
