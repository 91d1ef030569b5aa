/*
 * Builds the display text of a Moonshine error and exposes the inner error's text for the kinds
 * that wrap one. The kind selects the wording, and the payload or the duration fills it in.
 */
#include "sonvek/engines/moonshine/error.h"

#include <fmt/format.h>

namespace sonvek::engines::moonshine {

// Other leaves the switch and returns its payload unprefixed. AudioDuration reads seconds_
// instead, as its payload is empty.
std::string MoonshineError::message() const {
  switch (kind_) {
    case Kind::Ort:
      return fmt::format("ORT error: {}", payload_);
    case Kind::Io:
      return fmt::format("I/O error: {}", payload_);
    case Kind::Shape:
      return fmt::format("Array shape error: {}", payload_);
    case Kind::ModelNotFound:
      return fmt::format("Model file not found: {}", payload_);
    case Kind::TokenizerNotFound:
      return fmt::format("Tokenizer file not found: {}", payload_);
    case Kind::OutputNotFound:
      return fmt::format("Model output not found: {}", payload_);
    case Kind::Tokenization:
      return fmt::format("Tokenization error: {}", payload_);
    case Kind::InvalidState:
      return fmt::format("Invalid state: {}", payload_);
    case Kind::AudioDuration:
      return fmt::format("Audio duration must be between 0.1s and 64s, got {:.2f}s", seconds_);
    case Kind::ModelNotLoaded:
      return "Model not loaded";
    case Kind::Other:
      break;
  }
  return payload_;
}

// Other kinds give nullopt, since their payload is a path, name or description; payload() returns
// it for any kind.
std::optional<std::string> MoonshineError::source() const {
  if (kind_ == Kind::Ort || kind_ == Kind::Io || kind_ == Kind::Shape) return payload_;
  return std::nullopt;
}

}  // namespace sonvek::engines::moonshine
