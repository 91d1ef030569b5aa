// AppError: the general error value of the engines, downloads, recorder, language-model clients
// and translation. Its text is the message, or the wrapped lower-level error's own text.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace velmo_app_lib {

// A lower-level I/O error: an error code and its text.
struct IoError {
  // Kept beside the text so that code can test the cause without comparing messages.
  std::error_code code;
  std::string message;

  // Takes the message at once, so the text and the code belong together from the start.
  static IoError from_code(std::error_code ec) { return {ec, ec.message()}; }
  // Takes the number as an argument instead of reading `errno`; the caller must save it before
  // another call overwrites it. The generic category is the one that maps POSIX numbers, so ENOENT
  // compares equal to `std::errc::no_such_file_or_directory`.
  static IoError from_errno(int err) { return from_code({err, std::generic_category()}); }
};

// An error of the tensor library.
struct TensorError {
  std::string message;
};

// Pairs a readable message with an optional typed cause. The object can be moved but not copied,
// so an error has one holder at a time and is passed on with `std::move` or read through `text()`.
class AppError {
 public:
  using Source = std::variant<std::monostate, IoError, TensorError>;

  // Leaves the source as `std::monostate`, meaning that no lower-level error is wrapped. Being
  // explicit, it keeps a plain string from turning into an error unnoticed.
  explicit AppError(std::string message) : text_(std::move(message)) {}
  // The text is copied before the error is moved into the source. This relies on `text_` being
  // declared before `source_`, because members are initialized in declaration order.
  explicit AppError(IoError io) : text_(io.message), source_(std::move(io)) {}
  explicit AppError(TensorError tensor) : text_(tensor.message), source_(std::move(tensor)) {}

  AppError(AppError&&) noexcept = default;
  AppError& operator=(AppError&&) noexcept = default;
  AppError(const AppError&) = delete;
  AppError& operator=(const AppError&) = delete;

  // The reference is valid only as long as this error lives and is not moved from.
  const std::string& text() const { return text_; }
  // The wrapped lower-level error, if any.
  const Source& source() const { return source_; }

 private:
  // Must stay above `source_`: with the order swapped, the wrapping constructors would read a
  // message that has already been moved away.
  std::string text_;
  Source source_;
};

// Copies the characters, so the view may end right after the call.
inline AppError error_from_message(std::string_view text) { return AppError(std::string(text)); }

template <typename... Args>
AppError format_error(fmt::format_string<Args...> format, Args&&... args) {
  // `fmt::format_string` checks the placeholders against the argument types at compile time, so
  // the format must be a constant; text known only at run time goes through `error_from_message`.
  return AppError(fmt::format(format, std::forward<Args>(args)...));
}

// Unlike the formatted messages, this keeps the error code reachable through `source()`.
inline AppError error_from_io_error(IoError error) { return AppError(std::move(error)); }
inline AppError error_from_tensor_error(TensorError error) { return AppError(std::move(error)); }

// The fixed family of messages; the cause is formatted in and released.
#define VELMO_APP_ERROR_1(name, text)                           \
  template <typename Cause>                                     \
  AppError name(Cause&& cause) {                                \
    return format_error(text, std::forward<Cause>(cause));      \
  }

// Each line defines a function template that puts the cause into the message:
// `gemini_parse_error("expected a JSON object")` reads "Failed to parse Gemini response: expected
// a JSON object". Only the text of the cause survives, so `source()` is empty even when an
// `IoError` is passed in.
VELMO_APP_ERROR_1(invalid_api_key_error, "Invalid API key: {}")
VELMO_APP_ERROR_1(gemini_request_failed_error, "Gemini text generation request failed: {}")
VELMO_APP_ERROR_1(gemini_parse_error, "Failed to parse Gemini response: {}")
VELMO_APP_ERROR_1(gemini_api_request_error, "Gemini API request failed: {}")
VELMO_APP_ERROR_1(tokenization_error, "Tokenization failed: {}")
VELMO_APP_ERROR_1(decoding_error, "Decoding failed: {}")
VELMO_APP_ERROR_1(whisper_transcription_error, "Whisper transcription failed: {}")
VELMO_APP_ERROR_1(parakeet_transcription_error, "Parakeet transcription failed: {}")
VELMO_APP_ERROR_1(moonshine_transcription_error, "Moonshine transcription failed: {}")
VELMO_APP_ERROR_1(moonshine_streaming_transcription_error,
                  "Moonshine streaming transcription failed: {}")
VELMO_APP_ERROR_1(sense_voice_transcription_error, "SenseVoice transcription failed: {}")
VELMO_APP_ERROR_1(vad_path_error, "Failed to resolve VAD path: {}")
VELMO_APP_ERROR_1(vad_create_error, "Failed to create VAD: {}")
VELMO_APP_ERROR_1(silero_vad_create_error, "Failed to create SileroVad: {}")
VELMO_APP_ERROR_1(recorder_open_error, "Failed to open recorder: {}")
VELMO_APP_ERROR_1(silero_vad_error, "Silero VAD error: {}")
VELMO_APP_ERROR_1(source_tokenizer_error, "Failed to load source tokenizer: {}")
VELMO_APP_ERROR_1(target_tokenizer_error, "Failed to load target tokenizer: {}")
VELMO_APP_ERROR_1(model_not_found_error, "Model not found: {}")
VELMO_APP_ERROR_1(app_data_dir_error, "Failed to get app data dir: {}")

#undef VELMO_APP_ERROR_1

template <typename Path, typename Cause>
AppError file_read_error(Path&& path, Cause&& cause) {
  // The path fills the first placeholder and the cause the second; both types need an fmt
  // formatter.
  return format_error("Failed to read {}: {}", std::forward<Path>(path),
                      std::forward<Cause>(cause));
}

}  // namespace velmo_app_lib

// Lets an IoError or TensorError be the cause of another message.
template <>
struct fmt::formatter<velmo_app_lib::IoError> : fmt::formatter<std::string_view> {
  // Parsing is inherited from the string formatter, so width and alignment such as "{:>20}" work
  // on the message too.
  auto format(const velmo_app_lib::IoError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
template <>
struct fmt::formatter<velmo_app_lib::TensorError> : fmt::formatter<std::string_view> {
  auto format(const velmo_app_lib::TensorError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
// Lets one `AppError` be the cause of another: passed to `vad_create_error`, its text follows
// "Failed to create VAD: ". Like the two above, this specialization must be visible before the
// first message that formats such a value.
template <>
struct fmt::formatter<velmo_app_lib::AppError> : fmt::formatter<std::string_view> {
  auto format(const velmo_app_lib::AppError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
