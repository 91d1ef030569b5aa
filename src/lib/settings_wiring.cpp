/*
 * Builds the settings store, the two shortcut back ends and the command context, and ties them
 * together. SettingsServices::create works from the bottom up, because each layer keeps pointers
 * or references to the ones before it. A key press from either back end goes through one shared
 * callback to the shortcut handler and on to the dictation, while setting commands reach the back
 * ends, tray, overlay and windows through the Adapters. read_startup_settings registers the result
 * in the app's state, and initialize_shortcuts then registers the bindings with a back end.
 */
#include "lib/settings_wiring.h"

#include <chrono>

#include "desktop/app/app.h"
#include "desktop/autostart/autostart.h"
#include "desktop/core/main_loop.h"
#include "desktop/log/log.h"
#include "desktop/store/store.h"
#include "lib/application_context.h"
#include "lib/dictation_wiring.h"
#include "lib/lanes.h"
#include "managers/audio/audio_recording_manager.h"
#include "overlay/overlay.h"
#include "tray/tray.h"
#include "utils/serial_tasks.h"

namespace velmo_app_lib {
namespace {

constinit desktop::log::Target logger{"velmo_app_lib"};
constinit desktop::log::Target kelvo_keys_logger{"velmo_app_lib::shortcut::kelvo_keys"};

shortcut::BindingRef ref(const settings::ShortcutBinding& b) {
  return {b.id, b.current_binding};
}

}  // namespace

// Implements the interfaces the setting commands call by forwarding to the services and the app.
// The adapters hold plain references, so the owner's back ends must exist before them and outlive
// them; the member order in SettingsServices destroys the adapters first.
struct SettingsServices::Adapters {
  // Asks the back end for its state on each call, because there is none until the hook has
  // started. Without a state, recording reads as false and the dropping, stopping and id calls do
  // nothing; only install_listener reports an error, since a recording cannot go on without its
  // listener.
  class Capture final : public shortcut::KelvoKeysCapture {
   public:
    explicit Capture(shortcut::KelvoKeysBackend& hook) : hook_(hook) {}
    bool recording() const override {
      auto s = hook_.try_state();
      return s && s->recording_active();
    }
    shortcut::Outcome install_listener() override {
      auto s = hook_.try_state();
      if (!s) return std::unexpected(std::string("KelvoKeysState not initialized"));
      return s->install_recording_listener();
    }
    shortcut::Outcome drop_listener() override {
      if (auto s = hook_.try_state()) s->drop_recording_listener();
      return {};
    }
    shortcut::Outcome set_binding_id(std::optional<std::string> id) override {
      if (auto s = hook_.try_state()) s->set_recording_binding_id(std::move(id));
      return {};
    }
    void start_loop() override {
      if (auto s = hook_.try_state()) s->start_recording_loop();
    }
    void stop_loop() override {
      if (auto s = hook_.try_state()) s->stop_recording_loop();
    }

   private:
    shortcut::KelvoKeysBackend& hook_;
  };

  // Offers two routes to the back ends: register_shortcut and unregister_shortcut go through the
  // shared Shortcuts object, which is built over both, while the framework and kelvo_keys variants
  // address one back end directly, whichever one the settings name.
  class Shortcuts final : public shortcut::ShortcutService {
   public:
    // Dereferences hook_, so create must have built the hook back end before it builds the
    // adapters.
    Shortcuts(SettingsServices& owner) : owner_(owner), capture_(*owner.hook_) {}
    shortcut::Outcome register_shortcut(const settings::ShortcutBinding& b) override {
      return owner_.shortcuts_->register_shortcut(ref(b));
    }
    shortcut::Outcome unregister_shortcut(const settings::ShortcutBinding& b) override {
      return owner_.shortcuts_->unregister_shortcut(ref(b));
    }
    shortcut::Outcome validate_shortcut(std::string_view text,
                                        settings::KeyboardImplementation impl) override {
      return shortcut::validate_shortcut(text, impl == settings::KeyboardImplementation::KelvoKeys);
    }
    shortcut::Outcome register_framework_shortcut(const settings::ShortcutBinding& b) override {
      return owner_.framework_->register_framework_shortcut(ref(b));
    }
    shortcut::Outcome unregister_framework_shortcut(const settings::ShortcutBinding& b) override {
      return owner_.framework_->unregister_framework_shortcut(ref(b));
    }
    shortcut::Outcome register_kelvo_keys_shortcut(const settings::ShortcutBinding& b) override {
      auto s = owner_.hook_->try_state();
      if (!s) return std::unexpected(std::string("KelvoKeysState not initialized"));
      return s->register_shortcut(b.id, b.current_binding);
    }
    shortcut::Outcome unregister_kelvo_keys_shortcut(const settings::ShortcutBinding& b) override {
      auto s = owner_.hook_->try_state();
      if (!s) return std::unexpected(std::string("KelvoKeysState not initialized"));
      // The id alone finds the registration, so the binding passed in may already carry a new key
      // text.
      return s->unregister_shortcut(b.id);
    }
    bool kelvo_keys_started() override { return owner_.hook_->try_state() != nullptr; }
    // The interface returns nothing here, so a failed start is only logged; kelvo_keys_started
    // tells whether a state exists afterwards.
    void init_kelvo_keys_shortcuts() override {
      if (auto r = owner_.hook_->init(); !r) {
        kelvo_keys_logger().error("{}", r.error());
      }
    }
    // Null until the hook has started, so callers must test the pointer before they use it.
    shortcut::KelvoKeysCapture* kelvo_keys_capture() override {
      return kelvo_keys_started() ? &capture_ : nullptr;
    }

   private:
    SettingsServices& owner_;
    Capture capture_;
  };

  // The tray icon and the overlay are built after the settings: found when a command runs.
  class Tray final : public shortcut::TrayControl {
   public:
    explicit Tray(desktop::App& app) : app_(app) {}
    void update_tray_menu_idle(const std::string& language) override {
      if (auto t = app_.state().try_get<tray::Tray>()) t->update_menu(language);
    }
    void set_tray_visibility(bool visible) override {
      if (auto t = app_.state().try_get<tray::Tray>()) t->set_visibility(visible);
    }

   private:
    desktop::App& app_;
  };
  class Overlay final : public shortcut::OverlayControl {
   public:
    explicit Overlay(desktop::App& app) : app_(app) {}
    void update_overlay_position() override { overlay::update_overlay_position(app_); }

   private:
    desktop::App& app_;
  };

  class Events final : public shortcut::EventSink {
   public:
    explicit Events(desktop::App& app) : app_(app) {}
    // The outcome is a success in every case, as the app's emit result is not looked at.
    shortcut::Outcome emit(std::string_view event, const nlohmann::json& payload) override {
      app_.emit(std::string(event), payload);
      return {};
    }

   private:
    desktop::App& app_;
  };

  Adapters(SettingsServices& owner, desktop::App& app)
      : shortcuts(owner), tray(app), overlay(app), events(app) {}
  Shortcuts shortcuts;
  Tray tray;
  Overlay overlay;
  Events events;
};

std::expected<std::shared_ptr<SettingsServices>, std::string> SettingsServices::create(
    desktop::App& app) {
  auto access = settings::open_default_settings_access();
  if (!access) return std::unexpected("Failed to initialize store: " + access.error());
  std::shared_ptr<SettingsServices> s(new SettingsServices());
  s->access_ = std::move(*access);
  // The callbacks below are stored inside the object itself. A shared pointer in them would form a
  // cycle and keep the services alive for ever, so they hold a plain pointer and must not run once
  // the services are gone.
  SettingsServices* self = s.get();

  // Presses of either back end go to the shortcut handler, and from there to the dictation.
  auto handler_context = [self, &app] {
    shortcut::HandlerContext c;
    // Read when the handler asks, so a changed push-to-talk setting takes effect without
    // registering the shortcuts again.
    c.push_to_talk = [self] { return self->access_->get_settings_without_secrets().push_to_talk; };
    connect_dictation(c, app);
    return c;
  };
  auto on_shortcut = [handler_context](const std::string& id, const std::string& text,
                                       bool pressed) {
    // Builds a new handler context for each event, press or release, so no state is carried in it
    // from one event to the next.
    shortcut::handle_shortcut_event(handler_context(), id, text, pressed);
  };

  // Gives the service a way to run functions on the main thread through the main loop's queue.
  s->service_ = desktop::global_shortcut::make_x11_global_shortcuts(
      [](std::function<void()> fn) { desktop::post_to_main(std::move(fn)); });
  // Keeps a reference to the service. service_ is declared before framework_ in the class, so it
  // is also destroyed after it.
  s->framework_ = std::make_unique<shortcut::FrameworkShortcuts>(*s->service_, on_shortcut);
  shortcut::KelvoKeysContext hook;
  hook.load_settings = [self] { return self->shortcut_settings(); };
  hook.on_shortcut = on_shortcut;
  hook.emit = [&app](const std::string& event,
                     const nlohmann::ordered_json& payload) -> std::expected<void, std::string> {
    // The back end builds ordered JSON and the app takes the plain type, so the payload is
    // converted by way of its text. Object keys come out sorted, not in the order they were added.
    app.emit(event, nlohmann::json::parse(payload.dump()));
    return {};
  };
  s->hook_ = std::make_unique<shortcut::KelvoKeysBackend>(std::move(hook));
  s->shortcuts_ = std::make_unique<shortcut::Shortcuts>(shortcut::Shortcuts::Context{
      [self] { return self->shortcut_settings(); }, s->framework_.get(), s->hook_.get(),
      // A recording's shortcuts are added and removed in the order asked for.
      [tasks = utils::SerialTasks::create([&app](std::function<void()> task) {
         app.runtime().spawn(kShortcutsWork, std::move(task));
       })](std::function<void()> task) { tasks->post(std::move(task)); }});
  s->adapters_ = std::make_unique<Adapters>(*s, app);
  // The context refers to the adapters' members. They live in a heap object that does not move, so
  // these references hold for as long as adapters_ does.
  s->context_ = std::make_unique<shortcut::SettingsCommandContext>(shortcut::SettingsCommandContext{
      *s->access_, s->adapters_->shortcuts, s->adapters_->tray, s->adapters_->overlay,
      s->adapters_->events, [] {
        // Wall-clock time in milliseconds since the start of 1970.
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
      }});
  // Copies the identifier into the callback, which therefore needs no access to the app when it
  // runs.
  s->context_->set_autostart = [identifier = app.context().config.identifier](bool enabled) {
    return enabled ? desktop::autostart::enable(identifier, kProductName)
                   : desktop::autostart::disable(identifier);
  };
  return s;
}

// Defined here, where Adapters is a complete type; the unique_ptr to it could not be destroyed
// from the header.
SettingsServices::~SettingsServices() = default;

// Leaves the service, both back ends, the Shortcuts object and the adapters null, so shortcuts()
// must not be called on the result.
std::shared_ptr<SettingsServices> SettingsServices::for_commands(
    std::shared_ptr<settings::SettingsAccess> access, shortcut::SettingsCommandContext context) {
  std::shared_ptr<SettingsServices> s(new SettingsServices());
  s->access_ = std::move(access);
  s->context_ = std::make_unique<shortcut::SettingsCommandContext>(std::move(context));
  return s;
}

// Merges the stored bindings with the defaults. With defaults A and B and stored bindings B and C,
// the list becomes A from the defaults, then B and C as stored, and default_ids holds A and B.
shortcut::ShortcutSettings SettingsServices::shortcut_settings() {
  auto settings = access_->get_settings_without_secrets();
  shortcut::ShortcutSettings out;
  out.kelvo_keys = settings.keyboard_implementation == settings::KeyboardImplementation::KelvoKeys;
  out.post_process_enabled = settings.post_process_enabled;
  out.push_to_talk = settings.push_to_talk;
  const auto defaults_table = settings::default_bindings();
  for (const auto& [id, defaults] : defaults_table) {
    auto it = settings.bindings.find(id);
    out.bindings.push_back(ref(it != settings.bindings.end() ? it->second : defaults));
    out.default_ids.push_back(id);
  }
  for (const auto& [id, b] : settings.bindings) {
    // Bindings with a default were added by the loop above; without this test they would be listed
    // twice.
    if (!defaults_table.contains(id)) out.bindings.push_back(ref(b));
  }
  return out;
}

std::expected<void, std::string> SettingsServices::initialize_shortcuts() {
  // An object from for_commands has no back ends and is turned away here, before the settings are
  // touched.
  if (!framework_ || !hook_) return std::unexpected(std::string("no shortcut back end"));
  (void)access_->load_or_create_app_settings();
  shortcut::initialize_back_end(
      *hook_, *framework_, [this] { return shortcut_settings(); },
      [this] {
        // Storing the choice makes later launches start with the framework back end instead of
        // trying the hook again.
        access_->update([](settings::AppSettings& s) {
          s.keyboard_implementation = settings::KeyboardImplementation::Framework;
        });
      });
  return {};
}

StartupSettings read_startup_settings(desktop::App& app) {
  auto services = SettingsServices::create(app);
  if (!services) desktop::fatal(services.error());
  // Registered before start-up goes on, because the tray and the overlay find their settings
  // through the app's state.
  app.state().manage<SettingsServices>(*services);
  app.on_exit([] { desktop::store::Store::flush_all(); });
  auto settings = (*services)->access().get_settings_without_secrets();
  StartupSettings out;
  // Passes on the enum's numeric value, so its order must match the index StartupSettings expects,
  // from trace 0 to error 4. An index of 2 becomes file level 5 - 2 = 3.
  out.log_level_index = static_cast<int>(settings.log_level);
  out.show_tray_icon = settings.show_tray_icon;
  out.start_hidden = settings.start_hidden;
  logger().debug("Settings read at start-up");
  return out;
}

}  // namespace velmo_app_lib
