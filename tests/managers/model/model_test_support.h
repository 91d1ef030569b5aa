// A models folder in a temporary app-data folder, a manager over it that records its events, and
// small builders for files and archives.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "managers/model/model_manager.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "utils/http_client_curl.h"

namespace velmo_test {

namespace fs = std::filesystem;
using velmo_app_lib::managers::model::EngineType;
using velmo_app_lib::managers::model::ModelInfo;
using velmo_app_lib::managers::model::ModelManager;
using velmo_app_lib::managers::model::ModelManagerContext;

// Digest of data as lower-case hex, 64 characters for the 32 bytes. Each byte gives its high half
// first: 0x1b becomes "1", then "b".
inline std::string sha256_hex(std::string_view data) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  static const char* k = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += k[d[i] >> 4];
    out += k[d[i] & 15];
  }
  return out;
}

// One member of a test archive. data is written for File entries only, and link_target is read for
// Symlink entries only.
struct TarEntry {
  std::string path;
  std::string data;
  enum Kind { File, Dir, Symlink } kind = File;
  std::string link_target;
};

inline std::string make_tar_gz(const std::vector<TarEntry>& entries) {
  // A fixed 4 MiB (1 << 22 bytes) is all the room there is: the memory writer does not grow it, so
  // the compressed archive has to fit.
  std::vector<char> buffer(1 << 22);
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  for (const auto& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.path.c_str());
    if (e.kind == TarEntry::Dir) {
      archive_entry_set_filetype(ae, AE_IFDIR);
      archive_entry_set_perm(ae, 0755);
    } else if (e.kind == TarEntry::Symlink) {
      archive_entry_set_filetype(ae, AE_IFLNK);
      archive_entry_set_symlink(ae, e.link_target.c_str());
      archive_entry_set_perm(ae, 0777);
    } else {
      archive_entry_set_filetype(ae, AE_IFREG);
      archive_entry_set_perm(ae, 0644);
      // Tar stores the length in the header, ahead of the contents, so it must be set before
      // archive_write_header.
      archive_entry_set_size(ae, static_cast<la_int64_t>(e.data.size()));
    }
    archive_write_header(a, ae);
    if (e.kind == TarEntry::File) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(ae);
  }
  // Closing flushes the last compressed bytes into the buffer, so used holds the full length only
  // from here on.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

// The callbacks handed to the manager capture this fixture, so it must outlive each manager it
// makes; the tests declare it first for that reason. One mutex guards the selection, the write
// count and the events, since a callback may run on a different thread from the test.
class ModelsFixture {
 public:
  fs::path app_dir() const { return root_.path() / "app"; }
  fs::path models_dir() const { return app_dir() / "models"; }

  ModelManagerContext context(std::vector<ModelInfo> catalogue) {
    ModelManagerContext c;
    c.app_data_dir = app_dir();
    // A loopback address, so a request built from it stays on this machine.
    c.base_url = "http://127.0.0.1:1";
    c.catalogue = std::move(catalogue);
    c.selected_model = [this] {
      std::lock_guard lock(mutex_);
      return selected_;
    };
    c.set_selected_model = [this](const std::string& id) {
      std::lock_guard lock(mutex_);
      selected_ = id;
      // Counts writes through this callback only; select() leaves the number alone.
      ++selection_writes_;
    };
    c.emit = [this](const std::string& name, const nlohmann::ordered_json& payload) {
      std::lock_guard lock(mutex_);
      // An event is kept as its name, a space and the JSON payload, for example: model-deleted
      // "small".
      events_.push_back(name + " " + payload.dump());
    };
    // Hands out a reference to the fixture's own client, not a new one for each call.
    c.http = [this]() -> velmo_app_lib::utils::HttpClient& { return http_; };
    c.stall_timeout = std::chrono::seconds(5);
    return c;
  }

  // Throws when creation fails, so a test stops with the error text and never goes on with an
  // empty handle.
  std::shared_ptr<ModelManager> make(std::vector<ModelInfo> catalogue) {
    auto m = ModelManager::create(context(std::move(catalogue)));
    if (!m) throw std::runtime_error(m.error().text());
    return *m;
  }

  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear_events() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  std::string selected() {
    std::lock_guard lock(mutex_);
    return selected_;
  }
  void select(std::string id) {
    std::lock_guard lock(mutex_);
    selected_ = std::move(id);
  }
  int selection_writes() {
    std::lock_guard lock(mutex_);
    return selection_writes_;
  }

 private:
  // Declared first and so destroyed last: the folder outlasts the other members.
  TempDir root_{"velmo-models"};
  std::mutex mutex_;
  std::string selected_;
  int selection_writes_ = 0;
  std::vector<std::string> events_;
  velmo_app_lib::utils::CurlHttpClient http_;
};

// A catalogue entry for a single file named after its id: "x" gives "x.bin". Passing no digest
// leaves expected_sha256 empty.
inline ModelInfo file_model(std::string id, std::string url, std::optional<std::string> sha) {
  ModelInfo m;
  m.id = id;
  m.name = id;
  m.filename = id + ".bin";
  m.url = std::move(url);
  m.expected_sha256 = std::move(sha);
  return m;
}

}  // namespace velmo_test
