/*
 * Checks Moonshine transcription from the bottom up: error texts, per-variant constants, the token
 * budget and the JSON tokenizer first, then the engine run on small fixture models. The fixtures
 * make results predictable because the audio itself spells out the tokens, so an expected text can
 * be read off the input. The engine tests load a model directory before they transcribe, since
 * transcribing without a model is an error. Decoding ends at token 2 or when the step budget,
 * which depends on variant and duration, is used up.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "sonvek/engines/moonshine/engine.h"
#include "support.h"

namespace sonvek::engines::moonshine {
namespace {

using namespace engines2_test;
using K = EngineError::Kind;
using V = MoonshineModelVariant;

// Audio whose sample p makes the fixture decoder emit token script[p] at step p; `n` samples.
std::vector<float> script(std::initializer_list<float> tokens, std::size_t n = 16000) {
  std::vector<float> audio(n, 0.0f);
  std::size_t p = 0;
  for (float k : tokens) {
    // Dividing by 1024, a power of two, is exact in a float, so a scripted 3.5 stays a true tie
    // between two ids. The bound drops tokens that do not fit: with n = 0, as in the duration
    // test, nothing is written.
    if (p < n) audio[p++] = k / 1024.0f;
  }
  return audio;
}

// Expected text for consecutive ids: words(10, 2) gives "w10 w11", and a count of 0 gives an empty
// string.
std::string words(int from, int count) {
  std::string s;
  for (int i = 0; i < count; ++i)
    s += (i ? " w" : "w") + std::to_string(from + i);
  return s;
}

TEST(MoonshineErrors, MessageTexts) {
  struct Case {
    EngineError error;
    std::string message;
  } cases[] = {
      {EngineError::ort("bad run"), "ORT error: bad run"},
      {EngineError::io("gone"), "I/O error: gone"},
      {EngineError::shape("3 != 4"), "Array shape error: 3 != 4"},
      {EngineError::model_not_found("/m/encoder_model.onnx"),
       "Model file not found: /m/encoder_model.onnx"},
      {EngineError::tokenizer_not_found("/m/tokenizer.json"),
       "Tokenizer file not found: /m/tokenizer.json"},
      {EngineError::output_not_found("logits"), "Model output not found: logits"},
      {EngineError::tokenization("x"), "Tokenization error: x"},
      {EngineError::invalid_state("y"), "Invalid state: y"},
      {EngineError::audio_duration(70.0f),
       "Audio duration must be between 0.1s and 64s, got 70.00s"},
      {EngineError::model_not_loaded(), "Model not loaded"},
      {EngineError::other("Streaming model not loaded"), "Streaming model not loaded"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.error.message(), c.message);
  // source() returns the wrapped text without the "ORT error: " prefix. An error that wraps
  // nothing returns an empty result, which tests as false.
  EXPECT_EQ(EngineError::ort("bad run").source(), "bad run");
  EXPECT_FALSE(EngineError::model_not_loaded().source());
}

// Geometry follows the model size, {6, 8, 36} for the Tiny names and {8, 8, 52} for the Base ones,
// while the token rate also depends on the language. A wrong rate would cut transcriptions short
// or let them run on, because the step budget is computed from it.
TEST(MoonshineVariant, NamesBudgetsAndGeometry) {
  struct Case {
    V v;
    std::string_view name;
    float tps;
    DecoderGeometry g;
  } cases[] = {
      {V::Tiny, "Tiny", 6.0f, {6, 8, 36}},      {V::TinyAr, "TinyAr", 13.0f, {6, 8, 36}},
      {V::TinyZh, "TinyZh", 13.0f, {6, 8, 36}}, {V::TinyJa, "TinyJa", 13.0f, {6, 8, 36}},
      {V::TinyKo, "TinyKo", 13.0f, {6, 8, 36}}, {V::TinyUk, "TinyUk", 8.0f, {6, 8, 36}},
      {V::TinyVi, "TinyVi", 13.0f, {6, 8, 36}}, {V::Base, "Base", 6.0f, {8, 8, 52}},
      {V::BaseEs, "BaseEs", 6.0f, {8, 8, 52}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(variant_name(c.v), c.name);
    EXPECT_EQ(tokens_per_second(c.v), c.tps) << c.name;
    EXPECT_EQ(variant_geometry(c.v), c.g) << c.name;
  }
}

// The product is rounded up, so very short audio still gets a step: 6 x 0.1 = 0.6 becomes 1.
// Negative, zero and NaN durations give 0, and infinity gives the largest 64-bit value, since
// converting an out-of-range float to an integer is undefined in C++.
TEST(MoonshineBudget, CeilingWithSaturation) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float tps, seconds;
    std::uint64_t steps;
  } cases[] = {
      {6.0f, 10.0f, 60},        {6.0f, 2.5f, 15},
      {8.0f, 1.0f, 8},          {6.0f, 0.1f, 1},
      {6.0f, -1.0f, 0},         {6.0f, 0.0f, 0},
      {6.0f, std::nanf(""), 0}, {6.0f, inf, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(token_budget(c.tps, c.seconds), c.steps) << c.tps << " x " << c.seconds;
}

MoonshineTokenizer tokenizer(const std::string& json) {
  auto t = MoonshineTokenizer::from_json_text(json);
  // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void. The
  // empty tokenizer returned after a failure lets the calling test go on without dereferencing an
  // error.
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().message());
  return t ? std::move(*t) : MoonshineTokenizer{};
}

TEST(MoonshineTokenizer, DecodesWordMarksBytesAndSpecials) {
  auto t = tokenizer(R"({"model": {"vocab": {"<s>": 1, "</s>": 2, "\u2581Hello": 3,
      "\u2581world": 4, "<0xE2>": 5, "<0x82>": 6, "<0xAC>": 7, "<0xZZ>": 8, "a\u2581b": 9,
      "\u2581": 10}},
      "added_tokens": [{"id": 1, "special": true}, {"id": 2, "special": true},
                       {"id": 3, "special": false}, {"id": -4, "special": true},
                       {"id": 8, "special": "yes"}]})");
  EXPECT_EQ(t.vocabulary().size(), 10u);
  // Only a non-negative id with a boolean true counts as special: 3 is marked false, -4 is
  // negative and 8 carries the string "yes".
  EXPECT_EQ(t.special_ids(), (std::vector<std::uint32_t>{1, 2}));
  struct Case {
    std::vector<std::int64_t> ids;
    std::string text;
  } cases[] = {
      {{1, 3, 4, 2}, "Hello world"},
      {{5, 6, 7}, "\xE2\x82\xAC"},
      {{5}, "\xEF\xBF\xBD"},
      {{8}, "<0xZZ>"},
      {{9}, "a b"},
      {{10, 3}, " Hello"},  // only one leading space goes
      {{3, 999, 4}, "Hello world"},
      {{(std::int64_t{1} << 32) + 3}, "Hello"},  // low 32 bits
      {{(std::int64_t{1} << 32) + 2, 4}, "world"},
      {{1, 2}, ""},
      {{}, ""},
  };
  // For {1, 3, 4, 2} the special ids 1 and 2 drop out, the word marks become spaces and the
  // leading space is removed, leaving "Hello world". Byte tokens are joined before UTF-8 is
  // checked: 5, 6, 7 form one character, while 5 alone is incomplete and becomes U+FFFD. Ids are
  // cut to 32 bits before the special check, so 2^32 + 2 is skipped like 2.
  for (const auto& c : cases) {
    EXPECT_EQ(t.decode(c.ids), c.text) << ::testing::PrintToString(c.ids);
  }
}

TEST(MoonshineTokenizer, VocabularyRules) {
  // Entries come in ascending byte order of their texts: for a shared id the later text wins.
  auto t = tokenizer(R"({"model": {"vocab": {"b": 5, "a": 5, "c": -1, "d": 1.5, "e": "7",
      "f": 4294967297}}, "added_tokens": {"id": 1}})");
  // Six entries leave two: "a" and "b" share id 5, and the negative, fractional and string ids are
  // skipped.
  EXPECT_EQ(t.vocabulary().size(), 2u);
  EXPECT_EQ(t.vocabulary().at(5), "b");
  // 4294967297 is 2^32 + 1, so its low 32 bits give id 1.
  EXPECT_EQ(t.vocabulary().at(1), "f");
  // An object in place of the added_tokens array is ignored rather than refused, so no id becomes
  // special.
  EXPECT_TRUE(t.special_ids().empty());
}

// A vocabulary that is absent, of the wrong type or without one usable id gives the same message,
// so callers cannot tell these apart. Broken JSON is reported separately, and only its prefix is
// compared because the JSON library's own text follows.
TEST(MoonshineTokenizer, LoadErrors) {
  const std::string no_vocab = "Tokenization error: No vocabulary found in tokenizer.json";
  struct Case {
    std::string json;
    std::string message_prefix;
  } cases[] = {
      {R"({"model": {"vocab": {}}})", no_vocab},
      {R"({"model": {"vocab": {"a": "1", "b": -2, "c": 0.5}}})", no_vocab},
      {R"({"model": {"vocab": [1, 2]}})", no_vocab},
      {R"({"model": {}})", no_vocab},
      {R"({"vocab": {"a": 1}})", no_vocab},
      {R"([1, 2])", no_vocab},
      {R"({"model": )", "Tokenization error: Failed to parse tokenizer JSON: "},
  };
  for (const auto& c : cases) {
    auto t = MoonshineTokenizer::from_json_text(c.json);
    ASSERT_FALSE(t.has_value()) << c.json;
    EXPECT_EQ(t.error().kind(), K::Tokenization);
    EXPECT_TRUE(t.error().message().starts_with(c.message_prefix)) << t.error().message();
  }
  TempDir dir;
  auto missing = MoonshineTokenizer::from_file(dir.path() / "tokenizer.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Tokenizer file not found: " + (dir.path() / "tokenizer.json").string());
}

TEST(MoonshineEngine, DecodesTheFixtures) {
  // Three tokens after the first step prove that the self-attention cache is fed back (it gives
  // the step's position) and that the cross-attention cache of the first step is kept (the
  // decoder's later cross-attention outputs are shifted by three tokens).
  struct Case {
    std::string dir;
    V variant;
    DecoderGeometry geometry;
  } cases[] = {
      {"moonshine", V::Base, {2, 2, 4}},
      {"moonshine", V::Tiny, {2, 2, 4}},
      // A Tiny model loaded as Base runs with the geometry its decoder declares.
      {"moonshine_tiny", V::Base, {6, 8, 36}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    MoonshineEngine engine;
    ASSERT_TRUE(engine.load_model(kFixtures / c.dir, c.variant).has_value());
    // The geometry comes from the decoder file, not from the variant: the "moonshine" fixture
    // reports {2, 2, 4} whether it is loaded as Base or Tiny.
    EXPECT_EQ(engine.model()->geometry(), c.geometry);
    EXPECT_EQ(engine.model_path(), kFixtures / c.dir);
    // Token 2 ends the text, so the zeros after it are never decoded. The engine is used again
    // below, so caches left over from this call would disturb the second result.
    auto r = engine.transcribe_samples(script({3, 4, 9, 3, 2}));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->text, "Hello world! Hello");
    EXPECT_FALSE(r->segments.has_value());
    // The byte pieces and a tie: 3.5 is as near to 3 as to 4, and the higher id wins.
    r = engine.transcribe_samples(script({5, 6, 7, 3.5f, 2}));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->text, "\xE2\x82\xAC world");
  }
}

TEST(MoonshineEngine, TokenBudget) {
  struct Case {
    V variant;
    std::size_t samples;
    int steps;
  } cases[] = {
      {V::Base, 40000, 15},   // 2.5 s x 6
      {V::TinyUk, 16000, 8},  // 1 s x 8
      {V::TinyZh, 1600, 2},   // 0.1 s x 13 = 1.3
  };
  // Ids 10 to 63 do not include the end id 2, so nothing but the budget can stop decoding. The 54
  // tokens exceed the largest budget here, 15, so the silence after them is not reached.
  std::vector<float> tokens;
  for (int i = 10; i < 64; ++i)
    tokens.push_back(static_cast<float>(i));
  for (const auto& c : cases) {
    MoonshineEngine engine;
    ASSERT_TRUE(engine.load_model(kFixtures / "moonshine", c.variant).has_value());
    std::vector<float> audio(c.samples, 0.0f);
    for (std::size_t p = 0; p < tokens.size() && p < audio.size(); ++p)
      audio[p] = tokens[p] / 1024.0f;
    auto r = engine.transcribe_samples(audio);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->text, words(10, c.steps)) << variant_name(c.variant);
  }
}

TEST(MoonshineModel, GenerateReturnsStartAndEndIds) {
  MoonshineEngine engine;
  ASSERT_TRUE(engine.load_model(kFixtures / "moonshine", V::Base).has_value());
  // Calling the model directly allows an explicit step limit, which transcribe_samples otherwise
  // derives from variant and duration. The cast is needed because the engine exposes its model as
  // const.
  auto& model = const_cast<MoonshineModel&>(*engine.model());
  auto eos_first = model.generate(script({2}), 100);
  ASSERT_TRUE(eos_first.has_value());
  EXPECT_EQ(*eos_first, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(model.tokenizer().decode(*eos_first), "");
  // The start id 1 does not count against the limit, and stopping on the limit adds no end id: two
  // steps give 1, 3, 4. With a limit of 0 just the start id comes back.
  auto budget = model.generate(script({3, 4, 9, 2}), 2);
  ASSERT_TRUE(budget.has_value());
  EXPECT_EQ(*budget, (std::vector<std::int64_t>{1, 3, 4}));
  auto none = model.generate(script({3}), 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, (std::vector<std::int64_t>{1}));
}

// Both bounds are inclusive: 1600 samples are 0.1 s and 1024000 are 64 s at 16 kHz. The comparison
// uses the unrounded duration, so 1599 samples are refused although the message rounds 0.0999 s to
// 0.10s.
TEST(MoonshineEngine, DurationBounds) {
  MoonshineEngine engine;
  ASSERT_TRUE(engine.load_model(kFixtures / "moonshine_tiny", V::Base).has_value());
  struct Case {
    std::size_t samples;
    const char* error;  // null: accepted
  } cases[] = {
      {1599, "Audio duration must be between 0.1s and 64s, got 0.10s"},
      {1600, nullptr},
      {1024000, nullptr},
      {1024001, "Audio duration must be between 0.1s and 64s, got 64.00s"},
      {70 * 16000, "Audio duration must be between 0.1s and 64s, got 70.00s"},
      {0, "Audio duration must be between 0.1s and 64s, got 0.00s"},
  };
  for (const auto& c : cases) {
    auto r = engine.transcribe_samples(script({3, 2}, c.samples));
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.samples;
      EXPECT_EQ(r.error().kind(), K::AudioDuration);
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << c.samples << ": " << r.error().message();
      EXPECT_EQ(r->text, "Hello");
    }
  }
}

TEST(MoonshineEngine, LoadFailuresLeaveTheEngineEmpty) {
  TempDir tmp;
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> damage;
    K kind;
    std::string message;  // with {} for the directory
  } cases[] = {
      {"no_encoder", [](const fs::path& d) { fs::remove(d / "encoder_model.onnx"); },
       K::ModelNotFound, "Model file not found: {}/encoder_model.onnx"},
      {"no_decoder", [](const fs::path& d) { fs::remove(d / "decoder_model_merged.onnx"); },
       K::ModelNotFound, "Model file not found: {}/decoder_model_merged.onnx"},
      {"no_tokenizer", [](const fs::path& d) { fs::remove(d / "tokenizer.json"); },
       K::TokenizerNotFound, "Tokenizer file not found: {}/tokenizer.json"},
      {"bad_tokenizer", [](const fs::path& d) { write_file(d / "tokenizer.json", "{\"model\""); },
       K::Tokenization, "Tokenization error: Failed to parse tokenizer JSON: "},
      {"bad_decoder", [](const fs::path& d) { write_file(d / "decoder_model_merged.onnx", "xx"); },
       K::Ort, "ORT error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path d = tmp.path() / c.name;
    // Each case damages its own copy, which keeps the shared fixture intact for other tests.
    copy_dir(kFixtures / "moonshine", d);
    c.damage(d);
    MoonshineEngine engine;
    // A good model is loaded first to show that a failed reload also discards the earlier model
    // instead of leaving it in use.
    ASSERT_TRUE(engine.load_model(kFixtures / "moonshine", V::Base).has_value());
    auto r = engine.load_model(d, V::Base);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    std::string want = c.message;
    if (auto p = want.find("{}"); p != std::string::npos) want.replace(p, 2, d.string());
    // A prefix match, because the JSON and ORT errors continue with text from those libraries.
    EXPECT_TRUE(r.error().message().starts_with(want)) << r.error().message();
    EXPECT_FALSE(engine.is_loaded());
    EXPECT_FALSE(engine.model_path().has_value());
    auto t = engine.transcribe_samples(script({3, 2}));
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().message(), "Model not loaded");
  }
}

TEST(MoonshineEngine, UnloadLogsOnceInOrder) {
  // Declared before the engines, so it is destroyed after them and also captures what their
  // destructors log.
  LogCapture log;
  {
    // The inner scope destroys the idle engine before the log is read, so neither unloading nor
    // destroying an engine without a model may log an unload.
    MoonshineEngine idle;
    idle.unload_model();
  }
  EXPECT_EQ(log.text().find("Unloading Moonshine model"), std::string::npos);
  MoonshineEngine engine;
  ASSERT_TRUE(engine.load_model(kFixtures / "moonshine", V::Base).has_value());
  const std::string loaded = log.text();
  EXPECT_NE(loaded.find("Loaded Moonshine Base model from \"" + (kFixtures / "moonshine").string() +
                        "\""),
            std::string::npos)
      << loaded;
  EXPECT_NE(loaded.find("Model input: name=input_values"), std::string::npos);
  engine.unload_model();
  engine.unload_model();
  EXPECT_FALSE(engine.is_loaded());
  EXPECT_FALSE(engine.model_path().has_value());
  const std::string text = log.text();
  auto unloading = text.find("Unloading Moonshine model");
  auto dropping = text.find("Dropping MoonshineModel (Base)");
  ASSERT_NE(unloading, std::string::npos);
  ASSERT_NE(dropping, std::string::npos);
  // The engine announces the unload before the model is destroyed, so the model's own line comes
  // second.
  EXPECT_LT(unloading, dropping);
  // Searching from one past the first match finds a repeat, which would mean that the second
  // unload_model call was not a no-op.
  EXPECT_EQ(text.find("Unloading Moonshine model", unloading + 1), std::string::npos);
}

}  // namespace
}  // namespace sonvek::engines::moonshine
