/*
 * Builds display texts from an error's kind and payload, and tells which payloads are the text of
 * an inner error.
 */
#include "sonvek/engines/sense_voice/error.h"

#include <fmt/format.h>

namespace sonvek::engines::sense_voice {

std::string SenseVoiceError::message() const {
  // There is no default case, so compilers that check enum switches can point out a kind added
  // without a text.
  switch (kind_) {
    case Kind::Ort:
      return fmt::format("ORT error: {}", payload_);
    case Kind::Io:
      return fmt::format("I/O error: {}", payload_);
    case Kind::Shape:
      return fmt::format("Array shape error: {}", payload_);
    case Kind::ModelNotFound:
      return fmt::format("Model file not found: {}", payload_);
    case Kind::TokensNotFound:
      return fmt::format("Tokens file not found: {}", payload_);
    case Kind::OutputNotFound:
      return fmt::format("Model output not found: {}", payload_);
    case Kind::ModelNotLoaded:
      return "Model not loaded";
    case Kind::Metadata:
      return fmt::format("Metadata error: {}", payload_);
    case Kind::UnknownLanguage:
      return fmt::format("Unknown language: {}", payload_);
    case Kind::InvalidModel:
      return fmt::format("Invalid model: {}", payload_);
  }
  // Reached only when kind_ holds a value outside the enumerators.
  return payload_;
}

std::optional<std::string> SenseVoiceError::source() const {
  // For the other kinds the payload is a path, name or description, or empty, and so has no inner
  // cause.
  if (kind_ == Kind::Ort || kind_ == Kind::Io || kind_ == Kind::Shape) return payload_;
  return std::nullopt;
}

}  // namespace sonvek::engines::sense_voice
