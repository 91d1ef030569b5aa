// Where the program runs from: an installed tree (R/bin/velmo beside R/share/velmo), which may be
// moved as a whole, or the build tree, whose resources are the source tree's resources/ folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmo_app_lib {

inline constexpr const char* kAppId = "com.tarvikstudios.velmo";

// The program's own file with links resolved, read once at the first call (before an update can
// replace the tree, so the path names the installed program, not the file that was started).
const std::filesystem::path& executable_path();

// The root R of the installed tree the program `exe` belongs to: `exe` is R/bin/<name> and
// R/share/velmo is a folder. None for a program in its build tree.
std::optional<std::filesystem::path> install_root_of(const std::filesystem::path& exe);
// The same for this program.
const std::optional<std::filesystem::path>& install_root();

// The resource folder: R/share/velmo of an installed tree, else `build_resources`.
std::filesystem::path resource_dir_for(const std::filesystem::path& exe,
                                       const std::filesystem::path& build_resources);
// The one resource folder of this program (models, sounds, tray icons).
const std::filesystem::path& resource_dir();

// What an installed tree holds, as patterns relative to its root ("*" one name, "**" anything
// below): the updater replaces only trees made of these.
std::vector<std::string> install_tree_layout();

}  // namespace velmo_app_lib
