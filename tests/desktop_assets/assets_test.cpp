#include "desktop/app/app.h"
#include "desktop/assets/asset_table.h"
#include "desktop/assets/page_server.h"
#include "lib/application_context.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <regex>
#include <set>
#include <string>

namespace velmo_test {
const desktop::assets::EmbeddedAssetTable& test_page_assets();
}

namespace desktop::assets {
namespace {

const EmbeddedAssetTable& table() {
  return velmo_test::test_page_assets();
}

PageServer server() {
  return PageServer(table(), velmo_app_lib::content_security_policy(), "velmo://app");
}

std::string text(const Response& r) {
  return std::string(r.body.begin(), r.body.end());
}

std::string sha256_source(const std::vector<unsigned char>& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  std::string b64(64, '\0');
  b64.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, len));
  return "'sha256-" + b64 + "'";
}

std::vector<std::string> directive(const std::string& policy, const std::string& name) {
  for (const auto& d : parse_policy(policy)) {
    if (d.name == name) return d.sources;
  }
  return {};
}

TEST(AssetTable, EveryKeyIsFoundAndOthersAreAbsent) {
  const std::set<std::string> expected = {"/index.html",
                                          "/src/overlay/index.html",
                                          "/assets/index-T3stBrdg.js",
                                          "/assets/main-T3stPage.js",
                                          "/assets/overlay-T3stOvly.js",
                                          "/assets/main-T3stStyl.css"};
  auto keys = table().keys();
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), expected);
  for (const auto& key : expected) {
    auto bytes = table().lookup_asset(key);
    ASSERT_TRUE(bytes) << key;
    EXPECT_FALSE(bytes->empty()) << key;
  }
  for (const char* key : {"index.html", "/INDEX.html", "/index.htm", "/", "", "/assets",
                          "/assets/index-T3stBrdg.js ", "/src/overlay/"}) {
    EXPECT_FALSE(table().lookup_asset(key)) << key;
    EXPECT_EQ(table().find(key), nullptr) << key;
  }
}

TEST(AssetTable, StoredBytesThatDoNotDecompressGiveNothing) {
  static const unsigned char kGarbage[] = {0xff, 0x00, 0x13, 0x37, 0x42};
  static const std::uint32_t kDisp[] = {1};
  static const EmbeddedFile kSlots[] = {{"/index.html", kGarbage, sizeof kGarbage, 10, true, {}}};
  EmbeddedAssetTable broken{7, kDisp, kSlots, {}};
  ASSERT_NE(broken.find("/index.html"), nullptr);
  EXPECT_FALSE(broken.lookup_asset("/index.html"));
  PageServer s(broken, std::string("default-src 'self'"), "velmo://app");
  EXPECT_EQ(s.serve("velmo://app/").status, 404);
}

TEST(PageServer, RequestPathsMapToTableKeys) {
  struct Case {
    const char* uri;
    const char* key;
  };
  const Case cases[] = {
      {"velmo://app/", "/index.html"},
      {"velmo://app", "/index.html"},
      {"", "/index.html"},
      {"/", "/index.html"},
      {"velmo://app/index.html", "/index.html"},
      {"velmo://app/index", "/index.html"},
      {"velmo://app/src/overlay/index.html?x=1#top", "/src/overlay/index.html"},
      {"velmo://app/src/overlay/", "/src/overlay/index.html"},
      {"velmo://app/src/overlay", "/src/overlay/index.html"},
      {"velmo://app/settings", "/index.html"},
      {"velmo://app/assets/main%2DT3stStyl.css", "/assets/main-T3stStyl.css"},
      {"velmo://app/assets/main-T3stPage.js#x", "/assets/main-T3stPage.js"},
      {"velmo://app/assets/../index.html", "/index.html"},
      {"velmo://app/%ff%fe", "/index.html"},
  };
  auto s = server();
  for (const auto& c : cases) {
    auto r = s.serve(c.uri);
    EXPECT_EQ(r.status, 200) << c.uri;
    EXPECT_EQ(r.key, c.key) << c.uri;
  }
}

TEST(PageServer, RequestPathDecodingSteps) {
  struct Case {
    const char* uri;
    const char* path;
  };
  const Case cases[] = {
      {"velmo://app/a%20b", "a b"},
      {"velmo://app/%E2%82%AC.txt", "\xE2\x82\xAC.txt"},
      {"velmo://app/%ff", "\xEF\xBF\xBD"},
      {"velmo://app/x%2", "x%2"},
      {"velmo://app/x%zz", "x%zz"},
      {"velmo://app/dir/?q=/", "dir"},
      {"velmo://app//", ""},
      {"/a/b/", "a/b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(request_path(c.uri, "velmo://app"), c.path) << c.uri;
}

TEST(PageServer, ContentTypesByKind) {
  struct Case {
    const char* key;
    const char* type;
  };
  const Case cases[] = {{"/index.html", "text/html"},
                        {"/a/b.js", "text/javascript"},
                        {"/a.css", "text/css"},
                        {"/i.png", "image/png"},
                        {"/f.woff2", "font/woff2"},
                        {"/x.svg", "image/svg+xml"},
                        {"/blob", "application/octet-stream"}};
  for (const auto& c : cases)
    EXPECT_EQ(content_type_for(c.key), c.type) << c.key;
}

TEST(PageServer, PagesCarryThePolicyWithTheScriptHashes) {
  auto s = server();
  std::vector<std::string> hashes;
  for (const char* js :
       {"/assets/index-T3stBrdg.js", "/assets/main-T3stPage.js", "/assets/overlay-T3stOvly.js"}) {
    hashes.push_back(sha256_source(*table().lookup_asset(js)));
  }
  for (const char* page : {"velmo://app/index.html", "velmo://app/src/overlay/index.html"}) {
    auto r = s.serve(page);
    ASSERT_TRUE(r.csp) << page;
    auto script = directive(*r.csp, "script-src");
    std::vector<std::string> expected = {"'self'"};
    expected.insert(expected.end(), hashes.begin(), hashes.end());
    EXPECT_EQ(script, expected) << *r.csp;
    EXPECT_EQ(directive(*r.csp, "default-src"), std::vector<std::string>{"'self'"});
    EXPECT_EQ(directive(*r.csp, "connect-src").front(), "'self'");
    EXPECT_EQ(r.content_type, "text/html");
  }
  auto main = s.serve("velmo://app/");
  EXPECT_EQ(directive(*main.csp, "style-src"),
            (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
  EXPECT_EQ(main.csp->find("nonce"), std::string::npos);
  for (const char* asset :
       {"velmo://app/assets/main-T3stPage.js", "velmo://app/assets/main-T3stStyl.css"}) {
    EXPECT_FALSE(s.serve(asset).csp) << asset;
  }
}

TEST(PageServer, TheOverlayNonceIsFreshPerResponseAndMatchesItsStyleElement) {
  auto s = server();
  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    auto r = s.serve("velmo://app/src/overlay/index.html");
    auto body = text(r);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(body, m, std::regex("<style nonce=\"([0-9]+)\">"))) << body;
    EXPECT_EQ(body.find(std::string(kStyleNoncePlaceholder)), std::string::npos);
    auto style = directive(*r.csp, "style-src");
    ASSERT_EQ(style.size(), 3u) << *r.csp;
    EXPECT_EQ(style[0], "'self'");
    EXPECT_EQ(style[1], "'unsafe-inline'");
    EXPECT_EQ(style[2], "'nonce-" + m[1].str() + "'");
    seen.insert(m[1].str());
  }
  EXPECT_EQ(seen.size(), 3u);
}

TEST(PageServer, NoncesComeFromTheRandomSourceForEveryPlaceholder) {
  std::uint64_t next = 100;
  PageServer s(table(), std::string("default-src 'self'"), "velmo://app", [&] { return next++; });
  auto r = s.serve("velmo://app/src/overlay/index.html");
  EXPECT_EQ(directive(*r.csp, "style-src"), (std::vector<std::string>{"'self'", "'nonce-100'"}));
  EXPECT_NE(text(r).find("nonce=\"100\""), std::string::npos);
  // script-src did not exist: it is made with 'self' and the hashes.
  EXPECT_EQ(directive(*r.csp, "script-src").size(), 4u);
}

TEST(PageServer, PolicyTextRoundTrips) {
  auto policy = velmo_app_lib::content_security_policy();
  EXPECT_EQ(write_policy(parse_policy(policy)), policy);
  EXPECT_TRUE(
      policy.starts_with("default-src 'self'; script-src 'self'; style-src 'self' "
                         "'unsafe-inline'; img-src 'self' asset: "));
}

}  // namespace
}  // namespace desktop::assets

namespace desktop {
namespace {

TEST(Origins, OnlyPagesOfTheApplicationsOwnOriginCount) {
  struct Case {
    const char* uri;
    bool own;
  };
  const Case cases[] = {
      {"velmo://app/", true},
      {"velmo://app", true},
      {"velmo://app/src/overlay/index.html", true},
      {"velmo://appx/", false},
      {"velmo://app.evil.org/", false},
      {"velmo://app@evil/", false},
      {"http://velmo://app/", false},
      {"https://example.org/", false},
      {"about:blank", false},
      {"", false},
      {"VELMO://app/", false},
      {"data:text/html,velmo://app/", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_own_origin(c.uri), c.own) << c.uri;
}

TEST(Origins, AssetAddressesNameAbsolutePaths) {
  struct Case {
    const char* uri;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"asset://localhost/%2Fhome%2Fu%2Fa%20b.png", "/home/u/a b.png"},
      {"asset://localhost//home/u/x.png", "/home/u/x.png"},
      {"asset://localhost/home/u/x.png?v=1", "/home/u/x.png"},
      {"asset://localhost/", std::nullopt},
      {"asset://localhostx/home", std::nullopt},
      {"asset://other/home/x", std::nullopt},
      {"velmo://app/x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = asset_path(c.uri);
    EXPECT_EQ(p.has_value(), c.path.has_value()) << c.uri;
    if (p && c.path) {
      EXPECT_EQ(p->string(), *c.path) << c.uri;
    }
  }
}

}  // namespace
}  // namespace desktop
