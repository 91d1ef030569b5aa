/*
 * Maps engine kinds to their serialized names and back through one shared table, so the two
 * directions cannot disagree; names must match exactly, including case.
 */
#include "sonvek/transcription_result.h"

#include <array>
#include <utility>

namespace sonvek {
namespace {
constexpr std::array<std::pair<EngineType, std::string_view>, 6> kNames{{
    {EngineType::Whisper, "Whisper"},
    {EngineType::Parakeet, "Parakeet"},
    {EngineType::Moonshine, "Moonshine"},
    {EngineType::MoonshineStreaming, "MoonshineStreaming"},
    {EngineType::SenseVoice, "SenseVoice"},
    {EngineType::GeminiApi, "GeminiApi"},
}};
}  // namespace

std::string_view engine_type_name(EngineType type) {
  for (const auto& [t, n] : kNames) {
    if (t == type) return n;
  }
  // A value outside the table, such as 6 cast to EngineType, reads as Whisper, whereas an unknown
  // name parses to nullopt.
  return "Whisper";
}

std::optional<EngineType> parse_engine_type(std::string_view name) {
  for (const auto& [t, n] : kNames) {
    if (n == name) return t;
  }
  return std::nullopt;
}

}  // namespace sonvek
