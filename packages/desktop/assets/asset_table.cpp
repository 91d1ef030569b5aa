/*
 * Finds embedded files by key, unpacks their Brotli data and gathers the CSP hashes for a page.
 * Contents and page hashes both go through find, while listing the keys walks the slots directly.
 * Nothing is cached: each lookup decompresses into a new buffer that the caller owns.
 */
#include "desktop/assets/asset_table.h"

#include "desktop/assets/asset_hash.h"

#include <brotli/decode.h>

namespace desktop::assets {

const EmbeddedFile* EmbeddedAssetTable::find(std::string_view key) const {
  // Also keeps the two modulo operations below from dividing by zero.
  if (slots.empty() || displacements.empty()) return nullptr;
  auto bucket = asset_hash(key, seed) % displacements.size();
  // The first hash picks a bucket, whose displacement is the seed of the second hash, which picks
  // the slot. A key not in the table lands on some slot too, so the stored key must be compared.
  auto slot = asset_hash(key, displacements[bucket]) % slots.size();
  const auto& entry = slots[slot];
  if (entry.key.empty() || entry.key != key) return nullptr;
  return &entry;
}

std::optional<std::vector<unsigned char>> EmbeddedAssetTable::lookup_asset(
    std::string_view key) const {
  const auto* entry = find(key);
  if (!entry) return std::nullopt;
  std::vector<unsigned char> out(entry->original_size);
  // Holds the buffer's capacity going in and the number of bytes written coming out; a shorter
  // result counts as a failure.
  std::size_t decoded = out.size();
  if (BrotliDecoderDecompress(entry->size, entry->data, &decoded, out.data()) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != entry->original_size) {
    return std::nullopt;
  }
  return out;
}

std::vector<CspHash> EmbeddedAssetTable::page_csp_hashes(std::string_view page_key) const {
  std::vector<CspHash> out(global_hashes.begin(), global_hashes.end());
  // An unknown key, or a file that is not a page, gets the global hashes alone.
  if (const auto* entry = find(page_key); entry && entry->is_page) {
    out.insert(out.end(), entry->page_hashes.begin(), entry->page_hashes.end());
  }
  return out;
}

std::vector<std::string_view> EmbeddedAssetTable::keys() const {
  std::vector<std::string_view> out;
  for (const auto& s : slots) {
    if (!s.key.empty()) out.push_back(s.key);
  }
  return out;
}

}  // namespace desktop::assets
