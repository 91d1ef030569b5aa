// The ONNX Runtime session of the voice-activity model.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "sonvek/ort/session.h"

namespace murvel {

// Opens the model with full graph optimisation, one intra-op and one inter-op thread and no
// memory arena. The error is the runtime's own text.
std::expected<sonvek::ort::Session, std::string> create_session(const std::filesystem::path& model);

}  // namespace murvel
