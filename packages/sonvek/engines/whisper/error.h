// Errors of the Whisper engine.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

namespace sonvek::engines::whisper {

// A failure of a whisper.cpp call.
struct WhisperEngineError {
  enum class Kind {
    InitError,
    NullByteInString,
    NullPointer,
    InvalidUtf8,
    UnableToCalculateSpectrogram,
    FailedToEncode,
    FailedToDecode,
    GenericError,
    NoSamples,
  };

  Kind kind = Kind::GenericError;
  std::size_t index = 0;              // NullByteInString, InvalidUtf8
  std::optional<std::size_t> length;  // InvalidUtf8, when known
  int code = 0;                       // GenericError

  // The error of a non-zero result of whisper_full_with_state.
  static WhisperEngineError from_full_result(int code);

  std::string message() const;
};

// What the engine's operations fail with: a whisper.cpp failure or a plain text.
class WhisperError {
 public:
  WhisperError(WhisperEngineError e) : value_(e) {}  // NOLINT: implicit by design
  explicit WhisperError(std::string text) : value_(std::move(text)) {}

  std::string message() const;
  // The whisper.cpp failure, or null for a plain text error.
  const WhisperEngineError* engine_error() const {
    return std::get_if<WhisperEngineError>(&value_);
  }

 private:
  std::variant<WhisperEngineError, std::string> value_;
};

}  // namespace sonvek::engines::whisper
