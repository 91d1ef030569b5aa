// Downloads: resumable transfers into "<file>.partial", hashed while the data arrives, then
// moved into place or unpacked.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "desktop/log/log.h"
#include "managers/model/model_manager.h"

namespace velmo_app_lib::managers::model {
namespace fs = std::filesystem;

namespace {

spdlog::logger& logger() {
  return desktop::log::get("velmo_app_lib::managers::model");
}

AppError io_error(int err) {
  return error_from_io_error(IoError::from_errno(err));
}
AppError io_error(std::error_code ec) {
  return error_from_io_error(IoError::from_code(ec));
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { reset(); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void reset() { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  void update(const void* data, std::size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, digest, &len);
    static const char* kHex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
      out += kHex[digest[i] >> 4];
      out += kHex[digest[i] & 15];
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Hashes the first `length` bytes of a file into `sha` (all of it when length is unset).
std::expected<std::uint64_t, AppError> hash_file(const fs::path& path, Sha256& sha,
                                                 std::optional<std::uint64_t> length = {}) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(io_error(errno));
  std::vector<char> block(1 << 20);
  std::uint64_t total = 0;
  while (!length || total < *length) {
    std::size_t want = block.size();
    if (length) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *length - total));
    ssize_t n = ::read(fd, block.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(io_error(err));
    }
    if (n == 0) break;
    sha.update(block.data(), static_cast<std::size_t>(n));
    total += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  return total;
}

// The partial file: appended through a large buffer so that small chunks cost few writes.
class PartialFile {
 public:
  ~PartialFile() { (void)close(); }
  std::expected<void, AppError> open(const fs::path& path, bool append) {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC);
    fd_ = ::open(path.c_str(), flags, 0644);
    if (fd_ < 0) return std::unexpected(io_error(errno));
    buffer_.reserve(kBuffer);
    return {};
  }
  bool is_open() const { return fd_ >= 0; }
  std::expected<void, AppError> write(std::string_view data) {
    if (buffer_.size() + data.size() > kBuffer) {
      if (auto f = flush(); !f) return f;
    }
    if (data.size() >= kBuffer) return write_all(data);
    buffer_.append(data);
    return {};
  }
  std::expected<void, AppError> flush() {
    auto r = write_all(buffer_);
    buffer_.clear();
    return r;
  }
  std::expected<void, AppError> close() {
    if (fd_ < 0) return {};
    auto r = flush();
    if (::close(fd_) != 0 && r) r = std::unexpected(io_error(errno));
    fd_ = -1;
    return r;
  }

 private:
  static constexpr std::size_t kBuffer = 1 << 20;
  std::expected<void, AppError> write_all(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(io_error(errno));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  int fd_ = -1;
  std::string buffer_;
};

nlohmann::ordered_json progress(const std::string& id, std::uint64_t downloaded,
                                std::uint64_t total, bool last) {
  double pct = total == 0 ? (last ? 100.0 : 0.0)
                          : static_cast<double>(downloaded) / static_cast<double>(total) * 100.0;
  nlohmann::ordered_json j;
  j["model_id"] = id;
  j["downloaded"] = downloaded;
  j["total"] = total;
  j["percentage"] = pct;
  return j;
}

// A relative path inside the extraction folder, or none for a path that would leave it.
bool safe_member_path(std::string_view p) {
  if (p.empty() || p.front() == '/') return false;
  std::size_t at = 0;
  while (at <= p.size()) {
    std::size_t slash = p.find('/', at);
    std::string_view part = p.substr(at, slash == std::string_view::npos ? p.npos : slash - at);
    if (part == "..") return false;
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return true;
}

std::expected<void, std::string> unpack_tar_gz(const fs::path& archive_path,
                                               const fs::path& target) {
  archive* in = archive_read_new();
  archive_read_support_filter_gzip(in);
  archive_read_support_format_tar(in);
  archive* out = archive_write_disk_new();
  // Member names are checked below and joined to the target, so the written paths are absolute
  // by construction; the disk writer still refuses ".." and writing through symbolic links.
  archive_write_disk_set_options(out, ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                          ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                          ARCHIVE_EXTRACT_NO_OVERWRITE);
  auto done = [&](std::expected<void, std::string> r) {
    archive_read_free(in);
    archive_write_free(out);
    return r;
  };
  if (archive_read_open_filename(in, archive_path.c_str(), 1 << 20) != ARCHIVE_OK) {
    return done(std::unexpected(std::string(archive_error_string(in))));
  }
  archive_entry* entry = nullptr;
  while (true) {
    int r = archive_read_next_header(in, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      return done(std::unexpected(std::string(archive_error_string(in))));
    }
    std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    while (name.starts_with("./"))
      name.erase(0, 2);
    if (name.empty()) continue;  // the archive's own "./"
    auto type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR) {
      return done(std::unexpected("refusing the link or special file " + name));
    }
    if (archive_entry_hardlink(entry) != nullptr) {
      return done(std::unexpected("refusing the link " + name));
    }
    if (!safe_member_path(name)) {
      return done(std::unexpected("refusing the path " + name + " outside the model folder"));
    }
    std::string dest = (target / name).string();
    archive_entry_set_pathname(entry, dest.c_str());
    archive_entry_set_perm(entry, type == AE_IFDIR ? 0755 : 0644);
    if (archive_write_header(out, entry) != ARCHIVE_OK) {
      return done(std::unexpected(std::string(archive_error_string(out))));
    }
    const void* buf;
    size_t size;
    la_int64_t offset;
    while ((r = archive_read_data_block(in, &buf, &size, &offset)) == ARCHIVE_OK) {
      if (archive_write_data_block(out, buf, size, offset) != ARCHIVE_OK) {
        return done(std::unexpected(std::string(archive_error_string(out))));
      }
    }
    if (r != ARCHIVE_EOF) return done(std::unexpected(std::string(archive_error_string(in))));
    if (archive_write_finish_entry(out) != ARCHIVE_OK) {
      return done(std::unexpected(std::string(archive_error_string(out))));
    }
  }
  return done({});
}

}  // namespace

std::expected<void, AppError> ModelManager::download_model(const std::string& id) {
  auto info = get_model_info(id);
  if (!info) return std::unexpected(model_not_found_error(id));
  if (info->engine_type == EngineType::GeminiApi) return {};
  if (!info->url) return std::unexpected(error_from_message("No download URL for model"));

  // One transfer per model: a second request waits for the first, then finds its result.
  auto lock = transfer_lock(id);
  std::lock_guard transfer_guard(*lock);

  fs::path path = models_dir_ / info->filename;
  fs::path partial = models_dir_ / (info->filename + ".partial");
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path, ec))) {
    fs::remove(partial, ec);
    update_download_status();
    return {};
  }

  auto source = std::make_shared<std::stop_source>();
  set_downloading(id, true);
  {
    std::lock_guard c(cancel_mutex_);
    cancel_flags_[id] = source;
  }
  auto result = transfer(*info, source->get_token());
  set_downloading(id, false);
  if (!result) return std::unexpected(std::move(result.error()));
  if (!*result) return {};  // cancelled: the partial file stays for a resume
  {
    std::lock_guard c(catalogue_mutex_);
    if (auto it = available_models_.find(id); it != available_models_.end()) {
      it->second.is_downloaded = true;
      it->second.is_downloading = false;
      it->second.partial_size = 0;
    }
  }
  {
    std::lock_guard c(cancel_mutex_);
    cancel_flags_.erase(id);
  }
  emit("model-download-complete", id);
  logger().info("Successfully downloaded model {} to {}", id, path.string());
  return {};
}

std::expected<bool, AppError> ModelManager::transfer(const ModelInfo& info,
                                                     std::stop_token cancel) {
  const std::string& id = info.id;
  fs::path path = models_dir_ / info.filename;
  fs::path partial = models_dir_ / (info.filename + ".partial");
  std::error_code ec;

  std::uint64_t offset = 0;
  if (fs::exists(fs::symlink_status(partial, ec))) {
    offset = fs::file_size(partial, ec);
    if (ec) return std::unexpected(io_error(ec));
    logger().info("Resuming download of model {} from byte {}", id, offset);
  } else {
    logger().info("Starting fresh download of model {} from {}", id, *info.url);
  }

  Sha256 sha;
  if (offset > 0 && info.expected_sha256) {
    auto hashed = hash_file(partial, sha, offset);
    if (!hashed) return std::unexpected(std::move(hashed.error()));
  }

  PartialFile file;
  std::uint64_t downloaded = offset, total = offset;
  bool has_length = false;
  bool restart = false;
  std::optional<AppError> write_failure;
  auto last_event = std::chrono::steady_clock::now();

  auto send = [&](bool with_range) {
    utils::HttpRequest req;
    req.url = *info.url;
    if (with_range) req.range_from = offset;
    req.cancel = cancel;
    req.stall_timeout = context_.stall_timeout;
    req.deadline = std::chrono::hours(24);  // a large model on a slow line; stalls end it sooner
    req.on_head = [&](const utils::HttpResponseHead& head) {
      if (offset > 0 && head.status == 200) {
        restart = true;  // the server ignored the range
        return false;
      }
      if (head.status < 200 || head.status > 299) return true;  // collected, not written
      auto length = head.content_length();
      has_length = length.has_value();
      total = offset + length.value_or(0);
      downloaded = offset;
      if (auto opened = file.open(partial, offset > 0); !opened) {
        write_failure = std::move(opened.error());
        return false;
      }
      emit("model-download-progress", progress(id, downloaded, total, false));
      last_event = std::chrono::steady_clock::now();
      return true;
    };
    req.on_body = [&](std::string_view chunk) {
      if (cancel.stop_requested()) return false;
      if (auto w = file.write(chunk); !w) {
        write_failure = std::move(w.error());
        return false;
      }
      if (info.expected_sha256) sha.update(chunk.data(), chunk.size());
      downloaded += chunk.size();
      auto now = std::chrono::steady_clock::now();
      if (now - last_event >= std::chrono::milliseconds(100)) {
        emit("model-download-progress", progress(id, downloaded, total, false));
        last_event = now;
      }
      return true;
    };
    return context_.http().send(req);
  };

  auto response = send(offset > 0);
  if (restart) {
    logger().warn("Server doesn't support range requests for model {}, restarting download", id);
    fs::remove(partial, ec);
    offset = 0;
    restart = false;
    sha.reset();
    response = send(false);
    if (!response && !response.error().head && !cancel.stop_requested()) {
      logger().error("Failed to reconnect for model {}: {}", id, response.error().message);
      return std::unexpected(format_error("Connection failed: {}", response.error().message));
    }
  }

  auto closed = file.close();  // what arrived stays on disk, also on failure
  if (write_failure) return std::unexpected(std::move(*write_failure));
  if (cancel.stop_requested()) {
    logger().info("Download cancelled for: {}", id);
    std::lock_guard c(cancel_mutex_);
    cancel_flags_.erase(id);
    return false;
  }
  if (!response) {
    const auto& err = response.error();
    if (!err.head) {
      logger().error("Failed to connect to download server for model {}: {}", id, err.message);
      return std::unexpected(format_error("Connection failed: {}", err.message));
    }
    return std::unexpected(error_from_message(err.message));
  }
  if (!closed) return std::unexpected(std::move(closed.error()));

  bool already_complete = false;
  int status = response->status();
  if (status == 416 && offset > 0) {
    // The partial file already holds the whole model: verify and install it.
    already_complete = true;
    has_length = false;
    downloaded = total = offset;
  } else if (status < 200 || status > 299) {
    return std::unexpected(
        format_error("Failed to download model: HTTP {}", utils::status_text(status)));
  }
  if (!already_complete) emit("model-download-progress", progress(id, downloaded, total, true));

  if (has_length) {
    auto actual = fs::file_size(partial, ec);
    if (ec) return std::unexpected(io_error(ec));
    if (actual != total) {
      fs::remove(partial, ec);
      return std::unexpected(
          format_error("Download incomplete: expected {} bytes, got {} bytes", total, actual));
    }
  }

  if (info.expected_sha256) {
    logger().info("Verifying SHA256 integrity of downloaded model {}", id);
    if (already_complete) {
      sha.reset();
      if (auto h = hash_file(partial, sha); !h) return std::unexpected(std::move(h.error()));
    }
    std::string got = sha.hex();
    if (got != *info.expected_sha256) {
      fs::remove(partial, ec);
      return std::unexpected(format_error("Model integrity check failed: expected {}, got {}",
                                          *info.expected_sha256, got));
    }
    logger().info("SHA256 verified for model {}", id);
  }

  if (info.is_directory) {
    if (auto e = extract(info); !e) return std::unexpected(std::move(e.error()));
    return true;
  }
  fs::rename(partial, path, ec);
  if (ec) return std::unexpected(io_error(ec));
  return true;
}

std::expected<void, AppError> ModelManager::extract(const ModelInfo& info) {
  const std::string& id = info.id;
  fs::path path = models_dir_ / info.filename;
  fs::path partial = models_dir_ / (info.filename + ".partial");
  fs::path extracting = models_dir_ / (info.filename + ".extracting");
  {
    std::lock_guard lock(extracting_mutex_);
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
  if (auto unpacked = unpack_tar_gz(partial, extracting); !unpacked) {
    std::string text = "Failed to extract archive: " + unpacked.error();
    fs::remove_all(extracting, ec);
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
    if (it->is_directory(t) && !it->is_symlink(t)) dirs.push_back(it->path());
  }
  auto fail = [&](std::error_code e) {
    finished();
    return std::unexpected(io_error(e));
  };
  if (fs::exists(fs::symlink_status(path, ec))) {
    fs::remove_all(path, ec);
    if (ec) return fail(ec);
  }
  if (dirs.size() == 1) {
    fs::rename(dirs.front(), path, ec);
    if (ec) return fail(ec);
    fs::remove_all(extracting, ec);
  } else {
    fs::rename(extracting, path, ec);
    if (ec) return fail(ec);
  }
  logger().info("Successfully extracted archive for model: {}", id);
  finished();
  emit("model-extraction-completed", id);
  fs::remove(partial, ec);
  return {};
}

}  // namespace velmo_app_lib::managers::model
