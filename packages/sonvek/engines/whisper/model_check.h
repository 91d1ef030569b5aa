// A check of a Whisper model file in whisper.cpp's ggml layout before whisper.cpp reads it:
// whisper.cpp trusts the file and aborts the process (or reads out of bounds) on damaged values.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace sonvek::engines::whisper {

// Whether the file starts with the ggml magic (otherwise it is no Whisper model at all).
bool has_ggml_magic(const std::filesystem::path& path);

// Checks the header (hyper-parameters in the ranges of real Whisper models, a known weight type),
// the mel filters, the vocabulary and the tensor table (dimensions, known tensor types, each
// tensor's size against what is left of the file, nothing after the last one). The error names
// the first damaged part.
std::expected<void, std::string> check_model_file(const std::filesystem::path& path);

}  // namespace sonvek::engines::whisper
