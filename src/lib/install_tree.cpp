/*
 * Derives the installation root and the resource folder from the running executable's location.
 * The executable path feeds the root check, whose result picks the tree's own resources or a
 * folder fixed at build time. Function-local statics keep the first answers for the life of the
 * process.
 */
#include "lib/install_tree.h"

#include <fmt/format.h>

#include <system_error>

namespace velmo_app_lib {

const std::filesystem::path& executable_path() {
  static const std::filesystem::path path = [] {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    // A failed read yields an empty path, which install_root_of turns into no root, so resources
    // come from the build folder.
    return ec ? std::filesystem::path() : p;
  }();
  return path;
}

std::optional<std::filesystem::path> install_root_of(const std::filesystem::path& exe) {
  if (exe.empty() || !exe.has_parent_path()) return std::nullopt;
  const auto bin = exe.parent_path();
  // For example, /opt/v/bin/velmo gives the root /opt/v, provided /opt/v/share/velmo is a folder.
  if (bin.filename() != "bin" || !bin.has_parent_path()) return std::nullopt;
  auto root = bin.parent_path();
  std::error_code ec;
  // With ec passed, a failed lookup counts as no folder instead of throwing.
  if (!std::filesystem::is_directory(root / "share" / "velmo", ec)) return std::nullopt;
  return root;
}

const std::optional<std::filesystem::path>& install_root() {
  static const std::optional<std::filesystem::path> root = install_root_of(executable_path());
  return root;
}

std::filesystem::path resource_dir_for(const std::filesystem::path& exe,
                                       const std::filesystem::path& build_resources) {
  if (auto root = install_root_of(exe)) return *root / "share" / "velmo";
  return build_resources;
}

const std::filesystem::path& resource_dir() {
  static const std::filesystem::path dir = install_root()
                                               ? *install_root() / "share" / "velmo"
                                               : std::filesystem::path(VELMO_DEFAULT_RESOURCES_DIR);
  return dir;
}

std::vector<std::string> install_tree_layout() {
  return {"bin/velmo", "lib/velmo/**", "share/velmo/**",
          fmt::format("share/applications/{}.desktop", kAppId),
          fmt::format("share/icons/hicolor/*/apps/{}.png", kAppId)};
}

}  // namespace velmo_app_lib
