// A window to paste and type into, driven by the tests over its standard input and output, one
// JSON value a line. It behaves like a terminal for the chords: ctrl+v and ctrl+shift+v paste
// CLIPBOARD, shift+Insert pastes PRIMARY.
//
// Commands: "text" -> the text typed so far; "keys" -> the keys pressed with modifiers;
// "clear"; "copy <json text>" and "copy-image" take CLIPBOARD; "clipboard" -> {"targets",
// "text"} of CLIPBOARD as another program sees it; "primary" -> PRIMARY's text; "focus".
// It prints "ready" once its window has the keyboard focus.
#include <gdk/gdkkeysyms.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <iostream>
#include <string>
#include <vector>

namespace {

GtkWidget* g_window = nullptr;
GtkTextBuffer* g_buffer = nullptr;
std::vector<std::string> g_keys;
bool g_ready = false;
std::string g_copied;
const std::vector<guchar> kImage{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

void reply(const nlohmann::json& value) {
  std::cout << value.dump() << std::endl;
}

std::string buffer_text() {
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(g_buffer, &start, &end);
  gchar* t = gtk_text_buffer_get_text(g_buffer, &start, &end, FALSE);
  std::string out = t;
  g_free(t);
  return out;
}

void paste_from(GdkAtom selection) {
  gtk_clipboard_request_text(
      gtk_clipboard_get(selection),
      [](GtkClipboard*, const gchar* text, gpointer) {
        if (text) gtk_text_buffer_insert_at_cursor(g_buffer, text, -1);
      },
      nullptr);
}

gboolean on_key(GtkWidget*, GdkEventKey* e, gpointer) {
  const guint mods = e->state & (GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK |
                                 GDK_SUPER_MASK | GDK_MOD4_MASK);
  std::string name;
  if (mods & GDK_CONTROL_MASK) name += "ctrl+";
  if (mods & GDK_SHIFT_MASK) name += "shift+";
  if (mods & GDK_MOD1_MASK) name += "alt+";
  if (mods & (GDK_SUPER_MASK | GDK_MOD4_MASK)) name += "super+";
  const gchar* key = gdk_keyval_name(gdk_keyval_to_lower(e->keyval));
  name += key ? key : "?";
  g_keys.push_back(name);
  const guint lower = gdk_keyval_to_lower(e->keyval);
  if (lower == GDK_KEY_v && (mods & GDK_CONTROL_MASK)) {
    paste_from(GDK_SELECTION_CLIPBOARD);
    return TRUE;
  }
  if (e->keyval == GDK_KEY_Insert && mods == GDK_SHIFT_MASK) {
    paste_from(GDK_SELECTION_PRIMARY);
    return TRUE;
  }
  if (e->keyval == GDK_KEY_Return && mods != 0) return TRUE;  // submit chords insert nothing
  return FALSE;
}

void copy_get(GtkClipboard*, GtkSelectionData* data, guint info, gpointer) {
  if (info == 1) {
    gtk_selection_data_set(data, gdk_atom_intern("image/png", FALSE), 8, kImage.data(),
                           static_cast<gint>(kImage.size()));
  } else {
    gtk_selection_data_set_text(data, g_copied.data(), static_cast<gint>(g_copied.size()));
  }
}

// Asks the window manager for the focus with a current server time (a request without one may
// be refused as focus stealing).
void take_focus() {
  GdkWindow* w = gtk_widget_get_window(g_window);
  if (w == nullptr) return;
  gtk_window_present_with_time(GTK_WINDOW(g_window), gdk_x11_get_server_time(w));
}

void command(const std::string& line) {
  const auto space = line.find(' ');
  const std::string verb = line.substr(0, space);
  const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
  if (verb == "text") return reply(buffer_text());
  if (verb == "keys") return reply(g_keys);
  if (verb == "clear") {
    gtk_text_buffer_set_text(g_buffer, "", 0);
    g_keys.clear();
    return reply("ok");
  }
  if (verb == "copy") {
    g_copied = nlohmann::json::parse(rest).get<std::string>();
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), g_copied.data(),
                           static_cast<gint>(g_copied.size()));
    return reply("ok");
  }
  if (verb == "copy-image") {
    static const GtkTargetEntry targets[] = {{const_cast<gchar*>("image/png"), 0, 1}};
    gtk_clipboard_set_with_data(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), targets, 1, copy_get,
                                nullptr, nullptr);
    return reply("ok");
  }
  if (verb == "clipboard") {
    // Asked of the X server: this process reads the selection as any other program would.
    gtk_clipboard_request_targets(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        [](GtkClipboard* cb, GdkAtom* atoms, gint n, gpointer) {
          auto* names = new nlohmann::json(nlohmann::json::array());
          for (gint i = 0; i < n; ++i) {
            gchar* a = gdk_atom_name(atoms[i]);
            names->push_back(a);
            g_free(a);
          }
          gtk_clipboard_request_text(
              cb,
              [](GtkClipboard*, const gchar* text, gpointer user) {
                std::unique_ptr<nlohmann::json> targets(static_cast<nlohmann::json*>(user));
                reply({{"targets", *targets}, {"text", text ? text : ""}});
              },
              names);
        },
        nullptr);
    return;
  }
  if (verb == "primary") {
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_PRIMARY),
        [](GtkClipboard*, const gchar* text, gpointer) { reply(text ? text : ""); }, nullptr);
    return;
  }
  if (verb == "focus") {
    take_focus();
    return reply("ok");
  }
  reply({{"error", "unknown command"}});
}

gboolean on_input(GIOChannel* channel, GIOCondition condition, gpointer) {
  if (condition & (G_IO_HUP | G_IO_ERR)) {
    gtk_main_quit();
    return FALSE;
  }
  gchar* line = nullptr;
  gsize length = 0;
  if (g_io_channel_read_line(channel, &line, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return FALSE;
  }
  std::string s(line, length);
  g_free(line);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
    s.pop_back();
  command(s);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  g_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(g_window), "Velmo paste target");
  gtk_window_set_default_size(GTK_WINDOW(g_window), 400, 300);
  GtkWidget* view = gtk_text_view_new();
  g_buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
  gtk_container_add(GTK_CONTAINER(g_window), view);
  g_signal_connect(view, "key-press-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(g_window, "focus-in-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     if (!g_ready) {
                       g_ready = true;
                       reply("ready");
                     }
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(g_window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(g_window);
  gtk_widget_grab_focus(view);
  // Until the window has the focus, ask for it again now and then.
  g_timeout_add(
      200,
      [](gpointer) -> gboolean {
        if (g_ready) return G_SOURCE_REMOVE;
        take_focus();
        return G_SOURCE_CONTINUE;
      },
      nullptr);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, nullptr);
  gtk_main();
  return 0;
}
