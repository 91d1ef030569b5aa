// Model archives (tar, optionally gzip-compressed) unpacked into an extraction folder: nothing
// may appear outside it, and only regular files and folders inside it.
#include "managers/model/archive.h"
#include "support.h"

#include <sys/stat.h>

using velmo_fuzz::require;
namespace fs = std::filesystem;
namespace model = velmo_app_lib::managers::model;

namespace {

// Every entry below `folder`, links not followed.
std::size_t count_entries(const fs::path& folder) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path root = velmo_fuzz::scratch_folder();
  static const fs::path archive = root / "model.tar.gz";
  static const fs::path target = root / "models" / "model.extracting";
  static const fs::path sibling = root / "models" / "other";  // must stay as it is
  static const bool prepared = [] {
    fs::create_directories(sibling);
    velmo_fuzz::write_bytes(sibling / "keep", "keep");
    return true;
  }();
  (void)prepared;

  std::error_code ec;
  fs::remove_all(target, ec);
  fs::create_directories(target);
  velmo_fuzz::write_bytes(archive, velmo_fuzz::as_text(data, size));
  (void)model::unpack_tar_gz(archive, target, 1 << 20);

  // Nothing outside the extraction folder changed.
  require(count_entries(root) == count_entries(target) + 5, "nothing is written beside the folder");
  require(count_entries(sibling) == 1 && fs::file_size(sibling / "keep") == 4,
          "a neighbouring folder is untouched");
  // Inside it, only regular files and folders (no link, no device, no fifo).
  for (fs::recursive_directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    require(::lstat(it->path().c_str(), &st) == 0, "an unpacked entry can be inspected");
    require(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode), "only files and folders are unpacked");
    require((st.st_mode & (S_ISUID | S_ISGID | S_IWOTH)) == 0, "no set-id or world-writable bits");
  }

  // The name rule alone: an accepted name joined to the folder stays below it.
  const auto name = velmo_fuzz::as_text(data, std::min<std::size_t>(size, 256));
  if (name.find('\0') == std::string_view::npos && model::safe_member_path(name)) {
    const auto joined = (target / fs::path(name)).lexically_normal().string();
    require(joined.starts_with(target.string()), "an accepted member name stays in the folder");
  }
  return 0;
}
