/*
 * Lets the model download stream its files through the shared HTTP client by translating between
 * the two interfaces. Each get builds one request whose callbacks forward the length header and
 * the body chunks, then sorts the outcome into success, a Request failure or a Body failure. The
 * adapter holds only a reference to the shared client.
 */
#include "managers/translation/translation_http_adapter.h"

#include <fmt/format.h>

namespace velmo_app_lib::managers::translation {
namespace {

class SharedClientAdapter final : public TranslationHttpClient {
 public:
  explicit SharedClientAdapter(utils::HttpClient& http) : http_(http) {}

  std::expected<void, HttpFailure> get(
      const std::string& url, const std::function<void(std::optional<std::string>)>& on_headers,
      const std::function<bool(std::string_view)>& on_chunk) override {
    utils::HttpRequest req;
    req.url = url;
    req.deadline = std::chrono::hours(24);  // model files are large; stalls end a transfer sooner
    bool stopped = false;
    req.on_head = [&](const utils::HttpResponseHead& head) {
      if (head.status >= 400) return true;  // the body is collected, nothing is streamed
      if (on_headers) on_headers(head.header("Content-Length"));
      return true;
    };
    req.on_body = [&](std::string_view chunk) {
      if (!on_chunk(chunk)) {
        stopped = true;
        return false;
      }
      return true;
    };
    auto response = http_.send(req);
    if (!response) {
      // A stop by on_chunk makes send fail, but it is reported as success, so the caller must
      // remember that it stopped the transfer.
      if (stopped) return {};  // the caller asked to stop and knows why
      // An error that carries a response head happened after the headers arrived, so it counts as
      // a body failure.
      bool in_body = response.error().head.has_value();
      return std::unexpected(
          HttpFailure{in_body ? HttpFailure::Kind::Body : HttpFailure::Kind::Request,
                      response.error().message});
    }
    // An error status still arrives as a completed response, so it is turned into a failure here.
    if (response->status() >= 400) {
      return std::unexpected(
          HttpFailure{HttpFailure::Kind::Request,
                      fmt::format("HTTP status {} for url ({})",
                                  utils::status_text(response->status()), utils::redact_url(url))});
    }
    return {};
  }

 private:
  utils::HttpClient& http_;
};

}  // namespace

TranslationHttpClientFactory make_translation_http_factory(utils::HttpClient& http) {
  // Each call makes a new adapter, but all of them send through the same client.
  return [&http] { return std::make_unique<SharedClientAdapter>(http); };
}

}  // namespace velmo_app_lib::managers::translation
