// HttpClient on libcurl: one easy handle per request (no connection reuse), TLS peer and host
// verification always on, http and https only, redirects followed by our own code so that
// credential headers never reach another origin.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "utils/http_client.h"

namespace velmo_app_lib::utils {

struct CurlHttpClientOptions {
  // Headers sent with every request before the request's own (a request header of the same
  // name replaces a default one).
  std::vector<HttpHeader> default_headers;
  // Lookup for the proxy variables; the process environment when empty.
  EnvLookup env;
  // When set, the only certificates trusted (PEM) instead of the system's; verification of the
  // peer and its host name stays on either way.
  std::string ca_pem;
};

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(CurlHttpClientOptions options = {});
  std::expected<HttpResponse, HttpError> send(const HttpRequest& request) override;

 private:
  CurlHttpClientOptions options_;
};

// A process-wide client with no default headers and the process environment; thread-safe.
HttpClient& default_http_client();

}  // namespace velmo_app_lib::utils
