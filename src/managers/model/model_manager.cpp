/*
 * Keeps the catalogue of speech models in step with the files in the models folder. create() fills
 * it from the built-in list and from files found on disk, then sets the download state and the
 * selection; afterwards lookups hand out copies. Separate mutexes guard the catalogue, the running
 * downloads and the ids being extracted. update_download_status takes all three, so it must be
 * called with none of them held. Changes are announced through the context's emit callback after
 * the locks are released.
 */
#include "managers/model/model_manager.h"

#include <unicode/unistr.h>

#include <cstdlib>
#include <fstream>

#include "desktop/log/log.h"
#include "managers/model/model_build_config.h"

namespace velmo_app_lib::managers::model {
namespace fs = std::filesystem;

namespace {

spdlog::logger& logger() {
  return desktop::log::get("velmo_app_lib::managers::model");
}

// Belongs to the built-in Whisper entries only; custom models found on disk keep an empty language
// list.
const std::vector<std::string> kWhisperLanguages = {
    "en",      "fr",      "de", "es", "it", "pt", "nl", "pl", "ru", "uk", "zh",
    "zh-Hans", "zh-Hant", "ja", "ko", "ar", "tr", "cs", "sv", "da", "no", "fi",
    "el",      "hu",      "ro", "bg", "hr", "sk", "hi", "id", "vi", "th"};
const std::vector<std::string> kParakeetLanguages = {"en", "fr", "de", "es", "it", "pt", "nl",
                                                     "pl", "ru", "uk", "cs", "sv", "da", "fi",
                                                     "el", "hu", "ro", "bg", "hr", "sk"};

// The download code builds the same name by itself, so the suffix has to stay equal in both
// places.
std::string partial_name(const std::string& filename) {
  return filename + ".partial";
}

// The manifest built into the program, or the file named by VELMO_MODEL_MANIFEST (for a storage
// server with files of its own); a file that is no manifest is logged and the built-in one used.
nlohmann::json load_manifest() {
  // Parsed even when a file replaces it, so that it is ready as the fallback.
  nlohmann::json built_in = nlohmann::json::parse(build::kModelManifest);
  const char* path = std::getenv("VELMO_MODEL_MANIFEST");
  if (path == nullptr || path[0] == '\0') return built_in;
  std::ifstream in(path, std::ios::binary);
  // The false turns exceptions off: broken JSON gives a discarded value, and so does a file that
  // cannot be opened, since its stream has nothing to read.
  auto parsed = nlohmann::json::parse(in, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("files") ||
      !parsed["files"].is_object()) {
    logger().error("Ignoring the model manifest {}: it is no manifest", path);
    return built_in;
  }
  logger().info("Model manifest: {}", path);
  return parsed;
}

}  // namespace

// The manifest is loaded once, on the first call, so later changes to the environment variable
// have no effect. An unknown path gives an empty result, and a field of the wrong type is left out
// without affecting the others.
ManifestFile manifest_file(std::string_view path) {
  static const nlohmann::json manifest = load_manifest();
  ManifestFile out;
  const auto& files = manifest.at("files");
  auto it = files.find(std::string(path));
  if (it == files.end() || !it->is_object()) return out;
  if (auto sha = it->find("sha256"); sha != it->end() && sha->is_string()) {
    out.sha256 = sha->get<std::string>();
  }
  // A negative or fractional number is not accepted, and the size then stays unknown.
  if (auto bytes = it->find("bytes"); bytes != it->end() && bytes->is_number_unsigned()) {
    out.bytes = bytes->get<std::uint64_t>();
  }
  if (auto source = it->find("source"); source != it->end() && source->is_string()) {
    out.source = source->get<std::string>();
  }
  return out;
}

// An environment variable that is set but empty counts as unset. Trailing slashes are cut because
// builtin_models adds its own: "base//" becomes "base".
std::string default_model_base_url() {
  const char* env = std::getenv("VELMO_MODEL_BASE_URL");
  std::string base = (env != nullptr && env[0] != '\0') ? env : build::kModelBaseUrl;
  while (base.ends_with('/'))
    base.pop_back();
  return base;
}

// `filename` is the name in the models folder, while `download` is the name on the storage server
// and the key in the manifest. They differ for the Parakeet entry, whose archive
// "parakeet-v3-int8.tar.gz" becomes the folder "parakeet-tdt-0.6b-v3-int8".
std::vector<ModelInfo> builtin_models(std::string_view base_url) {
  auto entry = [&](std::string id, std::string name, std::string description, std::string filename,
                   const std::string& download, std::uint64_t size_mb, float accuracy, float speed,
                   EngineType engine, bool directory, bool recommended,
                   const std::vector<std::string>& languages) {
    ModelInfo m;
    m.id = std::move(id);
    m.name = std::move(name);
    m.description = std::move(description);
    m.filename = std::move(filename);
    m.size_mb = size_mb;
    m.accuracy_score = accuracy;
    m.speed_score = speed;
    m.engine_type = engine;
    m.is_directory = directory;
    m.is_recommended = recommended;
    m.supported_languages = languages;
    auto known = manifest_file(download);
    // A configured storage serves every file; without one, only files with a public source
    // have an address.
    m.url = base_url.empty() ? std::move(known.source)
                             : std::optional(std::string(base_url) + "/" + download);
    m.expected_sha256 = std::move(known.sha256);
    m.expected_bytes = known.bytes;
    return m;
  };
  // The order matters: listings follow it, and check_selected_model picks the first downloaded
  // model in it.
  return {
      entry("turbo", "Whisper Turbo", "Recommended. Fast and accurate, requires a recent PC.",
            "ggml-large-v3-turbo.bin", "ggml-large-v3-turbo.bin", 1600, 0.9f, 0.85f,
            EngineType::Whisper, false, true, kWhisperLanguages),
      entry("small", "Whisper Small", "For less powerful PCs. Less accurate, slower transcription.",
            "ggml-small.bin", "ggml-small.bin", 488, 0.55f, 0.45f, EngineType::Whisper, false, true,
            kWhisperLanguages),
      entry("parakeet-tdt-0.6b-v3", "Parakeet V3",
            "For PCs without a graphics card. Fast, European languages.",
            "parakeet-tdt-0.6b-v3-int8", "parakeet-v3-int8.tar.gz", 478, 0.8f, 0.85f,
            EngineType::Parakeet, true, false, kParakeetLanguages),
  };
}

// Turns a file stem into a title: "my--cool_LLM" gives "My Cool LLM". Runs of separators collapse
// into one space, and letters after the first of a word keep their case.
std::string custom_display_name(std::string_view stem) {
  std::string spaced(stem);
  for (char& c : spaced) {
    if (c == '-' || c == '_') c = ' ';
  }
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < spaced.size()) {
    std::size_t start = spaced.find_first_not_of(" \t\n\r\f\v", at);
    if (start == std::string::npos) break;
    std::size_t end = spaced.find_first_of(" \t\n\r\f\v", start);
    words.push_back(spaced.substr(start, end == std::string::npos ? end : end - start));
    at = end == std::string::npos ? spaced.size() : end;
  }
  std::string out;
  for (const auto& w : words) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(w);
    // UnicodeString counts UTF-16 units, so a first character outside the basic plane takes two;
    // cutting after one would split the pair.
    int32_t first_len = U16_IS_LEAD(u.charAt(0)) && u.length() > 1 ? 2 : 1;
    icu::UnicodeString first(u, 0, first_len);
    first.toUpper();  // full mapping: may become several characters
    icu::UnicodeString rest(u, first_len);
    std::string word;
    (first + rest).toUTF8String(word);
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// Only stores the context. The folder, the catalogue and the selection are set up by create(),
// which can report errors.
ModelManager::ModelManager(ModelManagerContext context) : context_(std::move(context)) {}

std::expected<std::shared_ptr<ModelManager>, AppError> ModelManager::create(
    ModelManagerContext context) {
  if (context.app_data_dir.empty()) return std::unexpected(app_data_dir_error("unknown path"));
  std::shared_ptr<ModelManager> m(new ModelManager(std::move(context)));
  m->models_dir_ = m->context_.app_data_dir / "models";
  std::error_code ec;
  fs::create_directories(m->models_dir_, ec);
  if (ec) return std::unexpected(error_from_io_error(IoError::from_code(ec)));
  auto entries =
      m->context_.catalogue ? *m->context_.catalogue : builtin_models(m->context_.base_url);
  for (auto& info : entries) {
    m->order_.push_back(info.id);
    m->available_models_.emplace(info.id, std::move(info));
  }
  // The order of these steps matters. A migrated file must be in place before the download state
  // is read, and the automatic selection relies on that state.
  m->discover_custom_whisper_models();
  if (auto migrated = m->migrate_resource_model(); !migrated) {
    return std::unexpected(std::move(migrated.error()));
  }
  m->update_download_status();
  m->check_selected_model();
  return m;
}

// Adds an entry for each loose ".bin" file that no built-in Whisper model claims. It takes no lock
// because create() calls it before anyone else has the manager.
void ModelManager::discover_custom_whisper_models() {
  std::set<std::string> builtin_files;
  for (const auto& [id, info] : available_models_) {
    if (info.engine_type == EngineType::Whisper && !info.is_directory) {
      builtin_files.insert(info.filename);
    }
  }
  std::error_code ec;
  fs::directory_iterator it(models_dir_, ec);
  if (ec) {
    logger().warn("Failed to discover custom models: {}", ec.message());
    return;
  }
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      logger().warn("Failed to read directory entry: {}", ec.message());
      break;
    }
    entries.push_back(*it);
  }
  // Directory order is unspecified; sorting keeps the listing the same between runs and settles
  // which of two files gets a shared id.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& entry : entries) {
    std::error_code type_ec;
    // Links are skipped even when they point to a regular file.
    if (!entry.is_regular_file(type_ec) || entry.is_symlink(type_ec)) continue;
    std::string name = entry.path().filename().string();
    // Invalid UTF-8 is replaced during the conversion, so such a name comes back different and is
    // skipped.
    icu::UnicodeString check = icu::UnicodeString::fromUTF8(name);
    std::string round_trip;
    check.toUTF8String(round_trip);
    if (round_trip != name) continue;  // not valid Unicode
    if (name.starts_with('.') || name.size() < 4 || !name.ends_with(".bin")) continue;
    if (builtin_files.contains(name)) continue;
    std::string id = name;
    // Repeated suffixes all go, so "tiny.bin" and "tiny.bin.bin" both give the id "tiny". The
    // first sorts earlier and gets the entry; the second is then skipped as a duplicate.
    while (id.ends_with(".bin"))
      id.resize(id.size() - 4);
    if (id.empty() || available_models_.contains(id)) continue;
    std::uint64_t size_mb = 0;
    std::error_code size_ec;
    auto size = fs::file_size(entry.path(), size_ec);
    if (size_ec) {
      logger().warn("Failed to get metadata for {}: {}", name, size_ec.message());
    } else {
      // Whole mebibytes, rounded down: 1500000 bytes give 1, and 1000000 bytes give 0.
      size_mb = size / 1048576;
    }
    // The engine stays at its default, Whisper, and there is no address, so start_download cannot
    // fetch such a model again.
    ModelInfo m;
    m.id = id;
    m.name = custom_display_name(id);
    m.description = "Not officially supported";
    m.filename = name;
    m.size_mb = size_mb;
    m.is_downloaded = true;
    m.is_custom = true;
    logger().info("Discovered custom Whisper model: {} ({}, {} MB)", id, name, size_mb);
    order_.push_back(id);
    available_models_.emplace(id, std::move(m));
  }
}

// Copies the bundled small model into the models folder unless a file of that name is already
// there. No resource folder or no bundled file is not an error.
std::expected<void, AppError> ModelManager::migrate_resource_model() {
  if (context_.resource_dir.empty()) return {};
  const std::string file = "ggml-small.bin";
  fs::path source = context_.resource_dir / "models" / file;
  std::error_code ec;
  if (!fs::exists(source, ec) || fs::exists(models_dir_ / file, ec)) return {};
  logger().info("Migrating bundled model {} to user directory", file);
  // The copy is made under a temporary name, so an interrupted one never passes for the finished
  // model. A leftover is overwritten on the next attempt.
  fs::path temp = models_dir_ / (file + ".migrating");
  fs::copy_file(source, temp, fs::copy_options::overwrite_existing, ec);
  // Runs only after a good copy, so the one check below covers both steps.
  if (!ec) fs::rename(temp, models_dir_ / file, ec);
  if (ec) {
    fs::remove(temp);
    return std::unexpected(error_from_io_error(IoError::from_code(ec)));
  }
  logger().info("Successfully migrated {}", file);
  return {};
}

// Rebuilds the download fields from the disk and the running jobs.
void ModelManager::update_download_status() {
  // Taken before the catalogue lock, so the jobs lock is never requested while the catalogue lock
  // is held.
  const auto downloading = downloading_ids();
  std::lock_guard lock(catalogue_mutex_);
  for (auto& [id, info] : available_models_) {
    if (info.engine_type == EngineType::GeminiApi) continue;
    fs::path path = models_dir_ / info.filename;
    std::error_code ec;
    if (info.is_directory) {
      fs::path extracting = models_dir_ / (info.filename + ".extracting");
      bool extracting_now;
      {
        std::lock_guard ex(extracting_mutex_);
        extracting_now = extracting_models_.contains(id);
      }
      // A folder whose id is not being extracted was left by a run that ended midway. Its content
      // may be incomplete, so it is removed.
      if (fs::exists(extracting, ec) && !extracting_now) {
        logger().warn("Cleaning up interrupted extraction for model: {}", id);
        fs::remove_all(extracting, ec);
      }
      info.is_downloaded = fs::is_directory(path, ec);
    } else {
      // Does not follow links, the same test run_download uses to decide that nothing needs
      // fetching.
      info.is_downloaded = fs::exists(fs::symlink_status(path, ec));
    }
    info.is_downloading = downloading.contains(id);
    // A missing partial file makes file_size fail, which counts as 0 bytes.
    auto partial = fs::file_size(models_dir_ / partial_name(info.filename), ec);
    info.partial_size = ec ? 0 : partial;
  }
}

// Clears a selection that the catalogue no longer knows, then selects the first downloaded model
// if nothing is selected. A known selection is kept even when its model is not downloaded. Both
// callbacks are needed; without either one nothing happens.
void ModelManager::check_selected_model() {
  if (!context_.selected_model || !context_.set_selected_model) return;
  std::string selected = context_.selected_model();
  if (!selected.empty() && !get_model_info(selected)) {
    logger().info("Selected model '{}' not found in available models, clearing selection",
                  selected);
    context_.set_selected_model("");
    selected.clear();
  }
  if (!selected.empty()) return;
  // Goes through copies, so the callback runs without the catalogue lock. Models found on disk
  // come after the catalogue's own entries and are chosen only if none of those is downloaded.
  for (const auto& m : get_available_models()) {
    if (m.is_downloaded && m.engine_type != EngineType::GeminiApi) {
      logger().info("Auto-selecting model: {} ({})", m.id, m.name);
      context_.set_selected_model(m.id);
      logger().info("Successfully auto-selected model: {}", m.id);
      return;
    }
  }
}

// Returns a copy, which stays valid after the lock is released but does not follow later changes.
std::optional<ModelInfo> ModelManager::get_model_info(const std::string& id) const {
  std::lock_guard lock(catalogue_mutex_);
  auto it = available_models_.find(id);
  if (it == available_models_.end()) return std::nullopt;
  return it->second;
}

std::vector<ModelInfo> ModelManager::get_available_models() const {
  std::lock_guard lock(catalogue_mutex_);
  std::vector<ModelInfo> out;
  for (const auto& id : order_) {
    if (auto it = available_models_.find(id); it != available_models_.end()) {
      out.push_back(it->second);
    }
  }
  return out;
}

// Checks the catalogue's flags first and then the disk, since files may have changed after the
// last status update.
std::expected<std::filesystem::path, AppError> ModelManager::get_model_path(
    const std::string& id) const {
  auto info = get_model_info(id);
  if (!info) return std::unexpected(model_not_found_error(id));
  if (info->engine_type == EngineType::GeminiApi) {
    return std::unexpected(format_error("Cloud model has no local path: {}", id));
  }
  if (!info->is_downloaded) return std::unexpected(format_error("Model not available: {}", id));
  if (info->is_downloading) {
    return std::unexpected(format_error("Model is currently downloading: {}", id));
  }
  fs::path path = models_dir_ / info->filename;
  fs::path partial = models_dir_ / partial_name(info->filename);
  std::error_code ec;
  // A partial file beside the model makes it count as incomplete, even when the model's own path
  // exists.
  const bool partial_exists = fs::exists(fs::symlink_status(partial, ec));
  if (info->is_directory) {
    if (!fs::is_directory(path, ec) || partial_exists) {
      return std::unexpected(format_error("Complete model directory not found: {}", id));
    }
  } else if (!fs::exists(path, ec) || partial_exists) {
    return std::unexpected(format_error("Complete model file not found: {}", id));
  }
  return path;
}

std::filesystem::path ModelManager::parakeet_upgrade_marker_path() const {
  return context_.app_data_dir / "parakeet_upgrade";
}

void ModelManager::set_downloading(const std::string& id, bool downloading) {
  std::lock_guard lock(catalogue_mutex_);
  if (auto it = available_models_.find(id); it != available_models_.end()) {
    it->second.is_downloading = downloading;
  }
}

// The callers release the manager's locks first, so a listener may call back into the manager.
void ModelManager::emit(const std::string& event, const nlohmann::ordered_json& payload) {
  if (context_.emit) context_.emit(event, payload);
}

// Only asks the download to stop: its thread may still be running when this returns, and the
// partial file is kept. The event is sent even when no download was found.
void ModelManager::cancel_download(const std::string& id) {
  logger().debug("ModelManager: cancel_download called for: {}", id);
  {
    std::lock_guard lock(jobs_mutex_);
    if (auto it = jobs_.find(id); it != jobs_.end()) {
      it->second->stop.request_stop();
      logger().info("Cancellation flag set for: {}", id);
    } else {
      logger().warn("No active download found for: {}", id);
    }
  }
  // Must come before the next call: the job may still be listed, and this would then mark the
  // model as downloading again.
  update_download_status();
  set_downloading(id, false);  // this model only; the others keep their state
  emit("model-download-cancelled", id);
  logger().info("Download cancellation initiated for: {}", id);
}

// Removes the model's files and any partial download, and fails if there was neither.
std::expected<void, AppError> ModelManager::delete_model(const std::string& id) {
  logger().debug("ModelManager: delete_model called for: {}", id);
  auto info = get_model_info(id);
  if (!info) return std::unexpected(model_not_found_error(id));
  if (info->engine_type == EngineType::GeminiApi) {
    return std::unexpected(error_from_message("Cannot delete cloud model"));
  }
  // This model's download is stopped and ended first, so it cannot write the files being
  // removed; no new one starts while they are (the jobs lock is held until they are gone).
  std::unique_lock jobs(jobs_mutex_);
  if (auto it = jobs_.find(id); it != jobs_.end()) it->second->stop.request_stop();
  // The wait gives up the lock so that the job's thread can remove its entry. That thread notifies
  // only after it has called its waiters.
  jobs_changed_.wait(jobs, [&] { return !jobs_.contains(id); });

  fs::path path = models_dir_ / info->filename;
  fs::path partial = models_dir_ / partial_name(info->filename);
  logger().debug("ModelManager: Found model info: {}", debug_string(*info));
  logger().debug("ModelManager: Model path: {}", path.string());
  logger().debug("ModelManager: Partial path: {}", partial.string());
  bool deleted = false;
  std::error_code ec;
  if (info->is_directory) {
    // The path itself is examined, so a link standing in for the folder is not followed and its
    // target is left alone.
    if (fs::is_directory(fs::symlink_status(path, ec))) {
      logger().info("Deleting model directory at: {}", path.string());
      fs::remove_all(path, ec);
      if (ec) return std::unexpected(error_from_io_error(IoError::from_code(ec)));
      logger().info("Model directory deleted successfully");
      deleted = true;
    }
  } else if (fs::exists(fs::symlink_status(path, ec))) {
    logger().info("Deleting model file at: {}", path.string());
    if (!fs::remove(path, ec) || ec) {
      return std::unexpected(error_from_io_error(IoError::from_code(ec)));
    }
    logger().info("Model file deleted successfully");
    deleted = true;
  }
  // A partial file alone is enough for success, which lets the remains of a cancelled download be
  // deleted.
  if (fs::exists(fs::symlink_status(partial, ec))) {
    logger().info("Deleting partial file at: {}", partial.string());
    if (!fs::remove(partial, ec) || ec) {
      return std::unexpected(error_from_io_error(IoError::from_code(ec)));
    }
    logger().info("Partial file deleted successfully");
  } else if (!deleted) {
    return std::unexpected(error_from_message("No model files found to delete"));
  }
  // Released before update_download_status, which takes the same lock through downloading_ids and
  // would otherwise deadlock.
  jobs.unlock();
  // A custom model exists only through its file, so its entry goes from both the map and the order
  // list. A built-in one stays listed and can be downloaded again if it has an address.
  if (info->is_custom) {
    std::lock_guard catalogue(catalogue_mutex_);
    available_models_.erase(id);
    std::erase(order_, id);
    logger().debug("ModelManager: removed custom model from available models");
  } else {
    update_download_status();
    logger().debug("ModelManager: download status updated");
  }
  emit("model-deleted", id);
  return {};
}

}  // namespace velmo_app_lib::managers::model
