/*
 * Supplies the updater with its settings and its network access. When the service is created, its
 * factory reads the configuration and pairs the resulting settings with a transport on the shared
 * HTTP client. The transport fetches short texts into memory and larger files to disk, holds both
 * to the same address rule and a size limit, and turns failures into message strings.
 */
#include "lib/updater_wiring.h"

#include "lib/install_tree.h"
#include "utils/checked_download.h"
#include "utils/http_client_curl.h"

#include <fmt/format.h>

#include <optional>

namespace velmo_app_lib {
namespace {

// Redirects are held to the rule of the update's own addresses.
std::expected<void, std::string> address_rule(const std::string& url) {
  return desktop::updater::check_update_address(url);
}

}  // namespace

// Keeps a reference to the client, which must therefore outlive the transport.
HttpUpdaterTransport::HttpUpdaterTransport(utils::HttpClient& http, UpdateTimeouts timeouts)
    : http_(http), timeouts_(timeouts) {}

// An answer with an error status is still returned as a Text, so the caller has to check the
// status; an error here means that no usable answer arrived.
std::expected<desktop::updater::Transport::Text, std::string> HttpUpdaterTransport::get_text(
    const std::string& url, std::size_t max_bytes) {
  utils::HttpRequest req;
  req.url = url;
  req.connect_timeout = timeouts_.connect;
  req.stall_timeout = timeouts_.stall;
  req.headers.push_back({"Accept", "application/json"});
  req.check_address = address_rule;
  std::string body;
  bool too_large = false;
  req.on_body = [&](std::string_view chunk) {
    // Tested before appending, so the body never grows past the limit. With a limit of 100 and 90
    // bytes held, a chunk of 10 fits and one of 11 stops the transfer.
    if (body.size() + chunk.size() > max_bytes) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto r = http_.send(req);
  // Comes before the check of r, so a stop made by on_body is reported as a size problem whatever
  // send returns for it.
  if (too_large)
    return std::unexpected(fmt::format("the answer is larger than {} bytes", max_bytes));
  if (!r) return std::unexpected(r.error().message);
  return Text{r->status(), r->ok() ? std::move(body) : std::move(r->body)};
}

std::expected<void, std::string> HttpUpdaterTransport::download(const std::string& url,
                                                                const std::filesystem::path& file,
                                                                std::uint64_t max_bytes,
                                                                const Progress& progress) {
  utils::CheckedDownload d;
  d.url = url;
  d.partial = file;
  d.max_size = max_bytes;
  d.resume = false;
  d.stall_timeout = timeouts_.stall;
  d.progress_interval = std::chrono::milliseconds(0);
  d.log_name = "update";
  d.check_address = address_rule;
  bool started = false;
  std::uint64_t received = 0, expected = 0;
  d.on_progress = [&](std::uint64_t downloaded, std::uint64_t total, bool) {
    // on_start fires once, before the first on_progress, and only if a progress report arrives. A
    // total of 0 is passed on as an unknown size.
    if (!started) {
      started = true;
      if (progress.on_start) {
        progress.on_start(total > 0 ? std::optional<std::uint64_t>(total) : std::nullopt);
      }
    }
    // Kept outside the callback because the message for a broken transfer below needs the last
    // known counts.
    received = downloaded;
    expected = total;
    if (progress.on_progress) progress.on_progress(downloaded);
  };
  auto r = utils::download_checked(http_, d);
  if (r && *r == utils::DownloadOutcome::Complete) return {};
  // A successful result other than Complete is still an error to the updater, which needs the
  // whole file.
  if (r) return std::unexpected("the download was cancelled");
  const auto& f = r.error();
  using Kind = utils::DownloadFailure::Kind;
  switch (f.kind) {
    case Kind::Status:
      return std::unexpected(fmt::format("the server answered {}", utils::status_text(f.status)));
    case Kind::Incomplete:
      return std::unexpected(
          fmt::format("the download ended after {} of {} bytes", f.received, f.expected));
    case Kind::TooLarge:
      return std::unexpected(fmt::format("the file is larger than {} bytes", f.expected));
    case Kind::Io:
      return std::unexpected(fmt::format("cannot write {}: {}", file.string(), f.message));
    case Kind::Transfer:
      // expected stays 0 when no size was reported, and the counts are then left out. Otherwise a
      // break at 1000 of 5000 bytes adds "after 1000 of 5000 bytes".
      if (expected > 0) {
        return std::unexpected(
            fmt::format("{} after {} of {} bytes", f.message, received, expected));
      }
      return std::unexpected(f.message);
    default:
      return std::unexpected(f.message.empty() ? std::string("the download failed") : f.message);
  }
}

// A missing or wrongly typed entry raises no error here; the matching member keeps its default.
desktop::updater::UpdaterConfig updater_config(const desktop::ApplicationContext& context) {
  desktop::updater::UpdaterConfig c;
  const auto& plugins = context.config.plugins;
  if (auto u = plugins.find("updater"); u != plugins.end() && u->is_object()) {
    // Only the first endpoint is used. The array and emptiness tests must come before the access
    // to element 0.
    if (auto e = u->find("endpoints");
        e != u->end() && e->is_array() && !e->empty() && (*e)[0].is_string()) {
      c.endpoint = (*e)[0].get<std::string>();
    }
    if (auto k = u->find("pubkey"); k != u->end() && k->is_string())
      c.pubkey = k->get<std::string>();
  }
  c.current_version = context.package.version();
  c.install_root = install_root();
  c.layout = install_tree_layout();
  return c;
}

// The lambda defers reading the configuration until an App exists. The transport gets the default
// timeouts.
desktop::Service updater_service() {
  return desktop::updater::updater_service([](desktop::App& app) {
    return std::make_shared<desktop::updater::Updater>(
        updater_config(app.context()),
        std::make_shared<HttpUpdaterTransport>(utils::default_http_client()));
  });
}

}  // namespace velmo_app_lib
