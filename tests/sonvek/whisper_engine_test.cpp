/*
 * Tests the Whisper engine in three layers. The helpers that map error codes, language settings
 * and raw segments are called directly with hand-made values, and the whisper library is run once
 * by itself to show that the generated model file works. The engine is then taken through its
 * life: load a model, transcribe, move, unload. An engine without a model answers with an error.
 * Further tests feed bad paths and damaged files, which DamagedModel makes by changing single
 * integers of the good file or cutting it short, and expect a readable load error each time.
 */
#include <gtest/gtest.h>
#include <whisper.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sonvek/sonvek.h"
#include "sonvek/utf8.h"
#include "support/temp_dir.h"

namespace sonvek::engines::whisper {
namespace {

const std::filesystem::path kModel = std::filesystem::path(VELMO_FIXTURES_DIR) / "whisper_tiny.bin";
using K = EngineError::Kind;

TEST(WhisperErrors, MessageTexts) {
  struct Case {
    EngineError error;
    const char* text;
  };
  // The invalid_utf8 error appears twice because its length is optional: without one, the message
  // ends after the index.
  const Case cases[] = {
      {EngineError::init_error(), "Failed to create a new whisper context."},
      {EngineError::null_byte_in_string(7),
       "A null byte was detected in a user-provided string. Index: 7"},
      {EngineError::null_pointer(), "Whisper returned a null pointer."},
      {EngineError::invalid_utf8(3, 2),
       "Invalid UTF-8 detected in a string from Whisper. Index: 3, Length: 2."},
      {EngineError::invalid_utf8(3), "Invalid UTF-8 detected in a string from Whisper. Index: 3."},
      {EngineError::unable_to_calculate_spectrogram(),
       "Failed to calculate the spectrogram for some reason."},
      {EngineError::failed_to_encode(), "Failed to run the encoder."},
      {EngineError::failed_to_decode(), "Failed to run the decoder."},
      {EngineError::generic_error(3),
       "Generic whisper error. Varies depending on the function. Error code: 3"},
      {EngineError::no_samples(), "Input sample buffer was empty."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.error.message(), c.text);
  EXPECT_EQ(EngineError::other("Model not loaded. Call load_model() first.").message(),
            "Model not loaded. Call load_model() first.");
}

// whisper.cpp 1.9.1's own failure codes map by meaning; the older codes keep their meaning.
TEST(WhisperErrors, FullTranscriptionResultCodes) {
  struct Case {
    int code;
    K kind;
  };
  // Several codes share one kind, such as 7 and -6 for the encoder. Codes without a meaning of
  // their own, here 3, -3 and -7, fall back to the generic error.
  const Case cases[] = {{-1, K::UnableToCalculateSpectrogram},
                        {-2, K::UnableToCalculateSpectrogram},
                        {7, K::FailedToEncode},
                        {-6, K::FailedToEncode},
                        {8, K::FailedToDecode},
                        {-8, K::FailedToDecode},
                        {-9, K::FailedToDecode},
                        {3, K::GenericError},
                        {-3, K::GenericError},
                        {-7, K::GenericError}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto e = full_result_error(c.code);
    EXPECT_EQ(e.kind(), c.kind);
    if (c.kind == K::GenericError) {
      // The generic kind says nothing about the cause, so the original number, sign included, has
      // to survive in the error.
      EXPECT_EQ(e.code(), c.code);
    }
  }
  EXPECT_EQ(full_result_error(3).message(),
            "Generic whisper error. Varies depending on the function. Error code: 3");
}

TEST(WhisperParams, FromLanguageSettingAndTranslation) {
  struct Case {
    const char* setting;
    bool translate;
    std::optional<std::string> language;
  };
  // "auto" gives no language, and both Chinese settings shrink to "zh", so the choice of script is
  // not passed on here. An empty setting stays an empty string and is not taken for "auto". With
  // translation on, the language is dropped whatever the setting says.
  const Case cases[] = {
      {"auto", false, std::nullopt},
      {"zh-Hans", false, "zh"},
      {"zh-Hant", false, "zh"},
      {"de", false, "de"},
      {"", false, ""},
      {"en", true, std::nullopt},
      {"zh-Hant", true, std::nullopt},
      {"auto", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    auto p = whisper_inference_params(c.setting, c.translate);
    EXPECT_EQ(p.language, c.language);
    EXPECT_EQ(p.translate, c.translate);
  }
}

TEST(WhisperResult, SegmentsTimesAndText) {
  // Times are in hundredths of a second, so 150 becomes 1.5 s and 420 becomes 4.2 s.
  const RawSegment raw[] = {{" Hello", 150, 420}, {" world.", 420, 600}};
  auto r = assemble_result(raw);
  ASSERT_TRUE(r);
  // The whole text is trimmed after joining, while the segments below keep their leading space.
  EXPECT_EQ(r->text, "Hello world.");
  ASSERT_TRUE(r->segments);
  ASSERT_EQ(r->segments->size(), 2u);
  EXPECT_EQ((*r->segments)[0], (TranscriptionSegment{1.5f, 4.2f, " Hello"}));
  EXPECT_EQ((*r->segments)[1], (TranscriptionSegment{4.2f, 6.0f, " world."}));

  auto empty = assemble_result({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->text, "");
  // No segments still means a list that is present but empty, so callers can tell it from a result
  // without a list.
  ASSERT_TRUE(empty->segments);
  EXPECT_TRUE(empty->segments->empty());

  // Unicode white space around the whole text goes; inside it stays.
  const RawSegment spaced[] = {{"\xE3\x80\x80 Hi\xC2\xA0there \xE2\x80\x83", 0, 1}};
  // U+3000 at the front and U+2003 at the end are removed together with the plain spaces, but the
  // no-break space between the words is kept.
  EXPECT_EQ(assemble_result(spaced)->text, "Hi\xC2\xA0there");

  // One null text fails the whole result, even though the segment before it is good.
  const RawSegment missing[] = {{" a", 0, 1}, {nullptr, 1, 2}};
  auto null = assemble_result(missing);
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().kind(), K::NullPointer);
}

// "é" (C3 A9) split between two segments: the text keeps the character, each segment text is
// valid UTF-8 with the broken piece replaced, and nothing fails.
TEST(WhisperResult, CharacterSplitAcrossSegmentsSurvives) {
  const RawSegment raw[] = {{" caf\xC3", 0, 100}, {"\xA9 ok \xFF", 100, 200}};
  auto r = assemble_result(raw);
  ASSERT_TRUE(r);
  // The pieces are joined before they are repaired, so C3 and A9 meet again and form é. The byte
  // FF is invalid in any position and becomes U+FFFD, written EF BF BD.
  EXPECT_EQ(r->text, "caf\xC3\xA9 ok \xEF\xBF\xBD");
  // Taken alone, this segment ends in half a character, so its last byte is replaced; the next
  // segment has the same trouble at its start.
  EXPECT_EQ((*r->segments)[0].text, " caf\xEF\xBF\xBD");
  EXPECT_EQ((*r->segments)[1].text, "\xEF\xBF\xBD ok \xEF\xBF\xBD");
}

// The library itself initialises from the generated file and runs one second of audio.
TEST(WhisperLibrary, InitialisesFromGeneratedModelAndRunsOneSecond) {
  whisper_context_params cp = whisper_context_default_params();
  // Keeps the test on the CPU, so it does not depend on a graphics device or driver.
  cp.use_gpu = false;
  whisper_context* ctx = whisper_init_from_file_with_params(kModel.c_str(), cp);
  ASSERT_NE(ctx, nullptr);
  // One second at the 16 kHz whisper works with, all of it silence.
  std::vector<float> audio(16000, 0.0f);
  whisper_full_params fp = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  fp.language = "en";
  fp.max_len = 0;
  fp.print_progress = false;
  EXPECT_EQ(whisper_full(ctx, fp, audio.data(), static_cast<int>(audio.size())), 0);
  // Silence may give no segments, so zero is accepted; the point is that the run itself returns 0.
  EXPECT_GE(whisper_full_n_segments(ctx), 0);
  whisper_free(ctx);
}

TEST(WhisperEngine, LoadTranscribeUnload) {
  WhisperEngine engine;
  EXPECT_FALSE(engine.is_loaded());
  // The audio is valid, so the missing model is the only reason for this error.
  auto not_loaded = engine.transcribe_samples(std::vector<float>(16000), {});
  ASSERT_FALSE(not_loaded);
  EXPECT_EQ(not_loaded.error().message(), "Model not loaded. Call load_model() first.");

  ASSERT_TRUE(engine.load_model(kModel).has_value());
  EXPECT_TRUE(engine.is_loaded());
  EXPECT_EQ(engine.model_path(), kModel);

  std::vector<float> audio(16000);
  // A square wave: 20 samples at 0.1, then 20 at 0. A period of 40 samples is 400 Hz at 16 kHz.
  for (std::size_t i = 0; i < audio.size(); ++i)
    audio[i] = 0.1f * static_cast<float>((i % 40) < 20);
  for (const auto& params : {WhisperInferenceParams{"en", false}, WhisperInferenceParams{}}) {
    auto r = engine.transcribe_samples(audio, params);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->segments.has_value());
    // What the generated model says is not checked, only that the parts agree: the text has to
    // equal the segment texts joined and trimmed, and no segment may end before it starts.
    std::string joined;
    for (const auto& s : *r->segments) {
      EXPECT_LE(s.start, s.end);
      joined += s.text;
    }
    EXPECT_EQ(r->text, std::string(utf8::trim(joined)));
  }

  // Empty audio is an error for this engine, whereas the Parakeet engine returns empty text for
  // it.
  auto empty = engine.transcribe_samples({}, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Input sample buffer was empty.");
  // A failed call leaves the engine usable.
  EXPECT_TRUE(engine.transcribe_samples(audio, {"en", false}).has_value());

  // Moving hands the model over; the source is left empty and releases nothing.
  WhisperEngine moved = std::move(engine);
  EXPECT_FALSE(engine.is_loaded());
  EXPECT_FALSE(engine.model_path().has_value());
  ASSERT_TRUE(moved.is_loaded());
  EXPECT_TRUE(moved.transcribe_samples(audio, {"en", false}).has_value());
  // Assigning back into the emptied engine has to make it usable again.
  engine = std::move(moved);
  ASSERT_TRUE(engine.is_loaded());

  engine.unload_model();
  EXPECT_FALSE(engine.is_loaded());
  EXPECT_FALSE(engine.model_path().has_value());
  // A second unload has nothing left to release and must be harmless.
  engine.unload_model();
  EXPECT_FALSE(engine.is_loaded());
  EXPECT_EQ(engine.transcribe_samples(audio, {}).error().message(),
            "Model not loaded. Call load_model() first.");
}

TEST(WhisperEngine, LoadFailures) {
  struct Case {
    std::filesystem::path path;
    std::string message;
  };
  // The length is given because the string would otherwise stop at the null byte. It counts 8
  // characters, the null and 6 more, so the null is at index 8.
  const std::string with_nul = std::string("/tmp/mod\0el.bin", 15);
  // A missing file and a file of another format give the same general message. The path checks
  // have their own messages, since a null byte would cut the path short and invalid UTF-8 is
  // refused as such.
  const Case cases[] = {
      {with_nul, "A null byte was detected in a user-provided string. Index: 8"},
      {"/nonexistent/ggml-model.bin", "Failed to create a new whisper context."},
      {std::filesystem::path(VELMO_FIXTURES_DIR) / "sonvek_add.onnx",
       "Failed to create a new whisper context."},
      {std::string("/tmp/\xFF\xFEmodel.bin"), "The model path is not valid UTF-8 text."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // A fresh engine for each case, so the empty state checked below cannot be left over from
    // another one.
    WhisperEngine engine;
    auto r = engine.load_model(c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_FALSE(engine.is_loaded());
    EXPECT_FALSE(engine.model_path().has_value());
  }
}

// The generated model with one little-endian integer replaced, or cut short.
class DamagedModel {
 public:
  DamagedModel() {
    std::ifstream in(kModel, std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // The first tensor header follows the magic, 11 hyper-parameters, the filters and the tokens.
    std::size_t off = 4 + 44;
    // Two integers give the rows and columns of the filter bank, followed by that many 4-byte
    // floats. The offset moves past both parts.
    off += 8 + static_cast<std::size_t>(at(off)) * static_cast<std::size_t>(at(off + 4)) * 4;
    // This is the position of the token count, which cases below overwrite.
    vocab_ = off;
    const std::int32_t tokens = at(off);
    off += 4;
    // A token is a 4-byte length and then that many bytes, so the tokens have to be walked one by
    // one to find their end.
    for (std::int32_t i = 0; i < tokens; ++i)
      off += 4 + static_cast<std::size_t>(at(off));
    tensor_ = off;
  }
  // Copied with memcpy because token lengths vary and an integer can start at an unaligned
  // position. Four bytes must be left at the offset.
  std::int32_t at(std::size_t off) const {
    std::int32_t v;
    std::memcpy(&v, bytes_.data() + off, 4);
    return v;
  }
  // Changes a copy and leaves the loaded bytes alone, so each damaged file differs from the good
  // one only in the named place.
  std::string with(std::size_t off, std::int32_t v) const {
    std::string b = bytes_;
    std::memcpy(b.data() + off, &v, 4);
    return b;
  }
  // Makes several changes in one copy, for damage that shows only when fields are combined, such
  // as two dimensions whose product is too large.
  std::string with(std::initializer_list<std::pair<std::size_t, std::int32_t>> edits) const {
    std::string b = bytes_;
    for (auto [off, v] : edits)
      std::memcpy(b.data() + off, &v, 4);
    return b;
  }
  // Hyper-parameters are 4-byte integers after the 4-byte magic, so index 4 is at offset 4 + 16 =
  // 20.
  std::string hparam(int i, std::int32_t v) const { return with(4 + 4 * i, v); }
  // Keeps the first n bytes, which imitates a file whose copy or download was broken off.
  std::string cut(std::size_t n) const { return bytes_.substr(0, n); }
  std::size_t vocab() const { return vocab_; }
  std::size_t tensor() const { return tensor_; }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::string bytes_;
  std::size_t vocab_ = 0, tensor_ = 0;
};

TEST(WhisperEngine, ADamagedModelWithTheRightMagicIsALoadError) {
  // Each of these made whisper.cpp abort, divide by zero, exhaust memory or load no weights.
  DamagedModel m;
  ASSERT_GT(m.size(), 1000u);
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  // The first tensor header starts at tensor(): dimension count at +0, name length at +4, type at
  // +8, then the dimensions from +12. The filter bank starts at offset 4 + 44 = 48, and the first
  // token's length at vocab() + 4. A Q4_0 block holds 32 values, so a row of 48 does not fill
  // whole blocks. Sizes of 2^16 and 2^15 multiply to 2^31, one more than a signed 32-bit integer
  // can hold.
  const Case cases[] = {
      {"huge layer count", m.hparam(4, 1 << 20), "layer count out of range"},
      {"no attention heads", m.hparam(3, 0), "attention head count does not divide"},
      {"heads not dividing the width", m.hparam(3, 3), "attention head count does not divide"},
      {"decoder width differs", m.hparam(6, 32), "not the same in encoder and decoder"},
      {"unknown weight type", m.hparam(10, 77), "unknown weight type"},
      {"zero context", m.hparam(1, 0), "context length out of range"},
      {"huge filter bank", m.with(48, 1 << 30), "mel filters of the wrong size"},
      {"huge token count", m.with(m.vocab(), 1 << 30), "token count out of range"},
      {"tensor with nine dimensions", m.with(m.tensor(), 9), "tensor 0 has 9 dimensions"},
      {"tensor with five dimensions", m.with(m.tensor(), 5), "tensor 0 has 5 dimensions"},
      {"no mel bands", m.hparam(9, 0), "mel band count out of range"},
      {"token of 4097 bytes", m.with(m.vocab() + 4, 4097), "token 0 is damaged or cut short"},
      // The first tensor is a 64 x 1500 f32 matrix.
      {"quantized rows not filling a block",
       m.with({{m.tensor() + 8, static_cast<std::int32_t>(GGML_TYPE_Q4_0)}, {m.tensor() + 12, 48}}),
       "tensor 0 rows do not fill whole blocks"},
      {"tensor of 2^31 elements", m.with({{m.tensor() + 12, 1 << 16}, {m.tensor() + 16, 1 << 15}}),
       "tensor 0 is too large"},
      {"tensor of an unknown type", m.with(m.tensor() + 8, 55), "tensor 0 has an unknown type"},
      {"negative name length", m.with(m.tensor() + 4, -5), "tensor 0 has a damaged name"},
      {"negative dimension", m.with(m.tensor() + 12, -1), "tensor 0 has a dimension out of range"},
      {"no tensors", m.cut(m.tensor()), "no tensors"},
      {"tensor header cut short", m.cut(m.tensor() + 6), "tensor 0 has a cut-short header"},
      {"cut in the middle", m.cut(m.size() / 2), "is cut short"},
      {"cut in the tokens", m.cut(m.vocab() + 100), "cut short"},
  };
  velmo_test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir.path() / "ggml-damaged.bin";
    {
      // The same path is reused, so the old content is truncated. The inner block closes the
      // stream, which flushes the bytes to disk before the engine opens the file.
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out.write(c.bytes.data(), static_cast<std::streamsize>(c.bytes.size()));
    }
    WhisperEngine engine;
    auto r = engine.load_model(file);
    ASSERT_FALSE(r);
    // The fixed prefix shows that the engine's own check refused the file; a bare "Failed to
    // create a new whisper context." would not pass.
    EXPECT_TRUE(r.error().message().starts_with("The Whisper model file is damaged: "))
        << r.error().message();
    // The reason is searched for inside the message, so its wording around that part may change
    // without breaking the test.
    EXPECT_NE(r.error().message().find(c.reason), std::string::npos) << r.error().message();
    EXPECT_FALSE(engine.is_loaded());
  }
  // The undamaged model still loads.
  WhisperEngine engine;
  // Guards against checks so strict that they would refuse a good file as well.
  EXPECT_TRUE(engine.load_model(kModel));
}

}  // namespace
}  // namespace sonvek::engines::whisper
