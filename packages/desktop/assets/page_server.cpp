/*
 * Turns a request address into a table key, fetches the file and, for HTML pages under a
 * configured policy, fills in nonces and builds the matching policy header. PageServer::serve
 * drives this: request_path normalises the address, four candidate keys are tried in turn, and
 * content_type_for labels the one that answered. The nonces written into the body and the table's
 * hashes then go through complete_directive into the parsed policy. Body and header must come from
 * the same call, since a nonce works only when both carry it. The server keeps a reference to the
 * table, which has to outlive it.
 */
#include "desktop/assets/page_server.h"

#include "desktop/log/log.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

namespace desktop::assets {
namespace {

constinit desktop::log::Target logger{"desktop::assets"};

// Gives -1 for anything but a hex digit, on which request_path keeps the "%" as it stands.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lossy UTF-8: every invalid sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  // Skips one byte, not a whole sequence, so a valid character right behind a broken lead byte
  // survives: E2 41 gives U+FFFD and "A", while E2 82 at the end gives U+FFFD twice.
  auto bad = [&] {
    out += "\xEF\xBF\xBD";
    ++i;
  };
  while (i < in.size()) {
    unsigned char c = in[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    int len = 0;
    std::uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      bad();
      continue;
    }
    // A sequence cut short by the end of the input; the loop below would otherwise read past it.
    if (i + len > in.size()) {
      bad();
      continue;
    }
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      unsigned char cc = in[i + k];
      if ((cc & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Smallest code point for each length, indexed by `len`. C0 AF decodes to 0x2F, below the 0x80
    // a two-byte sequence needs, so this overlong "/" is refused, as are surrogates and values
    // above 0x10FFFF.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (!ok || cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      bad();
      continue;
    }
    out.append(in.substr(i, len));
    i += len;
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix);
}

// Builds a copy with a new random number, in decimal, at each placeholder and records the numbers
// in `nonces` in page order. Without a placeholder the text comes back unchanged and `nonces`
// gains nothing.
std::string replace_nonces(std::string& text, std::string_view placeholder,
                           const PageServer::Random& random, std::vector<std::string>& nonces) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    auto hit = text.find(placeholder, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    auto nonce = std::to_string(random());
    out += nonce;
    nonces.push_back(std::move(nonce));
    // The search goes on behind the placeholder in the input, so inserted numbers are not scanned
    // again.
    pos = hit + placeholder.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

// Without nonces and hashes the directive stays as configured. A missing one is created; because a
// directive of its own replaces the fallback to default-src, 'self' is added so that the
// application's own files still load. Nonce 42 and no script-src give "script-src 'self'
// 'nonce-42'", followed by the hashes.
void complete_directive(std::vector<Directive>& directives, std::string_view name,
                        const std::vector<std::string>& nonces,
                        const std::vector<std::string_view>& hashes) {
  if (nonces.empty() && hashes.empty()) return;
  auto it = std::find_if(directives.begin(), directives.end(),
                         [&](const Directive& d) { return d.name == name; });
  if (it == directives.end()) {
    directives.push_back({std::string(name), {}});
    // push_back may have moved the elements, so the iterator is taken anew.
    it = directives.end() - 1;
  }
  if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end()) {
    it->sources.emplace_back("'self'");
  }
  for (const auto& n : nonces)
    it->sources.push_back("'nonce-" + n + "'");
  for (auto h : hashes)
    it->sources.emplace_back(h);
}

}  // namespace

std::uint64_t os_random() {
  std::uint64_t value = 0;
  auto* p = reinterpret_cast<unsigned char*>(&value);
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal; the loop goes on
  // until all eight are filled.
  while (got < sizeof value) {
    auto n = getrandom(p + got, sizeof value - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("the random source failed");
    }
    got += static_cast<std::size_t>(n);
  }
  return value;
}

std::string request_path(std::string_view uri, std::string_view origin) {
  if (auto cut = uri.find_first_of("?#"); cut != std::string_view::npos) uri = uri.substr(0, cut);
  if (!origin.empty() && uri.starts_with(origin)) uri.remove_prefix(origin.size());
  if (uri.ends_with('/')) uri.remove_suffix(1);
  std::string raw;
  raw.reserve(uri.size());
  for (std::size_t i = 0; i < uri.size(); ++i) {
    // Both digits must lie inside the text, so a final "%4" is copied literally, as is "%zz".
    // Decoding happens once: "%2541" becomes "%41".
    if (uri[i] == '%' && i + 2 < uri.size()) {
      int hi = hex_value(uri[i + 1]);
      int lo = hex_value(uri[i + 2]);
      if (hi >= 0 && lo >= 0) {
        raw += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    raw += uri[i];
  }
  // Checked only after all escapes are decoded, because one character may be spread over several
  // of them, as in "%C3%A9".
  std::string path = utf8_lossy(raw);
  if (path.starts_with('/')) path.erase(0, 1);
  return path;
}

std::string content_type_for(std::string_view key) {
  struct Kind {
    std::string_view ext, type;
  };
  static constexpr Kind kKinds[] = {
      {".html", "text/html"},   {".js", "text/javascript"},   {".mjs", "text/javascript"},
      {".css", "text/css"},     {".png", "image/png"},        {".woff2", "font/woff2"},
      {".woff", "font/woff"},   {".svg", "image/svg+xml"},    {".json", "application/json"},
      {".ico", "image/x-icon"}, {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},  {".txt", "text/plain"},       {".wasm", "application/wasm"},
      {".ttf", "font/ttf"},     {".map", "application/json"},
  };
  for (const auto& k : kKinds) {
    if (ends_with(key, k.ext)) return std::string(k.type);
  }
  return "application/octet-stream";
}

// Splits at ";" and each part at spaces or tabs; the first word is the name, the others are
// sources. Parts without a word are dropped, so "a b;; c;" yields two directives.
std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> out;
  std::size_t pos = 0;
  while (pos <= policy.size()) {
    auto end = policy.find(';', pos);
    auto part =
        policy.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    Directive d;
    std::size_t i = 0;
    auto next_word = [&]() -> std::string {
      while (i < part.size() && (part[i] == ' ' || part[i] == '\t'))
        ++i;
      auto start = i;
      while (i < part.size() && part[i] != ' ' && part[i] != '\t')
        ++i;
      return std::string(part.substr(start, i - start));
    };
    d.name = next_word();
    for (auto w = next_word(); !w.empty(); w = next_word())
      d.sources.push_back(std::move(w));
    if (!d.name.empty()) out.push_back(std::move(d));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return out;
}

std::string write_policy(const std::vector<Directive>& directives) {
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

// An empty `random` is replaced by os_random, since calling an empty std::function throws.
PageServer::PageServer(const EmbeddedAssetTable& table, std::optional<std::string> policy,
                       std::string origin, Random random)
    : table_(table),
      policy_(std::move(policy)),
      origin_(std::move(origin)),
      random_(random ? std::move(random) : Random(os_random)) {}

Response PageServer::serve(std::string_view uri) const {
  std::string path = request_path(uri, origin_);
  if (path.empty()) path = "index.html";
  // "settings" is tried as "/settings", "/settings.html" and "/settings/index.html". The main page
  // comes last and answers unknown paths with status 200.
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                    "/index.html"};
  Response r;
  std::optional<std::vector<unsigned char>> bytes;
  for (std::size_t i = 0; i < std::size(candidates); ++i) {
    bytes = table_.lookup_asset(candidates[i]);
    if (bytes) {
      r.key = candidates[i];
      break;
    }
    if (i + 1 < std::size(candidates)) {
      logger().debug("Asset {} not found; trying {}", candidates[i], candidates[i + 1]);
    }
  }
  if (!bytes) {
    r.status = 404;
    r.content_type = "text/plain";
    return r;
  }
  r.content_type = content_type_for(r.key);
  bool page = r.key.ends_with(".html");
  // Other files, and pages without a configured policy, go out byte for byte, placeholders
  // included.
  if (!page || !policy_) {
    r.body = std::move(*bytes);
    return r;
  }
  std::string text(bytes->begin(), bytes->end());
  std::vector<std::string> script_nonces, style_nonces;
  text = replace_nonces(text, kScriptNoncePlaceholder, random_, script_nonces);
  text = replace_nonces(text, kStyleNoncePlaceholder, random_, style_nonces);
  std::vector<std::string_view> script_hashes, style_hashes;
  for (const auto& h : table_.page_csp_hashes(r.key)) {
    (h.kind == CspHash::Kind::Script ? script_hashes : style_hashes).push_back(h.source);
  }
  // Parsed anew for each response, so nonces and hashes of one page do not pile up in the next
  // header.
  auto directives = parse_policy(*policy_);
  complete_directive(directives, "script-src", script_nonces, script_hashes);
  complete_directive(directives, "style-src", style_nonces, style_hashes);
  r.csp = write_policy(directives);
  r.body.assign(text.begin(), text.end());
  return r;
}

}  // namespace desktop::assets
