// The ONNX Runtime session of the voice-activity model.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "sonvek/ort/session.h"

namespace murvel {

// Opens the model with full graph optimisation and one intra-op and one inter-op thread. The
// error is the runtime's own text.
std::expected<sonvek::ort::Session, std::string> create_session(const std::filesystem::path& model);

}  // namespace murvel
