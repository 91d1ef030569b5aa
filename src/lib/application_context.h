// The application configuration, the embedded pages and the window permission set, built once at
// start-up and read-only afterwards.
#pragma once

#include "desktop/app/app.h"
#include "desktop/assets/asset_table.h"

namespace velmo_app_lib {

using ApplicationContext = desktop::ApplicationContext;

inline constexpr const char* kProductName = "Velmo";
inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kOverlayWindow = "recording_overlay";

// The web files of the front end, generated at build time.
const desktop::assets::EmbeddedAssetTable& embedded_assets();

// The content-security policy of the pages.
std::string content_security_policy();
// Whether this build has an update endpoint and a public key.
bool update_configured();
// The per-window grants and scopes.
desktop::permissions::PermissionSet build_permission_set();
// The declaration of the main window.
desktop::WindowOptions main_window_declaration();

// Builds the whole context; `assets` replaces the embedded table (tests).
ApplicationContext build_application_context(
    const desktop::assets::EmbeddedAssetTable* assets = nullptr);

}  // namespace velmo_app_lib
