// The program as the desktop tests drive it: the real start-up with the test page, a fake
// coordinator and a few test commands. It reports on standard output ("HOST ..." lines) and takes
// control lines on standard input.
#include "desktop/desktop.h"
#include "lib/install_tree.h"
#include "lib/lib.h"
#include "managers/audio/audio_recording_manager.h"
#include "overlay/overlay.h"
#include "signal_handle/signal_handle.h"
#include "tray/tray.h"

#include <gdk/gdkx.h>
#include <gio/gunixinputstream.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>

namespace velmo_test {
// Defined elsewhere in the test build. It returns a reference because main() stores the table's
// address in the hooks, so the table has to outlive the run.
const desktop::assets::EmbeddedAssetTable& test_page_assets();
}

namespace {

using nlohmann::json;
using velmo_app_lib::CommandCall;
using velmo_app_lib::CommandKind;
using velmo_app_lib::CommandResult;

// Each report is one whole line, and the flush matters: standard output into a pipe is
// block-buffered, so without it a waiting test would time out on text still held here.
void say(const std::string& line) {
  std::fputs(("HOST " + line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Registered in after_setup under the port's type. It only turns calls into output lines, so a
// test can read which input would have reached a coordinator.
class FakeCoordinator : public velmo_app_lib::signal_handle::CoordinatorPort {
 public:
  void send_input(const std::string& binding, const std::string& shortcut, bool pressed,
                  bool ptt) override {
    say(fmt::format("coordinator input {} {} {} {}", binding, shortcut, pressed, ptt));
  }
  void cancel_current_operation() override { say("coordinator cancel"); }
};

// The pattern in query() (host_client.h) reads this format, so visible must stay a digit and the
// field order must not change. A missing window still answers with the same prefix, which lets
// query() return exists=false at once instead of waiting out its 10 seconds.
std::string window_state(desktop::App& app, const std::string& label) {
  auto* w = app.get_window(label);
  if (!w) return fmt::format("window {} missing", label);
  auto [width, height] = w->size();
  return fmt::format("window {} visible={} width={} height={} xid={}", label,
                     w->is_visible() ? 1 : 0, width, height, w->xid());
}

// Splits a line into a verb, one word and the remainder: "overlay-action 3 Summarise" gives arg
// "3" and rest "Summarise". It runs in the main loop through on_stdin, so it may call GTK
// directly. An unknown verb gets no answer.
void control(desktop::App& app, const std::string& line) {
  std::istringstream in(line);
  std::string verb, arg;
  in >> verb >> arg;
  std::string rest;
  std::getline(in, rest);
  // getline leaves the separating space in front. Just that one is removed, so further leading
  // spaces stay part of the payload.
  if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
  if (verb == "query") {
    say(window_state(app, arg));
  } else if (verb == "show") {
    velmo_app_lib::show_main_window(app);
    say("shown");
  } else if (verb == "close") {
    if (auto* w = app.get_window(arg)) w->close();
    say("closed");
  } else if (verb == "emit") {
    // With no payload the event carries JSON null, since parsing an empty string would throw.
    app.emit(arg, json::parse(rest.empty() ? "null" : rest));
    say("emitted");
  } else if (verb == "emit-paced") {
    // A series of the event `arg`: [[offset in ms, payload], ...].
    std::vector<desktop::PacedEvent> series;
    // For example [[0,"a"],[50,"b"]] becomes two events with offsets of 0 ms and 50 ms.
    for (const auto& e : json::parse(rest))
      series.push_back({std::chrono::milliseconds(e.at(0).get<int>()), e.at(1)});
    app.emit_paced(arg, std::move(series));
    say("emitted");
  } else if (verb == "overlay") {
    desktop::WindowOptions o;
    o.label = "recording_overlay";
    o.page = "src/overlay/index.html";
    o.title = "Recording";
    o.width = 210;
    o.height = 38;
    o.visible = false;
    o.focus = false;
    o.decorations = false;
    o.skip_taskbar = true;
    o.always_on_top = true;
    o.transparent = true;
    o.notification = true;
    auto r = app.create_window(o);
    say(r ? "overlay created" : "overlay failed " + r.error());
  } else if (verb == "overlay-show") {
    // The operations of the program's overlay and tray (with --settings --shell).
    using velmo_app_lib::overlay::OverlayState;
    // Any other word, or none, selects Recording.
    auto state = arg == "transcribing" ? OverlayState::Transcribing
                 : arg == "processing" ? OverlayState::Processing
                                       : OverlayState::Recording;
    velmo_app_lib::overlay::show_recording_overlay(app, state);
    say("overlay shown");
  } else if (verb == "overlay-hide") {
    velmo_app_lib::overlay::hide_recording_overlay(app);
    say("overlay hidden");
  } else if (verb == "overlay-success") {
    velmo_app_lib::overlay::show_overlay_success(app);
    say("overlay success");
  } else if (verb == "overlay-level") {
    // Levels come from arg, which ends at the first blank, so the array must be written without
    // spaces, as json's plain dump() does.
    auto levels = json::parse(arg).get<std::vector<float>>();
    velmo_app_lib::overlay::emit_mic_level(app, levels);
    say("overlay level");
  } else if (verb == "overlay-action") {
    velmo_app_lib::overlay::emit_action_selected(app, std::stoi(arg), rest);
    say("overlay action");
  } else if (verb == "tray-state") {
    // The state is given as the enumerator's number, not its name.
    velmo_app_lib::tray::change_tray_icon(
        app, static_cast<velmo_app_lib::tray::TrayIconState>(std::stoi(arg)));
    say("tray state");
  } else if (verb == "eval") {
    // Runs a script in a window's page, as if the page itself did it.
    if (auto* w = app.get_window(arg)) w->eval(rest);
    // This acknowledges the command and carries no result. A script that has something to tell
    // calls test_report, which prints its own line. The script must fit on one input line, as each
    // newline ends a command.
    say("evaluated");
  } else if (verb == "dragsource") {
    // A plain GTK window at the top left from which files can be dragged.
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), "Velmo drag source");
    gtk_window_set_default_size(GTK_WINDOW(win), 120, 120);
    gtk_window_move(GTK_WINDOW(win), 0, 0);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(win), box);
    GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    // On the heap because the handler reads it during a later drag, after this function has
    // returned.
    auto* uris = new std::string(arg);
    g_signal_connect(box, "drag-data-get",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint,
                                    guint, gpointer user) {
                       std::string list = *static_cast<std::string*>(user);
                       std::vector<gchar*> v;
                       std::istringstream in(list);
                       std::string item;
                       std::vector<std::string> items;
                       while (std::getline(in, item, ','))
                         items.push_back(item);
                       // Pointers are taken only once items is complete; growing the vector could
                       // move the strings and leave earlier pointers dangling.
                       for (auto& i : items)
                         v.push_back(i.data());
                       // GTK expects the URI array to end with a null pointer.
                       v.push_back(nullptr);
                       gtk_selection_data_set_uris(data, v.data());
                     }),
                     uris);
    gtk_widget_show_all(win);
    // The GdkWindow exists only once the widget is realized, which showing it brings about; asked
    // earlier, this would be null and the xid 0.
    GdkWindow* gdk = gtk_widget_get_window(win);
    say(fmt::format("dragsource shown xid={}", gdk ? gdk_x11_window_get_xid(gdk) : 0));
  } else if (verb == "theme") {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 arg == "dark" ? TRUE : FALSE, nullptr);
    say("theme set");
  } else if (verb == "record-muted") {
    // A recording on the sound server's default microphone with the output muted for it.
    namespace audio = velmo_app_lib::managers::audio;
    audio::AudioSettings settings;
    settings.mute_while_recording = true;
    audio::AudioRecordingDeps deps;
    deps.settings = std::make_shared<audio::MemoryAudioSettingsStore>(settings);
    deps.host = velmo_app_lib::platform::pulse_audio_host();
    deps.output_mute = velmo_app_lib::platform::pulse_output_mute();
    deps.resolve_resource = audio::folder_resource_resolver(velmo_app_lib::resource_dir());
    auto manager = audio::AudioRecordingManager::create(std::move(deps));
    // The application state holds the manager, so the recording goes on after this branch ends.
    app.state().manage<audio::AudioRecordingManager>(manager);
    const bool started = manager->try_start_recording("transcribe");
    manager->apply_mute();
    // Both results are reported, so a test can tell a recording that did not start from an output
    // that was not muted.
    say(fmt::format("recording started={} muted={}", started, manager->did_mute()));
  } else if (verb == "exit") {
    // No answer line here: the test waits for the process to end and checks its exit code.
    app.exit(std::stoi(arg));
  }
}

// The return value decides whether GLib keeps the watch. End of input or an error removes it,
// which ends control by lines but does not itself quit the program.
gboolean on_stdin(GIOChannel* channel, GIOCondition cond, gpointer data) {
  auto* app = static_cast<desktop::App*>(data);
  // Lines already buffered in the channel raise no further G_IO_IN: read them all.
  do {
    gchar* line = nullptr;
    gsize len = 0;
    auto status = g_io_channel_read_line(channel, &line, &len, nullptr, nullptr);
    if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) return G_SOURCE_REMOVE;
    // No line without an error means nothing complete is available yet; the watch calls again when
    // more arrives.
    if (!line) break;
    std::string s(line);
    g_free(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
      s.pop_back();
    control(*app, s);
  } while (g_io_channel_get_buffer_condition(channel) & G_IO_IN);
  // Checked after the loop, so commands already buffered when the writer closes its end still run.
  if (cond & (G_IO_HUP | G_IO_ERR)) return G_SOURCE_REMOVE;
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  velmo_app_lib::cli::CliArgs cli;
  for (const auto& a : args) {
    if (a == "--start-hidden") cli.start_hidden = true;
    if (a == "--debug") cli.debug = true;
  }
  velmo_app_lib::RunHooks hooks;
  auto has_flag = [&](const char* flag) {
    return std::find(args.begin(), args.end(), flag) != args.end();
  };
  // --program-pages: the program's own pages (the front end's build), not the test page.
  hooks.assets = has_flag("--program-pages") ? nullptr : &velmo_test::test_page_assets();
  // With "--settings" the settings store and its commands start as in the program; the managers
  // of the core stay out (the host makes its own where a test needs one). With "--shell" too,
  // the tray icon and the overlay window are made as the core makes them.
  if (has_flag("--settings")) {
    hooks.startup = velmo_app_lib::default_startup();
    // Cleared first, then set again below if "--shell" is given. "--shell" without "--settings"
    // therefore has no effect.
    hooks.startup.initialize_core = nullptr;
    if (has_flag("--shell")) {
      hooks.startup.initialize_core =
          [](desktop::App& app,
             const velmo_app_lib::StartupDelegate& s) -> std::expected<void, std::string> {
        if (s.create_tray) s.create_tray(app);
        if (s.create_overlay) s.create_overlay(app);
        return {};
      };
    }
  }
  hooks.commands = [](velmo_app_lib::CommandDispatcher& d) {
    // A missing or unsuitable argument goes back to the page as the command's error.
    d.add("test_echo", CommandKind::Sync, [](CommandCall& c) -> CommandResult {
      auto v = c.arg<std::string>("value");
      if (!v) return std::unexpected(v.error());
      return json(*v);
    });
    // The same round trip through the asynchronous kind of command, with a 64-bit integer.
    d.add("test_echo_async", CommandKind::Async, [](CommandCall& c) -> CommandResult {
      auto v = c.arg<std::int64_t>("value");
      if (!v) return std::unexpected(v.error());
      return json(*v);
    });
    d.add("test_report", CommandKind::Sync, [](CommandCall& c) -> CommandResult {
      auto name = c.arg<std::string>("name");
      if (!name) return std::unexpected(name.error());
      json value =
          c.payload().is_object() && c.payload().contains("value") ? c.payload()["value"] : json();
      // report() in host_client.h matches "report <window> <name> " and parses what follows.
      // dump() escapes newlines within strings, so the value stays on one line; an absent value is
      // sent as null.
      say(fmt::format("report {} {} {}", c.window(), *name, value.dump()));
      return json(nullptr);
    });
  };
  hooks.after_setup = [](desktop::App& app) {
    // Stored under the interface type, so code that looks up the port receives the fake.
    app.state().manage<velmo_app_lib::signal_handle::CoordinatorPort>(
        std::make_shared<FakeCoordinator>());
    GIOChannel* ch = g_io_channel_unix_new(STDIN_FILENO);
    g_io_add_watch(ch, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, &app);
    // Said last: once a test sees it, the fake coordinator and the input watch are in place and
    // commands can be sent.
    say(fmt::format("started pid={}", ::getpid()));
  };
  velmo_app_lib::run_with(cli, std::move(hooks));
}
