// Unpacking a downloaded model archive (.tar.gz, or a plain tar) into its extraction folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmo_app_lib::managers::model {

// Whether an archive member's name (its leading "./" removed) is a relative path that stays
// inside the extraction folder: not empty, not absolute, no ".." part.
bool safe_member_path(std::string_view p);

// Unpacks the regular files and folders of the archive below `target`, at most `bound` bytes in
// all (and per member) and kMaxArchiveMembers members. Links, special files and members whose
// names leave the folder are refused; the error names the member.
std::expected<void, std::string> unpack_tar_gz(const std::filesystem::path& archive_path,
                                               const std::filesystem::path& target,
                                               std::uint64_t bound);

}  // namespace velmo_app_lib::managers::model
