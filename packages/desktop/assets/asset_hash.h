// The hash of the embedded asset table's perfect-hash maps; shared by the build-time generator
// and the run-time lookup, so both must agree. Header only, no dependencies.
#pragma once

#include <cstdint>
#include <string_view>

namespace desktop::assets {

// FNV-1a over the key, started from a seed, with a final avalanche step.
constexpr std::uint64_t asset_hash(std::string_view key, std::uint64_t seed) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ (seed * 0x9e3779b97f4a7c15ULL);
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

}  // namespace desktop::assets
