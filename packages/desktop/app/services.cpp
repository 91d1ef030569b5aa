// The framework services that the pages call.
#include "desktop/app/app.h"
#include "desktop/app/app_impl.h"
#include "desktop/app/single_instance_service.h"
#include "desktop/core/main_loop.h"
#include "desktop/core/runtime.h"
#include "desktop/files/atomic_file.h"
#include "desktop/log/log.h"
#include "desktop/single_instance/single_instance.h"

#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <mutex>

namespace desktop {
namespace {

using json = nlohmann::json;
constinit desktop::log::Target logger{"desktop::services"};

// Arguments of framework commands: the value under `key`, also inside an "options" object.
const json* find_arg(const json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  std::string k(key);
  // A null counts as absent, and the top level wins over "options": {"title": null, "options":
  // {"title": "A"}} yields "A". The pointer returned points into `args` and lives no longer than
  // it.
  if (auto it = args.find(k); it != args.end() && !it->is_null()) return &*it;
  if (auto o = args.find("options"); o != args.end() && o->is_object()) {
    if (auto it = o->find(k); it != o->end() && !it->is_null()) return &*it;
  }
  return nullptr;
}

// A missing argument and one of the wrong type give different messages, both starting with the
// command name; callers pass them to the page as the rejection.
std::expected<std::string, std::string> string_arg(const ServiceCall& call, std::string_view key) {
  const json* v = find_arg(call.request.args, key);
  if (!v) return std::unexpected(fmt::format("{}: missing argument {}", call.request.cmd, key));
  if (!v->is_string()) {
    return std::unexpected(fmt::format("{}: argument {} must be a string", call.request.cmd, key));
  }
  return v->get<std::string>();
}

// Guards g_primary, which the single-instance service's init sets and App::restart releases.
std::mutex g_primary_mutex;
std::unique_ptr<single_instance::Primary> g_primary;

std::filesystem::path path_from(const std::string& text) {
  if (text.starts_with("file://")) {
    if (gchar* p = g_filename_from_uri(text.c_str(), nullptr, nullptr)) {
      std::filesystem::path out = p;
      g_free(p);
      return out;
    }
  }
  return text;
}

struct DialogRequest {
  bool save;
  bool multiple = false;
  bool directory = false;
  std::string title;
  std::string default_path;
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;
};

// Optional arguments of the wrong type are ignored and the field keeps its default, so a malformed
// option does not fail the dialog.
DialogRequest read_dialog_args(const json& args, bool save) {
  DialogRequest d{save};
  if (const json* v = find_arg(args, "multiple"); v && v->is_boolean()) d.multiple = v->get<bool>();
  if (const json* v = find_arg(args, "directory"); v && v->is_boolean())
    d.directory = v->get<bool>();
  if (const json* v = find_arg(args, "title"); v && v->is_string()) d.title = v->get<std::string>();
  if (const json* v = find_arg(args, "defaultPath"); v && v->is_string())
    d.default_path = v->get<std::string>();
  if (const json* v = find_arg(args, "filters"); v && v->is_array()) {
    for (const auto& f : *v) {
      // Entries that are not objects are skipped, but an object without a name or extensions still
      // adds a filter with that part empty.
      if (!f.is_object()) continue;
      std::pair<std::string, std::vector<std::string>> filter;
      if (f.contains("name") && f["name"].is_string()) filter.first = f["name"].get<std::string>();
      if (f.contains("extensions") && f["extensions"].is_array()) {
        for (const auto& e : f["extensions"]) {
          if (e.is_string()) filter.second.push_back(e.get<std::string>());
        }
      }
      d.filters.push_back(std::move(filter));
    }
  }
  return d;
}

// The folders a save dialog offers: the user's Documents, Downloads and Desktop folders that
// exist and that the write scope admits.
std::vector<std::filesystem::path> save_places(const App& app) {
  // The order matters: run_dialog starts in the first entry when the requested folder is missing
  // or refused, so Documents is preferred over Downloads and Desktop.
  std::vector<std::filesystem::path> out;
  for (const char* name : {"DOCUMENT", "DOWNLOAD", "DESKTOP"}) {
    auto it = app.base_folders().find(name);
    std::error_code ec;
    // The error_code overload makes a folder that cannot be examined count as absent instead of
    // throwing.
    if (it != app.base_folders().end() && std::filesystem::is_directory(it->second, ec) &&
        app.fs_allows_write(it->second)) {
      out.push_back(it->second);
    }
  }
  return out;
}

// Tells the user where files can be saved, then shows the save dialog again.
constexpr const char* kRefusedPlace = "This folder cannot be written to";
// Leaves the page's request open: neither the responder nor the chooser is released here, and the
// chooser's response handler runs again after it is shown again.
void refuse_save_place(App& app, GtkWindow* parent, GtkNativeDialog* chooser) {
  std::string places;
  for (const auto& p : save_places(app))
    places += "\n" + p.string();
  // Texts go through "%s" here and below, so a percent sign in a folder name is not read as a
  // format directive.
  GtkWidget* message = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s", kRefusedPlace);
  gtk_window_set_title(GTK_WINDOW(message), kRefusedPlace);
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(message), "%s",
      places.empty() ? "Files can be saved in the Documents, Downloads or Desktop folder only."
                     : ("Choose a place in one of these folders:" + places).c_str());
  // The signal holds no reference to the chooser. It stays alive because the response handler in
  // run_dialog returns early on this path, before its unref.
  g_signal_connect(message, "response", G_CALLBACK(+[](GtkDialog* m, gint, gpointer chooser_ptr) {
                     gtk_widget_destroy(GTK_WIDGET(m));
                     gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser_ptr));
                   }),
                   chooser);
  gtk_widget_show(message);
}

// Shows the native file chooser and returns without waiting. The page's answer comes from the
// response handler below: null on cancel, a path, or a list of paths when several were allowed.
void run_dialog(ServiceCall& call, bool save) {
  DialogRequest d = read_dialog_args(call.request.args, save);
  GtkWindow* parent = call.window ? GTK_WINDOW(call.window->gtk_window()) : nullptr;
  // Saving takes precedence, so "directory" has an effect only when opening.
  GtkFileChooserAction action = save          ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : d.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      d.title.empty() ? nullptr : d.title.c_str(), parent, action, nullptr, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, d.multiple && !save);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  std::filesystem::path folder;
  if (!d.default_path.empty()) {
    std::filesystem::path p = d.default_path;
    std::error_code ec;
    // An existing folder is opened as it is. Otherwise the parent is opened and, when saving, the
    // last part is proposed as the name: "/home/u/notes.txt" gives folder "/home/u" and name
    // "notes.txt", while a bare "notes.txt" leaves the folder empty.
    if (std::filesystem::is_directory(p, ec)) {
      folder = p;
    } else {
      if (p.has_parent_path()) folder = p.parent_path();
      if (save) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    }
  }
  if (save) {
    // Saving starts in, and offers, only places the file service may write to.
    const auto places = save_places(call.app);
    for (const auto& place : places)
      gtk_file_chooser_add_shortcut_folder(chooser, place.c_str(), nullptr);
    // Replaces a missing or refused start folder with the first writable place. With no such place
    // the requested folder stays, and the check on the chosen file still applies.
    if (!places.empty() && (folder.empty() || !call.app.fs_allows_write(folder))) {
      folder = places.front();
    }
  }
  if (!folder.empty()) gtk_file_chooser_set_current_folder(chooser, folder.c_str());
  for (const auto& [name, exts] : d.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, name.c_str());
    for (const auto& e : exts) {
      // "png" becomes "*.png", while "*" stands for every file and is passed on as it is.
      gtk_file_filter_add_pattern(filter, e == "*" ? "*" : fmt::format("*.{}", e).c_str());
    }
    // The chooser takes over the new filter's floating reference, so there is no unref here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
  // What the response handler needs after run_dialog has returned. The ServiceCall is a local of
  // the dispatcher and is gone by then, so the parts are copied out and the responder's shared
  // ownership is extended.
  struct Pending {
    App* app;
    GtkWindow* parent;
    ResponderPtr responder;
    DialogRequest d;
  };
  auto* pending = new Pending{&call.app, parent, call.responder, d};
  g_signal_connect(
      dialog, "response", G_CALLBACK(+[](GtkNativeDialog* dlg, gint response, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        // Stays null for a cancelled or closed dialog, which the page receives as a normal answer
        // and not as an error.
        json result = nullptr;
        if (response == GTK_RESPONSE_ACCEPT) {
          // The caller owns both the list and its strings: each string is freed once the JSON
          // array has copied it, then the list itself.
          GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dlg));
          json list = json::array();
          for (GSList* f = files; f; f = f->next) {
            list.push_back(static_cast<char*>(f->data));
            g_free(f->data);
          }
          g_slist_free(files);
          // The user can browse to any folder regardless of the shortcuts, so the chosen file is
          // checked again. Returning here keeps `p` and the dialog for the next round.
          if (p->d.save && !list.empty() && !p->app->fs_allows_write(list[0].get<std::string>())) {
            refuse_save_place(*p->app, p->parent, dlg);
            return;
          }
          // With "multiple" the page gets an array even for one file; otherwise it gets a single
          // string.
          if (p->d.multiple && !p->d.save) {
            result = list;
          } else if (!list.empty()) {
            result = list[0];
          }
        }
        // The final round: answer, then release. A native dialog belongs to whoever created it, so
        // without the unref it would stay in memory. Nothing may touch `p` after the delete.
        p->responder->resolve(result);
        delete p;
        g_object_unref(dlg);
      }),
      pending);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // Returns at once and the main loop keeps running while the dialog is open.
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

Service app_service() {
  Service s;
  s.name = "app";
  s.commands["version"] = [](ServiceCall& c) {
    c.responder->resolve(c.app.context().package.version());
  };
  s.commands["identifier"] = [](ServiceCall& c) {
    c.responder->resolve(c.app.context().config.identifier);
  };
  s.commands["name"] = [](ServiceCall& c) {
    c.responder->resolve(c.app.context().config.product_name);
  };
  return s;
}

// Keeps each window's subscriptions, a map from listener id to event name. App::Impl::deliver
// consults it before sending an event, and the bridge clears it when a new page is committed.
Service event_service() {
  Service s;
  s.name = "event";
  s.commands["listen"] = [](ServiceCall& c) {
    auto event = string_arg(c, "event");
    if (!event) return c.responder->reject(event.error());
    if (!c.window) return c.responder->reject("plugin:event|listen: the window is gone");
    // The counter belongs to the app and not to the window, so two windows do not receive the same
    // id.
    int id = c.app.impl().next_page_listener++;
    c.window->impl().listeners[id] = *event;
    c.responder->resolve(id);
  };
  // By the id "listen" answered, or by the event's name (every listener of it).
  s.commands["unlisten"] = [](ServiceCall& c) {
    const json* id = find_arg(c.request.args, "eventId");
    const json* name = find_arg(c.request.args, "event");
    // An integer eventId takes precedence over the name. Only the calling window's listeners are
    // touched, and an unknown id or a window that is gone still resolves.
    if (id && id->is_number_integer()) {
      if (c.window) c.window->impl().listeners.erase(id->get<int>());
    } else if (name && name->is_string()) {
      if (c.window)
        std::erase_if(c.window->impl().listeners,
                      [&](const auto& l) { return l.second == name->get<std::string>(); });
    } else {
      return c.responder->reject("plugin:event|unlisten: missing argument eventId or event");
    }
    c.responder->resolve(nullptr);
  };
  return s;
}

Service opener_service() {
  Service s;
  s.name = "opener";
  s.commands["open_url"] = [](ServiceCall& c) {
    auto url = string_arg(c, "url");
    if (!url) return c.responder->reject(url.error());
    // Without an "opener" scope in the permissions every URL is refused; being granted the command
    // alone is not enough.
    const auto& scopes = c.app.context().permissions.global_scopes;
    auto it = scopes.find("opener");
    if (it == scopes.end() || !permissions::url_allowed(it->second, *url)) {
      logger().warn("Refused to open a URL outside the opener scope");
      return c.responder->reject(fmt::format("Not allowed to open url {}", *url));
    }
    // Starting the browser reads the installed programs' files or waits on the bus: not on the
    // main thread.
    c.app.runtime().spawn(Lane::Quick, [&app = c.app, url = *url, responder = c.responder] {
      if (auto r = app.open_uri(url); !r) {
        return responder->reject(fmt::format("Failed to open {}: {}", url, r.error()));
      }
      // Answering from the worker is allowed: the bridge's reply function posts to the main thread
      // when it is called elsewhere.
      responder->resolve(nullptr);
    });
  };
  return s;
}

Service dialog_service() {
  Service s;
  s.name = "dialog";
  s.commands["open"] = [](ServiceCall& c) { run_dialog(c, false); };
  s.commands["save"] = [](ServiceCall& c) { run_dialog(c, true); };
  return s;
}

// Argument and scope checks run in the command handler, and just the file work goes to the
// runtime, so a refused path starts no task.
Service fs_service() {
  Service s;
  s.name = "fs";
  s.commands["write_text_file"] = [](ServiceCall& c) {
    auto text = string_arg(c, "path");
    if (!text) return c.responder->reject(text.error());
    const json* contents = find_arg(c.request.args, "contents");
    // An empty string is valid and writes an empty body; a missing, null or non-string value is
    // rejected.
    if (!contents || !contents->is_string()) {
      return c.responder->reject("plugin:fs|write_text_file: missing argument contents");
    }
    bool append = false;
    if (const json* a = find_arg(c.request.args, "append"); a && a->is_boolean())
      append = a->get<bool>();
    auto path = path_from(*text);
    // A relative path would depend on the process's working directory, so it is refused before the
    // scope is asked.
    if (!path.is_absolute() || !c.app.fs_allows_write(path)) {
      logger().warn("Refused a file write outside the file scope");
      return c.responder->reject(fmt::format("forbidden path: {}", *text));
    }
    // A symbolic link gets its target written, so the target must lie in the scope too.
    auto target = files::resolve_write_target(path);
    if (!target)
      return c.responder->reject(fmt::format("failed to write {}: {}", *text, target.error()));
    // The second scope check is needed only when resolving gave another path. The message repeats
    // the path the page sent, not where the link leads.
    if (*target != path && !c.app.fs_allows_write(*target)) {
      logger().warn("Refused a file write through a link leading outside the file scope");
      return c.responder->reject(fmt::format("forbidden path: {}", *text));
    }
    // The body is moved into the task to save a second copy of a possibly large text.
    auto body = contents->get<std::string>();
    App* app = &c.app;
    ResponderPtr responder = c.responder;
    app->runtime().spawn("plugin:fs|write_text_file", [path, body = std::move(body), append,
                                                       responder, text = *text] {
      auto r = append ? files::append_file_atomically(path, body)
                      : files::write_file_atomically(path, body);
      if (!r) {
        return responder->reject(fmt::format("failed to write {}: {}", text, r.error()));
      }
      responder->resolve(nullptr);
    });
  };
  return s;
}

Service process_service() {
  Service s;
  s.name = "process";
  s.commands["exit"] = [](ServiceCall& c) {
    int code = 0;
    // A missing or non-integer code leaves 0.
    if (const json* v = find_arg(c.request.args, "code"); v && v->is_number_integer())
      code = v->get<int>();
    // The answer comes before exit, because the page could not be reached once the program is
    // ending.
    c.responder->resolve(nullptr);
    c.app.exit(code);
  };
  s.commands["restart"] = [](ServiceCall& c) {
    c.responder->resolve(nullptr);
    App* app = &c.app;
    // Restart replaces the process and does not return, so it is posted to the main loop to let
    // this command handler finish first.
    post_to_main([app] { app->restart(); });
  };
  return s;
}

Service single_instance_service(SecondInstanceHandler handler, std::filesystem::path folder) {
  Service s;
  s.name = "single-instance";
  s.phase = Service::Phase::BeforeEverything;
  // Acquires the primary role or hands over to the process that has it. A failure is returned as
  // the service's init error.
  s.init = [handler = std::move(handler),
            folder = std::move(folder)](App& app) -> std::expected<void, std::string> {
    auto where =
        folder.empty() ? single_instance::default_folder(app.context().config.identifier) : folder;
    auto me = single_instance::this_process();
    auto r = single_instance::acquire(where, me);
    if (!r) return std::unexpected(r.error());
    // This process has passed its arguments on and ends here. _Exit runs no destructors or exit
    // handlers and does not flush stdio, hence the two flushes.
    if (std::holds_alternative<single_instance::HandedOver>(*r)) {
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(0);
    }
    auto primary = std::move(std::get<std::unique_ptr<single_instance::Primary>>(*r));
    App* a = &app;
    // The handler runs on the main thread whichever thread delivers the message. The inner lambda
    // is mutable so that the arguments can be moved out of its copy.
    primary->serve([a, handler](single_instance::Message m) {
      post_to_main([a, handler, m = std::move(m)]() mutable {
        handler(*a, std::move(m.args), std::move(m.cwd));
      });
    });
    std::lock_guard lock(g_primary_mutex);
    g_primary = std::move(primary);
    return {};
  };
  return s;
}

// Replaces the running program with a fresh start using the same arguments. execv runs no
// destructors, so the exit hooks, the log flush and the release of the primary role have to happen
// first, by hand.
void App::restart() {
  impl_->run_exit_hooks();
  log::flush();
  {
    std::lock_guard lock(g_primary_mutex);
    // Released before execv so that the new program can become primary when it acquires again. It
    // is null when the service was not used.
    if (g_primary) g_primary->release();
  }
  auto me = single_instance::this_process();
  // The pointers refer to the strings in `me.args`, so `me` must stay unchanged until execv. The
  // list has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : me.args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  // Without a recorded executable path, /proc/self/exe names the running binary.
  const std::string program =
      impl_->executable.empty() ? std::string("/proc/self/exe") : impl_->executable.string();
  ::execv(program.c_str(), argv.data());
  // Reached only if execv failed. The exit hooks have already run, so the program does not carry
  // on but ends with code 1.
  logger().error("Restart failed: {}", std::strerror(errno));
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace desktop
