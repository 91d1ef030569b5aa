/*
 * Checks an installed program tree, unpacks a new one from an archive and puts it in the old one's
 * place. One list of layout patterns governs both ends: check_tree refuses an installed tree
 * holding a path outside it, and unpack_archive refuses an archive entry outside it.
 * make_staging_folder creates a private folder beside the install, and swap_in then moves a
 * finished tree into place by renaming, so both trees must be on the same filesystem. Failures
 * come back as text for the caller, except in the cleanup of old staging folders, which ignores
 * them.
 */
#include "desktop/updater/install_tree.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

namespace desktop::updater {
namespace {

// The pieces are views into `path` and must not outlive its text. An inner double slash yields an
// empty piece, while a trailing slash yields none: "a//b" gives "a", "", "b" and "bin/" gives
// "bin".
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Compares segment by segment; "*" stands for exactly one segment, and "**" accepts whatever
// remains, so pattern text after it is ignored. With the pattern "bin/velmo", the folder "bin"
// passes because it leads to the named file, but a regular file called "bin" does not.
bool pattern_allows(std::string_view pattern, std::string_view rel, bool folder) {
  auto p = segments(pattern);
  auto r = segments(rel);
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == "**") return true;
    if (i == r.size()) return folder;  // a folder above what the pattern names
    if (p[i] != "*" && p[i] != r[i]) return false;
  }
  return r.size() == p.size();
}

std::string errno_text() {
  return std::strerror(errno);
}

// The archive's name for an entry, made relative: "./bin/velmo" -> "bin/velmo"; none when it
// leaves the tree or is empty.
std::optional<std::string> relative_name(std::string_view name) {
  while (name.starts_with("./"))
    name.remove_prefix(2);
  while (name.ends_with("/"))
    name.remove_suffix(1);
  // An empty string means the root itself and is distinct from nullopt, which means refused.
  if (name.empty() || name == ".") return std::string();
  if (name.starts_with("/")) return std::nullopt;
  for (auto s : segments(name)) {
    // Refuses "bin/../x" as well as "bin//x", so a name that passes has one plain spelling to
    // match against the layout.
    if (s.empty() || s == "." || s == "..") return std::nullopt;
  }
  return std::string(name);
}

// Ties the libarchive handle to scope, so each early return in unpack_archive frees it.
struct ReadArchive {
  archive* a = archive_read_new();
  ~ReadArchive() { archive_read_free(a); }
};
struct WriteDisk {
  archive* a = archive_write_disk_new();
  ~WriteDisk() { archive_write_free(a); }
};

}  // namespace

// One matching pattern is enough; an empty layout allows nothing.
bool layout_allows(const std::vector<std::string>& layout, std::string_view rel, bool folder) {
  for (const auto& p : layout) {
    if (pattern_allows(p, rel, folder)) return true;
  }
  return false;
}

std::expected<void, std::string> check_tree(const std::filesystem::path& root,
                                            const std::vector<std::string>& layout) {
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(root, ec), end;
  if (ec) return std::unexpected(fmt::format("cannot read {}: {}", root.string(), ec.message()));
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const auto rel = it->path().lexically_relative(root).generic_string();
    // A link to a folder counts as a file here, so it must match a pattern in full. The iterator
    // does not descend into such links by default.
    const bool folder = it->is_directory(ec) && !it->is_symlink(ec);
    if (!layout_allows(layout, rel, folder)) {
      return std::unexpected(
          fmt::format("{} holds {}, which belongs to no install of this program: only a tree "
                      "of the program's own can be updated",
                      root.string(), rel));
    }
  }
  // A failed increment turns the iterator into the end iterator, which ends the loop normally;
  // without this test a half-read tree would pass.
  if (ec) return std::unexpected(fmt::format("cannot read {}: {}", root.string(), ec.message()));
  return {};
}

// Stops at the first entry it refuses, and whatever was already written stays in `into` for the
// caller to discard.
std::expected<void, std::string> unpack_archive(const std::filesystem::path& archive_path,
                                                const std::filesystem::path& into,
                                                const std::vector<std::string>& layout,
                                                const UnpackLimits& limits) {
  auto fail = [](std::string why) {
    return std::unexpected(fmt::format("the update archive cannot be unpacked: {}", why));
  };
  ReadArchive in;
  archive_read_support_format_tar(in.a);
  archive_read_support_filter_gzip(in.a);
  archive_read_support_filter_xz(in.a);
  archive_read_support_filter_zstd(in.a);
  if (archive_read_open_filename(in.a, archive_path.c_str(), 1 << 16) != ARCHIVE_OK) {
    return fail(archive_error_string(in.a) ? archive_error_string(in.a) : "not an archive");
  }
  WriteDisk out;
  // Names are checked above and made absolute below `into`; no write may pass through a link.
  archive_write_disk_set_options(out.a,
                                 ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  std::uint64_t bytes = 0, entries = 0;
  archive_entry* entry = nullptr;
  while (true) {
    int r = archive_read_next_header(in.a, &entry);
    if (r == ARCHIVE_EOF) break;
    // Warnings from libarchive also differ from ARCHIVE_OK, so they end the unpacking too.
    if (r != ARCHIVE_OK) return fail(archive_error_string(in.a));
    const std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    auto rel = relative_name(name);
    if (!rel) return fail(fmt::format("the entry {} lies outside the tree", name));
    if (rel->empty()) continue;  // the root itself
    const auto type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry) || (type != AE_IFREG && type != AE_IFDIR)) {
      return fail(fmt::format("{} is a link or a special file", *rel));
    }
    const bool folder = type == AE_IFDIR;
    if (!layout_allows(layout, *rel, folder)) {
      return fail(fmt::format("{} belongs to no install of this program", *rel));
    }
    if (++entries > limits.max_entries) return fail("too many entries");
    const auto size = archive_entry_size(entry);
    // Tests the declared size before anything of this entry is written; `bytes` itself grows only
    // by the data really read below.
    if (size < 0 || bytes + static_cast<std::uint64_t>(size) > limits.max_bytes) {
      return fail("its contents are too large");
    }
    const auto target = (into / *rel).string();
    archive_entry_set_pathname(entry, target.c_str());
    const bool executable = (archive_entry_perm(entry) & 0111) != 0;
    // Reduces the archive's mode to two choices: 0700 becomes 0755 and 0600 becomes 0644, and
    // setuid or similar bits are dropped.
    archive_entry_set_perm(entry, folder || executable ? 0755 : 0644);
    if (archive_write_header(out.a, entry) != ARCHIVE_OK) {
      return fail(fmt::format("{}: {}", *rel, archive_error_string(out.a)));
    }
    if (!folder) {
      const void* block = nullptr;
      std::size_t len = 0;
      la_int64_t offset = 0;
      while ((r = archive_read_data_block(in.a, &block, &len, &offset)) == ARCHIVE_OK) {
        bytes += len;
        // A sparse file can carry little data at a huge offset, so the end of the block is limited
        // as well as the total. Subtracting the clamped length keeps the unsigned arithmetic from
        // wrapping.
        if (bytes > limits.max_bytes || offset < 0 ||
            static_cast<std::uint64_t>(offset) >
                limits.max_bytes - std::min(limits.max_bytes, len)) {
          return fail("its contents are too large");
        }
        if (archive_write_data_block(out.a, block, len, offset) != ARCHIVE_OK) {
          return fail(fmt::format("{}: {}", *rel, archive_error_string(out.a)));
        }
      }
      if (r != ARCHIVE_EOF) return fail(archive_error_string(in.a));
    }
    if (archive_write_finish_entry(out.a) != ARCHIVE_OK) {
      return fail(fmt::format("{}: {}", *rel, archive_error_string(out.a)));
    }
  }
  // Closing completes work libarchive defers, such as folder attributes, so its result counts as
  // well.
  if (archive_write_close(out.a) != ARCHIVE_OK) return fail(archive_error_string(out.a));
  return {};
}

// Allows ten times the archive's size but at least 1 MiB: 50,000 bytes give 1,048,576, and
// 5,000,000 give 50,000,000. A product that would overflow becomes the largest value instead.
std::uint64_t unpack_bound(std::uint64_t archive_bytes) {
  constexpr std::uint64_t kRatio = 10, kLeast = 1ull << 20;
  if (archive_bytes > std::numeric_limits<std::uint64_t>::max() / kRatio)
    return std::numeric_limits<std::uint64_t>::max();
  return std::max(kLeast, archive_bytes * kRatio);
}

void remove_stale_staging_folders(const std::filesystem::path& installed) {
  const auto parent = installed.parent_path();
  const std::string prefix = "." + installed.filename().string() + ".update-";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(parent, ec)) {
    const auto name = e.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    // For an install named "velmo", ".velmo.update-1234-0a1b2c3d" yields "1234". Names without a
    // purely numeric part here are left alone.
    const auto pid = name.substr(prefix.size(), name.find('-', prefix.size()) - prefix.size());
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // A running process may still be using its folder. If the number has been reused by another
    // process, the folder just waits for a later call.
    if (std::filesystem::exists("/proc/" + pid, ec)) continue;
    std::error_code removed;
    std::filesystem::remove_all(e.path(), removed);
  }
}

std::expected<std::filesystem::path, std::string> make_staging_folder(
    const std::filesystem::path& installed) {
  const auto parent = installed.parent_path();
  const std::string prefix = "." + installed.filename().string() + ".update-";
  remove_stale_staging_folders(installed);
  // A repeated sodium_init returns 1, so only negative values are failures.
  if (sodium_init() < 0) return std::unexpected("cannot start the random number generator");
  const auto folder = parent / fmt::format("{}{}-{:08x}", prefix, ::getpid(), randombytes_random());
  // mkdir fails if the name exists, so a folder is never shared with an earlier attempt; 0700
  // keeps other users out.
  if (::mkdir(folder.c_str(), 0700) != 0) {
    return std::unexpected(
        fmt::format("cannot prepare the update beside {}: {}", installed.string(), errno_text()));
  }
  return folder;
}

// After a successful exchange the old tree sits at `fresh`; after the fallback it sits in
// "previous" beside it. Neither is deleted here.
std::expected<void, std::string> swap_in(const std::filesystem::path& fresh,
                                         const std::filesystem::path& installed) {
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) == 0) {
    return {};
  }
  // Only these two errors suggest that the exchange is unsupported, by the filesystem or the
  // kernel; others would not be helped by plain renames.
  if (errno != EINVAL && errno != ENOSYS) {
    return std::unexpected(fmt::format("cannot replace {}: {}", installed.string(), errno_text()));
  }
  const auto previous = fresh.parent_path() / "previous";
  // The fallback takes two steps, so for a moment nothing exists at `installed`.
  if (::rename(installed.c_str(), previous.c_str()) != 0) {
    return std::unexpected(fmt::format("cannot replace {}: {}", installed.string(), errno_text()));
  }
  if (::rename(fresh.c_str(), installed.c_str()) != 0) {
    // Saved first, because the rename that restores the old tree may overwrite errno.
    auto why = errno_text();
    ::rename(previous.c_str(), installed.c_str());
    return std::unexpected(fmt::format("cannot replace {}: {}", installed.string(), why));
  }
  return {};
}

}  // namespace desktop::updater
