/*
 * Turns the ways the Whisper engine can fail into text for the caller. A non-zero whisper.cpp
 * result is first mapped to a kind, and the message is built from that kind when asked for.
 * WhisperError adds plain-text failures on top and hands over to the engine error when it holds
 * one.
 */
#include "sonvek/engines/whisper/error.h"

#include <fmt/format.h>

namespace sonvek::engines::whisper {

WhisperEngineError WhisperEngineError::from_full_result(int code) {
  using K = Kind;
  // whisper.cpp 1.9.1 returns -2 when the log-mel spectrogram fails, -6 when the encoder fails and
  // -8 or -9 when a decoder pass fails; -1, 7 and 8 are the codes older releases used.
  switch (code) {
    case -1:
    case -2:
      return {K::UnableToCalculateSpectrogram};
    case 7:
    case -6:
      return {K::FailedToEncode};
    case 8:
    case -8:
    case -9:
      return {K::FailedToDecode};
    default:
      // The fields are filled in declaration order, so index and length stay at their empty values
      // and the unmapped code, say -7, is kept for the message.
      return {K::GenericError, 0, std::nullopt, code};
  }
}

std::string WhisperEngineError::message() const {
  switch (kind) {
    case Kind::InitError:
      return "Failed to create a new whisper context.";
    case Kind::NullByteInString:
      return fmt::format("A null byte was detected in a user-provided string. Index: {}", index);
    case Kind::NullPointer:
      return "Whisper returned a null pointer.";
    case Kind::InvalidUtf8:
      // Tests whether a length is present, not its value, so a known length of 0 is still printed.
      if (length) {
        return fmt::format(
            "Invalid UTF-8 detected in a string from Whisper. Index: {}, Length: {}.", index,
            *length);
      }
      return fmt::format("Invalid UTF-8 detected in a string from Whisper. Index: {}.", index);
    case Kind::UnableToCalculateSpectrogram:
      return "Failed to calculate the spectrogram for some reason.";
    case Kind::FailedToEncode:
      return "Failed to run the encoder.";
    case Kind::FailedToDecode:
      return "Failed to run the decoder.";
    case Kind::GenericError:
      break;
    case Kind::NoSamples:
      return "Input sample buffer was empty.";
  }
  return fmt::format("Generic whisper error. Varies depending on the function. Error code: {}",
                     code);
}

std::string WhisperError::message() const {
  if (const auto* e = engine_error()) return e->message();
  return std::get<std::string>(value_);
}

}  // namespace sonvek::engines::whisper
