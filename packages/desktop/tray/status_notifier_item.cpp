// The tray icon as a StatusNotifierItem (the freedesktop tray protocol that KDE, the GNOME
// AppIndicator extension, XFCE and LXQt hosts speak) with a dbusmenu menu.
#include "desktop/log/log.h"
#include "desktop/tray/tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>
#include <gio/gio.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace desktop::tray {
namespace {

constinit desktop::log::Target logger{"desktop::tray"};

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/StatusNotifierItem/Menu";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemIdKey = "velmo-item-id";

// GDBus answers only for what is declared here. A new property also needs a branch in get_property
// unless an empty string suits it, and a new method needs one in method_call, which treats unknown
// names as a right click with two integers.
constexpr const char* kIntrospection = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

GVariant* empty_pixmaps() {
  // An empty array has no element to take its type from, so the type is spelled out.
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

// One picture as the protocol carries it: ARGB32 in network byte order.
GVariant* pixmaps(const Icon& icon) {
  // A picture whose buffer does not match its size is sent as no picture, which also keeps the
  // loop below within bounds. A 2 by 2 icon needs exactly 16 bytes.
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
    return empty_pixmaps();
  }
  std::vector<std::uint8_t> argb(icon.rgba.size());
  // The alpha byte moves to the front: 10, 20, 30, 255 becomes 255, 10, 20, 30. Writing single
  // bytes gives network order on any processor.
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    argb[i] = icon.rgba[i + 3];
    argb[i + 1] = icon.rgba[i];
    argb[i + 2] = icon.rgba[i + 1];
    argb[i + 3] = icon.rgba[i + 2];
  }
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(),
                                              sizeof(std::uint8_t));
  // "@ay" hands over the floating byte array, and the outer array takes this tuple in turn, so
  // neither needs a release here.
  GVariant* one = g_variant_new("(ii@ay)", icon.width, icon.height, bytes);
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &one, 1);
}

// dbusmenu reads an underscore as a mnemonic mark; a literal one is doubled.
std::string menu_label(const std::string& text) {
  std::string out;
  for (char c : text) {
    // "save_as" becomes "save__as", which hosts show with one underscore.
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

// "Ctrl+," -> [["Control", "comma"]]; none for an empty or unreadable text.
GVariant* shortcut(const std::string& accelerator) {
  if (accelerator.empty()) return nullptr;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto plus = accelerator.find('+', start);
    // A trailing "+" is the key itself ("Ctrl++").
    if (plus == std::string::npos || plus + 1 == accelerator.size()) {
      // In "Ctrl++" the first plus ends "Ctrl"; the second is the last character, so the rest,
      // "+", becomes the key.
      parts.push_back(accelerator.substr(start));
      break;
    }
    parts.push_back(accelerator.substr(start, plus - start));
    start = plus + 1;
  }
  GVariantBuilder keys;
  g_variant_builder_init(&keys, G_VARIANT_TYPE("as"));
  // All parts but the last are modifiers, compared without regard to case. An unknown one drops
  // the whole shortcut, since showing the rest would name a different key combination.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string m = parts[i];
    for (auto& ch : m)
      ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const char* name = m == "ctrl" || m == "control" ? DBUSMENU_MENUITEM_SHORTCUT_CONTROL
                       : m == "alt"                  ? DBUSMENU_MENUITEM_SHORTCUT_ALT
                       : m == "shift"                ? DBUSMENU_MENUITEM_SHORTCUT_SHIFT
                       : m == "super"                ? DBUSMENU_MENUITEM_SHORTCUT_SUPER
                                                     : nullptr;
    if (!name) {
      // The builder owns memory until it is ended or cleared, so the early returns clear it.
      g_variant_builder_clear(&keys);
      return nullptr;
    }
    g_variant_builder_add(&keys, "s", name);
  }
  const std::string& key = parts.back();
  if (key.empty()) {
    g_variant_builder_clear(&keys);
    return nullptr;
  }
  std::string key_name = key;
  // A single character is turned into its key name in lower case: "S" gives "s" and "+" gives
  // "plus". Longer texts such as "F5" pass unchanged as key names.
  if (g_utf8_strlen(key.c_str(), -1) == 1) {
    gunichar c = g_unichar_tolower(g_utf8_get_char(key.c_str()));
    if (const char* n = gdk_keyval_name(gdk_unicode_to_keyval(c))) key_name = n;
  }
  g_variant_builder_add(&keys, "s", key_name.c_str());
  // The protocol takes a list of key combinations; this is a list of one.
  GVariant* chord = g_variant_builder_end(&keys);
  return g_variant_new_array(G_VARIANT_TYPE("as"), &chord, 1);
}

// What one call of the menu interface may name. A host names each of the few items once; any
// client on the session bus can send these, and the menu server answers every id and name as
// often as it is named, so larger calls are refused and repeated ids and names dropped before
// the server sees them.
constexpr gsize kMaxIdsPerCall = 1024;
constexpr gsize kMaxNamesPerCall = 64;
constexpr gsize kMaxEventsPerCall = 256;
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// `array` ("ai" or "as") without repeats, in the order first named; null when nothing repeats.
GVariant* without_repeats(GVariant* array) {
  // [3, 1, 3] gives [3, 1], while [3, 1] gives null so that the caller can keep the message as it
  // is. The search is linear, so the caller checks the length first: 1024 different ids cost at
  // most 523,776 comparisons.
  const gsize n = g_variant_n_children(array);
  const bool ints = g_variant_is_of_type(array, G_VARIANT_TYPE("ai"));
  std::vector<std::int32_t> seen_ids;
  std::vector<std::string> seen_names;
  GVariantBuilder out;
  g_variant_builder_init(&out, g_variant_get_type(array));
  bool repeated = false;
  for (gsize i = 0; i < n; ++i) {
    GVariant* child = g_variant_get_child_value(array, i);
    bool seen;
    if (ints) {
      const std::int32_t id = g_variant_get_int32(child);
      seen = std::find(seen_ids.begin(), seen_ids.end(), id) != seen_ids.end();
      if (!seen) seen_ids.push_back(id);
    } else {
      std::string name = g_variant_get_string(child, nullptr);
      seen = std::find(seen_names.begin(), seen_names.end(), name) != seen_names.end();
      if (!seen) seen_names.push_back(std::move(name));
    }
    if (seen) {
      repeated = true;
    } else {
      g_variant_builder_add_value(&out, child);
    }
    g_variant_unref(child);
  }
  if (!repeated) {
    g_variant_builder_clear(&out);
    return nullptr;
  }
  // The result is a floating reference, which the caller has to sink.
  return g_variant_builder_end(&out);
}

// Runs on GDBus's worker thread for every message that arrives on the connection: bounds the
// menu calls before they reach the menu server (see kMaxIdsPerCall).
GDBusMessage* bound_menu_call(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                              gpointer) {
  // GDBus hands over ownership of the message: returning it passes it on, and returning null means
  // that it was released here and goes no further. No field of Impl is used, so this thread needs
  // no lock.
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
      g_strcmp0(g_dbus_message_get_path(message), kMenuPath) != 0 ||
      g_strcmp0(g_dbus_message_get_interface(message), kMenuInterface) != 0) {
    return message;
  }
  const char* name = g_dbus_message_get_member(message);
  const std::string_view member = name ? name : "";
  GVariant* body = g_dbus_message_get_body(message);
  // Which arguments are lists to bound (and to drop repeats of), and how long each may be.
  struct List {
    const char* type;
    gsize index;
    gsize max;
    bool distinct;
  };
  // The rows for one member carry the same signature, so testing the first row's type is enough
  // before the arguments are indexed.
  std::vector<List> lists;
  if (member == "GetGroupProperties") {
    lists = {{"(aias)", 0, kMaxIdsPerCall, true}, {"(aias)", 1, kMaxNamesPerCall, true}};
  } else if (member == "AboutToShowGroup") {
    lists = {{"(ai)", 0, kMaxIdsPerCall, true}};
  } else if (member == "EventGroup") {
    // Events are structures, which without_repeats cannot read, and repeated ones are separate
    // events; only their number is bounded.
    lists = {{"(a(isvu))", 0, kMaxEventsPerCall, false}};
  } else if (member == "GetLayout") {
    lists = {{"(iias)", 2, kMaxNamesPerCall, true}};
  } else {
    return message;
  }
  // A call of another signature is the menu server's to refuse.
  if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE(lists[0].type))) return message;
  // Each entry holds a reference of its own, released at the end whether or not the list was
  // replaced.
  std::vector<GVariant*> args(g_variant_n_children(body));
  for (gsize i = 0; i < args.size(); ++i)
    args[i] = g_variant_get_child_value(body, i);
  bool too_many = false, changed = false;
  for (const auto& l : lists) {
    // Comes before the search for repeats, so an oversized list is refused without being searched.
    // Repeats count towards the limit: 1025 equal ids are refused.
    if (g_variant_n_children(args[l.index]) > l.max) {
      too_many = true;
      break;
    }
    if (!l.distinct) continue;
    if (GVariant* distinct = without_repeats(args[l.index])) {
      g_variant_unref(args[l.index]);
      args[l.index] = g_variant_ref_sink(distinct);
      changed = true;
    }
  }
  GDBusMessage* result = message;
  if (too_many) {
    // The caller gets an error at once; if the message were only dropped, it would wait until its
    // own time limit.
    GDBusMessage* reply = g_dbus_message_new_method_error(
        message, "org.freedesktop.DBus.Error.LimitsExceeded",
        "%s names more than %zu ids, %zu property names or %zu events", name,
        static_cast<std::size_t>(kMaxIdsPerCall), static_cast<std::size_t>(kMaxNamesPerCall),
        static_cast<std::size_t>(kMaxEventsPerCall));
    g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                   nullptr);
    g_object_unref(reply);
    g_object_unref(message);
    result = nullptr;
  } else if (changed) {
    // The shortened lists go into a copy, which replaces the original as the message that travels
    // on. Without a copy the original passes with its repeats, still within the limits.
    if (GDBusMessage* copy = g_dbus_message_copy(message, nullptr)) {
      g_dbus_message_set_body(copy, g_variant_new_tuple(args.data(), args.size()));
      g_object_unref(message);
      result = copy;
    }
  }
  for (GVariant* a : args)
    g_variant_unref(a);
  return result;
}

}  // namespace

std::expected<Icon, std::string> load_icon(const std::filesystem::path& path) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (!pixbuf) {
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return std::unexpected(message);
  }
  // Both branches yield a reference of their own, so the one from loading can be released in
  // either case. A picture without alpha becomes fully opaque.
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? g_object_ref(pixbuf)
                                                     : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  g_object_unref(pixbuf);
  if (!rgba || gdk_pixbuf_get_bits_per_sample(rgba) != 8 || gdk_pixbuf_get_n_channels(rgba) != 4) {
    if (rgba) g_object_unref(rgba);
    return std::unexpected(std::string("unsupported picture layout"));
  }
  Icon icon;
  icon.width = gdk_pixbuf_get_width(rgba);
  icon.height = gdk_pixbuf_get_height(rgba);
  icon.file = path;
  // Rows in a pixbuf may end in padding, while icon.rgba has none, so rows are copied one by one.
  // At a width of 32, 128 bytes are copied and the source then moves on by the stride.
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guint8* px = gdk_pixbuf_read_pixels(rgba);
  icon.rgba.resize(static_cast<std::size_t>(icon.width) * icon.height * 4);
  for (int y = 0; y < icon.height; ++y) {
    std::copy_n(px + static_cast<std::size_t>(y) * stride, icon.width * 4,
                icon.rgba.begin() + static_cast<std::ptrdiff_t>(y) * icon.width * 4);
  }
  g_object_unref(rgba);
  return icon;
}

// Its address is the user data of the bus callbacks and menu items, so it must stay at one place
// on the heap. Those callbacks run in the main context of the thread that called create, and the
// fields have no lock; use the icon from that thread.
struct TrayIcon::Impl {
  Options options;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  GCancellable* cancel = g_cancellable_new();
  DbusmenuServer* menu = nullptr;
  guint object_id = 0, own_id = 0, watch_id = 0, filter_id = 0;
  std::string name;
  bool name_owned = false;
  bool watcher = false;
  // True while a registration call is on its way, so the two events that can start one do not send
  // it twice.
  bool registering = false;
  bool registered = false;
  bool visible = true;
  Icon icon;
  // The menu's item numbers by item: a rebuilt menu gives an item the number it had, so a click
  // a host sends for the menu it read before the rebuild still reaches that item.
  std::map<std::string, int> item_numbers;
  // Starts at 1 because dbusmenu uses 0 for the root of the menu.
  int next_item_number = 1;
  int item_number(const std::string& key) {
    // The number is used only for a new key. If "open" has 1 and "quit" has 2, a menu rebuilt with
    // "quit" alone still gives it 2, and the next new item gets 3.
    auto [it, added] = item_numbers.try_emplace(key, next_item_number);
    if (added) ++next_item_number;
    return it->second;
  }

  ~Impl() {
    // Cancelling comes first: a registration reply may still be delivered after this object is
    // gone, and its callback then sees the cancellation and leaves without touching it. The bus is
    // released after the steps that need it.
    g_cancellable_cancel(cancel);
    if (watch_id) g_bus_unwatch_name(watch_id);
    if (own_id) g_bus_unown_name(own_id);
    if (object_id && bus) g_dbus_connection_unregister_object(bus, object_id);
    if (filter_id && bus) g_dbus_connection_remove_filter(bus, filter_id);
    if (menu) g_object_unref(menu);
    if (node) g_dbus_node_info_unref(node);
    if (bus) g_object_unref(bus);
    g_object_unref(cancel);
  }

  void signal(const char* name_, GVariant* args = nullptr) {
    // Without a bus or an exported object nothing is sent. The arguments arrive as a floating
    // reference that emitting would have consumed, so they are sunk and released here.
    if (!bus || !object_id) {
      if (args) g_variant_unref(g_variant_ref_sink(args));
      return;
    }
    g_dbus_connection_emit_signal(bus, nullptr, kItemPath, kItemInterface, name_, args, nullptr);
  }

  void register_with_watcher() {
    // Both the watcher and the item's own bus name must be present, and they can appear in either
    // order. Both callbacks call this method, and the later one gets through.
    if (!bus || !watcher || !name_owned || registering) return;
    registering = true;
    g_dbus_connection_call(
        bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, cancel,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          GError* error = nullptr;
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply) g_variant_unref(reply);
          // Tested before data is used, because cancellation means that the Impl behind it may
          // already be destroyed.
          if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            g_error_free(error);
            return;
          }
          auto* self = static_cast<Impl*>(data);
          // Cleared on failure as well, so that a watcher that appears later can be tried again.
          self->registering = false;
          if (error) {
            logger().warn("The tray host refused the tray icon: {}", error->message);
            g_error_free(error);
            return;
          }
          self->registered = true;
          logger().debug("Tray icon registered as {}", self->name);
        },
        this);
  }

  static void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* method, GVariant* parameters,
                          GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string m = method;
    IconEvent event;
    bool report = true;
    // Scrolling is answered but not reported. The other methods take two integers, and GDBus has
    // matched the arguments to the declared signature before this call.
    if (m == "Scroll") {
      report = false;
    } else {
      g_variant_get(parameters, "(ii)", &event.x, &event.y);
      event.button = m == "Activate"            ? PointerButton::Left
                     : m == "SecondaryActivate" ? PointerButton::Middle
                                                : PointerButton::Right;
    }
    // The host gets its reply before the application's handler runs, so slow work there does not
    // keep it waiting.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (report && self->options.on_icon) self->options.on_icon(event);
  }

  static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar* property, GError**, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string p = property;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(self->options.id.c_str());
    if (p == "Title") return g_variant_new_string("");
    if (p == "Status") return g_variant_new_string(self->visible ? "Active" : "Passive");
    if (p == "WindowId") return g_variant_new_int32(0);
    // The folder and the name without extension together lead a host to the file: "/a/b/tray.png"
    // gives the path "/a/b" and the name "tray". Both are empty for an icon without a file, which
    // leaves the pixmap.
    if (p == "IconThemePath") {
      return g_variant_new_string(self->icon.file.empty() ? ""
                                                          : self->icon.file.parent_path().c_str());
    }
    if (p == "IconName") {
      return g_variant_new_string(self->icon.file.empty() ? "" : self->icon.file.stem().c_str());
    }
    if (p == "IconPixmap") return pixmaps(self->icon);
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return empty_pixmaps();
    if (p == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), "", "");
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    // Covers the declared string properties that are not set: the overlay and attention icon names
    // and the attention movie name.
    return g_variant_new_string("");
  }
};

// Gives an object even when there is no bus. It then has no menu server or exported object, so
// set_menu and signal return early and host_available stays false.
std::unique_ptr<TrayIcon> TrayIcon::create(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  // Stays valid after the unique_ptr is moved into the TrayIcon, because the move passes on the
  // pointer and not the object.
  auto* self = impl.get();

  GError* error = nullptr;
  self->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!self->bus) {
    logger().warn("No session bus, so no tray icon: {}", error ? error->message : "unknown");
    if (error) g_error_free(error);
    return std::unique_ptr<TrayIcon>(new TrayIcon(std::move(impl)));
  }

  self->node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {Impl::method_call, Impl::get_property, nullptr, {}};
  self->object_id = g_dbus_connection_register_object(
      self->bus, kItemPath, self->node->interfaces[0], &vtable, self, nullptr, &error);
  if (!self->object_id) {
    logger().warn("Cannot export the tray icon: {}", error ? error->message : "unknown");
    if (error) g_error_free(error);
  }
  // Added before the menu server exists, so calls to the menu pass the filter from the start.
  self->filter_id = g_dbus_connection_add_filter(self->bus, bound_menu_call, nullptr, nullptr);
  self->menu = dbusmenu_server_new(kMenuPath);

  // The watcher's presence now, for the start-up decision; the watch below follows it later.
  if (GVariant* r = g_dbus_connection_call_sync(
          self->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "NameHasOwner", g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
          G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr)) {
    gboolean has = FALSE;
    g_variant_get(r, "(b)", &has);
    self->watcher = has;
    g_variant_unref(r);
  }

  static std::atomic<int> counter{0};
  // The process id separates processes and the counter separates icons within one: process 1234
  // gets names ending in "1234-1" and "1234-2".
  self->name = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), ++counter);
  self->own_id = g_bus_own_name_on_connection(
      self->bus, self->name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      [](GDBusConnection*, const gchar*, gpointer data) {
        // Runs from the main loop after create has returned. Registration waits for it because the
        // watcher is told this name and has to find its owner.
        auto* s = static_cast<Impl*>(data);
        s->name_owned = true;
        s->register_with_watcher();
      },
      [](GDBusConnection*, const gchar* name, gpointer data) {
        static_cast<Impl*>(data)->name_owned = false;
        logger().warn("Lost the bus name {} of the tray icon", name);
      },
      self, nullptr);
  self->watch_id = g_bus_watch_name_on_connection(
      self->bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        // Also called for a watcher that was there from the start. A restarted watcher knows
        // nothing of earlier items, so the icon registers again.
        auto* s = static_cast<Impl*>(data);
        s->watcher = true;
        s->registered = false;
        s->register_with_watcher();
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        auto* s = static_cast<Impl*>(data);
        if (s->watcher) logger().info("The tray host left the session bus");
        s->watcher = false;
        s->registered = false;
      },
      self, nullptr);
  return std::unique_ptr<TrayIcon>(new TrayIcon(std::move(impl)));
}

TrayIcon::TrayIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TrayIcon::~TrayIcon() = default;

void TrayIcon::set_icon(Icon icon) {
  impl_->icon = std::move(icon);
  // The signal carries no picture; hosts read the icon properties again, so the new icon must be
  // stored first.
  impl_->signal("NewIcon");
}

void TrayIcon::set_menu(std::vector<MenuItem> items) {
  // Without a bus there is no menu server, and the items are dropped.
  if (!impl_->menu) return;
  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  dbusmenu_menuitem_property_set(root, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                 DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
  int separators = 0;
  for (const auto& item : items) {
    // The prefixes keep an item whose id is "separator 1" apart from the first separator.
    // Separators are numbered by position, and two items with the same id would share one menu
    // number, so ids have to be unique.
    const std::string key =
        item.separator ? "separator " + std::to_string(++separators) : "item " + item.id;
    DbusmenuMenuitem* child = dbusmenu_menuitem_new_with_id(impl_->item_number(key));
    if (item.separator) {
      dbusmenu_menuitem_property_set(child, DBUSMENU_MENUITEM_PROP_TYPE,
                                     DBUSMENU_CLIENT_TYPES_SEPARATOR);
    } else {
      dbusmenu_menuitem_property_set(child, DBUSMENU_MENUITEM_PROP_LABEL,
                                     menu_label(item.label).c_str());
      dbusmenu_menuitem_property_set_bool(child, DBUSMENU_MENUITEM_PROP_ENABLED, item.enabled);
      if (GVariant* keys = shortcut(item.accelerator)) {
        dbusmenu_menuitem_property_set_variant(child, DBUSMENU_MENUITEM_PROP_SHORTCUT, keys);
      }
      // The item keeps its own copy of the id, freed along with it, because the items vector is
      // gone by the time of a click.
      g_object_set_data_full(G_OBJECT(child), kItemIdKey, g_strdup(item.id.c_str()), g_free);
      g_signal_connect(child, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                       G_CALLBACK(+[](DbusmenuMenuitem* mi, guint, gpointer data) {
                         auto* self = static_cast<Impl*>(data);
                         const char* id =
                             static_cast<const char*>(g_object_get_data(G_OBJECT(mi), kItemIdKey));
                         if (id && self->options.on_menu) self->options.on_menu(id);
                       }),
                       impl_.get());
    }
    dbusmenu_menuitem_child_append(root, child);
    // The parent took its own reference when the child was appended; the one from creation is
    // given up here, as is that of the root after set_root.
    g_object_unref(child);
  }
  dbusmenu_server_set_root(impl_->menu, root);
  g_object_unref(root);
}

void TrayIcon::set_visible(bool visible) {
  // An unchanged state sends no signal, so hosts do not redraw for nothing.
  if (impl_->visible == visible) return;
  impl_->visible = visible;
  impl_->signal("NewStatus", g_variant_new("(s)", visible ? "Active" : "Passive"));
}

bool TrayIcon::visible() const {
  return impl_->visible;
}

bool TrayIcon::host_available() const {
  // Comes from the bus query in create at first and from the name watch later, so the answer can
  // change while the application runs.
  return impl_->watcher;
}

std::string TrayIcon::bus_name() const {
  return impl_->name;
}

}  // namespace desktop::tray
