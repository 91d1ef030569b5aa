/*
 * Pins the exact message of the application's error values and checks that an error made from
 * another one keeps it as its source. The messages are compared with literals in one table, while
 * the wrapping test moves an IoError and a TensorError into AppError and reads back both text and
 * source. The copy and move rules are checked at compile time, so breaking them stops the build.
 */
#include "lib/app_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <type_traits>

namespace velmo_app_lib {
namespace {

// Errors can be moved but not copied, which is why the table below holds their texts and not the
// errors.
static_assert(!std::is_copy_constructible_v<AppError>);
// Handing an error on to a caller can therefore not throw a second one.
static_assert(std::is_nothrow_move_constructible_v<AppError>);

TEST(AppError, ConstructorsFormatTheirExactTexts) {
  const std::string cause = "boom";
  // Each error is a temporary that dies with its initializer, so its text is stored in the pair's
  // own string. The last rows have no fixed prefix: the message passes through unchanged, or the
  // format is filled in, as "{} of {}" with 3 and 4 gives "3 of 4".
  const std::pair<std::string, std::string> cases[] = {
      {invalid_api_key_error(cause).text(), "Invalid API key: boom"},
      {gemini_request_failed_error(cause).text(), "Gemini text generation request failed: boom"},
      {gemini_parse_error(cause).text(), "Failed to parse Gemini response: boom"},
      {gemini_api_request_error(cause).text(), "Gemini API request failed: boom"},
      {tokenization_error(cause).text(), "Tokenization failed: boom"},
      {decoding_error(cause).text(), "Decoding failed: boom"},
      {whisper_transcription_error(cause).text(), "Whisper transcription failed: boom"},
      {parakeet_transcription_error(cause).text(), "Parakeet transcription failed: boom"},
      {moonshine_transcription_error(cause).text(), "Moonshine transcription failed: boom"},
      {moonshine_streaming_transcription_error(cause).text(),
       "Moonshine streaming transcription failed: boom"},
      {sense_voice_transcription_error(cause).text(), "SenseVoice transcription failed: boom"},
      {vad_path_error(cause).text(), "Failed to resolve VAD path: boom"},
      {vad_create_error(cause).text(), "Failed to create VAD: boom"},
      {silero_vad_create_error(cause).text(), "Failed to create SileroVad: boom"},
      {recorder_open_error(cause).text(), "Failed to open recorder: boom"},
      {silero_vad_error(cause).text(), "Silero VAD error: boom"},
      {source_tokenizer_error(cause).text(), "Failed to load source tokenizer: boom"},
      {target_tokenizer_error(cause).text(), "Failed to load target tokenizer: boom"},
      {model_not_found_error("small").text(), "Model not found: small"},
      {app_data_dir_error(cause).text(), "Failed to get app data dir: boom"},
      {file_read_error("/m/config.json", "No such file").text(),
       "Failed to read /m/config.json: No such file"},
      {download_error("model.safetensors", "404 Not Found").text(),
       "Failed to download model.safetensors: 404 Not Found"},
      {error_from_json_error("expected value at line 1 column 2").text(),
       "expected value at line 1 column 2"},
      {error_from_message("Model is not loaded").text(), "Model is not loaded"},
      {format_error("{} of {}", 3, 4).text(), "3 of 4"},
  };
  // EXPECT goes on after a mismatch, so one run shows every wrong text.
  for (const auto& [got, want] : cases)
    EXPECT_EQ(got, want);
}

TEST(AppError, WrappedErrorsKeepTheirOwnTextAndSource) {
  std::ifstream missing("/nonexistent/velmo/file");
  IoError io = IoError::from_errno(ENOENT);
  // Copied before the move below, after which io.message can no longer be relied on. Taking it
  // from the error also keeps the system's wording for ENOENT out of the test.
  std::string expected = io.message;
  AppError e = error_from_io_error(std::move(io));
  EXPECT_EQ(e.text(), expected);
  // Must hold before std::get, which throws when the variant holds another alternative.
  ASSERT_TRUE(std::holds_alternative<IoError>(e.source()));
  EXPECT_EQ(std::get<IoError>(e.source()).code, std::errc::no_such_file_or_directory);

  AppError t = error_from_tensor_error(TensorError{"shape mismatch [2, 3] vs [3]"});
  EXPECT_EQ(t.text(), "shape mismatch [2, 3] vs [3]");
  EXPECT_TRUE(std::holds_alternative<TensorError>(t.source()));

  // A wrapped error used as a cause contributes its text only.
  EXPECT_EQ(file_read_error("a.bin", IoError::from_errno(EACCES)).text(),
            "Failed to read a.bin: " + IoError::from_errno(EACCES).message);
  // The error is passed as an lvalue and is still usable afterwards, although it cannot be copied.
  EXPECT_EQ(format_error("{}", t).text(), t.text());
}

}  // namespace
}  // namespace velmo_app_lib
