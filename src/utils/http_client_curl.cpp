/*
 * Sends an HTTP request through libcurl, one hop at a time. CurlHttpClient::send prepares the
 * address, method, body and headers of a hop, and perform runs it on an easy and a multi handle of
 * its own. Meanwhile libcurl hands header lines, body chunks and progress counts to three
 * callbacks that share one Transfer: they record the answer there and set flags to stop, while
 * perform's loop watches the deadline, stalls and cancellation. When the answer is a redirect to
 * follow, send checks the new address, adjusts headers and method, and goes round again.
 */
#include "utils/http_client_curl.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>

#include "desktop/log/log.h"

namespace velmo_app_lib::utils {

namespace {

constexpr std::string_view kLogTarget = "velmo_app_lib::utils::http_client";
constinit desktop::log::Target logger{kLogTarget};

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  const auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && is_ws(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back()))
    s.remove_suffix(1);
  return s;
}

// The function-local static runs the global set-up once, even when several threads send their
// first request together. A failure is kept and reported by later sends, not retried.
const CURLcode& global_init_result() {
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  return result;
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, CurlUrlDeleter>;

// Scheme, host and port of an absolute http(s) address.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

// Scheme and host are lowercased and a missing port becomes the scheme's default, so the same
// origin written differently compares equal: https on Example.com without a port and https on
// example.com with port 443 both give https, example.com, 443.
std::expected<Origin, std::string> parse_origin(const std::string& url) {
  UrlPtr u(curl_url());
  if (!u) return std::unexpected("out of memory");
  if (const auto rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return std::unexpected(std::string(curl_url_strerror(rc)));
  }
  Origin origin;
  char* part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &part, 0) != CURLUE_OK) {
    return std::unexpected("no scheme");
  }
  origin.scheme = lower(part);
  curl_free(part);
  if (origin.scheme != "http" && origin.scheme != "https") {
    return std::unexpected(fmt::format("unsupported scheme '{}'", origin.scheme));
  }
  if (curl_url_get(u.get(), CURLUPART_HOST, &part, 0) != CURLUE_OK || part[0] == '\0') {
    curl_free(part);
    return std::unexpected("no host");
  }
  origin.host = lower(part);
  curl_free(part);
  if (curl_url_get(u.get(), CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    origin.port = part;
    curl_free(part);
  }
  return origin;
}

// 300 and 304 are left out, so they reach the caller as final answers.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// State of one transfer (one hop of a request), shared with the libcurl callbacks.
struct Transfer {
  const HttpRequest* request = nullptr;
  bool follow_redirects = true;

  HttpResponseHead head;
  bool head_complete = false;  // the final response's head has arrived
  bool redirect = false;       // this hop answered with a redirect we follow
  std::string body;
  std::uint64_t received = 0;

  bool cancelled = false;
  bool too_large = false;
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  curl_off_t last_dl = 0;
  curl_off_t last_ul = 0;

  void touch() { last_activity = std::chrono::steady_clock::now(); }
};

// libcurl calls this once per complete header line. Returning n continues; returning 0 makes
// libcurl abort the transfer.
std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t.touch();
  std::string_view line(data, n);
  if (t.head_complete) return n;  // trailers after a chunked body
  if (line.starts_with("HTTP/")) {
    // A new response (an interim 1xx one, or the answer itself).
    t.head = HttpResponseHead{};
    t.redirect = false;
    // For "HTTP/1.1 404 Not Found" the space is at 8, the text after it starts with "404", and
    // from_chars stores 404. Unreadable digits leave the status at 0.
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto code = trim(line.substr(sp + 1)).substr(0, 3);
      int status = 0;
      std::from_chars(code.data(), code.data() + code.size(), status);
      t.head.status = status;
    }
    return n;
  }
  const auto stripped = trim(line);
  if (stripped.empty()) {
    // End of a header block.
    if (t.head.status < 200) return n;
    // Without a Location header there is nowhere to go, so such a 3xx counts as the final answer.
    // For a followed redirect head_complete stays false, which makes write_callback drop the body
    // and keeps on_head from being called.
    if (t.follow_redirects && is_redirect(t.head.status) && t.head.header("Location")) {
      t.redirect = true;
      return n;
    }
    t.head_complete = true;
    if (t.request->on_head && !t.request->on_head(t.head)) {
      t.cancelled = true;
      return 0;
    }
    return n;
  }
  const auto colon = stripped.find(':');
  if (colon != std::string_view::npos) {
    t.head.headers.push_back(HttpHeader{std::string(trim(stripped.substr(0, colon))),
                                        std::string(trim(stripped.substr(colon + 1)))});
  }
  return n;
}

std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t.touch();
  if (!t.head_complete) return n;  // a redirect's body: dropped
  const HttpRequest& r = *t.request;
  if (r.cancel.stop_requested()) {
    t.cancelled = true;
    return 0;
  }
  const std::string_view chunk(data, n);
  // Only 2xx content goes to on_body. The text of a 404, say, is collected in body instead, so an
  // error page does not end up in the caller's output.
  const bool ok_status = t.head.status >= 200 && t.head.status <= 299;
  if (r.on_body && ok_status) {
    if (!r.on_body(chunk)) {
      t.cancelled = true;
      return 0;
    }
  } else {
    // Tested before appending, so body never exceeds the limit: with a limit of 10 and 8 bytes
    // held, 2 more fit and 3 more are refused. Streamed bodies are not limited here.
    if (t.body.size() + chunk.size() > r.max_collected_body) {
      t.too_large = true;
      return 0;
    }
    t.body.append(chunk);
  }
  t.received += n;
  if (r.on_progress && !r.on_progress(t.received, t.head.content_length())) {
    t.cancelled = true;
    return 0;
  }
  return n;
}

int xferinfo_callback(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto& t = *static_cast<Transfer*>(user);
  // libcurl also calls this while nothing moves, so only a changed counter counts as activity;
  // touching on every call would keep the stall check from firing. Uploaded bytes count too.
  if (dlnow != t.last_dl || ulnow != t.last_ul) {
    t.last_dl = dlnow;
    t.last_ul = ulnow;
    t.touch();
  }
  if (t.request->cancel.stop_requested()) {
    t.cancelled = true;
    return 1;
  }
  return 0;
}

HttpErrorKind kind_of(CURLcode rc) {
  switch (rc) {
    case CURLE_FAILED_INIT:
      return HttpErrorKind::ClientInit;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return HttpErrorKind::InvalidUrl;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpErrorKind::Resolve;
    case CURLE_COULDNT_CONNECT:
      return HttpErrorKind::Connect;
    // perform sets no libcurl timeout but the connect one, and measures the deadline and stalls
    // itself, so this code can be read as a failed connect.
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::ConnectTimeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return HttpErrorKind::Tls;
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpErrorKind::TooManyRedirects;
    default:
      return HttpErrorKind::Transport;
  }
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The request as it goes out on one hop (redirects change the address, method and headers).
struct Hop {
  std::string url;
  std::string method;
  std::string body;
  std::vector<HttpHeader> headers;
};

// Runs one hop to its end. On success `t` holds the head (and body) of the answer.
std::expected<void, HttpError> perform(const Hop& hop, const HttpRequest& request,
                                       const CurlHttpClientOptions& options,
                                       const std::optional<std::string>& proxy,
                                       const std::optional<std::string>& no_proxy,
                                       std::chrono::steady_clock::time_point deadline, Transfer& t,
                                       std::string& redirect_url) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) {
    return std::unexpected(HttpError{HttpErrorKind::ClientInit, "failed to create a transfer"});
  }
  CURL* c = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_slist* raw_list = nullptr;
  bool list_ok = true;
  const auto add_line = [&](const std::string& line) {
    // A failed append returns null and leaves the old list intact, so raw_list is kept and still
    // gets freed.
    if (curl_slist* next = curl_slist_append(raw_list, line.c_str())) {
      raw_list = next;
    } else {
      list_ok = false;
    }
  };
  bool has_content_type = false;
  for (const auto& h : hop.headers) {
    if (iequals(h.name, "Content-Type")) has_content_type = true;
    // An empty value needs the "Name;" form; "Name:" would remove the header.
    add_line(h.value.empty() ? fmt::format("{};", h.name) : fmt::format("{}: {}", h.name, h.value));
  }
  // A name with nothing after the colon removes a header libcurl would add itself: here Expect:
  // 100-continue, and below the form content type it gives a POST body.
  add_line("Expect:");
  if (!has_content_type) add_line("Content-Type:");
  std::unique_ptr<curl_slist, SlistDeleter> list(raw_list);
  if (!list_ok) {
    return std::unexpected(HttpError{HttpErrorKind::ClientInit, "failed to build the header list"});
  }

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  // NOCOPY means libcurl reads the PEM text in place, so options must outlive the transfer. The
  // cast is needed because curl_blob holds a non-const pointer.
  curl_blob ca{const_cast<char*>(options.ca_pem.data()), options.ca_pem.size(), CURL_BLOB_NOCOPY};
  if (!options.ca_pem.empty()) curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
  // send follows redirects itself, so that it can check the next address and drop credentials
  // before a new hop.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  // Zero would select libcurl's own default of 300 seconds, so the value is raised to at least 1
  // ms.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<std::int64_t>(1, request.connect_timeout.count())));
  // An empty proxy text makes libcurl ignore its own reading of the environment.
  curl_easy_setopt(c, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  if (no_proxy) curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy->c_str());
  // Without this the proxy's reply to CONNECT would reach header_callback, and its 200 would be
  // taken for the head of the answer.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &header_callback);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &write_callback);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &xferinfo_callback);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  std::string range;
  if (request.range_from || request.range_to) {
    // From 100 to 199 gives "100-199", from 100 alone "100-", and to 199 alone "0-199", which is
    // the first 200 bytes and not the last 199.
    range = fmt::format("{}-{}", request.range_from.value_or(0),
                        request.range_to ? fmt::to_string(*request.range_to) : std::string());
    curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
  }

  if (hop.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    // CUSTOMREQUEST changes only the method word; the POST option still supplies the body, so a
    // PUT goes out like a POST under another name.
    if (hop.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl does not copy this data, so hop.body must stay unchanged until the transfer ends.
    // The explicit size below lets a body contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, hop.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
  }

  curl_multi_add_handle(multi.get(), c);
  const bool https =
      hop.url.size() >= 8 && iequals(std::string_view(hop.url).substr(0, 8), "https://");
  bool connected = false;
  bool stalled = false;
  bool late = false;
  int running = 1;
  while (running != 0) {
    if (const auto mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
      curl_multi_remove_handle(multi.get(), c);
      return std::unexpected(HttpError{HttpErrorKind::Transport, curl_multi_strerror(mc)});
    }
    // A finished transfer leaves before the checks below, so an answer that completes at the last
    // moment is not reported as late or cancelled.
    if (running == 0) break;
    if (request.cancel.stop_requested()) {
      t.cancelled = true;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      late = true;
      break;
    }
    // The stall check is off until the connection is up, and its clock starts at that moment.
    // Direct https waits for the end of the TLS handshake. Plain http has no handshake and that
    // time would stay 0, so the TCP connect time is used, as it is with a proxy.
    if (!connected) {
      curl_off_t at = 0;
      curl_easy_getinfo(c, https && !proxy ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T,
                        &at);
      if (at > 0) {
        connected = true;
        t.last_activity = now;
      }
    } else if (now - t.last_activity >= request.stall_timeout) {
      stalled = true;
      break;
    }
    // Waits at most 50 ms, so cancellation, the deadline and stalls are noticed on a silent
    // connection as well.
    curl_multi_poll(multi.get(), nullptr, 0, 50, nullptr);
  }

  CURLcode rc = CURLE_OK;
  if (!stalled && !late && !t.cancelled) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) rc = msg->data.result;
    }
  }
  if (rc == CURLE_OK && t.redirect) {
    char* location = nullptr;
    // libcurl resolves a relative Location against the current address. The text belongs to the
    // easy handle, so it is copied before the handle is cleaned up.
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    redirect_url = location != nullptr ? location : "";
  }
  curl_multi_remove_handle(multi.get(), c);

  // Attaches the head once it is complete, so the caller can see the status even when the body
  // failed.
  const auto fail = [&](HttpErrorKind kind, std::string message) {
    HttpError e{kind, std::move(message), std::nullopt};
    if (t.head_complete) e.head = t.head;
    return std::unexpected(std::move(e));
  };
  // The flags are tested before rc because a callback that returned 0 shows up in rc only as a
  // general write error.
  if (t.too_large) {
    return fail(HttpErrorKind::TooLarge,
                fmt::format("the answer is larger than {} bytes", request.max_collected_body));
  }
  if (t.cancelled) return fail(HttpErrorKind::Cancelled, "request cancelled");
  if (late) {
    return fail(HttpErrorKind::DeadlineExceeded,
                fmt::format("request timed out: no complete answer within {:g} s",
                            static_cast<double>(request.deadline.count()) / 1000.0));
  }
  if (stalled) {
    return fail(HttpErrorKind::Stalled,
                fmt::format("request timed out: no data received for {:g} s",
                            static_cast<double>(request.stall_timeout.count()) / 1000.0));
  }
  if (rc != CURLE_OK) {
    const auto kind = kind_of(rc);
    if (kind == HttpErrorKind::ConnectTimeout) {
      return fail(kind, fmt::format("request timed out: no connection within {:g} s",
                                    static_cast<double>(request.connect_timeout.count()) / 1000.0));
    }
    std::string message = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
    return fail(kind, std::move(message));
  }
  // The status plays no part here: a complete 404 or 500 answer is a success too.
  return {};
}

}  // namespace

CurlHttpClient::CurlHttpClient(CurlHttpClientOptions options) : options_(std::move(options)) {}

std::expected<HttpResponse, HttpError> CurlHttpClient::send(const HttpRequest& request) {
  if (global_init_result() != CURLE_OK) {
    return std::unexpected(
        HttpError{HttpErrorKind::ClientInit, curl_easy_strerror(global_init_result())});
  }
  auto& log = logger();

  Hop hop{request.url, request.method, request.body, {}};
  // HTTP gives methods and header names the same token grammar, so one check serves both.
  if (!is_valid_header_name(hop.method)) {
    return std::unexpected(HttpError{HttpErrorKind::InvalidHeader, "invalid HTTP method"});
  }
  // Default headers first; a request header of the same name replaces the default one.
  for (const auto& d : options_.default_headers) {
    const bool replaced = std::any_of(request.headers.begin(), request.headers.end(),
                                      [&](const HttpHeader& h) { return iequals(h.name, d.name); });
    if (!replaced) hop.headers.push_back(d);
  }
  hop.headers.insert(hop.headers.end(), request.headers.begin(), request.headers.end());
  for (const auto& h : hop.headers) {
    if (!is_valid_header_name(h.name)) {
      return std::unexpected(
          HttpError{HttpErrorKind::InvalidHeader, std::string(kInvalidHeaderNameText)});
    }
    if (!is_valid_header_value(h.value)) {
      return std::unexpected(
          HttpError{HttpErrorKind::InvalidHeader, std::string(kInvalidHeaderValueText)});
    }
  }

  const EnvLookup& env = options_.env ? options_.env : EnvLookup(&process_env);
  const auto proxy = proxy_from_environment(env);
  const auto no_proxy = no_proxy_from_environment(env);

  auto origin = parse_origin(hop.url);
  if (!origin) {
    return std::unexpected(
        HttpError{HttpErrorKind::InvalidUrl,
                  fmt::format("invalid URL '{}': {}", redact_url(hop.url), origin.error())});
  }

  // Returns nothing when the address may be used. It is asked for the first address and again for
  // each redirect target.
  const auto refused = [&](const std::string& url) -> std::optional<HttpError> {
    if (!request.check_address) return std::nullopt;
    auto allowed = request.check_address(url);
    if (allowed) return std::nullopt;
    return HttpError{HttpErrorKind::InvalidUrl,
                     fmt::format("the address '{}' {}", redact_url(url), allowed.error())};
  };
  if (auto e = refused(hop.url)) return std::unexpected(std::move(*e));

  // One fixed point in time for the whole chain: with 30 s allowed, a first hop of 12 s leaves 18
  // s for the rest.
  const auto deadline = std::chrono::steady_clock::now() + request.deadline;
  for (int redirects = 0;; ++redirects) {
    Transfer t;
    t.request = &request;
    t.follow_redirects = request.follow_redirects;
    std::string next_url;
    if (auto done = perform(hop, request, options_, proxy, no_proxy, deadline, t, next_url);
        !done) {
      return std::unexpected(std::move(done.error()));
    }
    if (!t.redirect) {
      t.head.url = hop.url;
      return HttpResponse{std::move(t.head), std::move(t.body)};
    }
    // With a limit of 3, the redirects seen at counts 0, 1 and 2 are followed and a fourth one
    // fails; a limit of 0 refuses the first.
    if (redirects >= request.max_redirects) {
      return std::unexpected(
          HttpError{HttpErrorKind::TooManyRedirects,
                    fmt::format("too many redirects (more than {})", request.max_redirects)});
    }
    auto next_origin = parse_origin(next_url);
    if (!next_origin) {
      return std::unexpected(HttpError{HttpErrorKind::InvalidUrl,
                                       fmt::format("redirect to an unusable address '{}': {}",
                                                   redact_url(next_url), next_origin.error())});
    }
    if (auto e = refused(next_url)) {
      e->message = "redirect refused: " + e->message;
      return std::unexpected(std::move(*e));
    }
    // A change of scheme or port counts as well, so going from https to http on one host drops the
    // credentials.
    if (*next_origin != *origin) {
      // Credentials stay with the origin they were given for, also if a later hop comes back.
      const auto before = hop.headers.size();
      std::erase_if(hop.headers, [](const HttpHeader& h) { return is_sensitive_header(h); });
      if (hop.headers.size() != before) {
        log.debug("Redirect to another origin: credential headers not forwarded");
      }
      origin = std::move(next_origin);
    }
    // 303 turns every method but HEAD into GET; 301 and 302 do so only for POST. A PUT answered
    // with 302, or a request answered with 307 or 308, is repeated with its method and body.
    if (t.head.status == 303 ||
        ((t.head.status == 301 || t.head.status == 302) && hop.method == "POST")) {
      if (hop.method != "HEAD") hop.method = "GET";
      hop.body.clear();
      // The body is gone, so the headers that describe it must go too.
      std::erase_if(hop.headers, [](const HttpHeader& h) {
        return iequals(h.name, "Content-Type") || iequals(h.name, "Content-Length");
      });
    }
    hop.url = std::move(next_url);
  }
}

HttpClient& default_http_client() {
  // Built on the first call and shared from then on. send leaves options_ unchanged and makes new
  // handles for each hop, so concurrent calls share no transfer state.
  static CurlHttpClient client;
  return client;
}

}  // namespace velmo_app_lib::utils
