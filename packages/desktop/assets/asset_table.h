// The web files compiled into the program: Brotli-compressed files in a perfect-hash map keyed by
// their path ("/index.html"), the script hashes that apply to every page and the hashes of each
// page's inline scripts. Tables are generated at build time by tools/asset_gen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace desktop::assets {

struct CspHash {
  enum class Kind { Script, Style };
  Kind kind;
  std::string_view source;  // "'sha256-…'"
};

struct EmbeddedFile {
  std::string_view key;  // empty: a free slot
  const unsigned char* data;
  std::size_t size;           // stored (compressed) bytes
  std::size_t original_size;  // bytes after decompression
  bool is_page;
  std::span<const CspHash> page_hashes;  // the page's own inline-script hashes
};

struct EmbeddedAssetTable {
  std::uint64_t seed;
  std::span<const std::uint32_t> displacements;  // one per bucket
  std::span<const EmbeddedFile> slots;           // one per slot
  std::span<const CspHash> global_hashes;

  // The entry of `key`, found with one bucket hash, one slot hash and one comparison.
  const EmbeddedFile* find(std::string_view key) const;
  // The decompressed bytes of `key`; none when absent or when the bytes do not decompress.
  std::optional<std::vector<unsigned char>> lookup_asset(std::string_view key) const;
  // The global hashes followed by the page's own (none for a key that is not a page).
  std::vector<CspHash> page_csp_hashes(std::string_view page_key) const;
  // Every key of the table.
  std::vector<std::string_view> keys() const;
};

}  // namespace desktop::assets
