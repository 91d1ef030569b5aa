// The window grants: what the pages of each window may call of the framework's services.
#include "lib/application_context.h"

#include <fmt/format.h>

#include <initializer_list>

namespace velmo_app_lib {
namespace {

// One service with its command names, written without the "plugin:" prefix that
// build_permission_set adds. The lists own no storage themselves; their arrays live as long as the
// tables below, which have static lifetime.
struct ServiceGrants {
  const char* service;
  std::initializer_list<const char*> commands;
};

// Granted to both windows ("main" and "recording_overlay").
const ServiceGrants kBothWindows[] = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version",
      "framework_version"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
      "resolve_directory"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
      "set_visible"}},
    {"webview",
     {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
    {"window",
     {"available_monitors",
      "current_monitor",
      "cursor_position",
      "get_all_windows",
      "inner_position",
      "inner_size",
      "internal_toggle_maximize",
      "is_always_on_top",
      "is_closable",
      "is_decorated",
      "is_enabled",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "monitor_from_point",
      "outer_position",
      "outer_size",
      "primary_monitor",
      "scale_factor",
      "theme",
      "title"}},
    {"global-shortcut", {"is_registered", "register", "unregister", "unregister_all"}},
    {"macos-permissions",
     {"check_accessibility_permission", "check_camera_permission",
      "check_full_disk_access_permission", "check_input_monitoring_permission",
      "check_microphone_permission", "check_screen_recording_permission",
      "request_accessibility_permission", "request_camera_permission",
      "request_full_disk_access_permission", "request_input_monitoring_permission",
      "request_microphone_permission", "request_screen_recording_permission"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
    {"process", {"exit", "restart"}},
    {"store",
     {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload",
      "reset", "save", "set", "values"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
};

// Granted to the main window only. The overlay page opens no dialog and touches no file.
const ServiceGrants kMainOnly[] = {
    {"autostart", {"disable", "enable", "is_enabled"}},
    {"dialog", {"ask", "confirm", "message", "open", "save"}},
    {"fs",
     {"copy_file",
      "create",
      "exists",
      "fstat",
      "ftruncate",
      "lstat",
      "open",
      "read",
      "read_dir",
      "read_file",
      "read_text_file",
      "read_text_file_lines",
      "read_text_file_lines_next",
      "remove",
      "rename",
      "seek",
      "stat",
      "truncate",
      "unwatch",
      "watch",
      "write",
      "write_file",
      "write_text_file"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
};

}  // namespace

// Expands the two tables into the map that tells which windows may call which command, then adds
// the devtools denial and the path and address scopes. A command that neither table names gets no
// entry in the allowed map. To open a command to the pages, add its name to a table; the table
// chosen decides the windows.
desktop::permissions::PermissionSet build_permission_set() {
  using desktop::permissions::Grant;
  desktop::permissions::PermissionSet set;
  // The two grants differ only in their window list, so moving a service between the tables
  // changes who may call it and nothing else.
  const Grant both{{kMainWindow, kOverlayWindow}, {}, true, std::nullopt};
  const Grant main_only{{kMainWindow}, {}, true, std::nullopt};
  // Joins service and command into one key: "fs" and "stat" give plugin:fs|stat. push_back appends
  // and does not replace, so the updater commands, which stand in both tables, end with two grants
  // each: the one for both windows first, then the one for the main window.
  auto add = [&](const auto& table, const Grant& grant) {
    for (const auto& s : table) {
      for (const char* cmd : s.commands) {
        set.allowed[fmt::format("plugin:{}|{}", s.service, cmd)].push_back(grant);
      }
    }
  };
  add(kBothWindows, both);
  add(kMainOnly, main_only);
  // kBothWindows lists this command too, so the key stands in the allowed map and in the denied
  // map for the same two windows. Removing this line would leave the grant without its denial.
  set.denied["plugin:webview|internal_toggle_devtools"].push_back(both);
  // Each folder appears twice, once for itself and once as a pattern for what lies under it. These
  // scopes name no window; the fs commands they belong to are granted through kMainOnly.
  set.global_scopes["fs"].allow = {"$RESOURCE", "$RESOURCE/**",   "$APPDATA", "$APPDATA/**/*",
                                   "$DOWNLOAD", "$DOWNLOAD/**/*", "$DESKTOP", "$DESKTOP/**/*",
                                   "$DOCUMENT", "$DOCUMENT/**/*"};
  // An address with another scheme, such as file, matches none of these four patterns.
  set.global_scopes["opener"].allow = {"mailto:*", "tel:*", "http://*", "https://*"};
  set.app_manifest = false;
  return set;
}

}  // namespace velmo_app_lib
