/*
 * Checks the streaming variant of Moonshine: reading its JSON config, parsing its binary
 * tokenizer, and running the engine on a fixture whose audio determines the tokens. Audio passes
 * through the frontend in chunks, each run adding to the features in a StreamingState; encode
 * turns these into memory, and compute_cross_kv needs that memory before tokens can be decoded.
 * The order matters, because an empty memory is an error. Config mistakes are caught on loading,
 * whereas a config that disagrees with the model files is noticed only when audio is transcribed.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "sonvek/engines/moonshine/streaming_engine.h"
#include "support.h"

namespace sonvek::engines::moonshine {
namespace {

using namespace engines2_test;
using K = EngineError::Kind;

const fs::path kDir = kFixtures / "moonshine_streaming";
// A fragment without braces, so that each case can append its own keys. It leaves out vocab_size,
// which has no default: the fragment alone is refused.
const std::string kBaseConfig =
    R"("encoder_dim": 4, "decoder_dim": 4, "depth": 2, "nheads": 2, "head_dim": 3, )"
    R"("bos_id": 1, "eos_id": 2, "d_model_frontend": 3, "c1": 2)";

// Audio of whole chunks whose first samples carry the fixture frontend's values; the last chunk
// is `last` samples long (1280 when 0).
std::vector<float> chunks(std::initializer_list<float> firsts, std::size_t last = 0) {
  std::vector<float> audio;
  std::size_t i = 0;
  for (float k : firsts) {
    // Only the final chunk takes the custom length: chunks({8, -2, -27}, 440) yields 1280 + 1280 +
    // 440 = 3000 samples. Since 0 means a full chunk, no chunk is empty and writing chunk[0] stays
    // in range.
    std::size_t len = (++i == firsts.size() && last) ? last : kStreamingChunk;
    std::vector<float> chunk(len, 0.0f);
    chunk[0] = k / 1024.0f;
    audio.insert(audio.end(), chunk.begin(), chunk.end());
  }
  return audio;
}

// Joins n copies with single spaces, with no space at the end: repeat("t31", 3) is "t31 t31 t31".
std::string repeat(const std::string& word, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i)
    s += (i ? " " : "") + word;
  return s;
}

// Unknown keys such as "other" are ignored. Optional values fall back quietly where required ones
// would fail, as the cases below show.
TEST(StreamingConfig, ReadingRules) {
  auto full = parse_streaming_config(R"({"encoder_dim": 320, "decoder_dim": 288, "depth": 6,
      "nheads": 8, "head_dim": 36, "vocab_size": 32768, "bos_id": 1, "eos_id": 2,
      "frame_len": 80, "total_lookahead": 16, "d_model_frontend": 320, "c1": 640, "c2": 320,
      "max_seq_len": 100, "other": [1]})");
  ASSERT_TRUE(full.has_value()) << full.error().message();
  EXPECT_EQ(describe(*full),
            "StreamingConfig { encoder_dim: 320, decoder_dim: 288, depth: 6, nheads: 8, "
            "head_dim: 36, vocab_size: 32768, bos_id: 1, eos_id: 2, frame_len: 80, "
            "total_lookahead: 16, d_model_frontend: 320, c1: 640, c2: 320, max_seq_len: 100 }");

  // A max_seq_len that is missing, zero or not an integer becomes 448. A fractional value counts
  // as absent, which is why -0.5 for frame_len is not reported as negative.
  struct Case {
    std::string json;
    std::uint64_t max_seq_len;
  } defaults[] = {
      {"{" + kBaseConfig + R"(, "vocab_size": 32})", 448},
      {"{" + kBaseConfig + R"(, "vocab_size": 32, "max_seq_len": 0})", 448},
      {"{" + kBaseConfig + R"(, "vocab_size": 32, "max_seq_len": 7.5})", 448},
      {"{" + kBaseConfig + R"(, "vocab_size": 32, "max_seq_len": 9, "frame_len": -0.5})", 9},
  };
  for (const auto& c : defaults) {
    auto r = parse_streaming_config(c.json);
    ASSERT_TRUE(r.has_value()) << c.json;
    EXPECT_EQ(r->max_seq_len, c.max_seq_len);
  }
  // Token ids may be negative, unlike the counts, so -3 is kept. A string id reads as 0, and so
  // does a c2 of 2^64 - 1, which exceeds a signed 64-bit integer.
  auto ids = parse_streaming_config("{" + kBaseConfig + R"(, "vocab_size": 32, "bos_id": -3,
      "eos_id": "2", "c2": 18446744073709551615})");
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(ids->bos_id, -3);
  EXPECT_EQ(ids->eos_id, 0);
  EXPECT_EQ(ids->c2, 0u);
}

// A missing or non-integer count reads as 0, so 512.0 for depth gives the same error as no depth
// at all. That case also lacks nheads and c1, which shows that the joint check of depth,
// decoder_dim and vocab_size comes before the checks of single keys. Negative values have their
// own message, even for max_seq_len, where 0 would select the default.
TEST(StreamingConfig, InvalidCountsAreLoadErrors) {
  const std::string zero =
      "Tokenization error: Invalid streaming config: depth, decoder_dim, and vocab_size must be "
      "> 0";
  struct Case {
    std::string json;
    std::string message;
  } cases[] = {
      {"{" + kBaseConfig + R"(, "vocab_size": 0})", zero},
      {"{" + kBaseConfig + "}", zero},
      {R"({"depth": 512.0, "decoder_dim": 4, "vocab_size": 4})", zero},
      {"[1, 2]", zero},
      {"{" + kBaseConfig + R"(, "vocab_size": -5})",
       "Tokenization error: Invalid streaming config: vocab_size is negative (-5)"},
      {R"({"encoder_dim": 4, "decoder_dim": 4, "depth": -1, "nheads": 2, "head_dim": 3,
          "vocab_size": 4, "d_model_frontend": 3, "c1": 2})",
       "Tokenization error: Invalid streaming config: depth is negative (-1)"},
      {"{" + kBaseConfig + R"(, "vocab_size": 32, "max_seq_len": -1})",
       "Tokenization error: Invalid streaming config: max_seq_len is negative (-1)"},
      {R"({"encoder_dim": 4, "decoder_dim": 4, "depth": 2, "nheads": 0, "head_dim": 3,
          "vocab_size": 4, "d_model_frontend": 3, "c1": 2})",
       "Tokenization error: Invalid streaming config: nheads must be > 0"},
      {R"({"encoder_dim": 4, "decoder_dim": 4, "depth": 2, "nheads": 2, "head_dim": 3,
          "vocab_size": 4, "d_model_frontend": 3})",
       "Tokenization error: Invalid streaming config: c1 must be > 0"},
      {R"({"encoder_dim": 4, "decoder_dim": 4, "depth": 2, "nheads": 2, "head_dim": 3,
          "vocab_size": 4, "d_model_frontend": 4000000000000, "c1": 2})",
       "Tokenization error: Invalid streaming config: d_model_frontend is 4000000000000, more "
       "than 65536"},
      {"{" + kBaseConfig + R"(, "vocab_size": 100000000})",
       "Tokenization error: Invalid streaming config: vocab_size is 100000000, more than "
       "16777216"},
  };
  for (const auto& c : cases) {
    auto r = parse_streaming_config(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().kind(), K::Tokenization);
    EXPECT_EQ(r.error().message(), c.message) << c.json;
  }
  auto bad = parse_streaming_config("{\"depth\": ");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with(
      "Tokenization error: Failed to parse streaming_config.json: "))
      << bad.error().message();
}

TEST(StreamingConfig, EachSizeMayReachItsLimitButNotPassIt) {
  const struct {
    const char* key;
    std::int64_t limit;
  } limits[] = {{"encoder_dim", 65536},
                {"depth", 1024},
                {"vocab_size", 16777216},
                {"d_model_frontend", 65536},
                {"c1", 65536}};
  for (const auto& l : limits) {
    // Starts from a valid config and overwrites one key, so a refusal can only come from that key.
    // For depth, 1024 is accepted and 1025 gives "depth is 1025, more than 1024".
    auto config = [&](std::int64_t value) {
      nlohmann::json j = nlohmann::json::parse("{" + kBaseConfig + R"(, "vocab_size": 32})");
      j[l.key] = value;
      return parse_streaming_config(j.dump());
    };
    EXPECT_TRUE(config(l.limit).has_value()) << l.key;
    auto beyond = config(l.limit + 1);
    ASSERT_FALSE(beyond.has_value()) << l.key;
    EXPECT_EQ(beyond.error().message(),
              fmt::format("Tokenization error: Invalid streaming config: {} is {}, more than {}",
                          l.key, l.limit + 1, l.limit));
  }
}

TEST(BinTokenizer, ParsesEntries) {
  // The explicit size 5 keeps the leading zero byte, at which a plain C string would end. The
  // literal is split after \x01 because a hex escape would otherwise take the following "a" as
  // another digit.
  std::string bytes(
      "\x00\x01"
      "a\x81\x01",
      5);
  // The prefix 0x81 0x01 means (129 - 128) + 128 x 1 = 129, so exactly these bytes make up the
  // third entry.
  bytes += std::string(129, 'x');
  BinTokenizer t = BinTokenizer::parse(bytes);
  ASSERT_EQ(t.tokens().size(), 3u);
  EXPECT_EQ(t.tokens()[0], "");
  EXPECT_EQ(t.tokens()[1], "a");
  EXPECT_EQ(t.tokens()[2], std::string(129, 'x'));

  struct Case {
    std::string bytes;
    std::size_t tokens;
  } truncated[] = {
      {std::string("\x01"
                   "a\x03"
                   "bc",
                   4),
       1},  // last entry runs past the end
      {std::string("\x01"
                   "a\x85",
                   3),
       1},  // two-byte prefix cut
      {std::string("\x01"
                   "a\x80\x00",
                   4),
       2},  // (128 - 128) + 128 x 0: empty
      {"", 0},
  };
  // An entry cut off at the end is dropped without an error and the entries before it are kept, so
  // a truncated file still yields a shorter vocabulary.
  for (const auto& c : truncated)
    EXPECT_EQ(BinTokenizer::parse(c.bytes).tokens().size(), c.tokens);
}

TEST(BinTokenizer, Decodes) {
  // Writes a one-byte length, which is valid only for texts under 128 bytes; longer ones need the
  // two-byte prefix.
  auto entry = [](const std::string& s) { return std::string(1, static_cast<char>(s.size())) + s; };
  const std::string m = "\xE2\x96\x81";
  BinTokenizer t =
      BinTokenizer::parse(entry(m + "hello") + entry("<unk>") + entry(m + "world") + entry("<>") +
                          entry("<") + std::string(1, '\0') + entry("\xE2\x82") + entry(m + m));
  struct Case {
    std::vector<std::int64_t> ids;
    std::string text;
  } cases[] = {
      {{0, 1, 2}, "hello world"},
      {{3, 4}, "<><"},
      {{5, 0}, "hello"},
      {{0, 99, -1, 2}, "hello world"},
      {{6}, "\xEF\xBF\xBD"},
      {{7, 0, 7}, "hello"},
      {{}, ""},
  };
  // Ids are positions in the parsed list. "<unk>" is skipped as a bracketed token, but "<>" and
  // "<" are printed as text. Ids outside the list, such as 99 and -1, are ignored. Spaces are
  // trimmed at both ends, so {7, 0, 7} gives "hello", whereas the JSON tokenizer removes a single
  // leading space.
  for (const auto& c : cases)
    EXPECT_EQ(t.decode(c.ids), c.text) << ::testing::PrintToString(c.ids);
}

TEST(StreamingEngine, DecodesTheFixture) {
  LogCapture log;
  MoonshineStreamingEngine engine;
  ASSERT_TRUE(engine.load_model(kDir).has_value());
  EXPECT_EQ(engine.token_rate(), 6.5f);
  EXPECT_EQ(engine.model()->config().max_seq_len, 448u);
  // The damaged encoder.onnx beside encoder.ort is never opened.
  EXPECT_NE(log.text().find("Loading session 'encoder' from \"" + (kDir / "encoder.ort").string() +
                            "\" (threads=0)"),
            std::string::npos);

  struct Case {
    std::vector<float> audio;
    std::string text;
  } cases[] = {
      // 3000 samples: chunks of 1280, 1280 and 440 (+5 per run, +21 for the short chunk); two
      // tokens allowed, read from the last chunk back: world (4 = 31 - 27), hello (3 = 5 - 2).
      {chunks({8, -2, -27}, 440), "world hello"},
      // The end token first.
      {chunks({3, 3, 2 - 10 - 21}, 440), ""},
      // A tie selects the lower id.
      {chunks({3.5f}), "hello"},
      {{}, ""},
      // One run of 10 samples (+31.75) allows one token.
      {chunks({-28.75f}, 10), "hello"},
  };
  // All cases share one engine, so a run count carried over from an earlier call would shift the
  // frame values and change the text. Empty audio succeeds with an empty text, unlike in the
  // non-streaming engine, which refuses it as too short.
  for (const auto& c : cases) {
    auto r = engine.transcribe_samples(c.audio);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->text, c.text) << c.audio.size();
    EXPECT_FALSE(r->segments.has_value());
  }
  const std::string text = log.text();
  EXPECT_NE(text.find("Transcribing 3000 samples (0.19s) with streaming model"), std::string::npos);
  // 3000 samples are 0.1875 s, and 0.1875 x 6.5 = 1.22 rounds up to 2 tokens. That is why the
  // first frame, with value 8, never reaches the text.
  EXPECT_NE(text.find("generate: 0.19s audio, memory_len=3, max_tokens=2"), std::string::npos);
}

TEST(StreamingEngine, ChunksAndCarriedState) {
  MoonshineStreamingEngine engine;
  ASSERT_TRUE(engine.load_model(kDir).has_value());
  // The steps of a transcription are driven by hand here to inspect the state between them, which
  // needs mutable access to the model the engine owns.
  auto& model = const_cast<MoonshineStreamingModel&>(*engine.model());
  StreamingState s = model.new_state();
  std::vector<float> audio = chunks({8, -2, -27}, 440);
  std::vector<std::size_t> lengths;
  // The last span is shortened to what remains, 3000 - 2560 = 440 samples, because a full-length
  // subspan would run past the end of the audio.
  for (std::size_t pos = 0; pos < audio.size(); pos += kStreamingChunk) {
    auto chunk = std::span(audio).subspan(pos, std::min(kStreamingChunk, audio.size() - pos));
    lengths.push_back(chunk.size());
    ASSERT_TRUE(model.run_frontend(s, chunk).has_value());
  }
  EXPECT_EQ(lengths, (std::vector<std::size_t>{1280, 1280, 440}));
  // The counters and the buffer all show three runs, so what one run leaves in the state must
  // reach the next. Each feature row has four values, starting with 8, then -2 + 5 = 3, then -27 +
  // 10 + 21 = 4.
  EXPECT_EQ(s.feature_frames, 3);
  EXPECT_EQ(s.frame_count, 3);
  EXPECT_EQ(s.sample_len, 3);
  EXPECT_EQ(s.conv1_buffer, std::vector<float>(12, 3.0f));
  // Frame i holds first x 1024 + 5 i (+ 21 for the 440-sample chunk).
  EXPECT_EQ(s.features, (std::vector<float>{8, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0}));
  // Encoding appends three frames to the memory and advances the position by as many.
  // Cross-attention values must then be computed from the new memory, so cross_valid is false
  // until compute_cross_kv runs.
  ASSERT_TRUE(model.encode(s).has_value());
  EXPECT_EQ(s.memory_len, 3u);
  EXPECT_EQ(s.pos_offset, 3);
  EXPECT_FALSE(s.cross_valid);
  ASSERT_TRUE(compute_cross_kv(model, s).has_value());
  EXPECT_EQ(s.cross_len, 4u);  // three frames and the end frame

  // A fresh state has no memory, and the call reports this as an error instead of running the
  // decoder on nothing.
  StreamingState empty = model.new_state();
  auto r = compute_cross_kv(model, empty);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Invalid state: Memory is empty, cannot compute cross K/V");
}

TEST(StreamingEngine, TokenBudget) {
  // The budget is the smaller of max_seq_len and the rounded-up product: 6.5 x 30 = 195 is below
  // 448 but is capped at 100 in the second line. Negative and NaN durations give 0.
  EXPECT_EQ(streaming_token_budget(448, 6.5f, 30.0f), 195u);
  EXPECT_EQ(streaming_token_budget(100, 6.5f, 30.0f), 100u);
  EXPECT_EQ(streaming_token_budget(448, 6.5f, -1.0f), 0u);
  EXPECT_EQ(streaming_token_budget(448, 6.5f, std::nanf("")), 0u);

  TempDir tmp;
  struct Case {
    std::string max_seq_len;  // empty: no such key
    std::size_t words;
  } cases[] = {{"", 195}, {R"(, "max_seq_len": 0)", 195}, {R"(, "max_seq_len": 3)", 3}};
  // 30 s of silence: every frame beyond the seventh is clamped to the highest id (31).
  const std::vector<float> audio(30 * 16000, 0.0f);
  int n = 0;
  for (const auto& c : cases) {
    const fs::path d = tmp.path() / std::to_string(n++);
    copy_dir(kDir, d);
    write_file(d / "streaming_config.json",
               "{" + kBaseConfig + R"(, "vocab_size": 32)" + c.max_seq_len + "}");
    MoonshineStreamingEngine engine;
    ASSERT_TRUE(engine.load_model(d).has_value());
    auto r = engine.transcribe_samples(audio);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->text, repeat("t31", c.words));
  }
}

// Removing encoder.ort makes the loader fall back to the damaged encoder.onnx, hence an ORT error
// rather than a missing file. An empty tokenizer.bin parses without error into zero tokens, so the
// loader has to refuse it itself.
TEST(StreamingEngine, LoadErrors) {
  TempDir tmp;
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> damage;
    K kind;
    std::string message;  // {} for the directory
  } cases[] = {
      {"no_config", [](const fs::path& d) { fs::remove(d / "streaming_config.json"); },
       K::ModelNotFound, "Model file not found: {}/streaming_config.json"},
      {"bad_config", [](const fs::path& d) { write_file(d / "streaming_config.json", "{"); },
       K::Tokenization, "Tokenization error: Failed to parse streaming_config.json: "},
      {"zero_vocab",
       [](const fs::path& d) {
         write_file(d / "streaming_config.json", "{" + kBaseConfig + R"(, "vocab_size": 0})");
       },
       K::Tokenization,
       "Tokenization error: Invalid streaming config: depth, decoder_dim, and vocab_size must be "
       "> 0"},
      {"no_adapter", [](const fs::path& d) { fs::remove(d / "adapter.onnx"); }, K::ModelNotFound,
       "Model file not found: adapter.ort or adapter.onnx not found in {}"},
      {"bad_encoder", [](const fs::path& d) { fs::remove(d / "encoder.ort"); }, K::Ort,
       "ORT error: "},
      {"no_tokenizer", [](const fs::path& d) { fs::remove(d / "tokenizer.bin"); },
       K::TokenizerNotFound, "Tokenizer file not found: {}/tokenizer.bin"},
      {"empty_tokenizer", [](const fs::path& d) { write_file(d / "tokenizer.bin", ""); },
       K::Tokenization, "Tokenization error: No tokens found in tokenizer.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path d = tmp.path() / c.name;
    copy_dir(kDir, d);
    c.damage(d);
    MoonshineStreamingEngine engine;
    // Loading a good model first shows that the failed load below also clears what was there
    // before.
    ASSERT_TRUE(engine.load_model(kDir).has_value());
    auto r = engine.load_model(d);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    std::string want = c.message;
    if (auto p = want.find("{}"); p != std::string::npos) want.replace(p, 2, d.string());
    EXPECT_TRUE(r.error().message().starts_with(want)) << r.error().message();
    EXPECT_FALSE(engine.is_loaded());
    auto t = engine.transcribe_samples(chunks({3}));
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().message(), "Streaming model not loaded");
  }
}

// Two chunks give two frames of four values, so the memory holds 8 values where a decoder_dim of 9
// needs 2 x 9 = 18. With the end frame the cross length is 3, so k_cross holds 2 x 2 x 3 x 3 = 36
// values, while a depth of 3 needs 54. Checking these sizes keeps the code from reading past the
// end of a model output.
TEST(StreamingEngine, ModelDataThatDoesNotFitTheConfig) {
  TempDir tmp;
  struct Case {
    std::string config;
    std::string message;
  } cases[] = {
      {"{" + kBaseConfig + R"(, "vocab_size": 64})",
       "Array shape error: logits holds 32 values, 64 needed"},
      {R"({"encoder_dim": 5, "decoder_dim": 4, "depth": 2, "nheads": 2, "head_dim": 3,
          "vocab_size": 32, "bos_id": 1, "eos_id": 2, "d_model_frontend": 3, "c1": 2})",
       "Invalid state: Frontend features have width 4 but encoder_dim is 5"},
      {R"({"encoder_dim": 4, "decoder_dim": 4, "depth": 3, "nheads": 2, "head_dim": 3,
          "vocab_size": 32, "bos_id": 1, "eos_id": 2, "d_model_frontend": 3, "c1": 2})",
       "Array shape error: k_cross holds 36 values, 54 needed"},
      {R"({"encoder_dim": 4, "decoder_dim": 9, "depth": 2, "nheads": 2, "head_dim": 3,
          "vocab_size": 32, "bos_id": 1, "eos_id": 2, "d_model_frontend": 3, "c1": 2})",
       "Array shape error: memory holds 8 values, 18 needed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path d = tmp.path() / std::to_string(n++);
    copy_dir(kDir, d);
    write_file(d / "streaming_config.json", c.config);
    MoonshineStreamingEngine engine;
    // Loading succeeds because the config is valid in itself; the mismatch appears only once the
    // model produces data.
    ASSERT_TRUE(engine.load_model(d).has_value()) << c.config;
    auto r = engine.transcribe_samples(chunks({3, 3}));
    ASSERT_FALSE(r.has_value()) << c.config;
    EXPECT_EQ(r.error().message(), c.message);
    // A failed transcription does not unload the model, in contrast to a failed load.
    EXPECT_TRUE(engine.is_loaded());
  }
}

TEST(StreamingEngine, UnloadLogsOnce) {
  LogCapture log;
  MoonshineStreamingEngine engine;
  // Unloading an engine that never had a model must leave no log line.
  engine.unload_model();
  EXPECT_EQ(log.text().find("Unloading Moonshine streaming model"), std::string::npos);
  ASSERT_TRUE(engine.load_model(kDir).has_value());
  EXPECT_NE(log.text().find("Loaded Moonshine streaming model from \"" + kDir.string() + "\""),
            std::string::npos);
  engine.unload_model();
  engine.unload_model();
  EXPECT_FALSE(engine.model_path().has_value());
  const std::string text = log.text();
  auto first = text.find("Unloading Moonshine streaming model");
  ASSERT_NE(first, std::string::npos);
  // The second unload_model call finds nothing loaded, so the message must not occur again after
  // the first match.
  EXPECT_EQ(text.find("Unloading Moonshine streaming model", first + 1), std::string::npos);
}

}  // namespace
}  // namespace sonvek::engines::moonshine
