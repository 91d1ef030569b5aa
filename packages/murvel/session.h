// The ONNX Runtime session of the voice-activity model.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sonvek/ort/session.h"

namespace murvel {

// Opens the model with full graph optimisation, one intra-op and one inter-op thread and no
// memory arena. With a `rate`, its "sr" input becomes that constant (the file stays as it is);
// a model without that input opens as it is. The error is the runtime's own text.
std::expected<sonvek::ort::Session, std::string> create_session(
    const std::filesystem::path& model, std::optional<std::int64_t> rate = std::nullopt);

// The ONNX model `model` with its graph input `sr` replaced by a constant 64-bit `rate`; none
// when the model has no such input or is not a model.
std::optional<std::string> with_fixed_rate(std::string_view model, std::int64_t rate);

}  // namespace murvel
