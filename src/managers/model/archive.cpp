/*
 * Unpacks a model archive member by member, checking each header before that member reaches the
 * disk. unpack_tar_gz holds two libarchive handles, one reading the archive and one writing files,
 * and passes blocks from the first to the second. Names go through safe_member_path, sizes are
 * held against a running total, and the first refusal or error ends the run. Members already
 * written then stay in the target folder, so clearing it is left to the caller.
 */
#include "managers/model/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <algorithm>

#include "managers/model/model_manager.h"

namespace velmo_app_lib::managers::model {
namespace fs = std::filesystem;

namespace {

// libarchive's text of the last error; it has none for some damaged archives.
std::string error_text(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "the archive is damaged";
}

}  // namespace

bool safe_member_path(std::string_view p) {
  if (p.empty() || p.front() == '/') return false;
  std::size_t at = 0;
  // Compares whole parts between slashes, so "a..b" passes while "a/../b" fails at its second
  // part. The test is <= because a trailing slash, as in "a/", puts `at` at the size, where substr
  // still gives an empty part.
  while (at <= p.size()) {
    std::size_t slash = p.find('/', at);
    std::string_view part = p.substr(at, slash == std::string_view::npos ? p.npos : slash - at);
    if (part == "..") return false;
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return true;
}

std::expected<void, std::string> unpack_tar_gz(const fs::path& archive_path, const fs::path& target,
                                               std::uint64_t bound) {
  archive* in = archive_read_new();
  archive_read_support_filter_gzip(in);
  archive_read_support_format_tar(in);
  archive* out = archive_write_disk_new();
  // Member names are checked below and joined to the target, so the written paths are absolute
  // by construction; the disk writer still refuses ".." and writing through symbolic links.
  archive_write_disk_set_options(out, ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                          ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                          ARCHIVE_EXTRACT_NO_OVERWRITE);
  // Each return from here on goes through this, which frees both handles. The argument is built
  // before the call, so libarchive's error text is copied before its handle is gone.
  auto done = [&](std::expected<void, std::string> r) {
    archive_read_free(in);
    archive_write_free(out);
    return r;
  };
  if (archive_read_open_filename(in, archive_path.c_str(), 1 << 20) != ARCHIVE_OK) {
    return done(std::unexpected(error_text(in)));
  }
  archive_entry* entry = nullptr;
  // Grows only after a block has passed the test against bound - unpacked, so that subtraction
  // cannot wrap. With a bound of 100 and 70 unpacked, a declared size of 40 exceeds the remaining
  // 30.
  std::uint64_t unpacked = 0;
  std::size_t members = 0;
  // ModelManager::extract recognises this message and the one about members by their opening
  // words, so both must change together with it.
  const auto too_large = [&] {
    return done(std::unexpected(fmt::format(
        "the archive unpacks to more than {} bytes, more than it may take here", bound)));
  };
  while (true) {
    int r = archive_read_next_header(in, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      return done(std::unexpected(error_text(in)));
    }
    std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    while (name.starts_with("./"))
      name.erase(0, 2);
    if (name.empty()) continue;  // the archive's own "./"
    if (++members > kMaxArchiveMembers) {
      return done(
          std::unexpected(fmt::format("the archive has more than {} members", kMaxArchiveMembers)));
    }
    // A declared size is checked before anything is written; the bytes are counted too.
    if (archive_entry_size_is_set(entry) != 0 &&
        static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_entry_size(entry))) >
            bound - unpacked) {
      return too_large();
    }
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
    // Replaces the stored permission bits, so no file arrives executable or set-user-ID.
    archive_entry_set_perm(entry, type == AE_IFDIR ? 0755 : 0644);
    if (archive_write_header(out, entry) != ARCHIVE_OK) {
      return done(std::unexpected(error_text(out)));
    }
    const void* buf;
    size_t size;
    la_int64_t offset;
    while ((r = archive_read_data_block(in, &buf, &size, &offset)) == ARCHIVE_OK) {
      // Sparse members jump ahead: what they take is their end, not what the block holds.
      const std::uint64_t end = static_cast<std::uint64_t>(std::max<la_int64_t>(0, offset)) + size;
      if (size > bound - unpacked || end > bound) return too_large();
      unpacked += size;
      if (archive_write_data_block(out, buf, size, offset) != ARCHIVE_OK) {
        return done(std::unexpected(error_text(out)));
      }
    }
    // Anything but the end of the member's data, a warning included, fails the whole archive.
    if (r != ARCHIVE_EOF) return done(std::unexpected(error_text(in)));
    if (archive_write_finish_entry(out) != ARCHIVE_OK) {
      return done(std::unexpected(error_text(out)));
    }
  }
  return done({});
}

}  // namespace velmo_app_lib::managers::model
