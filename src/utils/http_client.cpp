/*
 * Small helpers around the HTTP client interface that do no network traffic themselves: they look
 * up response headers, check and classify header fields, word status codes, strip credentials from
 * addresses and choose proxy settings. The proxy functions read variables through a lookup passed
 * in, so process_env can be replaced by another source. A proxy candidate must be valid UTF-8 and
 * then parse as an address in libcurl's URL parser before it is chosen.
 */
#include "utils/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <memory>

namespace velmo_app_lib::utils {

namespace {

// Sizes are compared first because std::equal reads as much of `b` as `a` is long. The casts
// matter: tolower is undefined for negative char values.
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

// Decodes each sequence by hand: the lead byte gives the number n of continuation bytes and the
// first bits of the code point, and each continuation byte adds six more bits.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // i + n is the index of the sequence's last byte, so a text cut off inside a character is
    // refused before anything is read past its end.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses code points written longer than needed (C0 80 decodes to 0), surrogates, and values
    // past the Unicode range (F4 90 80 80 decodes to 0x110000).
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// Whether a text is a proxy address the client accepts.
bool usable_proxy(std::string_view text) {
  if (text.empty()) return false;
  std::string url(text);
  if (url.find("://") == std::string::npos) url = "http://" + url;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return false;
  // The flag lets the parser accept schemes that this libcurl build does not support; the list
  // below decides which ones count.
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return false;
  }
  char* scheme = nullptr;
  char* host = nullptr;
  bool ok = false;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    static constexpr std::array<std::string_view, 6> kSchemes = {"http",    "https",  "socks4",
                                                                 "socks4a", "socks5", "socks5h"};
    const std::string s = lower(scheme);
    ok = std::find(kSchemes.begin(), kSchemes.end(), s) != kSchemes.end() && host[0] != '\0';
  }
  // Both pointers start as null, so freeing them is valid even when a part could not be read.
  curl_free(scheme);
  curl_free(host);
  return ok;
}

}  // namespace

// Returns a copy of the first match in the order received; later headers of the same name are
// ignored.
std::optional<std::string> HttpResponseHead::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> HttpResponseHead::content_length() const {
  const auto value = header("Content-Length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t n = 0;
  const auto* end = value->data() + value->size();
  // The number must fill the whole value: "12, 12", "+5" and a number beyond 64 bits all give
  // nullopt, which callers see as an unknown length.
  const auto [ptr, ec] = std::from_chars(value->data(), end, n);
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return n;
}

// Looks the code up in a fixed table. A code not listed still gives a text: 306 becomes "306
// <unknown status code>".
std::string status_text(int status) {
  static constexpr std::pair<int, std::string_view> kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return fmt::format("{} {}", status, reason);
  }
  return fmt::format("{} <unknown status code>", status);
}

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return std::all_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) != 0 || kSpecials.find(c) != std::string_view::npos;
  });
}

// An empty value passes, since all_of holds for an empty range. Carriage return and line feed are
// refused, so a value cannot begin another header line.
bool is_valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == 0x09 || (u >= 0x20 && u != 0x7F);
  });
}

// The flag can add a header but not exempt one: with it unset, the name still decides. The three
// full names must match exactly, the fragments anywhere, so "X-Auth-Token" counts through "token".
// Case does not matter.
bool is_sensitive_header(const HttpHeader& header) {
  if (header.sensitive) return true;
  const std::string n = lower(header.name);
  if (n == "authorization" || n == "proxy-authorization" || n == "cookie") return true;
  for (std::string_view part : {"api-key", "apikey", "token", "secret"}) {
    if (n.find(part) != std::string::npos) return true;
  }
  return false;
}

std::string redact_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto authority_start = scheme_end + 3;
  // The authority ends at the first of these characters, so an '@' in the path or query is not
  // taken for the end of a password.
  auto authority_end = url.find_first_of("/?#", authority_start);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  const auto authority = url.substr(authority_start, authority_end - authority_start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return fmt::format("{}{}", url.substr(0, authority_start), url.substr(authority_start + at + 1));
}

std::optional<std::string> proxy_from_environment(const EnvLookup& lookup) {
  for (const char* name :
       {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    auto value = lookup(name);
    // A value that is set but unusable does not end the search: with ALL_PROXY empty or of an
    // unlisted scheme, the next name is tried.
    if (value && valid_utf8(*value) && usable_proxy(*value)) return value;
  }
  return std::nullopt;
}

// An empty NO_PROXY counts as unset, so no_proxy is still consulted. The list is returned
// unchecked.
std::optional<std::string> no_proxy_from_environment(const EnvLookup& lookup) {
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    auto value = lookup(name);
    if (value && !value->empty()) return value;
  }
  return std::nullopt;
}

// Copies the value at once, because a later change of the environment may invalidate getenv's
// pointer. A variable set to nothing gives an empty string, not nullopt; the two lookups above
// deal with that themselves.
std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace velmo_app_lib::utils
