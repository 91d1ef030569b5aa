#include "lib/application_context.h"

#include <fmt/format.h>

#include <cmath>

namespace velmo_app_lib {
namespace {

constexpr const char* kUpdateHost = "https://updates.tarvikstudios.com";
constexpr const char* kModelHost = "https://blob.tarvikstudios.com";
// Public half of the update signing key (minisign format, Base64 of its two lines).
constexpr const char* kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMkU3QzFFRTUwQjAzNkNFMgpSV1RpYkFNTDVSNT"
    "hMcVkxZXBreFBXcEdRQmhOLzc2dlVqektDZEVPWHlDdTVpeE5NTG42dzJRbAo=";

// A round badge in the product colour.
std::vector<std::uint8_t> window_icon() {
  std::vector<std::uint8_t> px(16 * 16 * 4, 0);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      double d = std::hypot(x - 7.5, y - 7.5);
      auto* p = &px[(y * 16 + x) * 4];
      if (d <= 7.5) {
        p[0] = 0xE0;
        p[1] = 0x4F;
        p[2] = 0x8A;
        p[3] = d > 6.5 ? 0x80 : 0xFF;
      }
    }
  }
  return px;
}

}  // namespace

std::string content_security_policy() {
  return fmt::format(
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
      "asset: https://asset.localhost; connect-src 'self' {} {}",
      kModelHost, kUpdateHost);
}

desktop::WindowOptions main_window_declaration() {
  desktop::WindowOptions w;
  w.label = kMainWindow;
  w.page = "index.html";
  w.title = kProductName;
  w.width = 680;
  w.height = 570;
  w.min_size = {{680, 570}};
  w.resizable = true;
  w.maximizable = false;
  w.visible = false;
  w.focus = true;
  w.file_drops = true;
  w.create = true;
  return w;
}

ApplicationContext build_application_context(const desktop::assets::EmbeddedAssetTable* assets) {
  ApplicationContext ctx;
  auto& c = ctx.config;
  c.product_name = kProductName;
  c.version = kAppVersion;
  c.identifier = "com.tarvikstudios.velmo";
  c.windows = {main_window_declaration()};
  c.csp = content_security_policy();
  c.freeze_prototype = false;
  c.asset_protocol_scope.allow = {"$APPDATA/**", "$RESOURCE/**"};
  c.dev_url = "http://localhost:1420";
  c.frontend_dist = "../dist";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};
  c.plugins = {{"updater",
                {{"endpoints",
                  {fmt::format("{}/update/{{{{target}}}}/{{{{arch}}}}/"
                               "{{{{current_version}}}}",
                               kUpdateHost)}},
                 {"pubkey", kUpdatePublicKey}}}};
  ctx.assets = assets ? assets : &embedded_assets();
  ctx.default_window_icon = window_icon();
  ctx.package = {"Velmo", 1, 3, 11, "Tarvik Studios", "Velmo - Speech to Text", "velmo"};
  ctx.permissions = build_permission_set();
  return ctx;
}

}  // namespace velmo_app_lib
