// Answers the webview's requests for the application's own origin from the embedded asset table.
// Pages get the content-security policy as a response header, completed with the table's script
// hashes and with nonces that are fresh for every response.
#pragma once

#include "desktop/assets/asset_table.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop::assets {

// Placeholders a page may carry in nonce attributes; each occurrence gets its own nonce.
inline constexpr std::string_view kScriptNoncePlaceholder = "__VELMO_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__VELMO_STYLE_NONCE__";

struct Response {
  int status = 200;
  std::string key;  // the table key that answered
  std::string content_type;
  std::vector<unsigned char> body;
  std::optional<std::string> csp;  // the Content-Security-Policy header, pages only
};

// Steps 1 to 5 of turning a request address into a table path: cut at "?" or "#", drop the
// origin, one trailing "/", percent-decode (invalid UTF-8 becomes U+FFFD), drop one leading "/".
std::string request_path(std::string_view uri, std::string_view origin);

// The content type of a key's file kind.
std::string content_type_for(std::string_view key);

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};
std::vector<Directive> parse_policy(std::string_view policy);
std::string write_policy(const std::vector<Directive>& directives);

class PageServer {
 public:
  using Random = std::function<std::uint64_t()>;
  // `policy`: the configured content-security policy, none for no header. `random`: the nonce
  // source (the operating system's by default).
  PageServer(const EmbeddedAssetTable& table, std::optional<std::string> policy, std::string origin,
             Random random = {});

  // Every request is answered while "/index.html" is in the table; a missing main page gives 404.
  Response serve(std::string_view uri) const;

 private:
  const EmbeddedAssetTable& table_;
  std::optional<std::string> policy_;
  std::string origin_;
  Random random_;
};

// 64 bits from the operating system's random source.
std::uint64_t os_random();

}  // namespace desktop::assets
