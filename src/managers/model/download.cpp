// Downloads: one job per model on a thread of its own, through the checked download routine
// (resumable partial file, size bound, digest, cancel), then moved into place or unpacked within
// bounds.
#include <pthread.h>
#include <sys/statvfs.h>

#include <chrono>
#include <future>
#include <thread>

#include "desktop/log/log.h"
#include "managers/model/archive.h"
#include "managers/model/model_manager.h"
#include "utils/checked_download.h"

namespace velmo_app_lib::managers::model {
namespace fs = std::filesystem;

namespace {

constinit desktop::log::Target logger{"velmo_app_lib::managers::model"};

AppError io_error(std::error_code ec) {
  return error_from_io_error(IoError::from_code(ec));
}

// The percentage is capped at 100, so 210 of 200 bytes still gives 100, and 50 of 200 gives 25.
// With an unknown total of 0 it stays at 0 until the last report, which gives 100.
nlohmann::ordered_json progress(const std::string& id, std::uint64_t downloaded,
                                std::uint64_t total, bool last) {
  double pct =
      total == 0
          ? (last ? 100.0 : 0.0)
          : std::min(100.0, static_cast<double>(downloaded) / static_cast<double>(total) * 100.0);
  nlohmann::ordered_json j;
  j["model_id"] = id;
  j["downloaded"] = downloaded;
  j["total"] = total;
  j["percentage"] = pct;
  return j;
}

// Counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of 4096 bytes
// give 4096000. The cast comes first so that the product is computed in 64 bits. On failure there
// is no value, and extract then leaves free space out of its bound.
std::optional<std::uint64_t> statvfs_free_space(const fs::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// Takes the failure by value so that an I/O error inside it can be moved out.
AppError download_failure_error(utils::DownloadFailure f) {
  using Kind = utils::DownloadFailure::Kind;
  switch (f.kind) {
    case Kind::Connect:
      return format_error("Connection failed: {}", f.message);
    case Kind::Status:
      return format_error("Failed to download model: HTTP {}", utils::status_text(f.status));
    case Kind::Transfer:
      return error_from_message(f.message);
    case Kind::Incomplete:
      return format_error("Download incomplete: expected {} bytes, got {} bytes", f.expected,
                          f.received);
    case Kind::TooLarge:
      return format_error("Download too large: more than the expected {} bytes", f.expected);
    case Kind::Integrity:
      return format_error("Model integrity check failed: expected {}, got {}", f.expected_sha256,
                          f.actual_sha256);
    case Kind::Io:
      if (f.io) return error_from_io_error(std::move(*f.io));
      return error_from_message(f.message);
  }
  return error_from_message(f.message);
}

}  // namespace

// Waits on job_threads_ and not on jobs_, because a job leaves jobs_ before its waiters are
// called, while its detached thread still uses this object. The wait releases the lock, which
// those threads need in order to finish.
ModelManager::~ModelManager() {
  std::unique_lock lock(jobs_mutex_);
  for (auto& [id, job] : jobs_)
    job->stop.request_stop();
  jobs_changed_.wait(lock, [this] { return job_threads_ == 0; });
}

std::set<std::string> ModelManager::downloading_ids() {
  std::lock_guard lock(jobs_mutex_);
  std::set<std::string> ids;
  for (const auto& [id, job] : jobs_)
    ids.insert(id);
  return ids;
}

// Calls `done` at once on the caller's thread when there is nothing to download or no way to do
// it; otherwise the download thread calls it. An engine without local files counts as success.
void ModelManager::start_download(const std::string& id, DownloadDone done) {
  auto info = get_model_info(id);
  if (!info) return done(std::unexpected(model_not_found_error(id)));
  if (info->engine_type == EngineType::GeminiApi) return done({});
  if (!info->url) return done(std::unexpected(error_from_message("No download URL for model")));

  std::shared_ptr<DownloadJob> job;
  {
    // Lookup and insertion share one lock, so two callers asking for the same model cannot both
    // start a thread. job_threads_ goes up here, before the thread exists, so the destructor
    // cannot miss it.
    std::lock_guard lock(jobs_mutex_);
    if (auto it = jobs_.find(id); it != jobs_.end()) {
      it->second->waiters.push_back(std::move(done));  // joins the running download
      return;
    }
    job = std::make_shared<DownloadJob>();
    job->waiters.push_back(std::move(done));
    jobs_.emplace(id, job);
    ++job_threads_;
  }
  std::thread([this, info = std::move(*info), job] {
    pthread_setname_np(pthread_self(), "model-download");
    // Runs without the jobs lock, so others can join or cancel the download meanwhile.
    auto result = run_download(info, job->stop.get_token());
    std::vector<DownloadDone> waiters;
    {
      std::lock_guard lock(jobs_mutex_);
      jobs_.erase(info.id);  // no flag outlives its download
      // Taken under the same lock as the erase: a caller arriving later finds no job and starts a
      // new one, instead of joining a list that nobody will call again.
      waiters = std::move(job->waiters);
    }
    // The waiters run without the lock, so they may call back into the manager. The original error
    // is moved to the last one, and the earlier ones get errors built from its text: of three
    // waiters, the first two get copies of the text.
    for (std::size_t i = 0; i < waiters.size(); ++i) {
      if (result) {
        waiters[i]({});
      } else {
        waiters[i](std::unexpected(i + 1 == waiters.size()
                                       ? std::move(result.error())
                                       : error_from_message(result.error().text())));
      }
    }
    // The last use of the manager by this thread. Notifying under the lock keeps the destructor
    // from returning before notify_all is done.
    std::lock_guard lock(jobs_mutex_);
    --job_threads_;
    jobs_changed_.notify_all();
  }).detach();
}

// Blocks until the callback has run. The promise can live on this stack because get() does not
// return before the value is set, whichever thread sets it.
std::expected<void, AppError> ModelManager::download_model(const std::string& id) {
  std::promise<std::expected<void, AppError>> promise;
  auto future = promise.get_future();
  start_download(id,
                 [&promise](std::expected<void, AppError> r) { promise.set_value(std::move(r)); });
  return future.get();
}

std::expected<void, AppError> ModelManager::run_download(const ModelInfo& info,
                                                         std::stop_token cancel) {
  const std::string& id = info.id;
  fs::path path = models_dir_ / info.filename;
  fs::path partial = models_dir_ / (info.filename + ".partial");
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link counts as an occupied path and
  // ends the job without a transfer. A leftover partial file is removed because get_model_path
  // refuses a model that still has one.
  if (fs::exists(fs::symlink_status(path, ec))) {
    fs::remove(partial, ec);
    update_download_status();
    return {};
  }

  set_downloading(id, true);
  utils::CheckedDownload d;
  d.url = *info.url;
  d.partial = partial;
  // A single file is moved into place by the download routine. An archive stays under its partial
  // name, where extract reads it.
  if (!info.is_directory) d.install_to = path;
  d.sha256 = info.expected_sha256;
  d.size = info.expected_bytes;
  d.cancel = cancel;
  d.stall_timeout = context_.stall_timeout;
  d.log_name = "model " + id;
  d.on_progress = [this, &id](std::uint64_t downloaded, std::uint64_t total, bool last) {
    emit("model-download-progress", progress(id, downloaded, total, last));
  };
  auto result = utils::download_checked(context_.http(), d);
  set_downloading(id, false);
  if (!result) {
    auto error = download_failure_error(std::move(result.error()));
    if (result.error().kind == utils::DownloadFailure::Kind::Connect) {
      logger().error("Failed to connect to download server for model {}: {}", id, error.text());
    } else {
      logger().error("Download of model {} failed: {}", id, error.text());
    }
    return std::unexpected(std::move(error));
  }
  // Waiters see a cancelled download as success, so success alone does not prove that the model is
  // installed.
  if (*result == utils::DownloadOutcome::Cancelled) return {};  // the partial file stays
  if (info.is_directory) {
    if (auto e = extract(info); !e) return std::unexpected(std::move(e.error()));
  }
  {
    // Updated before the completion event, so a listener that asks for the model already sees it
    // as downloaded. The lock is released before the event goes out.
    std::lock_guard c(catalogue_mutex_);
    if (auto it = available_models_.find(id); it != available_models_.end()) {
      it->second.is_downloaded = true;
      it->second.is_downloading = false;
      it->second.partial_size = 0;
    }
  }
  emit("model-download-complete", id);
  logger().info("Successfully downloaded model {} to {}", id, path.string());
  return {};
}

// Unpacks into a sibling folder ending in ".extracting" and renames the result into place, so a
// half-unpacked model never sits under the final name.
std::expected<void, AppError> ModelManager::extract(const ModelInfo& info) {
  const std::string& id = info.id;
  fs::path path = models_dir_ / info.filename;
  fs::path partial = models_dir_ / (info.filename + ".partial");
  fs::path extracting = models_dir_ / (info.filename + ".extracting");
  {
    std::lock_guard lock(extracting_mutex_);
    // While the id is listed, update_download_status leaves the ".extracting" folder alone;
    // without it, that folder would be removed as a leftover.
    extracting_models_.insert(id);
  }
  auto finished = [&] {
    std::lock_guard lock(extracting_mutex_);
    extracting_models_.erase(id);
  };
  emit("model-extraction-started", id);
  logger().info("Extracting archive for directory-based model: {}", id);
  std::error_code ec;
  fs::remove_all(extracting, ec);
  fs::create_directories(extracting, ec);
  if (ec) {
    finished();
    return std::unexpected(io_error(ec));
  }
  // What the archive may unpack to, whether or not a digest vouches for it.
  const auto archive_size = fs::file_size(partial, ec);
  // A size that cannot be read counts as 0, which leaves kMinUnpackBound, rather than multiplying
  // the error value of file_size.
  std::uint64_t bound = std::max(kMinUnpackBound, (ec ? 0 : archive_size) * kMaxUnpackRatio);
  const auto free =
      context_.free_space ? context_.free_space(models_dir_) : statvfs_free_space(models_dir_);
  // Free space at or below the reserve gives a bound of 0 instead of wrapping around, and then any
  // member with data is refused.
  if (free) bound = std::min(bound, *free > kFreeSpaceReserve ? *free - kFreeSpaceReserve : 0);
  if (auto unpacked = unpack_tar_gz(partial, extracting, bound); !unpacked) {
    std::string text = "Failed to extract archive: " + unpacked.error();
    fs::remove_all(extracting, ec);
    // An archive too large for its bounds is refused whole: nothing of it stays.
    if (unpacked.error().starts_with("the archive unpacks to more") ||
        unpacked.error().starts_with("the archive has more")) {
      fs::remove(partial, ec);
    }
    finished();
    nlohmann::ordered_json payload;
    payload["model_id"] = id;
    payload["error"] = text;
    emit("model-extraction-failed", payload);
    return std::unexpected(error_from_message(text));
  }
  std::vector<fs::path> dirs;
  fs::directory_iterator it(extracting, ec);
  if (ec) {
    finished();
    return std::unexpected(io_error(ec));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code t;
    // is_directory follows links, so links are excluded separately.
    if (it->is_directory(t) && !it->is_symlink(t)) dirs.push_back(it->path());
  }
  auto fail = [&](std::error_code e) {
    finished();
    return std::unexpected(io_error(e));
  };
  // An earlier installation goes first, since a folder cannot be renamed onto one that has
  // content.
  if (fs::exists(fs::symlink_status(path, ec))) {
    fs::remove_all(path, ec);
    if (ec) return fail(ec);
  }
  // A single top-level folder becomes the model folder itself, so "m/a.bin" ends up as a.bin
  // directly below the path; loose files beside that folder are dropped. With no folder or
  // several, the whole extraction folder is renamed.
  if (dirs.size() == 1) {
    fs::rename(dirs.front(), path, ec);
    if (ec) return fail(ec);
    fs::remove_all(extracting, ec);
  } else {
    fs::rename(extracting, path, ec);
    if (ec) return fail(ec);
  }
  logger().info("Successfully extracted archive for model: {}", id);
  // Called only after the rename, because from here on update_download_status may remove an
  // ".extracting" folder of this model.
  finished();
  emit("model-extraction-completed", id);
  fs::remove(partial, ec);
  return {};
}

}  // namespace velmo_app_lib::managers::model
