/*
 * Maps sound themes to names and turns resource names into file paths by looking at the path text
 * alone; nothing here checks the disk.
 */
#include "managers/audio/environment.h"

namespace velmo_app_lib::managers::audio {

namespace {
std::string fmt_path_error(std::string_view relative) {
  return "invalid resource path: " + std::string(relative);
}
}  // namespace

std::string_view sound_theme_name(SoundTheme theme) {
  return theme == SoundTheme::Marimba ? "marimba" : "bubble";
}

ResourceResolver folder_resource_resolver(std::filesystem::path resource_dir) {
  return [dir = std::move(resource_dir)](
             std::string_view relative) -> std::expected<std::filesystem::path, std::string> {
    if (dir.empty()) return std::unexpected(std::string("no resource directory"));
    std::filesystem::path rel(relative);
    auto it = rel.begin();
    // The name "resources/models/a.onnx" becomes "models/a.onnx"; "resources" by itself leaves an
    // empty path, which is refused below.
    if (it != rel.end() && *it == "resources") {
      std::filesystem::path rest;
      for (++it; it != rel.end(); ++it)
        rest /= *it;
      rel = rest;
    }
    // Joining an absolute path with `/` would discard `dir`.
    if (rel.empty() || rel.is_absolute()) {
      return std::unexpected(fmt_path_error(relative));
    }
    for (const auto& part : rel) {
      if (part == "..") return std::unexpected(fmt_path_error(relative));
    }
    return dir / rel;
  };
}

}  // namespace velmo_app_lib::managers::audio
