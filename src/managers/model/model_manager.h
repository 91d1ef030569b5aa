// ModelManager: the catalogue of speech models, the models folder and the downloads.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/app_error.h"
#include "managers/model/model_info.h"
#include "utils/http_client.h"

namespace velmo_app_lib::managers::model {

// What the manager needs of the rest of the program.
struct ModelManagerContext {
  std::filesystem::path app_data_dir;
  // The application's resource folder (holds "models/"); empty: no bundled models.
  std::filesystem::path resource_dir;
  // The storage endpoint's base URL, without a trailing "/"; empty: none configured.
  std::string base_url;
  // The selected_model setting.
  std::function<std::string()> selected_model;
  std::function<void(const std::string&)> set_selected_model;
  // Sends an event to every window.
  std::function<void(const std::string&, const nlohmann::ordered_json&)> emit;
  // The HTTP client downloads use.
  std::function<utils::HttpClient&()> http;
  // The built-in entries; builtin_models(base_url) when unset.
  std::optional<std::vector<ModelInfo>> catalogue;
  // How long without any byte before a transfer counts as stalled.
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(60)};
  // Free bytes in a folder; none when unknown. statvfs when unset.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space;
};

// What an archive may unpack to: at most this multiple of its own size (and at least
// kMinUnpackBound bytes), never more than the free space less kFreeSpaceReserve, and at most
// kMaxArchiveMembers members.
inline constexpr std::uint64_t kMaxUnpackRatio = 10;
inline constexpr std::uint64_t kMinUnpackBound = 1ull << 20;
inline constexpr std::uint64_t kFreeSpaceReserve = 64ull << 20;
inline constexpr std::size_t kMaxArchiveMembers = 10000;

// What the manifest built into the program knows of a file it lists by its path on the storage
// ("ggml-small.bin", "translation-models/fr/config.json"): its digest, its size, and the public
// address it is fetched from when no storage server is configured.
struct ManifestFile {
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> bytes;
  std::optional<std::string> source;
};
ManifestFile manifest_file(std::string_view path);

// The built-in catalogue for a base URL (digests from the manifest built into the program). With
// an empty base URL an entry's address is its file's public source, or none.
std::vector<ModelInfo> builtin_models(std::string_view base_url);
// The base URL: VELMO_MODEL_BASE_URL from the environment, else the build's setting; empty when
// neither names a storage server.
std::string default_model_base_url();
// "my_custom-model" -> "My Custom Model".
std::string custom_display_name(std::string_view stem);

class ModelManager {
 public:
  static std::expected<std::shared_ptr<ModelManager>, AppError> create(ModelManagerContext context);
  // Stops the running downloads and waits for their threads.
  ~ModelManager();
  ModelManager(const ModelManager&) = delete;
  ModelManager& operator=(const ModelManager&) = delete;

  std::optional<ModelInfo> get_model_info(const std::string& id) const;
  std::vector<ModelInfo> get_available_models() const;
  // The complete local model file or folder of a catalogue entry; fails with "Model not found:
  // {}", "Cloud model has no local path: {}", "Model not available: {}", "Model is currently
  // downloading: {}", "Complete model directory not found: {}" or "Complete model file not
  // found: {}" (a leftover ".partial" beside the model counts as incomplete).
  std::expected<std::filesystem::path, AppError> get_model_path(const std::string& id) const;
  void update_download_status();

  using DownloadDone = std::function<void(std::expected<void, AppError>)>;
  // Downloads on a thread of its own (never the shared task pool) and returns at once; `done`
  // gets the result on that thread: success also when cancelled or already present. A request
  // for a model that is downloading joins the running download and gets its result.
  void start_download(const std::string& id, DownloadDone done);
  // start_download, waiting for the result.
  std::expected<void, AppError> download_model(const std::string& id);
  // Stops this model's download only (the partial file stays for a resume).
  void cancel_download(const std::string& id);
  // Stops this model's download, waits for it to end, then removes its files.
  std::expected<void, AppError> delete_model(const std::string& id);

  const std::filesystem::path& models_dir() const { return models_dir_; }
  // The "parakeet_upgrade" marker in the app data folder.
  std::filesystem::path parakeet_upgrade_marker_path() const;

 private:
  explicit ModelManager(ModelManagerContext context);
  void discover_custom_whisper_models();
  std::expected<void, AppError> migrate_resource_model();
  void check_selected_model();
  void set_downloading(const std::string& id, bool downloading);
  void emit(const std::string& event, const nlohmann::ordered_json& payload);
  // The body of one download job.
  std::expected<void, AppError> run_download(const ModelInfo& info, std::stop_token cancel);
  std::expected<void, AppError> extract(const ModelInfo& info);
  std::set<std::string> downloading_ids();

  ModelManagerContext context_;
  std::filesystem::path models_dir_;

  mutable std::mutex catalogue_mutex_;  // before extracting_mutex_ when both are held
  std::unordered_map<std::string, ModelInfo> available_models_;
  std::vector<std::string> order_;  // insertion order, for a stable listing

  // The running downloads, one per model; never held together with catalogue_mutex_.
  struct DownloadJob {
    std::stop_source stop;
    std::vector<DownloadDone> waiters;
  };
  std::mutex jobs_mutex_;
  std::condition_variable jobs_changed_;
  std::map<std::string, std::shared_ptr<DownloadJob>> jobs_;
  std::size_t job_threads_ = 0;

  std::mutex extracting_mutex_;
  std::set<std::string> extracting_models_;
};

}  // namespace velmo_app_lib::managers::model
