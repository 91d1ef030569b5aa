/*
 * Connects the tray icon and the recording overlay to the running app. Each of the two builders
 * fills a context with callbacks, makes the object, registers it in the app's state and only then
 * calls its create. Most callbacks look up the service they need when they run, so the tray and
 * overlay modules need not know the app's wiring. Clicks travel from the desktop icon through the
 * state to tray::Tray, which draws through DesktopTrayBackend; a dictation shows its progress
 * through DictationView.
 */
#include "lib/shell_wiring.h"

#include "actions/tray_overlay.h"
#include "desktop/app/app.h"
#include "desktop/clipboard/clipboard.h"
#include "desktop/core/main_loop.h"
#include "desktop/log/log.h"
#include "desktop/tray/tray.h"
#include "lib/application_context.h"
#include "lib/install_tree.h"
#include "lib/lib.h"
#include "lib/settings_wiring.h"
#include "lib/shared_state.h"
#include "managers/translation/translation_manager.h"
#include "overlay/overlay.h"
#include "signal_handle/signal_handle.h"
#include "tray/tray.h"

namespace velmo_app_lib {
namespace {

constinit desktop::log::Target logger{"velmo_app_lib"};

// Runs the function at once on the main thread and queues it from any other, where the caller goes
// on before it has run. A call made on the main thread therefore overtakes functions still waiting
// in the queue.
void run_on_main(std::function<void()> fn) {
  if (desktop::on_main_thread()) {
    fn();
  } else {
    desktop::post_to_main(std::move(fn));
  }
}

// Uses get, not try_get: SettingsServices must already be registered, which read_startup_settings
// does in an earlier setup step.
settings::SettingsAccess& settings_of(desktop::App& app) {
  return app.state().get<SettingsServices>()->access();
}

// Owns the desktop icon and is itself handed to the Tray. It has to exist before that Tray does,
// so its event callbacks find the Tray through the app's state, and an event that comes before the
// registration is dropped.
class DesktopTrayBackend final : public tray::TrayBackend {
 public:
  explicit DesktopTrayBackend(desktop::App& app)
      : icon_(desktop::tray::TrayIcon::create({app.context().config.identifier,
                                               [&app](const std::string& id) {
                                                 if (auto t = app.state().try_get<tray::Tray>())
                                                   t->handle_menu_event(id);
                                               },
                                               [&app](const desktop::tray::IconEvent& e) {
                                                 if (auto t = app.state().try_get<tray::Tray>())
                                                   t->handle_icon_event(e);
                                               }})) {}
  void set_icon(desktop::tray::Icon icon) override { icon_->set_icon(std::move(icon)); }
  void set_menu(std::vector<desktop::tray::MenuItem> items) override {
    icon_->set_menu(std::move(items));
  }
  void set_visible(bool visible) override { icon_->set_visible(visible); }
  bool host_available() const override { return icon_->host_available(); }

 private:
  std::unique_ptr<desktop::tray::TrayIcon> icon_;
};

// Lets the tray use the translation manager through its own small interface, with errors turned
// into text. The shared pointer keeps the manager alive for as long as the tray holds this object.
class ManagerTranslation final : public tray::TranslationControl {
 public:
  explicit ManagerTranslation(std::shared_ptr<managers::translation::TranslationManager> m)
      : manager_(std::move(m)) {}
  bool is_loaded() override { return manager_->is_loaded(); }
  std::expected<void, std::string> load_model(const std::string& language) override {
    auto r = manager_->load_model(language);
    if (!r) return std::unexpected(r.error().text());
    return {};
  }
  void unload_model() override { manager_->unload_model(); }

 private:
  std::shared_ptr<managers::translation::TranslationManager> manager_;
};

// Accepts the window icon only at 16 by 16 pixels with four bytes each, 1024 bytes in all. Other
// sizes give an icon without pixels, because the width and height cannot be told from the byte
// count.
desktop::tray::Icon program_icon(const desktop::App& app) {
  desktop::tray::Icon icon;
  const auto& px = app.context().default_window_icon;
  if (px.size() == 16 * 16 * 4) {
    icon.width = icon.height = 16;
    icon.rgba = px;
  }
  return icon;
}

// What a dictation shows of itself, on the tray icon and the overlay when they exist.
class DictationView final : public actions::TrayOverlay {
 public:
  explicit DictationView(desktop::App& app) : app_(app) {}
  // Translates between two enums of the same names, one of the actions module and one of the tray
  // module; a new state needs a case here as well.
  void change_tray_icon(actions::TrayIconState state) override {
    switch (state) {
      case actions::TrayIconState::Idle:
        return tray::change_tray_icon(app_, tray::TrayIconState::Idle);
      case actions::TrayIconState::Recording:
        return tray::change_tray_icon(app_, tray::TrayIconState::Recording);
      case actions::TrayIconState::Transcribing:
        return tray::change_tray_icon(app_, tray::TrayIconState::Transcribing);
    }
  }
  void show_recording_overlay(std::string_view state) override {
    // The state arrives as text. An unknown name leaves the overlay as it is and is only logged,
    // so it cannot stop a dictation.
    if (auto s = overlay::overlay_state_from(state)) {
      overlay::show_recording_overlay(app_, *s);
    } else {
      logger().warn("Unknown overlay state '{}'", state);
    }
  }
  void hide_recording_overlay() override { overlay::hide_recording_overlay(app_); }
  void show_overlay_success() override { overlay::show_overlay_success(app_); }
  // The overlay's events go to every window, like its own.
  void emit_to_overlay(std::string_view event, const nlohmann::json& payload) override {
    // The overlay serves only as a test here: until one is registered, the event is dropped.
    if (app_.state().try_get<overlay::Overlay>()) app_.emit(std::string(event), payload);
  }

 private:
  desktop::App& app_;
};

}  // namespace

// Fills the tray's context, then builds and shows the icon. The callbacks hold the app by
// reference, so the app must outlive the tray.
void create_tray_icon(desktop::App& app) {
  tray::TrayContext c;
  // The menu reads no API keys; the translation switch changes the record under its one lock.
  c.get_settings = [&app] { return settings_of(app).get_settings_without_secrets(); };
  c.update_settings = [&app](const std::function<void(settings::AppSettings&)>& change) {
    settings_of(app).update(change);
  };
  c.show_main_window = [&app] { show_main_window(app); };
  c.emit = [&app](std::string event, nlohmann::json payload) {
    app.emit(std::move(event), std::move(payload));
  };
  // The flag separates two cases: false when no LastTranscript is registered, true with an empty
  // text when one is registered but nothing has been dictated yet.
  c.last_transcript = [&app] {
    auto slot = app.state().try_get<LastTranscript>();
    if (!slot) return tray::LastTranscriptRead{};
    return tray::LastTranscriptRead{true, slot->get()};
  };
  c.write_clipboard = [](const std::string& text) -> std::expected<void, std::string> {
    auto r = desktop::clipboard::offer_text(desktop::clipboard::Selection::Clipboard, text);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  c.cancel_current_operation = [&app] {
    // Without a registered coordinator port there is nothing to cancel, and the call does nothing.
    if (auto port = app.state().try_get<signal_handle::CoordinatorPort>()) {
      port->cancel_current_operation();
    }
  };
  c.exit = [&app](int code) { app.exit(code); };
  c.is_light_theme = [&app] { return tray::is_light_theme(app); };
  // Looks the manager up on each call and wraps it anew, so one registered after the tray was
  // built is still found; null means there is none.
  c.translation = [&app]() -> std::shared_ptr<tray::TranslationControl> {
    auto m = app.state().try_get<managers::translation::TranslationManager>();
    if (!m) return nullptr;
    return std::make_shared<ManagerTranslation>(std::move(m));
  };
  c.run_on_main = run_on_main;
  c.resources_dir = resource_dir();
  c.program_icon = program_icon(app);
  c.product_name = app.context().config.product_name;
  c.version = app.context().config.version;
  auto t = std::make_shared<tray::Tray>(std::move(c), std::make_unique<DesktopTrayBackend>(app));
  // Registered before create, so that lookups through the state, such as those of the icon's event
  // callbacks, find the Tray as soon as the icon is up.
  app.state().manage<tray::Tray>(t);
  t->create();
}

// Builds the overlay in the same order as the tray: context, object, registration, create. It then
// registers the view through which a dictation reaches both.
void create_recording_overlay(desktop::App& app) {
  overlay::OverlayContext c;
  c.position_setting = [&app] {
    return settings_of(app).get_settings_without_secrets().overlay_position;
  };
  c.emit = [&app](std::string event, nlohmann::json payload) {
    app.emit(std::move(event), std::move(payload));
  };
  // Repacks each pair of delay and payload into the desktop library's own type. The series is
  // taken by value, so the payloads can be moved out of it rather than copied.
  c.emit_paced = [&app](std::string event,
                        std::vector<std::pair<std::chrono::milliseconds, nlohmann::json>> series) {
    std::vector<desktop::PacedEvent> paced;
    paced.reserve(series.size());
    for (auto& [after, payload] : series)
      paced.push_back({after, std::move(payload)});
    app.emit_paced(std::move(event), std::move(paced));
  };
  c.run_on_main = run_on_main;
  // The delayed function runs on the main thread, like those given to run_on_main.
  c.run_after = [](std::chrono::milliseconds delay, std::function<void()> fn) {
    desktop::post_to_main_after(delay, std::move(fn));
  };
  auto o = std::make_shared<overlay::Overlay>(std::move(c), overlay::make_overlay_window(app));
  app.state().manage<overlay::Overlay>(o);
  o->create();
  // DictationView holds only the app and goes through it on each call, so it needs neither the
  // tray nor the overlay object at this point.
  app.state().manage<actions::TrayOverlay>(std::make_shared<DictationView>(app));
}

}  // namespace velmo_app_lib
