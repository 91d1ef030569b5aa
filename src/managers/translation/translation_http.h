// The blocking HTTP access the model download needs: one GET with the body streamed in chunks.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmo_app_lib::managers::translation {

struct HttpFailure {
  enum class Kind {
    Request,  // before the body: address, connection, TLS, proxy, redirects, an error status
    Body,     // while reading the body
  };
  Kind kind = Kind::Request;
  std::string text;
};

class TranslationHttpClient {
 public:
  virtual ~TranslationHttpClient() = default;
  // GETs the address. A status of 400 or more is a Request failure. On success, on_headers gets
  // the raw Content-Length header (none when absent) before the first chunk; on_chunk gets each
  // body chunk and returns false to stop the transfer (the caller then knows why).
  virtual std::expected<void, HttpFailure> get(
      const std::string& url,
      const std::function<void(std::optional<std::string> content_length)>& on_headers,
      const std::function<bool(std::string_view chunk)>& on_chunk) = 0;
};

// Makes a new client with default settings (the proxy from the environment) for each file.
using TranslationHttpClientFactory = std::function<std::unique_ptr<TranslationHttpClient>()>;

}  // namespace velmo_app_lib::managers::translation
