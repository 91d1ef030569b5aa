// The update service of the program: the updater of the desktop layer over the shared HTTP
// client, with the endpoint and key of the application configuration and the installed tree
// the program runs from.
#pragma once

#include "desktop/app/app.h"
#include "desktop/updater/updater.h"
#include "utils/http_client.h"

#include <chrono>
#include <filesystem>
#include <memory>

namespace velmo_app_lib {

struct UpdateTimeouts {
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  std::chrono::milliseconds stall{std::chrono::seconds(60)};  // no byte moving
};

// The updater's network access on an HttpClient; the archive comes through the program's one
// checked download.
class HttpUpdaterTransport final : public desktop::updater::Transport {
 public:
  explicit HttpUpdaterTransport(utils::HttpClient& http, UpdateTimeouts timeouts = {});
  std::expected<Text, std::string> get_text(const std::string& url, std::size_t max_bytes) override;
  std::expected<void, std::string> download(const std::string& url,
                                            const std::filesystem::path& file,
                                            std::uint64_t max_bytes,
                                            const Progress& progress) override;

 private:
  utils::HttpClient& http_;
  UpdateTimeouts timeouts_;
};

// The updater's settings for this program: the "updater" entry of the configuration, the
// running version, the installed tree (none in the build tree) and its layout.
desktop::updater::UpdaterConfig updater_config(const desktop::ApplicationContext& context);

// The "updater" service.
desktop::Service updater_service();

}  // namespace velmo_app_lib
