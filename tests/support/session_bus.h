// A private D-Bus session bus for one test (its own dbus-daemon, so tests running side by side on
// the test desktop do not see each other's tray hosts), a fake tray host on it, and synchronous
// calls as a tray host makes them.
#pragma once

#include "desktop_app/process.h"
#include "support/temp_dir.h"

#include <gio/gio.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmo_test {

class PrivateBus {
 public:
  PrivateBus()
      : daemon_({"/usr/bin/dbus-daemon", "--config-file=" + write_config(dir_.path()), "--nofork",
                 "--nopidfile", "--print-address=1"},
                current_env()) {
    auto line = daemon_.wait_line([](const std::string& l) { return l.starts_with("unix:"); },
                                  std::chrono::seconds(10));
    if (line) address_ = *line;
    if (address_.empty()) return;
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (error) g_error_free(error);
  }
  ~PrivateBus() {
    if (connection_) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
  }
  bool ok() const { return connection_ != nullptr; }
  const std::string& address() const { return address_; }
  // The environment of a program that is to use this bus as its session bus.
  Env env(Env base) const {
    base["DBUS_SESSION_BUS_ADDRESS"] = address_;
    return base;
  }

  // A method call; the reply, or none with the error text in `error`.
  std::shared_ptr<GVariant> call(const std::string& name, const std::string& path,
                                 const std::string& interface, const std::string& method,
                                 GVariant* args, std::string* error = nullptr,
                                 int timeout_ms = 10000) {
    GError* e = nullptr;
    GVariant* r = g_dbus_connection_call_sync(connection_, name.c_str(), path.c_str(),
                                              interface.c_str(), method.c_str(), args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &e);
    if (!r) {
      if (error) *error = e ? e->message : "no reply";
      if (e) g_error_free(e);
      return nullptr;
    }
    return std::shared_ptr<GVariant>(r, g_variant_unref);
  }
  // One property of an object.
  std::shared_ptr<GVariant> property(const std::string& name, const std::string& path,
                                     const std::string& interface, const std::string& property) {
    auto r = call(name, path, "org.freedesktop.DBus.Properties", "Get",
                  g_variant_new("(ss)", interface.c_str(), property.c_str()));
    if (!r) return nullptr;
    GVariant* inner = nullptr;
    g_variant_get(r.get(), "(v)", &inner);
    return std::shared_ptr<GVariant>(inner, g_variant_unref);
  }
  bool has_owner(const std::string& name) {
    auto r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                  "NameHasOwner", g_variant_new("(s)", name.c_str()));
    gboolean has = FALSE;
    if (r) g_variant_get(r.get(), "(b)", &has);
    return has;
  }

 private:
  // A session bus without service activation: nothing starts on demand (no keyring, no tray
  // host but the fake one).
  static std::string write_config(const std::filesystem::path& dir) {
    auto path = dir / "bus.conf";
    std::ofstream(path) << R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    return path.string();
  }

  TempDir dir_{"velmo-bus"};
  Child daemon_;
  std::string address_;
  GDBusConnection* connection_ = nullptr;
};

// The fake StatusNotifierWatcher (tests/support/fake_status_notifier_watcher.py) on a bus.
class FakeTrayHost {
 public:
  explicit FakeTrayHost(const PrivateBus& bus)
      : child_({"/usr/bin/python3",
                std::string(VELMO_SOURCE_DIR) + "/tests/support/fake_status_notifier_watcher.py"},
               bus.env(current_env())) {
    ready_ = child_.wait_prefix("WATCHER ready", std::chrono::seconds(10)).has_value();
  }
  bool ready() const { return ready_; }
  // The bus name of the next item that registers from line `from` on.
  std::optional<std::string> registered(std::chrono::milliseconds timeout, std::size_t from = 0) {
    auto line = child_.wait_prefix("WATCHER registered ", timeout, from);
    if (!line) return std::nullopt;
    auto rest = line->substr(std::string("WATCHER registered ").size());
    return rest.substr(0, rest.find(' '));
  }
  // Every item registered so far.
  std::vector<std::string> items() {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (true) {
      std::size_t found = 0;
      auto line =
          child_.wait_prefix("WATCHER registered ", std::chrono::milliseconds(0), at, &found);
      if (!line) break;
      auto rest = line->substr(std::string("WATCHER registered ").size());
      out.push_back(rest.substr(0, rest.find(' ')));
      at = found + 1;
    }
    return out;
  }
  std::size_t line_count() { return child_.line_count(); }
  std::string output() { return child_.all_output(); }

 private:
  Child child_;
  bool ready_ = false;
};

// Where a tray item lives on the bus.
inline constexpr const char* kTrayItem = "/StatusNotifierItem";
inline constexpr const char* kTrayMenu = "/StatusNotifierItem/Menu";
inline std::string tray_item_name(pid_t pid) {
  return "org.kde.StatusNotifierItem-" + std::to_string(pid) + "-1";
}

// A string or object path property's text; empty for anything else.
inline std::string string_of(const std::shared_ptr<GVariant>& v) {
  return v && (g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING) ||
               g_variant_is_of_type(v.get(), G_VARIANT_TYPE_OBJECT_PATH))
             ? g_variant_get_string(v.get(), nullptr)
             : "";
}

// One entry of a dbusmenu layout.
struct MenuEntry {
  int id = 0;
  std::string type;  // "separator" or "standard"
  std::string label;
  bool enabled = true;
  std::string shortcut;  // "Control+comma"
};

// The top level of the menu at `path` of `name`, read with com.canonical.dbusmenu.GetLayout.
inline std::vector<MenuEntry> read_menu(PrivateBus& bus, const std::string& name,
                                        const std::string& path, std::string* error = nullptr) {
  std::vector<MenuEntry> out;
  auto r = bus.call(name, path, "com.canonical.dbusmenu", "GetLayout",
                    g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), error);
  if (!r) return out;
  guint revision = 0;
  GVariant* layout = nullptr;
  g_variant_get(r.get(), "(u@(ia{sv}av))", &revision, &layout);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* item = g_variant_get_variant(boxed);
    MenuEntry e;
    GVariant* props = nullptr;
    g_variant_get(item, "(i@a{sv}@av)", &e.id, &props, nullptr);
    const char* s = nullptr;
    e.type = g_variant_lookup(props, "type", "&s", &s) ? s : "standard";
    if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) e.enabled = enabled;
    if (GVariant* keys = g_variant_lookup_value(props, "shortcut", G_VARIANT_TYPE("aas"))) {
      for (gsize k = 0; k < g_variant_n_children(keys); ++k) {
        GVariant* chord = g_variant_get_child_value(keys, k);
        gsize n = 0;
        const gchar** parts = g_variant_get_strv(chord, &n);
        for (gsize p = 0; p < n; ++p) {
          if (!e.shortcut.empty()) e.shortcut += "+";
          e.shortcut += parts[p];
        }
        g_free(parts);
        g_variant_unref(chord);
      }
      g_variant_unref(keys);
    }
    g_variant_unref(props);
    g_variant_unref(item);
    g_variant_unref(boxed);
    out.push_back(e);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  return out;
}

// The id of the entry labelled `label`; -1 when there is none.
inline int id_of(const std::vector<MenuEntry>& menu, const std::string& label) {
  for (const auto& e : menu)
    if (e.label == label) return e.id;
  return -1;
}

// A click on a menu item, as a host sends it.
inline bool click_menu(PrivateBus& bus, const std::string& name, const std::string& path, int id) {
  return bus.call(name, path, "com.canonical.dbusmenu", "Event",
                  g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u)) != nullptr;
}

}  // namespace velmo_test
