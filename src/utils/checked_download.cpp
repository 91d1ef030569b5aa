/*
 * Downloads one file into a partial file, continuing from bytes already on disk where the result
 * can be checked, then verifies it and installs it if asked. A single-use Run does the work: go()
 * picks the starting offset, hashes the bytes already there when a digest is given, calls send()
 * and sorts out how it ended. The callbacks set up in send() write and hash the chunks; when they
 * stop a transfer they leave the reason in Run's fields, which go() then tests in a fixed order.
 * finish() measures the file on disk, so the buffered writer must be closed before it runs.
 */
#include "utils/checked_download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>
#include <vector>

#include "desktop/files/atomic_file.h"
#include "desktop/log/log.h"

namespace velmo_app_lib::utils {
namespace {

namespace fs = std::filesystem;

constinit desktop::log::Target logger{"velmo_app_lib::utils::download"};

// A running SHA-256 over OpenSSL's digest context, which it owns. hex() finalises the context, so
// reset() must come before any further update(). Copying is deleted because two objects would free
// the same context.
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
    // Two digits for each byte, high half first: 0xA5 becomes "a5", so the 32-byte digest gives 64
    // characters.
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
std::expected<std::uint64_t, IoError> hash_file(const fs::path& path, Sha256& sha,
                                                std::optional<std::uint64_t> length = {}) {
  // O_NOFOLLOW makes a symbolic link as the last path component an error instead of hashing
  // whatever it points to.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  std::vector<char> block(1 << 20);
  std::uint64_t total = 0;
  while (!length || total < *length) {
    std::size_t want = block.size();
    // Never reads past `length`: with 1500000 bytes asked for and a full first read of 1048576,
    // the second asks for 451424. A file that ends earlier ends the loop without an error, and the
    // returned total is then smaller than `length`.
    if (length) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *length - total));
    const ssize_t n = ::read(fd, block.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close() may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(IoError::from_errno(err));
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
  std::expected<void, IoError> open(const fs::path& path, bool append) {
    // Appending keeps the bytes a resume builds on; otherwise O_TRUNC empties a leftover file,
    // even one that an earlier remove_file() failed to delete.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC);
    fd_ = ::open(path.c_str(), flags, 0644);
    if (fd_ < 0) return std::unexpected(IoError::from_errno(errno));
    buffer_.reserve(kBuffer);
    return {};
  }
  std::expected<void, IoError> write(std::string_view data) {
    // Flushing before a chunk that does not fit keeps the bytes in order: when the chunk is large
    // enough to bypass the buffer below, nothing older is still waiting in it.
    if (buffer_.size() + data.size() > kBuffer) {
      if (auto f = flush(); !f) return f;
    }
    if (data.size() >= kBuffer) return write_all(data);
    buffer_.append(data);
    return {};
  }
  // Writes out what is buffered and closes the descriptor, returning the first error of the two. A
  // second call, such as the destructor's, finds fd_ at -1 and does nothing. Callers that need to
  // know about a failed last write must call it themselves, because the destructor drops the
  // result.
  std::expected<void, IoError> close() {
    if (fd_ < 0) return {};
    auto r = flush();
    if (::close(fd_) != 0 && r) r = std::unexpected(IoError::from_errno(errno));
    fd_ = -1;
    return r;
  }

 private:
  static constexpr std::size_t kBuffer = 1 << 20;
  std::expected<void, IoError> flush() {
    auto r = write_all(buffer_);
    // Cleared even after a failed write: part of the buffer may already be in the file, and a
    // later close() would otherwise append those bytes again.
    buffer_.clear();
    return r;
  }
  std::expected<void, IoError> write_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(IoError::from_errno(errno));
      }
      // write() may take fewer bytes than offered; the loop goes on with the rest.
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  int fd_ = -1;
  std::string buffer_;
};

// The size of a regular file. lstat does not follow links, so a symbolic link, a directory and a
// missing path all give nullopt.
std::optional<std::uint64_t> file_size_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// Best effort: errors are dropped, and a file that is already gone is not one.
void remove_file(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// The first byte position of a "Content-Range: bytes A-B/T" header, if it has one.
std::optional<std::uint64_t> range_start(const HttpResponseHead& head) {
  auto value = head.header("Content-Range");
  if (!value || !value->starts_with("bytes ")) return std::nullopt;
  std::uint64_t start = 0;
  const char* b = value->data() + 6;
  const char* e = value->data() + value->size();
  const auto [end, ec] = std::from_chars(b, e, start);
  if (ec != std::errc() || end == e || *end != '-') return std::nullopt;
  return start;
}

DownloadFailure io_failure(IoError io) {
  DownloadFailure f{DownloadFailure::Kind::Io};
  // Copied before `io` is moved from on the next line.
  f.message = io.message;
  f.io = std::move(io);
  return f;
}

// The state of one download, used for a single go(). It keeps references to the client and the
// description, so both must outlive it.
class Run {
 public:
  Run(HttpClient& http, const CheckedDownload& d) : http_(http), d_(d) {}

  std::expected<DownloadOutcome, DownloadFailure> go() {
    offset_ = starting_offset();
    // A size of 0 with nothing on disk does not count as whole: the request is still made, and
    // that creates the empty file.
    if (d_.size && offset_ == *d_.size && offset_ > 0) {
      // Already whole: only the checks remain.
      downloaded_ = offset_;
      return finish(true);
    }
    if (d_.sha256 && offset_ > 0) {
      // Feeds the kept prefix to the digest, so that the chunks hashed on arrival continue it and
      // the whole file need not be read again at the end.
      if (auto h = hash_file(d_.partial, sha_, offset_); !h) {
        return std::unexpected(io_failure(std::move(h.error())));
      }
    }
    auto response = send(offset_ > 0);
    // on_head stopped the ranged request, so `response` holds just that cancellation and is
    // replaced. The prefix must leave both the digest and the disk before the second request. That
    // one carries no range, so restart_ cannot be set again and there is at most one restart.
    if (restart_) {
      logger().warn(
          "The server ignored the range request for {}; downloading it again from the "
          "start",
          d_.log_name);
      restart_ = false;
      offset_ = 0;
      sha_.reset();
      remove_file(d_.partial);
      response = send(false);
    }
    auto closed = file_.close();  // what arrived stays on disk, also on failure
    // A callback that returns false makes the client report a cancellation, whatever the cause.
    // The recorded causes are therefore tested before the response itself; otherwise a full disk
    // would look like a broken transfer.
    if (write_failure_) return std::unexpected(io_failure(std::move(*write_failure_)));
    if (too_large_) {
      remove_file(d_.partial);
      DownloadFailure f{DownloadFailure::Kind::TooLarge};
      f.expected = limit_;
      f.received = downloaded_ + overflow_;
      return std::unexpected(std::move(f));
    }
    // Tested before the response, because a stop request also ends send() with an error, which
    // would be reported below as a failed transfer.
    if (d_.cancel.stop_requested()) {
      logger().info("Download cancelled for: {}", d_.log_name);
      return DownloadOutcome::Cancelled;
    }
    if (announced_mismatch_) {
      // The server announces another size than the one expected: not the file we want.
      DownloadFailure f{DownloadFailure::Kind::Incomplete};
      f.expected = *d_.size;
      f.received = *announced_mismatch_;
      return std::unexpected(std::move(f));
    }
    if (!response) {
      // An error that carries a head came after the answer had begun; without one, no final answer
      // arrived.
      DownloadFailure f{response.error().head ? DownloadFailure::Kind::Transfer
                                              : DownloadFailure::Kind::Connect};
      f.message = response.error().message;
      return std::unexpected(std::move(f));
    }
    // The last buffered bytes are written in close(), so a write error may first show here, after
    // a transfer that succeeded.
    if (!closed) return std::unexpected(io_failure(std::move(closed.error())));
    const int status = response->status();
    // 416 means that the server has nothing from offset_ on. After a restart offset_ is 0, and the
    // status is then an ordinary error.
    if (status == 416 && offset_ > 0) {
      // The partial file may already hold the whole file: only a digest can tell.
      if (!d_.sha256) {
        remove_file(d_.partial);
        DownloadFailure f{DownloadFailure::Kind::Incomplete};
        f.expected = d_.size.value_or(0);
        f.received = offset_;
        return std::unexpected(std::move(f));
      }
      downloaded_ = offset_;
      // The digest holds the prefix at this point; finish(true) reads the file from its start.
      sha_.reset();
      return finish(true);
    }
    if (status < 200 || status > 299) {
      DownloadFailure f{DownloadFailure::Kind::Status};
      f.status = status;
      return std::unexpected(std::move(f));
    }
    return finish(false);
  }

 private:
  // Decides how many bytes to keep, and removes a leftover that cannot be continued. With a size
  // of 1000, 400 bytes on disk give 400, 1000 give 1000 (go() then skips the request), and 1200
  // are discarded.
  std::uint64_t starting_offset() {
    auto existing = file_size_of(d_.partial);
    if (!existing) {
      // symlink_status sees a dangling link too. Left in place, a link would make the O_NOFOLLOW
      // open fail.
      if (fs::exists(fs::symlink_status(d_.partial))) remove_file(d_.partial);  // not a file
      logger().info("Starting fresh download of {} from {}", d_.log_name, redact_url(d_.url));
      return 0;
    }
    const bool checkable = d_.size || d_.sha256;
    if (!d_.resume || !checkable || (d_.size && *existing > *d_.size)) {
      // Nothing could check what a resume would add to it (or it is longer than the file).
      logger().info("Discarding the partial download of {} and starting from zero", d_.log_name);
      remove_file(d_.partial);
      return 0;
    }
    if (*existing > 0) {
      logger().info("Resuming download of {} from byte {}", d_.log_name, *existing);
    }
    return *existing;
  }

  // The total for progress and the final size check; 0 stands for unknown, also when limit_ is
  // merely the cap from max_size.
  std::uint64_t known_total() const { return limit_is_exact_ ? limit_ : 0; }

  void report(bool last) {
    if (!d_.on_progress) return;
    std::uint64_t total = known_total();
    d_.on_progress(total > 0 ? std::min(downloaded_, total) : downloaded_, total, last);
  }

  // Sends one request, from offset_ on or for the whole file. The callbacks run on this thread
  // while http_.send() waits, so they change the fields without a lock.
  std::expected<HttpResponse, HttpError> send(bool with_range) {
    HttpRequest req;
    req.url = d_.url;
    req.check_address = d_.check_address;
    if (with_range) req.range_from = offset_;
    req.cancel = d_.cancel;
    req.stall_timeout = d_.stall_timeout;
    req.deadline = d_.deadline;
    req.on_head = [this, with_range](const HttpResponseHead& head) {
      // Must come before the file is opened, or bytes from another position would be appended to
      // the prefix. With offset_ at 400, a 200 or a 206 starting at 0 restarts; a 206 without a
      // readable Content-Range is taken to start at 400.
      if (with_range && (head.status == 200 ||
                         (head.status == 206 && range_start(head).value_or(offset_) != offset_))) {
        restart_ = true;  // the range was ignored or answered from elsewhere
        return false;
      }
      // The limit and the partial file stay untouched, so an error status does not damage what a
      // later resume needs.
      if (head.status < 200 || head.status > 299) return true;  // collected, not written
      const std::uint64_t start = with_range ? offset_ : 0;
      const auto length = head.content_length();
      if (d_.size) {
        limit_ = *d_.size;
        limit_is_exact_ = true;
        // Content-Length covers just this answer: resuming at 400 with 600 announced means a file
        // of 1000.
        if (length && start + *length != *d_.size) {
          announced_mismatch_ = start + *length;
          return false;
        }
      } else if (length) {
        // With max_size 1000 and 1500 announced, the limit is 1000 and not exact: progress shows
        // no total, and the chunk that crosses 1000 ends the transfer.
        limit_ = std::min(start + *length, d_.max_size);
        limit_is_exact_ = start + *length <= d_.max_size;
      } else {
        limit_ = d_.max_size;
        limit_is_exact_ = false;
      }
      downloaded_ = start;
      if (auto opened = file_.open(d_.partial, start > 0); !opened) {
        write_failure_ = std::move(opened.error());
        return false;
      }
      report(false);
      last_report_ = std::chrono::steady_clock::now();
      return true;
    };
    req.on_body = [this](std::string_view chunk) {
      if (d_.cancel.stop_requested()) return false;
      // Tested before writing, so a chunk that crosses the limit is refused whole. With a limit of
      // 1000 and 900 received, a chunk of 150 is refused and go() reports 1050 received.
      if (chunk.size() > limit_ - downloaded_) {
        too_large_ = true;
        overflow_ = chunk.size();
        return false;
      }
      if (auto w = file_.write(chunk); !w) {
        write_failure_ = std::move(w.error());
        return false;
      }
      // Hashed after the write was accepted, so the digest covers the same bytes as the file and
      // its buffer.
      if (d_.sha256) sha_.update(chunk.data(), chunk.size());
      downloaded_ += chunk.size();
      const auto now = std::chrono::steady_clock::now();
      if (now - last_report_ >= d_.progress_interval) {
        report(false);
        last_report_ = now;
      }
      return true;
    };
    return http_.send(req);
  }

  // `hash_whole_file`: the bytes were not hashed as they arrived (a file found complete).
  std::expected<DownloadOutcome, DownloadFailure> finish(bool hash_whole_file) {
    const auto actual = file_size_of(d_.partial).value_or(0);
    // Comes before the checks, so a last progress call does not mean that the file was verified. A
    // file found complete gets no progress call.
    if (!hash_whole_file) report(true);
    const std::uint64_t expected = d_.size ? *d_.size : known_total();
    // A given size of 0 is still checked, while a 0 from known_total() skips the comparison.
    if ((expected > 0 || d_.size) && actual != expected) {
      remove_file(d_.partial);
      DownloadFailure f{DownloadFailure::Kind::Incomplete};
      f.expected = expected;
      f.received = actual;
      return std::unexpected(std::move(f));
    }
    if (d_.sha256) {
      logger().info("Verifying SHA256 integrity of {}", d_.log_name);
      if (hash_whole_file) {
        sha_.reset();
        if (auto h = hash_file(d_.partial, sha_); !h) {
          return std::unexpected(io_failure(std::move(h.error())));
        }
      }
      std::string got = sha_.hex();
      // A plain text comparison with lower-case digits: an expected digest in upper case would not
      // match, and the file would be removed.
      if (got != *d_.sha256) {
        remove_file(d_.partial);
        DownloadFailure f{DownloadFailure::Kind::Integrity};
        f.expected_sha256 = *d_.sha256;
        f.actual_sha256 = std::move(got);
        return std::unexpected(std::move(f));
      }
      logger().info("SHA256 verified for {}", d_.log_name);
    }
    if (!d_.install_to.empty()) {
      if (auto installed = desktop::files::install_file(d_.partial, d_.install_to); !installed) {
        DownloadFailure f{DownloadFailure::Kind::Io};
        // Here `io` stays unset, unlike in io_failure(); the reason is in `message` alone.
        f.message = installed.error();
        return std::unexpected(std::move(f));
      }
    }
    return DownloadOutcome::Complete;
  }

  HttpClient& http_;
  const CheckedDownload& d_;
  Sha256 sha_;
  PartialFile file_;
  // The bytes kept from an earlier download, and where the ranged request starts; 0 after a
  // restart.
  std::uint64_t offset_ = 0;
  // Counts from the start of the file, resumed bytes included.
  std::uint64_t downloaded_ = 0;
  // The most bytes the file may reach, set in on_head for a 2xx answer.
  std::uint64_t limit_ = 0;
  bool limit_is_exact_ = false;
  std::uint64_t overflow_ = 0;
  bool restart_ = false;
  bool too_large_ = false;
  // The whole size implied by the answer, set when it differs from the given size.
  std::optional<std::uint64_t> announced_mismatch_;
  // Also set when the partial file could not be opened.
  std::optional<IoError> write_failure_;
  std::chrono::steady_clock::time_point last_report_{};
};

}  // namespace

std::expected<DownloadOutcome, DownloadFailure> download_checked(HttpClient& http,
                                                                 const CheckedDownload& d) {
  return Run(http, d).go();
}

// Hashes the whole file with a fresh digest; a path that is itself a symbolic link gives an error.
std::expected<std::string, IoError> sha256_of_file(const std::filesystem::path& path) {
  Sha256 sha;
  if (auto h = hash_file(path, sha); !h) return std::unexpected(std::move(h.error()));
  return sha.hex();
}

}  // namespace velmo_app_lib::utils
