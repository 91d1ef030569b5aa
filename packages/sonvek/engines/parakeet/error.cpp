/*
 * Builds the display text of an error from its kind and payload. I/O and shape errors show a fixed
 * text, and their cause is reachable through source() alone.
 */
#include "sonvek/engines/parakeet/error.h"

#include <fmt/format.h>

namespace sonvek::engines::parakeet {

std::string ParakeetError::message() const {
  switch (kind_) {
    case Kind::Ort:
      // ONNX Runtime's own text says which file or node failed.
      if (source_ && !source_->empty()) return fmt::format("ORT error: {}", *source_);
      return "ORT error";
    case Kind::Io:
      return "I/O error";
    case Kind::Shape:
      return "Array shape error";
    case Kind::InputNotFound:
      return fmt::format("Model input not found: {}", payload_);
    case Kind::OutputNotFound:
      return fmt::format("Model output not found: {}", payload_);
    case Kind::TensorShape:
      return fmt::format("Failed to get tensor shape for input: {}", payload_);
    case Kind::Other:
      // Leaves the switch so that the payload itself is the message.
      break;
  }
  return payload_;
}

}  // namespace sonvek::engines::parakeet
