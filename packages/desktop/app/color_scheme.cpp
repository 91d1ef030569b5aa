/*
 * Works out whether the desktop is "Dark" or "Light" and calls back when that changes. The answer
 * comes from the settings portal when it states a preference, else from GTK's settings. The
 * constructor takes a first answer from GTK, then asks for the session bus; once there, it
 * subscribes to portal changes and reads the current value, and both routes end in
 * portal_changed(). GTK's own notifications go straight to refresh(), which reports only real
 * changes. All callbacks share one State through a raw pointer, so the destructor has to detach
 * them before it is freed.
 */
#include "desktop/app/color_scheme.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <optional>

#include "desktop/log/log.h"

namespace desktop::detail {
namespace {

constinit desktop::log::Target logger{"desktop"};

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";

// The number inside a value that older portals wrap in one variant more.
int preference_of(GVariant* value) {
  // Takes a reference of its own, so the loop can release every level alike while the caller's
  // value stays untouched. A number 1 wrapped in one extra variant takes one pass and gives 1.
  GVariant* v = g_variant_ref(value);
  while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(v);
    g_variant_unref(v);
    v = inner;
  }
  // Stays -1 for a value of another type, which theme_for treats as no preference.
  int out = -1;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32))
    out = static_cast<int>(g_variant_get_uint32(v));
  g_variant_unref(v);
  return out;
}

}  // namespace

// A portal preference of 1 or 2 decides alone; other values, such as 0 or -1, fall back to GTK.
// With 0, no dark preference and the theme "Adwaita-dark", the lowered name ends in "-dark" and
// the result is "Dark"; plain "Adwaita" gives "Light".
std::string theme_for(int portal_preference, bool gtk_prefers_dark, const std::string& gtk_theme) {
  if (portal_preference == 1) return "Dark";
  if (portal_preference == 2) return "Light";
  std::string name = gtk_theme;
  std::transform(name.begin(), name.end(), name.begin(), ::tolower);
  return gtk_prefers_dark || name.ends_with("-dark") || name.ends_with(":dark") ? "Dark" : "Light";
}

struct ColorSchemeWatch::State {
  std::function<void(const std::string&)> changed;
  // -1 until the portal has answered, so GTK's settings decide meanwhile.
  int preference = -1;
  std::string theme;
  GCancellable* cancel = g_cancellable_new();
  GDBusConnection* bus = nullptr;
  guint subscription = 0;
  std::vector<gulong> gtk_handlers;
  // GTK's own dark-theme preference while the portal's stands in for it.
  std::optional<bool> gtk_own_dark;
  // True while apply_to_gtk() writes the setting: GTK notifies during the write, and on_gtk_notify
  // must ignore that, as portal_changed() refreshes afterwards itself.
  bool applying = false;

  std::string compute() const {
    gboolean dark = FALSE;
    gchar* name = nullptr;
    // Without default settings the values above stay, which means "Light" unless the portal says
    // otherwise.
    if (GtkSettings* s = gtk_settings_get_default()) {
      g_object_get(s, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &name, nullptr);
    }
    std::string theme = theme_for(preference, dark, name ? name : "");
    g_free(name);
    return theme;
  }
  // The web views draw dark pages (prefers-color-scheme) from GTK's dark-theme preference: the
  // portal's preference is carried into it, and GTK's own value comes back when the portal
  // has none.
  void apply_to_gtk() {
    GtkSettings* s = gtk_settings_get_default();
    if (!s) return;
    gboolean now = FALSE;
    g_object_get(s, "gtk-application-prefer-dark-theme", &now, nullptr);
    std::optional<bool> want;
    if (preference == 1 || preference == 2) {
      // Saved only on the first takeover, so a later portal value does not overwrite it with our
      // own. With GTK at false, preference 1 saves false and sets true, 2 sets false and keeps the
      // saved value, and 0 restores false and forgets it.
      if (!gtk_own_dark) gtk_own_dark = now != FALSE;
      want = preference == 1;
    } else if (gtk_own_dark) {
      want = *gtk_own_dark;
      gtk_own_dark.reset();
    }
    // Nothing to write when the portal has never stood in, or when GTK already has the wanted
    // value.
    if (!want || *want == (now != FALSE)) return;
    applying = true;
    g_object_set(s, "gtk-application-prefer-dark-theme", *want ? TRUE : FALSE, nullptr);
    applying = false;
  }
  // The order matters: both later steps read the preference, and compute() also reads GTK's
  // setting. Going from 1 to 0 with GTK's own value false, a refresh before the restore would
  // still see true and report "Dark".
  void portal_changed(int value) {
    preference = value;
    apply_to_gtk();
    refresh();
  }
  void refresh() {
    auto now = compute();
    if (now == theme) return;
    // Stored before the callback runs, so current() already gives the new theme inside it.
    theme = now;
    changed(theme);
  }
};

namespace {

void on_gtk_notify(GObject*, GParamSpec*, gpointer data) {
  auto* s = static_cast<ColorSchemeWatch::State*>(data);
  if (!s->applying) s->refresh();
}

void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* params, gpointer data) {
  auto* s = static_cast<ColorSchemeWatch::State*>(data);
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // The two strings point into the parameters and are not freed; the value is a new reference,
  // released below.
  g_variant_get(params, "(&s&sv)", &ns, &key, &value);
  // The namespace holds other settings too, so the key is checked as well.
  if (g_strcmp0(ns, kNamespace) == 0 && g_strcmp0(key, kKey) == 0) {
    s->portal_changed(preference_of(value));
  }
  if (value) g_variant_unref(value);
}

void on_read(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (!reply) {
    // No portal, or one without the setting: GTK's settings stay in charge. A cancelled call
    // belongs to a watch that is gone.
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      logger().debug("No colour-scheme preference from the settings portal: {}", error->message);
    }
    g_error_free(error);
    return;
  }
  // The state is touched only after a successful reply, since a cancelled call may outlive it.
  auto* s = static_cast<ColorSchemeWatch::State*>(data);
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const int preference = preference_of(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  s->portal_changed(preference);
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (!bus) {
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      logger().debug("No session bus for the colour scheme: {}", error->message);
    }
    g_error_free(error);
    return;
  }
  auto* s = static_cast<ColorSchemeWatch::State*>(data);
  if (g_cancellable_is_cancelled(s->cancel)) {
    g_object_unref(bus);
    return;
  }
  // The state keeps the reference that the finish call returned; the destructor releases it.
  s->bus = bus;
  // Subscribed before the read below, so a change made between the two is not missed. The
  // namespace is passed as the first-argument filter, which keeps other settings' signals away.
  s->subscription = g_dbus_connection_signal_subscribe(bus, kPortal, kSettings, "SettingChanged",
                                                       kPath, kNamespace, G_DBUS_SIGNAL_FLAGS_NONE,
                                                       on_setting_changed, s, nullptr);
  // Waits at most 5000 ms; a timeout or a reply of another type reaches on_read as an error, and
  // GTK's settings stay in charge.
  g_dbus_connection_call(bus, kPortal, kPath, kSettings, "Read",
                         g_variant_new("(ss)", kNamespace, kKey), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, 5000, s->cancel, on_read, s);
}

}  // namespace

ColorSchemeWatch::ColorSchemeWatch(std::function<void(const std::string&)> changed)
    : state_(std::make_unique<State>()) {
  state_->changed = std::move(changed);
  // Gives current() an answer at once, without calling back. The portal's answer arrives later
  // from the main loop and is reported only if it changes the theme.
  state_->theme = state_->compute();
  if (GtkSettings* s = gtk_settings_get_default()) {
    for (const char* signal :
         {"notify::gtk-application-prefer-dark-theme", "notify::gtk-theme-name"}) {
      state_->gtk_handlers.push_back(
          g_signal_connect(s, signal, G_CALLBACK(on_gtk_notify), state_.get()));
    }
  }
  g_bus_get(G_BUS_TYPE_SESSION, state_->cancel, on_bus, state_.get());
}

ColorSchemeWatch::~ColorSchemeWatch() {
  // Comes first, so that a bus lookup or read still under way ends as cancelled and its callback
  // returns early.
  g_cancellable_cancel(state_->cancel);
  g_object_unref(state_->cancel);
  if (GtkSettings* s = gtk_settings_get_default()) {
    for (gulong h : state_->gtk_handlers)
      g_signal_handler_disconnect(s, h);
    // Puts GTK's own value back if the portal's is still standing in. The handlers are already
    // disconnected, so this write does not trigger a last theme callback.
    if (state_->gtk_own_dark) {
      g_object_set(s, "gtk-application-prefer-dark-theme", *state_->gtk_own_dark ? TRUE : FALSE,
                   nullptr);
    }
  }
  if (state_->bus) {
    // A subscription of 0 means none was made. It is removed while the connection reference is
    // still held, since the bus connection can live on and would otherwise keep calling with this
    // state.
    if (state_->subscription)
      g_dbus_connection_signal_unsubscribe(state_->bus, state_->subscription);
    g_object_unref(state_->bus);
  }
}

std::string ColorSchemeWatch::current() const {
  return state_->theme;
}

}  // namespace desktop::detail
