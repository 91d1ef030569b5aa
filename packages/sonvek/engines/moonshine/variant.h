// The Moonshine model variants: token budget and nominal decoder geometry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sonvek::engines::moonshine {

enum class MoonshineModelVariant : std::uint8_t {
  Tiny = 0,
  TinyAr = 1,
  TinyZh = 2,
  TinyJa = 3,
  TinyKo = 4,
  TinyUk = 5,
  TinyVi = 6,
  Base = 7,
  BaseEs = 8,
};

// "Tiny", "TinyAr", ... "BaseEs".
std::string_view variant_name(MoonshineModelVariant v);
// Decoder steps allowed per second of audio.
float tokens_per_second(MoonshineModelVariant v);

struct DecoderGeometry {
  std::size_t layers = 0;
  std::size_t heads = 8;
  std::size_t head_size = 0;
  bool operator==(const DecoderGeometry&) const = default;
};

// The geometry the variant nominally has (8 layers of head size 52 for Base and BaseEs, else 6
// of 36; always 8 heads).
DecoderGeometry variant_geometry(MoonshineModelVariant v);

}  // namespace sonvek::engines::moonshine
