// A temporary folder for one test, removed with everything in it afterwards. Its name is made
// unique by mkdtemp, so tests of processes that share the temporary folder never meet, even when
// they have the same process id (processes in other pid namespaces).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace velmo_test {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "velmo-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();  // no temporary folder at all
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // A test may have taken the folder's own rights away.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace velmo_test
