// The program's HTTP client interface, shared by every caller (language-model requests, model and
// translation downloads, update checks). The libcurl implementation lives in http_client_curl.h;
// tests substitute their own implementation of HttpClient.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace velmo_app_lib::utils {

struct HttpHeader {
  std::string name;
  std::string value;
  // A credential: never sent to another origin after a redirect, never logged. Authorization,
  // Proxy-Authorization, Cookie and names holding "api-key", "token" or "secret" count as
  // credentials whatever this flag says.
  bool sensitive = false;
};

// The response line and headers of the final (non-redirect) response.
struct HttpResponseHead {
  int status = 0;
  std::vector<HttpHeader> headers;  // in the order received; names as sent by the server
  std::string url;                  // the address that gave this response (after redirects)

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
  // Content-Length as a number, if present and valid.
  std::optional<std::uint64_t> content_length() const;
};

struct HttpRequest {
  std::string method = "GET";  // GET, POST, PUT, DELETE, HEAD, PATCH
  std::string url;             // http:// or https:// only
  std::vector<HttpHeader> headers;
  std::string body;  // sent as is (set Content-Type among the headers)

  // Range request: "Range: bytes=from-" or "bytes=from-to" (inclusive).
  std::optional<std::uint64_t> range_from;
  std::optional<std::uint64_t> range_to;

  // The callbacks run on the thread that called send(), while it waits.
  // Called once when the final response's head has arrived, before any body bytes. Returning
  // false ends the transfer with HttpErrorKind::Cancelled.
  std::function<bool(const HttpResponseHead&)> on_head;
  // When set, the body of a 2xx response is handed over in chunks instead of being collected;
  // returning false ends the transfer with HttpErrorKind::Cancelled. Bodies of other statuses
  // are always collected in HttpResponse::body.
  std::function<bool(std::string_view chunk)> on_body;
  // Body bytes received so far and the expected total (this response's Content-Length, so the
  // rest of the file for a 206 answer). Called after every chunk; returning false ends the
  // transfer with HttpErrorKind::Cancelled.
  std::function<bool(std::uint64_t received, std::optional<std::uint64_t> total)> on_progress;
  // A stop request ends the transfer with HttpErrorKind::Cancelled within about 50 ms.
  std::stop_token cancel;

  // Time allowed to establish the connection (TCP and TLS), and the longest time without any
  // byte moving in either direction once connected (including the wait for the answer).
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(120)};
  // The whole request, redirects included, ends within this time, however steadily bytes move.
  std::chrono::milliseconds deadline{std::chrono::minutes(10)};
  // The most body bytes collected in memory (HttpResponse::body); a longer answer ends the
  // transfer with HttpErrorKind::TooLarge. Bodies handed to on_body are not counted.
  std::uint64_t max_collected_body = 32ull << 20;

  bool follow_redirects = true;
  int max_redirects = 10;
  // When set, each address the request goes to (its own and every redirect's) is first given
  // to it; an error text (completing "the address '...' ", such as "is not https") ends the
  // request with HttpErrorKind::InvalidUrl before that hop is sent.
  std::function<std::expected<void, std::string>(const std::string& url)> check_address;
};

struct HttpResponse {
  HttpResponseHead head;
  std::string body;  // empty when a 2xx body went to on_body
  int status() const { return head.status; }
  bool ok() const { return head.status >= 200 && head.status <= 299; }
};

enum class HttpErrorKind {
  ClientInit,        // the HTTP library could not be set up
  InvalidUrl,        // not a usable http(s) address
  InvalidHeader,     // a header name or value breaks the header rules; nothing was sent
  Resolve,           // host name (or proxy name) not resolved
  Connect,           // connection refused or failed
  ConnectTimeout,    // no connection within connect_timeout
  Stalled,           // no byte moved for stall_timeout
  DeadlineExceeded,  // the whole request took longer than its deadline
  TooLarge,          // a body to collect grew past max_collected_body
  Tls,               // certificate or TLS failure
  TooManyRedirects,  // more than max_redirects
  Cancelled,         // stop request or a callback returned false
  Transport,         // any other failure while sending or receiving
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Transport;
  std::string message;  // human-readable; never holds a header value
  // Set when the failure came after a final response head had arrived (the body could not be
  // read to its end).
  std::optional<HttpResponseHead> head;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends one request and waits for the whole answer. Every status (404, 500, ...) is a
  // response, not an error. Safe to call from several threads at once; no connection is reused
  // between calls.
  virtual std::expected<HttpResponse, HttpError> send(const HttpRequest& request) = 0;
};

// "429 Too Many Requests"; a code without a standard phrase gives "499 <unknown status code>".
std::string status_text(int status);

// Header rules: a name is a non-empty token of RFC 9110 characters; a value holds only
// horizontal tab, 0x20 to 0x7E and 0x80 to 0xFF.
bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);
// The error text for a rejected header value.
inline constexpr std::string_view kInvalidHeaderValueText = "failed to parse header value";
inline constexpr std::string_view kInvalidHeaderNameText = "invalid HTTP header name";

// Whether a header counts as a credential (its flag, or its name).
bool is_sensitive_header(const HttpHeader& header);

// The address with any user name and password removed, for logs.
std::string redact_url(std::string_view url);

// The proxy to use, from ALL_PROXY, all_proxy, HTTPS_PROXY, https_proxy, HTTP_PROXY and
// http_proxy in this order: the first that is set, valid UTF-8 and a usable proxy address
// (http, https, socks4, socks4a, socks5 or socks5h; no scheme means http). None: go direct.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> proxy_from_environment(const EnvLookup& lookup);
// The hosts that bypass the proxy, from NO_PROXY or no_proxy (curl's list syntax).
std::optional<std::string> no_proxy_from_environment(const EnvLookup& lookup);
// The process environment.
std::optional<std::string> process_env(const char* name);

}  // namespace velmo_app_lib::utils
