/*
 * Tests the Parakeet engine from its text helpers up to whole transcriptions. The helpers are fed
 * directly: vocabulary parsing, grouping of timed tokens into words and sentences, text clean-up
 * and error messages. The engine tests load small fixture models whose decoder follows a script
 * hidden in the audio, so the expected text and times can be worked out by hand from script(). An
 * engine must load a model before it transcribes; failed loads, unloading and moving away leave it
 * empty, and it then answers with an error. Some tests read the captured log, because which file
 * was loaded and when a model is dropped shows there.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/log/log.h"
#include "sonvek/sonvek.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace sonvek::engines::parakeet {
namespace {

namespace fs = std::filesystem;
const fs::path kFixtures = VELMO_FIXTURES_DIR;
// Samples per encoder frame. The times below follow from it: a token on frame 5 starts at 0.4 s,
// so a frame lasts 0.08 s.
constexpr std::size_t kFrame = 1280;
using K = EngineError::Kind;

// Audio whose frames carry the fixture decoder's script: k emits token k once on that frame,
// -k emits it on every step, 0 is a blank frame.
std::vector<float> script(std::initializer_list<int> frames) {
  std::vector<float> audio;
  // A frame is filled with the constant k/64, which a float holds exactly. For example, {1, 0}
  // gives 1280 samples of 0.015625 and then 1280 zeros.
  for (int k : frames)
    audio.insert(audio.end(), kFrame, static_cast<float>(k) / 64.0f);
  return audio;
}

using velmo_test::LogCapture;
using velmo_test::TempDir;

using velmo_test::write_file;

// A copy of the fixture model with another vocabulary.
void copy_model(const fs::path& to, const std::string& vocab) {
  // Of the two decoder files only the int8 one is copied, so a model made here has to be loaded
  // with the quantized flag set to true.
  for (const char* f : {"nemo128.onnx", "encoder-model.onnx", "decoder_joint-model.int8.onnx"}) {
    fs::copy_file(kFixtures / "parakeet" / f, to / f);
  }
  write_file(to / "vocab.txt", vocab);
}

TEST(ParakeetErrors, MessageTexts) {
  struct Case {
    EngineError error;
    const char* text;
  };
  const Case cases[] = {
      {ort_failure({ort::Error::Kind::Ort, "Load model failed"}), "ORT error: Load model failed"},
      {ort_failure({ort::Error::Kind::Ort, ""}), "ORT error"},
      {EngineError::io("No such file", EngineError::Cause::Hidden), "I/O error"},
      {ort_failure({ort::Error::Kind::Shape, "bad shape"}), "Array shape error"},
      {EngineError::input_not_found("input_states_1"), "Model input not found: input_states_1"},
      {EngineError::output_not_found("outputs"), "Model output not found: outputs"},
      {EngineError::tensor_shape("input_states_2"),
       "Failed to get tensor shape for input: input_states_2"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.error.message(), c.text);
  // The message may be shortened to its kind while source() keeps the underlying text: the Shape
  // error reads "Array shape error" but still gives "bad shape" here.
  EXPECT_EQ(ort_failure({ort::Error::Kind::Ort, "Load model failed"}).source(),
            "Load model failed");
  EXPECT_EQ(ort_failure({ort::Error::Kind::Shape, "bad shape"}).source(), "bad shape");
  // An error that arose in the engine itself has no underlying cause, so source() is empty.
  EXPECT_FALSE(EngineError::output_not_found("x").source().has_value());
}

TEST(ParakeetVocabulary, ParsesLinesAndSkipsBadOnes) {
  // The lines cover a carriage return, trailing blanks, a signed id, extra fields, a missing id,
  // an id with a letter in it and a double space. A line that cannot be read is passed over and
  // does not fail the file.
  auto v = parse_vocabulary(
      "<unk> 0\r\n"
      "\xE2\x96\x81the 5   \n"
      "x +3 extra parts\n"
      "noid\n"
      "bad 12x\n"
      "double  7\n"
      "<blk> 8192\n"
      "again 3");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->blank_id, 8192);
  // The table is as long as the highest id plus one, 8192 + 1 = 8193. Ids that no line names hold
  // an empty string.
  EXPECT_EQ(v->tokens.size(), 8193u);
  // The word marker U+2581 becomes a plain space, which later marks the start of a word.
  EXPECT_EQ(v->tokens[5], " the");
  EXPECT_EQ(v->tokens[3], "again");  // a later line with the same id wins
  // The second space in "double  7" makes the field after the first one empty, so the line has no
  // id and slot 7 stays empty.
  EXPECT_EQ(v->tokens[7], "");
  EXPECT_EQ(v->tokens[8192], "<blk>");

  auto no_blank = parse_vocabulary("a 0\nb 1\n");
  ASSERT_FALSE(no_blank);
  // The message hides the cause; what was wrong with the vocabulary is found in source().
  EXPECT_EQ(no_blank.error().message(), "I/O error");
  EXPECT_EQ(no_blank.error().source(), "Missing <blk> token in vocabulary");
  EXPECT_FALSE(parse_vocabulary("<blk> 4000000000\n").has_value());
  auto plus = parse_vocabulary("<blk> 0\nx +2\n");
  ASSERT_TRUE(plus);
  EXPECT_EQ(plus->tokens.at(2), "x");

  // An id far beyond what the file's size could list is refused before the table is made.
  EXPECT_TRUE(parse_vocabulary("<blk> 65535\n").has_value());
  // Even a tiny file may use ids up to 65535, so a sparse but ordinary vocabulary still loads.
  // 65536 is the first id refused for it.
  EXPECT_FALSE(parse_vocabulary("<blk> 65536\n").has_value());
  // 16777215 is one below 2^24, so the fixed limit would let it pass; it is the 19 bytes of the
  // file that rule it out.
  auto huge = parse_vocabulary("<blk> 0\nx 16777215\n");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().source(), "Vocabulary id 16777215 is too large for a file of 19 bytes");
  // The file has 8 + 100000 + 10 = 100018 bytes. At four ids per byte that allows 400072 ids, just
  // enough for 399999.
  std::string long_file = "<blk> 0\n" + std::string(100000, '#') + "\ny 399999\n";
  EXPECT_TRUE(parse_vocabulary(long_file).has_value());  // four ids per byte
  // 2^24 is refused as an id even where the file is long enough to list it.
  auto beyond = parse_vocabulary("<blk> 0\n" + std::string(4u << 20, '#') + "\ny 16777216\n");
  ASSERT_FALSE(beyond);
  // The file has over 4194304 bytes, whose fourfold covers this id, so the fixed limit is what
  // refuses it. The message therefore names no file size.
  EXPECT_EQ(beyond.error().source(), "Vocabulary id 16777216 is too large");
}

TEST(ParakeetTiming, WordsAndSegmentsFromTokens) {
  // The fields are the text, the start time of each token and the tokens. A leading space opens a
  // new word, so "." joins "world" and three tokens make two words.
  DecoderResult r{"Hello world.", {0.0f, 0.4f, 0.8f}, {" Hello", " world", "."}};
  auto words = group_words(timestamped_tokens(r));
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0].text, "Hello");
  EXPECT_FLOAT_EQ(words[0].start, 0.0f);
  // A token ends where the next one starts, so "Hello" ends at 0.4.
  EXPECT_FLOAT_EQ(words[0].end, 0.4f);
  EXPECT_EQ(words[1].text, "world.");
  EXPECT_FLOAT_EQ(words[1].start, 0.4f);
  // The last token has no successor and is given 0.05 s: 0.8 + 0.05 = 0.85.
  EXPECT_FLOAT_EQ(words[1].end, 0.85f);
  auto segs = sentence_segments(r);
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].text, "Hello world.");
  EXPECT_FLOAT_EQ(segs[0].start, 0.0f);
  EXPECT_FLOAT_EQ(segs[0].end, 0.85f);

  // Sentence ends split segments; blank tokens are skipped; a text without tokens is one segment.
  DecoderResult two{"", {0, 0.08f, 0.16f, 0.24f, 0.32f}, {" Hi", "!", " ", " ok", "?"}};
  // The "!" closes the first segment. The lone " " token adds nothing, so the second segment is
  // "ok?" without a leading blank.
  auto s2 = sentence_segments(two);
  ASSERT_EQ(s2.size(), 2u);
  EXPECT_EQ(s2[0].text, "Hi!");
  EXPECT_EQ(s2[1].text, "ok?");
  auto plain = sentence_segments({"  some text ", {}, {}});
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].start, 0.0f);
  // Text that is only white space gives no segment at all, not an empty one.
  EXPECT_TRUE(sentence_segments({" ", {}, {}}).empty());

  // One leading U+2581 goes only from texts longer than two bytes.
  const TimestampedToken marked[] = {{"\xE2\x96\x81"
                                      "big",
                                      0, 1, false},
                                     {"ger", 1, 2, false}};
  // The marker takes three bytes in UTF-8. The literal above is split after it because the b of
  // "big" would otherwise be read as another hex digit of the escape.
  EXPECT_EQ(build_word(marked).text, "bigger");
}

TEST(ParakeetTiming, TextNormalisation) {
  struct Case {
    const char* joined;
    const char* text;
  };
  // The cases cover trimming, also of the ideographic space U+3000, double spaces shrinking to
  // one, and the space before a comma being removed.
  const Case cases[] = {{" Hello world.", "Hello world."},
                        {" Hello  world", "Hello world"},
                        {" a , b", "a, b"},
                        {"\xE3\x80\x80x y ", "x y"},
                        {"", ""}};
  for (const auto& c : cases)
    EXPECT_EQ(normalize_text(c.joined), c.text) << c.joined;
}

TEST(ParakeetEngine, DecodesTheFixtureWithQuantizedFallback) {
  LogCapture log;
  ParakeetEngine engine;
  // The flag asks for quantized files where they exist. The log lines below show the encoder
  // falling back to its plain file while the decoder uses the int8 one.
  ASSERT_TRUE(engine.load_model(kFixtures / "parakeet", true).has_value());
  const std::string logged = log.text();
  EXPECT_NE(logged.find("Quantized model not found, loading regular model from " +
                        (kFixtures / "parakeet" / "encoder-model.onnx").string() + "..."),
            std::string::npos);
  EXPECT_NE(logged.find("Loading quantized model from " +
                        (kFixtures / "parakeet" / "decoder_joint-model.int8.onnx").string()),
            std::string::npos);
  EXPECT_NE(logged.find("Loading model from " + (kFixtures / "parakeet" / "nemo128.onnx").string()),
            std::string::npos);
  // The ids run from 0 to 15, with the blank as the last of them.
  EXPECT_NE(logged.find("Loaded vocabulary with 16 tokens, blank_idx=15"), std::string::npos);
  EXPECT_NE(logged.find("Model 'decoder_joint-model' input: name=targets, type=tensor(int32)"),
            std::string::npos);

  // Tokens " Hello", " world", "." on frames 0, 5 and 10; the decoder adds five duration logits
  // that outrank every token and must be ignored.
  auto r = engine.transcribe_samples(script({1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 3, 0}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text, "Hello world.");
  ASSERT_TRUE(r->segments);
  ASSERT_EQ(r->segments->size(), 1u);
  EXPECT_EQ((*r->segments)[0].text, "Hello world.");
  EXPECT_FLOAT_EQ((*r->segments)[0].start, 0.0f);
  // The "." sits on frame 10, so the end is 10 x 0.08 + 0.05 = 0.85.
  EXPECT_FLOAT_EQ((*r->segments)[0].end, 0.85f);

  // Two sentences give two segments with their frame times.
  auto two = engine.transcribe_samples(script({0, 1, 6, 0, 4, 5, 7}));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->text, "Hello! the a?");
  ASSERT_EQ(two->segments->size(), 2u);
  // The second sentence runs from " the" on frame 4 to "?" on frame 6: it starts at 4 x 0.08 =
  // 0.32 and ends at 6 x 0.08 + 0.05 = 0.53.
  EXPECT_EQ((*two->segments)[1], (TranscriptionSegment{0.32f, 0.53f, "the a?"}));
}

// On Linux this directory has one entry for each thread of the process, the calling one included.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

TEST(ParakeetEngine, ALoadedModelKeepsAtMostOneWorkerPoolPerSession) {
  // Counted before the engine exists, so threads that were already running drop out of the
  // difference.
  const std::size_t before = thread_count();
  ParakeetEngine engine;
  ASSERT_TRUE(engine.load_model(kFixtures / "parakeet", true).has_value());
  // The run comes before the second count, so that workers started by a first run are included.
  ASSERT_TRUE(engine.transcribe_samples(script({1, 0, 2})));
  // Three sessions, each with at most the runtime's intra-op workers (one per core at most);
  // an inter-op pool per session would double that.
  EXPECT_LE(thread_count() - before, 3 * std::max(1u, std::thread::hardware_concurrency()));
}

TEST(ParakeetEngine, SymbolCapAndShortInputs) {
  ParakeetEngine engine;
  ASSERT_TRUE(engine.load_model(kFixtures / "parakeet", true).has_value());
  // Frame 1 would emit " the" forever: ten are taken there, then frame 2 follows.
  auto capped = engine.transcribe_samples(script({0, -4, 2}));
  ASSERT_TRUE(capped) << capped.error().message();
  std::string ten;
  // The first word has no space in front because the finished text is trimmed.
  for (int i = 0; i < 10; ++i)
    ten += i ? " the" : "the";
  EXPECT_EQ(capped->text, ten + " world");
  ASSERT_EQ(capped->segments->size(), 1u);
  EXPECT_FLOAT_EQ((*capped->segments)[0].start, 0.08f);
  // " world" is on frame 2, so the segment ends at 2 x 0.08 + 0.05 = 0.21. The ten tokens on frame
  // 1 do not move the time forward.
  EXPECT_FLOAT_EQ((*capped->segments)[0].end, 0.21f);

  // Fewer samples than one frame: an encoded length of 0.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, kFrame - 1}) {
    // The samples carry script value 1, which would decode to "Hello" on a whole frame, so the
    // empty text is due to the length alone.
    auto r = engine.transcribe_samples(std::vector<float>(n, 1.0f / 64));
    ASSERT_TRUE(r) << n << ": " << r.error().message();
    EXPECT_EQ(r->text, "");
    EXPECT_TRUE(r->segments->empty());
  }
}

TEST(ParakeetEngine, ModelDataThatDoesNotFitIsAnError) {
  ParakeetEngine badlen;
  // Loading succeeds here; the mismatch comes to light only when the encoder's output is used.
  ASSERT_TRUE(badlen.load_model(kFixtures / "parakeet_badlen", true).has_value());
  auto r = badlen.transcribe_samples(script({1, 0, 2}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Encoded length 8 does not fit the encoder output of 4 frames");
  // A failed transcription does not unload the model.
  EXPECT_TRUE(badlen.is_loaded());

  ParakeetEngine badstate;
  ASSERT_TRUE(badstate.load_model(kFixtures / "parakeet_badstate", false).has_value());
  auto state = badstate.transcribe_samples(script({1}));
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().message(),
            "Decoder input input_states_1 declares 2 dimensions, expected 3");

  // Vocabularies larger than the decoder's 21 logits, by one and by many.
  for (std::size_t last_id : {21u, 40u}) {
    TempDir dir;
    // The highest id sets the vocabulary size. Id 21 makes 22 entries, one more than the 21 logits
    // the decoder returns, and id 40 makes 41.
    copy_model(dir.path(), "<blk> 15\n\xE2\x96\x81Hello 1\nfar " + std::to_string(last_id) + "\n");
    ParakeetEngine big;
    // The load does not compare vocabulary and decoder, so the error is expected from the
    // transcription, where the logits are first seen.
    ASSERT_TRUE(big.load_model(dir.path(), true).has_value());
    EXPECT_EQ(big.model()->vocabulary().size(), last_id + 1);
    auto short_logits = big.transcribe_samples(script({1}));
    ASSERT_FALSE(short_logits) << last_id;
    EXPECT_EQ(
        short_logits.error().message(),
        fmt::format("Decoder returned 21 logits, fewer than the vocabulary size {}", last_id + 1));
  }
}

TEST(ParakeetEngine, LoadFailuresLeaveTheEngineEmpty) {
  ParakeetEngine engine;
  // The plain decoder file of the fixture is damaged: only the quantized one loads.
  auto plain = engine.load_model(kFixtures / "parakeet", false);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind(), K::Ort);
  ASSERT_TRUE(plain.error().source().has_value());
  EXPECT_FALSE(plain.error().source()->empty());
  // The load error names what ONNX Runtime refused.
  EXPECT_EQ(plain.error().message(), "ORT error: " + *plain.error().source());
  EXPECT_FALSE(engine.is_loaded());

  TempDir dir;
  // This vocabulary has no <blk> line, so the load fails although the model files themselves are
  // good.
  copy_model(dir.path(), "a 0\n");
  auto no_blank = engine.load_model(dir.path(), true);
  ASSERT_FALSE(no_blank);
  EXPECT_EQ(no_blank.error().message(), "I/O error");
  // Now the file is missing instead of malformed; both cases end as an I/O error and leave the
  // engine empty.
  fs::remove(dir.path() / "vocab.txt");
  auto no_vocab = engine.load_model(dir.path(), true);
  ASSERT_FALSE(no_vocab);
  EXPECT_EQ(no_vocab.error().kind(), K::Io);
  EXPECT_FALSE(engine.is_loaded());
  EXPECT_FALSE(engine.model_path().has_value());

  auto r = engine.transcribe_samples(script({1}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Model not loaded. Call load_model() first.");
}

TEST(ParakeetEngine, UnloadReleasesOnceAndLogsTheDrop) {
  LogCapture log;
  {
    ParakeetEngine engine;
    ASSERT_TRUE(engine.load_model(kFixtures / "parakeet", true).has_value());
    EXPECT_EQ(engine.model_path(), kFixtures / "parakeet");
    // The model changes owner without being dropped. The source then reports itself as not loaded
    // and has no path.
    ParakeetEngine moved = std::move(engine);
    EXPECT_FALSE(engine.is_loaded());
    EXPECT_FALSE(engine.model_path().has_value());
    EXPECT_EQ(moved.transcribe_samples(script({1})).value().text, "Hello");
    // An emptied engine can receive a model again.
    engine = std::move(moved);
    engine.unload_model();
    EXPECT_FALSE(engine.is_loaded());
    EXPECT_FALSE(engine.model_path().has_value());
    // Unloading an empty engine does nothing; a second drop line would fail the check below.
    engine.unload_model();
    EXPECT_EQ(engine.transcribe_samples(script({1})).error().message(),
              "Model not loaded. Call load_model() first.");
  }
  // Read after the scope has ended, so the destructors of both engines have had their chance to
  // log.
  const std::string text = log.text();
  const std::string drop = "Dropping ParakeetModel with 16 vocab tokens";
  auto first = text.find(drop);
  ASSERT_NE(first, std::string::npos);
  // Two moves, two unloads and two destructors may together drop the model just once.
  EXPECT_EQ(text.find(drop, first + 1), std::string::npos);
  EXPECT_NE(text.find("[sonvek::engines::parakeet::model][DEBUG] " + drop), std::string::npos);
}

}  // namespace
}  // namespace sonvek::engines::parakeet
