/*
 * Checks the SenseVoice pipeline stage by stage and then as a whole. The first tests feed the
 * feature code, the greedy decoder, the token and metadata parsers and the output builder with
 * small inputs whose results are known. The engine tests then load small fixture models and
 * compare text, segment times, error messages and log lines, which come from those same stages
 * chained together. Fixture folders are shared, so a test that needs a changed one works on a copy
 * in a temporary folder.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sonvek/engines/sense_voice/engine.h"
#include "support.h"

namespace sonvek::engines::sense_voice {
namespace {

using namespace engines2_test;
using K = EngineError::Kind;
using L = SenseVoiceLanguage;

// The reference written by the numpy script.
struct Reference {
  // The arrays stand in the order in which the file stores them. `fbank` holds `frames` rows of
  // `kMelBins` values and `normed` holds `rows` rows of `width` values, while the mean and
  // deviation arrays have one value per column of a stacked row.
  std::vector<float> samples, fbank, normed, neg_mean, inv_stddev;
  std::size_t frames = 0, rows = 0, width = 0;
};

// The file starts with four 32-bit counts (samples, frames, rows, width), followed by raw floats
// in the machine's own byte order. The counts size the arrays, so the header must be read first
// and the arrays in the order written.
Reference read_reference() {
  std::ifstream in(kFixtures / "sense_voice_features.bin", std::ios::binary);
  std::int32_t head[4] = {};
  in.read(reinterpret_cast<char*>(head), sizeof head);
  Reference r;
  r.frames = static_cast<std::size_t>(head[1]);
  r.rows = static_cast<std::size_t>(head[2]);
  r.width = static_cast<std::size_t>(head[3]);
  auto read = [&](std::vector<float>& v, std::size_t n) {
    v.resize(n);
    in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(n * sizeof(float)));
  };
  read(r.samples, static_cast<std::size_t>(head[0]));
  read(r.fbank, r.frames * kMelBins);
  read(r.normed, r.rows * r.width);
  read(r.neg_mean, r.width);
  read(r.inv_stddev, r.width);
  // Reading exactly up to the last byte leaves the stream good, while a missing or short file sets
  // its fail bit, so this one check covers all reads above.
  EXPECT_TRUE(in.good());
  return r;
}

// Largest absolute difference between two arrays. A size mismatch is reported without stopping the
// test, so the loop is bounded by both sizes and compares only the common part.
float max_difference(const std::vector<float>& a, const std::vector<float>& b) {
  EXPECT_EQ(a.size(), b.size());
  float d = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    d = std::max(d, std::abs(a[i] - b[i]));
  return d;
}

TEST(SenseVoiceFeatures, MatchTheNumpyReference) {
  const Reference ref = read_reference();
  FeatureMatrix fbank = compute_fbank(ref.samples, false);
  // These are fatal checks because the later steps and comparisons rely on the matrix having this
  // shape.
  ASSERT_EQ(fbank.rows, ref.frames);
  ASSERT_EQ(fbank.cols, kMelBins);
  EXPECT_LT(max_difference(fbank.data, ref.fbank), 1e-4f);

  FeatureMatrix lfr = apply_lfr(fbank, 7, 6);
  ASSERT_EQ(lfr.rows, ref.rows);
  ASSERT_EQ(lfr.cols, ref.width);
  // Works in place: from here on `lfr` holds the normalised values, which is why its shape is
  // checked before.
  apply_cmvn(lfr, ref.neg_mean, ref.inv_stddev);
  EXPECT_LT(max_difference(lfr.data, ref.normed), 1e-4f);

  // Samples already scaled by 32768 and flagged as given give the same features.
  std::vector<float> scaled = ref.samples;
  for (float& s : scaled)
    s *= 32768.0f;
  EXPECT_LT(max_difference(compute_fbank(scaled, true).data, ref.fbank), 1e-4f);
}

TEST(SenseVoiceFeatures, FrameCounts) {
  struct Case {
    // A frame needs 400 samples and the next starts 160 later, so frames = 1 + (samples - 400) /
    // 160. A row stacks 7 frames and moves on by 6, so rows = 1 + (frames - 7) / 6. For 2320
    // samples that is 1 + 1920 / 160 = 13 frames and 1 + 6 / 6 = 2 rows; one sample less gives 12
    // frames and 1 row. The cases sit on both sides of these steps.
    std::size_t samples, frames, rows;
  } cases[] = {
      {0, 0, 0},    {399, 0, 0},  {400, 1, 0},   {559, 1, 0},   {560, 2, 0},
      {1359, 6, 0}, {1360, 7, 1}, {2319, 12, 1}, {2320, 13, 2},
  };
  for (const auto& c : cases) {
    std::vector<float> audio(c.samples, 0.01f);
    FeatureMatrix fbank = compute_fbank(audio, false);
    EXPECT_EQ(fbank.rows, c.frames) << c.samples;
    EXPECT_EQ(fbank.data.size(), c.frames * kMelBins);
    FeatureMatrix lfr = apply_lfr(fbank, 7, 6);
    EXPECT_EQ(lfr.rows, c.rows) << c.samples;
    EXPECT_EQ(lfr.data.size(), c.rows * 7 * kMelBins);
  }
  // Stacked rows overlap: row 1 starts with frame 6.
  std::vector<float> audio(2320);
  // The pitch rises along the signal so that the frames differ. With constant samples the overlap
  // check below would hold for a wrong shift too.
  for (std::size_t i = 0; i < audio.size(); ++i)
    audio[i] = std::sin(static_cast<float>(i * i) * 1e-5f);
  FeatureMatrix fbank = compute_fbank(audio, false);
  FeatureMatrix lfr = apply_lfr(fbank, 7, 6);
  ASSERT_EQ(lfr.rows, 2u);
  // Compared byte for byte, since stacking must copy the values unchanged. Row 1 covers frames 6
  // to 12, the last of the 13.
  EXPECT_EQ(
      0, std::memcmp(&lfr.data[lfr.cols], &fbank.data[6 * kMelBins], kMelBins * 7 * sizeof(float)));
}

TEST(SenseVoiceDecoder, GreedyCtc) {
  constexpr std::size_t V = 4;
  // Builds one row of V scores per listed id, with 1 at that id and 0 elsewhere, so the list reads
  // as the best id of each frame.
  auto rows = [](std::initializer_list<int> argmax) {
    std::vector<float> l;
    for (int a : argmax) {
      for (std::size_t v = 0; v < V; ++v)
        l.push_back(static_cast<int>(v) == a ? 1.0f : 0.0f);
    }
    return l;
  };
  struct Case {
    std::vector<float> logits;
    std::int64_t blank;
    // Each expected token is an id with the first frame of its run. In the first case id 1 fills
    // frames 0 and 1, the blank at frame 2 ends the run, and id 1 counts again at frame 3. Id 0 is
    // an ordinary token when the blank is another id, as the third case shows.
    std::vector<DecodedToken> tokens;
  } cases[] = {
      // a a blank a b b -> a, a, b
      {rows({1, 1, 0, 1, 2, 2}), 0, {{1, 0}, {1, 3}, {2, 4}}},
      {rows({3, 3, 3}), 3, {}},
      {rows({0, 2, 0}), 3, {{0, 0}, {2, 1}, {0, 2}}},
      // a tie picks the first id
      {{0.5f, 0.9f, 0.9f, 0.1f, 0.0f, 0.0f, 0.0f, 0.0f}, 0, {{1, 0}}},
      {{}, 0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ctc_greedy_decode(c.logits, c.logits.size() / V, V, c.blank), c.tokens);
  }
}

TEST(SenseVoiceTokens, ParsesLines) {
  // The id is what follows the last whitespace, so "two words 7" gives the token "two words".
  // Carriage returns and outer blanks are dropped, and the last line needs no newline. Lines that
  // are empty, have no id or have one that is malformed or too large are skipped without failing
  // the rest. For a repeated id the later line wins.
  TokenTable t = parse_tokens(
      "<blank> 0\r\n"
      "two words 7\n"
      "  spaced\t8  \n"
      "\n"
      "noid\n"
      "bad x9\n"
      "dup 3\n"
      "dup2 3\n"
      "plus +4\n"
      "neg -5\n"
      "big 99999999999999999999\n"
      "last 6");
  const TokenTable want = {{0, "<blank>"}, {7, "two words"}, {8, "spaced"}, {3, "dup2"},
                           {4, "plus"},    {-5, "neg"},      {6, "last"}};
  EXPECT_EQ(t, want);
}

TEST(SenseVoiceTokens, Base64) {
  struct Case {
    std::string text;
    // No value means the text is refused. Padding is required and must be the last thing in the
    // text, and bits left over in the final character must be zero: "YQ==" is accepted, "YR==" is
    // not.
    std::optional<std::string> bytes;
  } cases[] = {
      {"SGVsbG8=", "Hello"},
      {"4paBaGk=", "\xE2\x96\x81hi"},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"", ""},
      {"SGVsbG8", std::nullopt},
      {"SGV$bG8=", std::nullopt},
      {"YQ=a", std::nullopt},
      {"YR==", std::nullopt},
      {"YQ=A", std::nullopt},  // data after the padding, even with no bits set
      {"Y===", std::nullopt},  // padding where a data character is needed
      {"+/8=", "\xFB\xFF"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decode_base64(c.text), c.bytes) << c.text;

  // Decoding happens in place and entry by entry. A token is replaced only if it is valid Base64
  // and its bytes are valid UTF-8, so plain tokens survive in the same table.
  TokenTable t = {{1, "4paBaGk="}, {2, "<blank>"}, {3, "/w=="}};
  decode_base64_tokens(t);
  EXPECT_EQ(t.at(1), "\xE2\x96\x81hi");
  EXPECT_EQ(t.at(2), "<blank>");  // not Base64
  EXPECT_EQ(t.at(3), "/w==");     // Base64 of a byte that is not UTF-8
}

TEST(SenseVoiceMetadata, IntegerAndFloatParsing) {
  struct IntCase {
    std::string text;
    // The whole text must be a number within 32 bits; a sign is accepted, surrounding blanks are
    // not. The smallest value is written as a subtraction because 2147483648 does not fit an int.
    std::optional<std::int32_t> value;
  } ints[] = {
      {"14", 14},
      {"+5", 5},
      {"-3", -3},
      {"0", 0},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"2147483648", {}},
      {"-2147483649", {}},
      {" 5", {}},
      {"5 ", {}},
      {"", {}},
      {"1.5", {}},
      {"+", {}},
      {"--1", {}},
  };
  for (const auto& c : ints) {
    auto v = parse_metadata_int(c.text);
    EXPECT_EQ(v.has_value(), c.value.has_value()) << c.text;
    if (v && c.value) {
      EXPECT_EQ(*v, *c.value);
    }
  }
  // These texts reach the user of the engine: a failed load appends them to the name of the
  // metadata key, as LoadErrors expects for `blank_id`.
  EXPECT_EQ(parse_metadata_int("2147483648").error(), "number too large to fit in target type");
  EXPECT_EQ(parse_metadata_int("x").error(), "invalid digit found in string");

  // Unlike integers, list items may have blanks around them. An empty item fails the whole list,
  // and that includes the one after a trailing comma and an empty text.
  auto f = parse_metadata_floats(" 1, 2.5 ,-3,1e2,+4");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(*f, (std::vector<float>{1.0f, 2.5f, -3.0f, 100.0f, 4.0f}));
  for (std::string bad : {"1,,2", "abc", "1,", "", "1;2"})
    EXPECT_FALSE(parse_metadata_floats(bad).has_value()) << bad;
  // These ids can be seen in the fixture model's output, where the text starts with the id of the
  // chosen language, such as 3 for Chinese.
  EXPECT_EQ(build_language_map(),
            (LanguageMap{{"auto", 0}, {"zh", 3}, {"en", 4}, {"yue", 7}, {"ja", 11}, {"ko", 12}}));
}

TEST(SenseVoiceOutput, TextAndTimesFromTokens) {
  const TokenTable table = {{10, "<|en|>"},       {11, "<|a|>"},         {12, "<|b|>"},
                            {13, "<|c|>"},        {3, "\xE2\x96\x81it"}, {4, "\xE2\x96\x81's"},
                            {5, "\xE2\x96\x81go"}};
  std::vector<DecodedToken> d = {{10, 0}, {11, 1}, {12, 2}, {13, 3},
                                 {3, 5},  {4, 6},  {99, 7}, {5, 9}};
  // The 4 is the number of leading tokens to drop, and also the number of frames taken off the
  // times; the 6 is the row shift in frames of 10 ms. The token at frame 5 therefore starts at (5
  // - 4) * 0.06 = 0.06 s and the one at frame 9 at 0.30 s. Id 99 is not in the table and yields an
  // empty token, which keeps tokens and times the same length.
  SenseVoiceOutput out = tokens_to_output(d, table, 4, 6);
  EXPECT_EQ(out.text, "it's go");
  EXPECT_EQ(out.tokens,
            (std::vector<std::string>{"\xE2\x96\x81it", "\xE2\x96\x81's", "", "\xE2\x96\x81go"}));
  ASSERT_EQ(out.timestamps.size(), 4u);
  EXPECT_FLOAT_EQ(out.timestamps[0], 0.06f);
  EXPECT_FLOAT_EQ(out.timestamps[3], 0.30f);

  // With fewer tokens than are to be dropped, the result is empty.
  SenseVoiceOutput few = tokens_to_output(std::span(d).first(3), table, 4, 6);
  EXPECT_EQ(few.text, "");
  EXPECT_TRUE(few.timestamps.empty());
  // Nothing is dropped or taken off here, so the same token at frame 5 now starts at 5 * 0.06 =
  // 0.30 s.
  SenseVoiceOutput nano = tokens_to_output(std::span(d).subspan(4, 2), table, 0, 6);
  EXPECT_EQ(nano.text, "it's");
  EXPECT_FLOAT_EQ(nano.timestamps[0], 0.30f);
}

TEST(SenseVoiceEngine, DecodesTheStandardFixture) {
  // Must exist before the model is loaded, because the loading messages are checked at the end.
  LogCapture log;
  SenseVoiceEngine engine;
  ASSERT_TRUE(engine.load_model(kFixtures / "sense_voice").has_value());
  const std::vector<float> audio(16000, 0.01f);
  struct Case {
    SenseVoiceInferenceParams params;
    // The fixture repeats its settings as the first two words: the language id, then 14 with
    // `use_itn` or 15 without. This shows that the parameters reach the model.
    std::string text;
  } cases[] = {
      {{L::English, true}, "4 14 Hello world it's"},
      {{L::English, false}, "4 15 Hello world it's"},
      {{L::Auto, true}, "0 14 Hello world it's"},
      {{L::Chinese, true}, "3 14 Hello world it's"},
      {{L::Japanese, true}, "11 14 Hello world it's"},
      {{L::Korean, true}, "12 14 Hello world it's"},
      {{L::Cantonese, true}, "7 14 Hello world it's"},
  };
  for (const auto& c : cases) {
    auto r = engine.transcribe_samples(audio, c.params);
    // The message is evaluated only when the check fails, so `error()` is not called on a result
    // that holds a value.
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->text, c.text);
  }
  auto r = engine.transcribe_samples(audio, {L::English, true});
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->segments.has_value());
  const std::string m = "\xE2\x96\x81";
  // A segment ends where the next one starts, and the last one ends a single 0.06 s step after its
  // start. Segment texts keep the word marker that the joined text turns into spaces.
  const std::vector<TranscriptionSegment> want = {
      {0.0f, 0.06f, m + "4"},      {0.06f, 0.12f, m + "14"}, {0.12f, 0.30f, m + "Hello"},
      {0.30f, 0.36f, m + "world"}, {0.36f, 0.42f, m + "it"}, {0.42f, 0.48f, m + "'s"},
  };
  ASSERT_EQ(r->segments->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*r->segments)[i].text, want[i].text);
    EXPECT_NEAR((*r->segments)[i].start, want[i].start, 1e-6);
    EXPECT_NEAR((*r->segments)[i].end, want[i].end, 1e-6);
  }
  const std::string text = log.text();
  EXPECT_EQ(text.find("Quantized model not found"), std::string::npos);
  EXPECT_NE(text.find("Loading SenseVoice model from " +
                      (kFixtures / "sense_voice" / "model.int8.onnx").string()),
            std::string::npos);
  EXPECT_NE(text.find("Model metadata: vocab_size=128, lfr_window_size=7, lfr_window_shift=6, "
                      "is_nano=false"),
            std::string::npos);
  EXPECT_NE(text.find("Transcribing 16000 samples (1.00s), language=English, use_itn=true"),
            std::string::npos);
}

TEST(SenseVoiceEngine, ShortInputs) {
  SenseVoiceEngine engine;
  ASSERT_TRUE(engine.load_model(kFixtures / "sense_voice").has_value());
  struct Case {
    std::size_t samples;
    // 400 samples give one frame but no stacked row, so the result is still empty and not an
    // error. 1360 samples give 7 frames and thus the first row, which yields one token.
    std::string text;
  } cases[] = {{0, ""}, {399, ""}, {400, ""}, {1359, ""}, {1360, "4"}};
  for (const auto& c : cases) {
    auto r = engine.transcribe_samples(std::vector<float>(c.samples, 0.01f), {L::English, true});
    ASSERT_TRUE(r.has_value()) << c.samples << ": " << r.error().message();
    EXPECT_EQ(r->text, c.text) << c.samples;
    EXPECT_EQ(r->segments.has_value(), !c.text.empty()) << c.samples;
  }
}

TEST(SenseVoiceEngine, NanoAndLanguageMaps) {
  SenseVoiceEngine nano;
  ASSERT_TRUE(nano.load_model(kFixtures / "sense_voice_nano").has_value());
  EXPECT_TRUE(nano.model()->metadata().is_nano);
  // This model has no language ids, so asking for Korean neither fails nor shows up in the text.
  EXPECT_TRUE(nano.model()->metadata().languages.empty());
  EXPECT_EQ(nano.model()->tokens().at(3), "\xE2\x96\x81Hello");
  auto r = nano.transcribe_samples(std::vector<float>(16000, 0.01f), {L::Korean, false});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->text, "Hello world");
  ASSERT_TRUE(r->segments.has_value());
  ASSERT_EQ(r->segments->size(), 2u);
  EXPECT_FLOAT_EQ((*r->segments)[1].start, 0.12f);

  SenseVoiceEngine two;
  ASSERT_TRUE(two.load_model(kFixtures / "sense_voice_two_langs").has_value());
  // The languages come from the model's own metadata here, and a language outside that map is
  // refused instead of replaced by another. The English call afterwards shows that the refusal
  // leaves the engine usable.
  EXPECT_EQ(two.model()->metadata().languages, (LanguageMap{{"zh", 3}, {"en", 4}}));
  auto unknown = two.transcribe_samples(std::vector<float>(16000, 0.01f), {L::Auto, true});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), K::UnknownLanguage);
  EXPECT_EQ(unknown.error().message(), "Unknown language: auto");
  auto en = two.transcribe_samples(std::vector<float>(16000, 0.01f), {L::English, true});
  ASSERT_TRUE(en.has_value());
  EXPECT_EQ(en->text, "4 14 Hello world it's");
}

TEST(SenseVoiceEngine, LoadErrors) {
  const fs::path meta = kFixtures / "sense_voice_meta";
  struct Case {
    fs::path dir;
    K kind;
    std::string message;
  } cases[] = {
      {meta / "no_vocab_size", K::Metadata,
       "Metadata error: Missing required metadata key: vocab_size"},
      {meta / "bad_blank_id", K::Metadata,
       "Metadata error: Failed to parse 'blank_id': invalid digit found in string"},
      {meta / "bad_neg_mean", K::Metadata,
       "Metadata error: Failed to parse float in 'neg_mean': invalid float literal"},
      {meta / "zero_shift", K::Metadata,
       "Metadata error: lfr_window_shift must be positive, got 0"},
      {meta / "short_neg_mean", K::Metadata,
       "Metadata error: neg_mean holds 100 values and inv_stddev 560, but the features have 560"},
      {kFixtures / "sense_voice_3in", K::InvalidModel,
       "Invalid model: the model has 3 inputs, 4 needed"},
  };
  for (const auto& c : cases) {
    // A new engine for each case, so that `is_loaded()` reflects this failed load alone.
    SenseVoiceEngine engine;
    auto r = engine.load_model(c.dir);
    ASSERT_FALSE(r.has_value()) << c.dir;
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_FALSE(engine.is_loaded());
  }
}

TEST(SenseVoiceEngine, MissingAndFallbackFiles) {
  TempDir tmp;
  LogCapture log;
  const fs::path empty = tmp.path() / "empty";
  fs::create_directories(empty);
  SenseVoiceEngine engine;
  auto r = engine.load_model(empty);
  ASSERT_FALSE(r.has_value());
  // The quantized file is looked for first, so the error names the plain file, the last one tried.
  EXPECT_EQ(r.error().message(), "Model file not found: " + (empty / "model.onnx").string());
  EXPECT_NE(log.text().find("Quantized model not found, falling back to model.onnx"),
            std::string::npos);

  const fs::path no_tokens = tmp.path() / "no_tokens";
  copy_dir(kFixtures / "sense_voice", no_tokens);
  fs::remove(no_tokens / "tokens.txt");
  r = engine.load_model(no_tokens);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), K::TokensNotFound);
  EXPECT_EQ(r.error().message(), "Tokens file not found: " + (no_tokens / "tokens.txt").string());

  // Without the quantized file the plain one is used: here the damaged one.
  const fs::path plain = tmp.path() / "plain";
  copy_dir(kFixtures / "sense_voice", plain);
  fs::remove(plain / "model.int8.onnx");
  r = engine.load_model(plain);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), K::Ort);
  EXPECT_TRUE(r.error().message().starts_with("ORT error: ")) << r.error().message();
  // The damaged file already has this name, and without the overwrite option the copy would fail.
  // The same engine then loads the folder, so earlier failed loads leave nothing behind that
  // blocks a later one.
  fs::copy_file(kFixtures / "sense_voice" / "model.int8.onnx", plain / "model.onnx",
                fs::copy_options::overwrite_existing);
  ASSERT_TRUE(engine.load_model(plain).has_value());
  auto text = engine.transcribe_samples(std::vector<float>(16000, 0.01f), {L::English, true});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->text, "4 14 Hello world it's");
}

TEST(SenseVoiceEngine, RunErrorsAndUnload) {
  LogCapture log;
  SenseVoiceEngine engine;
  auto none = engine.transcribe_samples(std::vector<float>(16000), {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "Model not loaded");
  // Unloading with no model is allowed and logs nothing.
  engine.unload_model();
  EXPECT_EQ(log.text().find("Unloading SenseVoice model"), std::string::npos);

  ASSERT_TRUE(engine.load_model(kFixtures / "sense_voice_badlen").has_value());
  auto r = engine.transcribe_samples(std::vector<float>(16000, 0.01f), {L::English, true});
  ASSERT_FALSE(r.has_value());
  // 16000 samples give 98 frames and 1 + 91 / 6 = 16 rows; with the 4 leading positions the logits
  // must hold 20 frames. A failed run keeps the model loaded.
  EXPECT_EQ(r.error().message(), "Array shape error: logits hold 19 frames, 20 needed");
  EXPECT_TRUE(engine.is_loaded());

  engine.unload_model();
  // The second call must do nothing: the last check below finds the unloading message only once.
  // The order of the two messages shows that the unloading is logged before the model is
  // destroyed.
  engine.unload_model();
  EXPECT_FALSE(engine.model_path().has_value());
  const std::string text = log.text();
  auto unloading = text.find("Unloading SenseVoice model");
  auto dropping = text.find("Dropping SenseVoiceModel");
  ASSERT_NE(unloading, std::string::npos);
  ASSERT_NE(dropping, std::string::npos);
  EXPECT_LT(unloading, dropping);
  EXPECT_EQ(text.find("Unloading SenseVoice model", unloading + 1), std::string::npos);
}

}  // namespace
}  // namespace sonvek::engines::sense_voice
