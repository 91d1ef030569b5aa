#include "lib/updater_wiring.h"

#include "lib/install_tree.h"
#include "utils/http_client_curl.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace velmo_app_lib {

HttpUpdaterTransport::HttpUpdaterTransport(utils::HttpClient& http, UpdateTimeouts timeouts)
    : http_(http), timeouts_(timeouts) {}

std::expected<desktop::updater::Transport::Text, std::string> HttpUpdaterTransport::get_text(
    const std::string& url, std::size_t max_bytes) {
  utils::HttpRequest req;
  req.url = url;
  req.connect_timeout = timeouts_.connect;
  req.stall_timeout = timeouts_.stall;
  req.headers.push_back({"Accept", "application/json"});
  std::string body;
  bool too_large = false;
  req.on_body = [&](std::string_view chunk) {
    if (body.size() + chunk.size() > max_bytes) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto r = http_.send(req);
  if (too_large)
    return std::unexpected(fmt::format("the answer is larger than {} bytes", max_bytes));
  if (!r) return std::unexpected(r.error().message);
  return Text{r->status(), r->ok() ? std::move(body) : std::move(r->body)};
}

std::expected<void, std::string> HttpUpdaterTransport::download(const std::string& url,
                                                                const std::filesystem::path& file,
                                                                std::uint64_t max_bytes,
                                                                const Progress& progress) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return std::unexpected(fmt::format("cannot write {}: {}", file.string(), std::strerror(errno)));
  struct Fd {
    int fd;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  } guard{fd};

  utils::HttpRequest req;
  req.url = url;
  req.connect_timeout = timeouts_.connect;
  req.stall_timeout = timeouts_.stall;
  std::optional<int> bad_status;
  std::optional<std::uint64_t> length;
  std::uint64_t received = 0;
  std::string failure;
  req.on_head = [&](const utils::HttpResponseHead& head) {
    if (head.status < 200 || head.status > 299) {
      bad_status = head.status;
      return false;
    }
    length = head.content_length();
    if (length && *length > max_bytes) {
      failure = fmt::format("the file is larger than {} bytes", max_bytes);
      return false;
    }
    if (progress.on_start) progress.on_start(length);
    return true;
  };
  req.on_body = [&](std::string_view chunk) {
    if (received + chunk.size() > max_bytes || (length && received + chunk.size() > *length)) {
      failure = fmt::format("the server sent more than {} bytes", length ? *length : max_bytes);
      return false;
    }
    while (!chunk.empty()) {
      auto n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failure = fmt::format("cannot write {}: {}", file.string(), std::strerror(errno));
        return false;
      }
      chunk.remove_prefix(static_cast<std::size_t>(n));
      received += static_cast<std::uint64_t>(n);
    }
    if (progress.on_progress) progress.on_progress(received);
    return true;
  };
  auto r = http_.send(req);
  if (bad_status) {
    return std::unexpected(fmt::format("the server answered {}", utils::status_text(*bad_status)));
  }
  if (!failure.empty()) return std::unexpected(failure);
  if (!r) {
    if (length && received < *length) {
      return std::unexpected(
          fmt::format("{} after {} of {} bytes", r.error().message, received, *length));
    }
    return std::unexpected(r.error().message);
  }
  if (length && received != *length) {
    return std::unexpected(
        fmt::format("the download ended after {} of {} bytes", received, *length));
  }
  if (::fsync(fd) != 0) {
    return std::unexpected(fmt::format("cannot write {}: {}", file.string(), std::strerror(errno)));
  }
  return {};
}

desktop::updater::UpdaterConfig updater_config(const desktop::ApplicationContext& context) {
  desktop::updater::UpdaterConfig c;
  const auto& plugins = context.config.plugins;
  if (auto u = plugins.find("updater"); u != plugins.end() && u->is_object()) {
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

desktop::Service updater_service() {
  return desktop::updater::updater_service([](desktop::App& app) {
    return std::make_shared<desktop::updater::Updater>(
        updater_config(app.context()),
        std::make_shared<HttpUpdaterTransport>(utils::default_http_client()));
  });
}

}  // namespace velmo_app_lib
