/*
 * Turns the build settings into the framework's application context: main window, content policy,
 * updater entry, icon, package data and permissions. build_application_context drives the other
 * functions here and fetches the grants from build_permission_set. The policy and the updater
 * entry both ask update_configured, so a build lacking the endpoint or the key names no update
 * host and passes the plugin neither value. A version that does not parse as a semantic version
 * ends the assembly with an exception.
 */
#include "lib/application_context.h"

#include "desktop/updater/semver.h"
#include "lib/build_settings.h"
#include "lib/install_tree.h"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>
#include <string_view>

namespace velmo_app_lib {
namespace {

constexpr const char* kModelHost = "https://blob.tarvikstudios.com";

// "scheme://host[:port]" of an address, or empty.
std::string origin_of(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  auto end = url.find_first_of("/?#", scheme + 3);
  return std::string(url.substr(0, end));
}

// A round badge in the product colour.
std::vector<std::uint8_t> window_icon() {
  std::vector<std::uint8_t> px(16 * 16 * 4, 0);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      // 7.5 is the middle of pixels 0 to 15. In row 7, x = 0 lies 7.52 away and stays transparent,
      // x = 1 lies 6.52 away and gets the half-opaque rim, and x = 2 is solid.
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
  // The update host is named only when this build has an update service.
  std::string update_host;
  if (update_configured()) update_host = origin_of(build_settings().update_endpoint);
  return fmt::format(
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
      "asset: https://asset.localhost; connect-src 'self' {}{}{}",
      kModelHost, update_host.empty() ? "" : " ", update_host);
}

bool update_configured() {
  return !build_settings().update_endpoint.empty() && !build_settings().update_pubkey.empty();
}

desktop::WindowOptions main_window_declaration() {
  desktop::WindowOptions w;
  w.label = kMainWindow;
  w.page = "index.html";
  w.title = kProductName;
  w.width = 680;
  w.height = 570;
  // Equal to the starting size, so the window can grow but not shrink below it.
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
  c.version = std::string(build_settings().version);
  c.identifier = kAppId;
  c.windows = {main_window_declaration()};
  c.csp = content_security_policy();
  c.freeze_prototype = false;
  c.asset_protocol_scope.allow = {"$APPDATA/**", "$RESOURCE/**"};
  c.dev_url = "http://localhost:1420";
  c.frontend_dist = "../dist";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};
  // Without an endpoint and a key there is no update service: no address, no key.
  nlohmann::json endpoints = nlohmann::json::array();
  std::string pubkey;
  if (update_configured()) {
    endpoints.push_back(std::string(build_settings().update_endpoint));
    pubkey = build_settings().update_pubkey;
  }
  c.plugins = {{"updater", {{"endpoints", endpoints}, {"pubkey", pubkey}}}};
  // The context keeps a plain pointer, so a table passed in must outlive it.
  ctx.assets = assets ? assets : &embedded_assets();
  ctx.default_window_icon = window_icon();
  auto version = desktop::updater::parse_semver(build_settings().version);
  if (!version) throw std::runtime_error("the program's version is not a semantic version");
  ctx.package = {"Velmo",
                 static_cast<unsigned>(version->major),
                 static_cast<unsigned>(version->minor),
                 static_cast<unsigned>(version->patch),
                 "Tarvik Studios",
                 "Velmo - Speech to Text",
                 "velmo"};
  ctx.permissions = build_permission_set();
  return ctx;
}

}  // namespace velmo_app_lib
