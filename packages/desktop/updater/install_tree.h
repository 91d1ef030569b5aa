// The installed tree an update replaces: its layout, the unpacking of an update archive beside
// it, and the swap of the two trees by renames.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace desktop::updater {

// Whether `rel` (a path relative to the tree's root, "/"-separated) is allowed by the layout
// patterns ("*" matches one name, "**" at the end anything below, itself included). A folder
// is also allowed when a pattern can match below it.
bool layout_allows(const std::vector<std::string>& layout, std::string_view rel, bool folder);

// Every entry below `root` is allowed by the layout: a tree of the program's own.
std::expected<void, std::string> check_tree(const std::filesystem::path& root,
                                            const std::vector<std::string>& layout);

struct UnpackLimits {
  std::uint64_t max_bytes = 4ull << 30;
  std::uint64_t max_entries = 100000;
};

// What an archive of `archive_bytes` may unpack to: ten times its size, at least 1 MiB.
std::uint64_t unpack_bound(std::uint64_t archive_bytes);

// Unpacks a tar archive (gzip, xz, zstd or none) into the folder `into`, which must exist.
// Only folders and regular files whose names the layout allows are accepted; absolute names,
// "..", links and special files make it fail.
std::expected<void, std::string> unpack_archive(const std::filesystem::path& archive,
                                                const std::filesystem::path& into,
                                                const std::vector<std::string>& layout,
                                                const UnpackLimits& limits = {});

// Removes the staging folders that updates of processes no longer running left beside
// `installed`.
void remove_stale_staging_folders(const std::filesystem::path& installed);

// A fresh folder beside `installed` for one update (removed by the caller), after removing the
// folders that updates of processes no longer running left there.
std::expected<std::filesystem::path, std::string> make_staging_folder(
    const std::filesystem::path& installed);

// Puts the tree `fresh` in the place of `installed`; the previous tree is left below
// `fresh`'s parent. An atomic exchange where the file system has it, else two renames with
// the first undone when the second fails. On failure `installed` is unchanged.
std::expected<void, std::string> swap_in(const std::filesystem::path& fresh,
                                         const std::filesystem::path& installed);

}  // namespace desktop::updater
