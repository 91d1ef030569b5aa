/*
 * Builds the display text of an engine error and gives access to the inner error's text where
 * there is one. The kind decides which stored field is read: the text, the duration, the index
 * with its optional length, or the code; some kinds read none and give a fixed sentence.
 */
#include "sonvek/engine_error.h"

#include <fmt/format.h>

namespace sonvek {
namespace {

// With the cause "bad input" and the kind text "ORT error", this gives "ORT error: bad input" when
// shown and just "ORT error" when hidden.
std::string with_cause(std::string_view kind_text, const std::string& cause, bool shown) {
  if (!shown) return std::string(kind_text);
  return fmt::format("{}: {}", kind_text, cause);
}

}  // namespace

// Fields that do not belong to the current kind keep their defaults and are not read here. The
// switch has no default label, so compilers that check enum switches can point out a new kind that
// lacks a text.
std::string EngineError::message() const {
  switch (kind_) {
    case Kind::Ort:
      return with_cause("ORT error", text_, cause_shown_);
    case Kind::Io:
      return with_cause("I/O error", text_, cause_shown_);
    case Kind::Shape:
      return with_cause("Array shape error", text_, cause_shown_);
    case Kind::ModelNotFound:
      return fmt::format("Model file not found: {}", text_);
    case Kind::TokenizerNotFound:
      return fmt::format("Tokenizer file not found: {}", text_);
    case Kind::TokensNotFound:
      return fmt::format("Tokens file not found: {}", text_);
    case Kind::InputNotFound:
      return fmt::format("Model input not found: {}", text_);
    case Kind::OutputNotFound:
      return fmt::format("Model output not found: {}", text_);
    case Kind::TensorShape:
      return fmt::format("Failed to get tensor shape for input: {}", text_);
    case Kind::Tokenization:
      return fmt::format("Tokenization error: {}", text_);
    case Kind::InvalidState:
      return fmt::format("Invalid state: {}", text_);
    case Kind::AudioDuration:
      // Two decimals are printed, so 70.5 appears as "70.50s".
      return fmt::format("Audio duration must be between 0.1s and 64s, got {:.2f}s", seconds_);
    case Kind::ModelNotLoaded:
      return "Model not loaded";
    case Kind::Metadata:
      return fmt::format("Metadata error: {}", text_);
    case Kind::UnknownLanguage:
      return fmt::format("Unknown language: {}", text_);
    case Kind::InvalidModel:
      return fmt::format("Invalid model: {}", text_);
    case Kind::InitError:
      return "Failed to create a new whisper context.";
    case Kind::NullByteInString:
      return fmt::format("A null byte was detected in a user-provided string. Index: {}", index_);
    case Kind::NullPointer:
      return "Whisper returned a null pointer.";
    case Kind::InvalidUtf8:
      // The length is optional because it is not known for every bad sequence; without it the text
      // stops after the index.
      if (length_) {
        return fmt::format(
            "Invalid UTF-8 detected in a string from Whisper. Index: {}, Length: {}.", index_,
            *length_);
      }
      return fmt::format("Invalid UTF-8 detected in a string from Whisper. Index: {}.", index_);
    case Kind::UnableToCalculateSpectrogram:
      return "Failed to calculate the spectrogram for some reason.";
    case Kind::FailedToEncode:
      return "Failed to run the encoder.";
    case Kind::FailedToDecode:
      return "Failed to run the decoder.";
    case Kind::GenericError:
      return fmt::format("Generic whisper error. Varies depending on the function. Error code: {}",
                         code_);
    case Kind::NoSamples:
      return "Input sample buffer was empty.";
    case Kind::Other:
      // Leaves the switch so that the stored text is returned with no prefix.
      break;
  }
  return text_;
}

// Does not look at cause_shown_: a cause hidden from the message can still be read here. Other
// kinds give nullopt even though their text may be set, since that text is a path, name or
// description and not an inner error.
std::optional<std::string> EngineError::source() const {
  if (kind_ == Kind::Ort || kind_ == Kind::Io || kind_ == Kind::Shape) return text_;
  return std::nullopt;
}

}  // namespace sonvek
