/*
 * Looks up fixed per-variant values by the numeric value of the enumerator. Values outside the
 * enumeration are accepted and get a fallback.
 */
#include "sonvek/engines/moonshine/variant.h"

#include <array>

namespace sonvek::engines::moonshine {
namespace {
// Indexed by enumerator value, as is the table below, so both must follow the order of the enum.
constexpr std::array<std::string_view, 9> kNames = {
    "Tiny", "TinyAr", "TinyZh", "TinyJa", "TinyKo", "TinyUk", "TinyVi", "Base", "BaseEs"};
constexpr std::array<float, 9> kTokensPerSecond = {6.0f, 13.0f, 13.0f, 13.0f, 13.0f,
                                                   8.0f, 13.0f, 6.0f,  6.0f};
}  // namespace

std::string_view variant_name(MoonshineModelVariant v) {
  auto i = static_cast<std::size_t>(v);
  return i < kNames.size() ? kNames[i] : "Unknown";
}

float tokens_per_second(MoonshineModelVariant v) {
  auto i = static_cast<std::size_t>(v);
  return i < kTokensPerSecond.size() ? kTokensPerSecond[i] : 6.0f;
}

DecoderGeometry variant_geometry(MoonshineModelVariant v) {
  // Base is 7 and BaseEs 8; values past the enum take this branch too.
  if (static_cast<std::size_t>(v) >= 7) return {8, 8, 52};
  return {6, 8, 36};
}

}  // namespace sonvek::engines::moonshine
