/*
 * Replaces, extends, installs and reads whole files. A write resolves links to the real target,
 * takes that target's mutex, fills a temporary file in the same folder, flushes it and renames it
 * into place, so a reader sees either the old contents or the new ones. Until the final release
 * the TempFile destructor removes the temporary, which is why each step can simply return its
 * error. Reads go through the same chunk loop as appends, with a sink that enforces the size
 * bound.
 */
#include "desktop/files/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <random>
#include <system_error>

namespace desktop::files {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTempMarker = ".tmp-";
constexpr int kMaxLinks = 40;

std::string reason(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// Reads `fd` to its end, handing each chunk to `sink`: 0, the errno of a failed read, or -1 when
// the sink stopped.
int read_chunks(int fd, const std::function<bool(std::string_view)>& sink) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    // A stopped sink gives -1, which cannot be mistaken for an errno since those are positive;
    // callers test the sign.
    if (!sink(std::string_view(buffer, static_cast<std::size_t>(n)))) return -1;
  }
}

// Writes of one file are serialised through one of these, chosen by the target's path.
std::mutex& lock_for(const fs::path& target) {
  // A fixed pool instead of one mutex per file: two targets may hash to the same slot and then
  // merely wait for each other. A write holds just one of these at a time, so sharing a slot
  // cannot deadlock.
  static std::array<std::mutex, 64> locks;
  return locks[std::hash<std::string>{}(target.string()) % locks.size()];
}

// The process id separates running processes, the counter separates calls within one, and the
// random salt makes a clash unlikely when a process id is used again. In process 4321 the first
// suffix starts with ".tmp-4321-1-", followed by eight hex digits.
std::string temp_suffix() {
  static std::atomic<std::uint64_t> counter{0};
  static const std::uint64_t salt = [] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }();
  const std::uint64_t n = ++counter;
  return fmt::format("{}{}-{}-{:08x}", kTempMarker, ::getpid(), n,
                     static_cast<std::uint32_t>((salt ^ (n * 0x9e3779b97f4a7c15ull)) >> 16));
}

// An open temporary file, removed again unless released.
class TempFile {
 public:
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  std::expected<void, std::string> create(const fs::path& target, mode_t mode) {
    for (int attempt = 0; attempt < 16; ++attempt) {
      fs::path candidate = target;
      // Appends to the file name without a separator, so the temporary lies in the target's own
      // folder; rename and link work only within one file system.
      candidate += temp_suffix();
      fd_ = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
      if (fd_ >= 0) {
        // Set only once O_EXCL has created the file, so the destructor cannot unlink a file that
        // belongs to someone else.
        path_ = std::move(candidate);
        return {};
      }
      // Only a name already taken is worth another suffix; other errors, such as a missing folder,
      // would repeat on all 16 attempts.
      if (errno != EEXIST) {
        return std::unexpected(fmt::format("cannot create a temporary file beside '{}': {}",
                                           target.string(), reason(errno)));
      }
    }
    return std::unexpected(fmt::format("cannot create a temporary file beside '{}': {}",
                                       target.string(), reason(EEXIST)));
  }
  std::expected<void, std::string> write(std::string_view data) {
    while (!data.empty()) {
      // write may accept less than it was given; the loop drops the accepted part and continues
      // with the rest.
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(fmt::format("cannot write '{}': {}", path_.string(), reason(errno)));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  // Copies what `source` holds (an absent file adds nothing).
  std::expected<void, std::string> copy_from(const fs::path& source) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
      if (errno == ENOENT) return {};
      return std::unexpected(fmt::format("cannot read '{}': {}", source.string(), reason(errno)));
    }
    // Starts as success, so an empty source, for which the sink is not called, reports no error.
    std::expected<void, std::string> written;
    const int err = read_chunks(in, [&](std::string_view chunk) {
      written = write(chunk);
      return written.has_value();
    });
    ::close(in);
    if (err > 0) {
      return std::unexpected(fmt::format("cannot read '{}': {}", source.string(), reason(err)));
    }
    // Reached with err 0 or -1. After -1 it carries the write error that stopped the copy.
    return written;
  }
  // Gives the file the mode and owner of the file it replaces.
  void take_attributes_of(const struct stat& existing) {
    ::fchmod(fd_, existing.st_mode & 07777);
    struct stat own {};
    if (::fstat(fd_, &own) == 0 && (own.st_uid != existing.st_uid || own.st_gid != existing.st_gid))
      (void)::fchown(fd_, existing.st_uid, existing.st_gid);  // allowed only to some users
  }
  std::expected<void, std::string> finish() {
    // The data must be on disk before the rename; otherwise a crash could leave the target's name
    // on a file whose contents were not yet stored.
    if (::fsync(fd_) != 0) {
      return std::unexpected(fmt::format("cannot flush '{}': {}", path_.string(), reason(errno)));
    }
    // The member is cleared before close, so the destructor does not close the same number again,
    // which another thread may have been given by then.
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
      return std::unexpected(fmt::format("cannot flush '{}': {}", path_.string(), reason(errno)));
    }
    return {};
  }
  const fs::path& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  int fd_ = -1;
  fs::path path_;
};

// Flushes the folder entry, so that the new name itself survives a crash. This is best effort: the
// file is already in place, so a failure here is not reported.
void sync_folder(const fs::path& file) {
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

std::expected<void, std::string> rename_into_place(const fs::path& from, const fs::path& to,
                                                   bool replace) {
  if (replace) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return std::unexpected(fmt::format("cannot replace '{}': {}", to.string(), reason(errno)));
    }
  } else {
    // link() refuses an existing name, so a file that appeared meanwhile is never replaced.
    if (::link(from.c_str(), to.c_str()) != 0) {
      return std::unexpected(fmt::format("cannot create '{}': {}", to.string(), reason(errno)));
    }
    ::unlink(from.c_str());
  }
  sync_folder(to);
  return {};
}

std::expected<void, std::string> write_impl(const fs::path& path, std::string_view contents,
                                            const AtomicWriteOptions& options, bool append) {
  auto target = resolve_write_target(path);
  if (!target) return std::unexpected(target.error());
  // Held from the existence check to the rename. An append copies the old contents under it, so
  // two appends in this process cannot both start from the same state and drop one addition.
  // Locking the resolved target lets a link and its file share one mutex.
  std::lock_guard guard(lock_for(*target));

  struct stat existing {};
  const bool exists = ::stat(target->c_str(), &existing) == 0;
  if (exists && !S_ISREG(existing.st_mode)) {
    return std::unexpected(fmt::format("'{}' is not a regular file", target->string()));
  }
  if (exists && options.no_replace) {
    return std::unexpected(fmt::format("cannot create '{}': {}", target->string(), reason(EEXIST)));
  }
  TempFile temp;
  // A replacement starts as 0600, so its contents are not open to other users before it receives
  // the old file's mode and owner.
  if (auto c = temp.create(*target, exists ? 0600 : options.new_file_mode); !c) return c;
  if (append && exists) {
    if (auto copied = temp.copy_from(*target); !copied) return copied;
  }
  if (auto w = temp.write(contents); !w) return w;
  // Comes before finish, which flushes and then closes the descriptor that fchmod and fchown need.
  if (exists) temp.take_attributes_of(existing);
  if (auto f = temp.finish(); !f) return f;
  // With no_replace the earlier check is only a quick refusal; the link step decides, should the
  // file appear in between.
  if (auto r = rename_into_place(temp.path(), *target, !options.no_replace); !r) return r;
  // The temporary name is gone by now, so the destructor must not try to unlink it.
  temp.release();
  return {};
}

}  // namespace

std::expected<fs::path, std::string> resolve_write_target(const fs::path& path) {
  fs::path current = path;
  // The bound is inclusive: a chain of 40 links passes because the 41st look finds the file, while
  // a longer chain or a loop ends in ELOOP.
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      // A link whose target is missing also ends here, so a write creates the file the link points
      // to and keeps the link.
      if (errno == ENOENT) return current;
      return std::unexpected(
          fmt::format("cannot inspect '{}': {}", current.string(), reason(errno)));
    }
    if (!S_ISLNK(st.st_mode)) return current;
    std::error_code ec;
    fs::path next = fs::read_symlink(current, ec);
    if (ec) {
      return std::unexpected(
          fmt::format("cannot read the link '{}': {}", current.string(), ec.message()));
    }
    // A relative link counts from its own folder: "/cfg/s.json" pointing to "../data/s.json" gives
    // "/data/s.json".
    current = next.is_absolute() ? next : current.parent_path() / next;
    current = current.lexically_normal();
  }
  return std::unexpected(fmt::format("cannot write '{}': {}", path.string(), reason(ELOOP)));
}

std::expected<void, std::string> write_file_atomically(const fs::path& path,
                                                       std::string_view contents,
                                                       const AtomicWriteOptions& options) {
  return write_impl(path, contents, options, false);
}

std::expected<void, std::string> append_file_atomically(const fs::path& path,
                                                        std::string_view contents,
                                                        const AtomicWriteOptions& options) {
  AtomicWriteOptions o = options;
  // An append has to replace the existing file with its longer copy, so a caller's no_replace is
  // dropped.
  o.no_replace = false;
  return write_impl(path, contents, o, true);
}

// Unlike the write functions, this does not resolve `to`: a symbolic link there is itself replaced
// by the rename.
std::expected<void, std::string> install_file(const fs::path& from, const fs::path& to,
                                              bool replace) {
  const int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    return std::unexpected(fmt::format("cannot open '{}': {}", from.string(), reason(errno)));
  const bool synced = ::fsync(fd) == 0;
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (!synced)
    return std::unexpected(fmt::format("cannot flush '{}': {}", from.string(), reason(err)));
  return rename_into_place(from, to, replace);
}

std::expected<std::string, ReadFailure> read_file_bounded(const fs::path& path,
                                                          std::uint64_t max_bytes) {
  const auto failure = [](int err) {
    return std::unexpected(ReadFailure{std::error_code(err, std::generic_category()), reason(err)});
  };
  const auto too_large = [&] {
    return std::unexpected(ReadFailure{std::make_error_code(std::errc::file_too_large),
                                       fmt::format("the file is larger than {} bytes", max_bytes)});
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return failure(err);
  }
  // Size is checked up front only for regular files, because st_size says nothing useful about a
  // pipe or device; those are bounded by the sink below.
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return too_large();
  }
  std::string out;
  if (S_ISREG(st.st_mode)) out.reserve(static_cast<std::size_t>(st.st_size));
  const int err = read_chunks(fd, [&](std::string_view chunk) {
    // `out` never exceeds max_bytes, so the subtraction cannot wrap. With a bound of 100000 and
    // 65536 bytes held, a chunk of up to 34464 still fits.
    if (chunk.size() > max_bytes - out.size()) return false;  // the file grew past the bound
    out.append(chunk);
    return true;
  });
  ::close(fd);
  if (err > 0) return failure(err);
  if (err < 0) return too_large();
  return out;
}

bool is_temporary_of(std::string_view name, std::string_view target_name) {
  // The strict comparison requires something after the marker: for "a.json", "a.json.tmp-1"
  // matches but "a.json.tmp-" does not. It also keeps substr within the name.
  return name.size() > target_name.size() + kTempMarker.size() && name.starts_with(target_name) &&
         name.substr(target_name.size(), kTempMarker.size()) == kTempMarker;
}

std::size_t remove_stale_temporaries(const fs::path& path) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string name = path.filename().string();
  std::size_t removed = 0;
  std::error_code ec;
  // A folder that cannot be opened sets `ec`, so the loop is skipped and the result is 0; an error
  // midway ends the scan with the count so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    // The process id in the name is not examined, so a temporary still being written would match
    // too; hence the call belongs before the first write.
    if (!is_temporary_of(entry, name)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace desktop::files
