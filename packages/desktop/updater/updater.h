// The self-update service: asks the update endpoint whether a newer version is published,
// downloads its archive, checks its signature against the build's public key before anything is
// unpacked, unpacks it beside the installed tree and swaps the two trees, so that a refused or
// interrupted update leaves the running version whole. The restart then starts the new program.
//
// The endpoint answers 204 (or 200 with an empty body) when there is nothing newer, else
//   {"version": "1.4.0", "notes": "...", "pub_date": "2026-01-31T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://.../velmo-1.4.0.tar.gz",
//                                   "signature": "<Base64 of the minisign signature file>"}}}
#pragma once

#include "desktop/app/app.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace desktop::updater {

// The error of every call of a build without an endpoint and a key.
inline constexpr std::string_view kNotConfigured = "updates are not configured for this build";

// How the updater reaches the network; the program provides it over its HTTP client.
class Transport {
 public:
  struct Text {
    int status = 0;
    std::string body;
  };
  struct Progress {
    // Once the answer has begun: its length, when the server gave one.
    std::function<void(std::optional<std::uint64_t> length)> on_start;
    // Bytes written to the file so far.
    std::function<void(std::uint64_t received)> on_progress;
  };
  virtual ~Transport() = default;
  // A GET whose body is at most `max_bytes`; every status is an answer. The error text says
  // what failed.
  virtual std::expected<Text, std::string> get_text(const std::string& url,
                                                    std::size_t max_bytes) = 0;
  // Downloads a 2xx answer into `file` (created or replaced), at most `max_bytes`. Anything
  // short of the complete body (another status, a broken or stalled transfer, fewer bytes than
  // announced) is an error.
  virtual std::expected<void, std::string> download(const std::string& url,
                                                    const std::filesystem::path& file,
                                                    std::uint64_t max_bytes,
                                                    const Progress& progress) = 0;
};

struct UpdaterConfig {
  std::string endpoint;  // with {{target}}, {{arch}}, {{current_version}}; empty: not configured
  std::string pubkey;    // Base64 of the minisign public key file; empty: not configured
  std::string current_version;
  std::string target = "linux";
  std::string arch = "x86_64";
  // The installed tree that an update replaces; none when the program runs from its build tree.
  std::optional<std::filesystem::path> install_root;
  // What such a tree holds (see layout_allows); the program file is "bin/velmo".
  std::vector<std::string> layout;
  std::uint64_t max_download_bytes = 1ull << 30;
  // Addresses other than https are refused, except http to this machine (check_update_address).
};

// The one rule for every address of an update, redirects included: https, or plain http to
// this machine (127.0.0.1, localhost, [::1]); never with user information. The address is read
// by libcurl's own parser. The error completes "the address ... " ("is not https").
std::expected<void, std::string> check_update_address(std::string_view url);

// What a check found.
struct Update {
  int rid = 0;  // names the update in download_and_install
  std::string version;
  std::string current_version;
  std::string date;
  std::string notes;
  std::string url;
  std::string signature;
  nlohmann::json to_json() const;  // {rid, version, currentVersion, date, body}
};

// One step of a download, as the pages get it: "Started" {contentLength?}, "Progress"
// {chunkLength}, "Finished" {}.
using DownloadEvent = std::function<void(const std::string& event, const nlohmann::json& data)>;

class Updater {
 public:
  // Removes what updates killed before they ended left beside the installed tree.
  Updater(UpdaterConfig config, std::shared_ptr<Transport> transport);

  // The address asked: the endpoint with its placeholders replaced (also percent-encoded ones).
  std::string check_url() const;

  // A newer version, or none when the running one is the newest. Blocks (network).
  std::expected<std::optional<Update>, std::string> check();

  // Downloads, verifies and installs the update that check answered as `rid`: only a package
  // whose signed trusted comment names the offered version ("velmo <version> ..."), newer than
  // the running one. Blocks. Progress
  // events are at most every `progress_interval`, and their lengths add up to the bytes
  // received. Nothing of the installed tree changes unless the whole update was checked and
  // unpacked.
  std::expected<void, std::string> download_and_install(int rid, const DownloadEvent& on_event);

  bool configured() const { return configured_; }
  std::chrono::milliseconds progress_interval{50};

 private:
  UpdaterConfig config_;
  std::shared_ptr<Transport> transport_;
  bool configured_;
  std::mutex mutex_;
  std::map<int, Update> found_;
  int next_rid_ = 1;
  bool installing_ = false;
};

// The "updater" service over an updater: "check" answers an update description or null,
// "download_and_install" {rid} sends the event "velmo://updater-download" {rid, event, data}
// to the calling window while it runs. `make` builds the updater when the service starts.
Service updater_service(std::function<std::shared_ptr<Updater>(App&)> make);

// The event name of download steps.
inline constexpr std::string_view kDownloadEvent = "velmo://updater-download";

}  // namespace desktop::updater
