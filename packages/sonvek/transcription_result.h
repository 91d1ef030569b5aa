// What every engine returns, and the engine kinds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonvek {

struct TranscriptionSegment {
  float start = 0;  // seconds from the first sample handed to the engine
  float end = 0;
  std::string text;

  bool operator==(const TranscriptionSegment&) const = default;
};

struct TranscriptionResult {
  std::string text;
  std::optional<std::vector<TranscriptionSegment>> segments;  // in time order
};

// The engine kind of a model; serialized as the variant name.
enum class EngineType : std::uint8_t {
  Whisper = 0,
  Parakeet = 1,
  Moonshine = 2,
  MoonshineStreaming = 3,
  SenseVoice = 4,
  GeminiApi = 5,
};

std::string_view engine_type_name(EngineType type);
std::optional<EngineType> parse_engine_type(std::string_view name);

}  // namespace sonvek
