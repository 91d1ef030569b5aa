/*
 * Shows the dictation state as a tray icon and menu and carries out what the user picks there.
 * Changes of state, language, visibility and theme are posted through run_on_main; apply_icon and
 * apply_menu then hand the backend a fresh picture or a whole new menu. Clicks come back to
 * handle_menu_event as the item ids that build_menu gave out. The translation item saves its
 * setting at once and leaves the model to a worker thread with a locked queue, so that loading
 * does not hold up the main thread.
 */
#include "tray/tray.h"

#include "desktop/app/app.h"
#include "desktop/log/log.h"
#include "managers/translation/languages.h"

#include <fmt/format.h>
#include <pthread.h>

namespace velmo_app_lib::tray {
namespace {

constexpr const char* kMainWindow = "main";

constinit desktop::log::Target logger{"velmo_app_lib::tray"};

desktop::tray::MenuItem item(std::string id, std::string label, bool enabled = true,
                             std::string accelerator = {}) {
  return {std::move(id), std::move(label), enabled, false, std::move(accelerator)};
}

// The fourth field marks a separator, which has no id and no label.
desktop::tray::MenuItem separator() {
  return {{}, {}, true, true, {}};
}

}  // namespace

std::string icon_file_name(TrayIconState state, bool light_theme) {
  const char* base = state == TrayIconState::Recording      ? "tray_recording"
                     : state == TrayIconState::Transcribing ? "tray_transcribing"
                                                            : "tray_idle";
  return fmt::format("{}{}.png", base, light_theme ? "_dark" : "");
}

// The ids of the active items must match those tested in handle_menu_event; an id unknown there
// does nothing when clicked.
std::vector<desktop::tray::MenuItem> build_menu(
    TrayIconState state, const tray_i18n::TrayLabels& labels, bool translate_to_english,
    bool update_checks_enabled, std::string_view product_name, std::string_view version) {
  std::vector<desktop::tray::MenuItem> menu;
  // Disabled, as it only informs: product "App" with version "1.2.0" reads "App v1.2.0".
  menu.push_back(item("version", fmt::format("{} v{}", product_name, version), false));
  menu.push_back(separator());
  if (state != TrayIconState::Idle) {
    menu.push_back(item("cancel", labels.cancel));
    menu.push_back(separator());
  }
  menu.push_back(item("copy_last_transcript", labels.copy_last_transcript));
  menu.push_back(item("file_transcription", labels.file_transcription));
  menu.push_back(separator());
  // The tick is part of the label text, so a change of the setting shows only after the menu is
  // rebuilt.
  menu.push_back(
      item("translation", translate_to_english ? "✓ " + labels.translation : labels.translation));
  menu.push_back(separator());
  menu.push_back(item("settings", labels.settings, true, "Ctrl+,"));
  menu.push_back(item("check_updates", labels.check_updates, update_checks_enabled));
  menu.push_back(separator());
  menu.push_back(item("quit", labels.quit, true, "Ctrl+Q"));
  return menu;
}

void tray_translation_worker(const std::string& language, TranslationControl& translation,
                             bool enabled) {
  if (!enabled) {
    translation.unload_model();
    logger().info("Tray: translation model unloaded");
    return;
  }
  // A model that is already loaded is kept, whatever language is asked for.
  if (translation.is_loaded()) return;
  logger().info("Tray: loading translation model for {}", language);
  if (auto r = translation.load_model(language); !r) {
    logger().error("Tray: failed to load translation model: {}", r.error());
  }
}

Tray::Tray(TrayContext context, std::unique_ptr<TrayBackend> backend)
    : context_(std::move(context)), backend_(std::move(backend)) {}

Tray::~Tray() {
  // Destroying a joinable thread ends the program. The worker returns only once its queue is
  // empty, so this waits for queued switches as well as the running one.
  if (worker_.joinable()) worker_.join();
}

void Tray::create() {
  apply_icon(TrayIconState::Idle);
  apply_menu(TrayIconState::Idle, std::nullopt);
  if (!context_.get_settings().show_tray_icon) set_visibility(false);
}

void Tray::change_icon(TrayIconState state) {
  // Stored before the posting, so that a menu or theme refresh that runs later already sees the
  // new state. The posted calls hold a bare this, so the Tray must outlive them.
  state_ = state;
  context_.run_on_main([this, state] {
    apply_icon(state);
    apply_menu(state, std::nullopt);
  });
}

void Tray::update_menu(std::optional<std::string> language) {
  // state_ is read when the posted call runs, not now, so an older menu request does not undo a
  // later change_icon.
  context_.run_on_main([this, language = std::move(language)] { apply_menu(state_, language); });
}

void Tray::set_visibility(bool visible) {
  context_.run_on_main([this, visible] {
    backend_->set_visible(visible);
    logger().info("Tray visibility set to: {}", visible);
  });
}

void Tray::refresh_theme() {
  context_.run_on_main([this] { apply_icon(state_); });
}

bool Tray::host_available() const {
  return backend_->host_available();
}

void Tray::apply_icon(TrayIconState state) {
  // Without a theme lookup the name has no suffix, as for a dark theme.
  const bool light = context_.is_light_theme && context_.is_light_theme();
  auto path = context_.resources_dir / icon_file_name(state, light);
  auto icon = desktop::tray::load_icon(path);
  if (!icon) {
    // A missing or damaged picture must not cost the user the tray: show the program's icon.
    logger().error("Failed to load the tray icon {}: {}; showing the program's icon instead",
                   path.string(), icon.error());
    // Copied, not moved, since a later failure needs it again.
    backend_->set_icon(context_.program_icon);
    return;
  }
  backend_->set_icon(std::move(*icon));
}

void Tray::apply_menu(TrayIconState state, const std::optional<std::string>& language) {
  auto settings = context_.get_settings();
  // The given language serves this one menu and is not remembered: the next call without one goes
  // back to app_language.
  auto labels = tray_i18n::lookup_tray_labels(language ? *language : settings.app_language);
  backend_->set_menu(build_menu(state, labels, settings.translate_to_english,
                                settings.update_checks_enabled, context_.product_name,
                                context_.version));
}

void Tray::handle_menu_event(const std::string& id) {
  if (id == "quit") {
    context_.exit(0);
  } else if (id == "cancel") {
    if (context_.cancel_current_operation) context_.cancel_current_operation();
  } else if (id == "settings") {
    context_.show_main_window();
  } else if (id == "translation") {
    toggle_translation();
  } else if (id == "check_updates") {
    // Checked again at the click, as the menu may have been built before the setting changed.
    if (context_.get_settings().update_checks_enabled) {
      context_.show_main_window();
      context_.emit("check-for-updates", nullptr);
    }
  } else if (id == "file_transcription") {
    context_.show_main_window();
    context_.emit("navigate-to-section", "fileTranscription");
  } else if (id == "copy_last_transcript") {
    copy_last_transcript();
  }
}

void Tray::handle_icon_event(const desktop::tray::IconEvent& event) {
  if (event.kind == desktop::tray::IconEvent::Kind::Click &&
      event.button == desktop::tray::PointerButton::Left) {
    context_.show_main_window();
  }
}

void Tray::toggle_translation() {
  // Filled in by the callback, so update_settings must run it before returning.
  bool enabled = false;
  std::string language;
  context_.update_settings([&](settings::AppSettings& s) {
    s.translate_to_english = !s.translate_to_english;
    enabled = s.translate_to_english;
    language = managers::translation::normalize_translation_language(s.app_language);
  });
  context_.emit("settings-changed", nullptr);
  apply_menu(state_, std::nullopt);
  queue_translation(std::move(language), enabled);
}

// A job is added and worker_running_ tested under the same lock that the worker holds when it
// finds the queue empty, so a job is either seen by the running worker or starts a new one.
void Tray::queue_translation(std::string language, bool enabled) {
  std::lock_guard lock(jobs_mutex_);
  jobs_.emplace_back(std::move(language), enabled);
  // Past this point the old worker has cleared the flag and will not take the mutex again, so
  // joining it with the lock held cannot deadlock. The join is needed because assigning over a
  // joinable thread ends the program.
  if (worker_running_) return;
  // The previous worker has emptied the queue and is ending: let it go first.
  if (worker_.joinable()) worker_.join();
  worker_running_ = true;
  worker_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "tray-texts");
    translation_worker();
  });
}

void Tray::translation_worker() {
  while (true) {
    std::pair<std::string, bool> job;
    {
      std::lock_guard lock(jobs_mutex_);
      if (jobs_.empty()) {
        worker_running_ = false;
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs outside the lock, so further clicks can queue while a model loads.
    auto translation = context_.translation ? context_.translation() : nullptr;
    if (!translation) {
      logger().warn("Tray: no translation manager, the model stays as it is");
      continue;
    }
    tray_translation_worker(job.first, *translation, job.second);
  }
}

void Tray::copy_last_transcript() {
  auto last = context_.last_transcript ? context_.last_transcript() : LastTranscriptRead{};
  if (!last.registered) {
    logger().warn("LastTranscript state not available.");
    return;
  }
  if (!last.text || last.text->empty()) {
    logger().warn("No transcription available to copy.");
    return;
  }
  if (auto r = context_.write_clipboard(*last.text); !r) {
    logger().error("Failed to copy last transcript to clipboard: {}", r.error());
    return;
  }
  logger().info("Copied last transcript to clipboard via tray.");
}

void change_tray_icon(desktop::App& app, TrayIconState state) {
  app.state().get<Tray>()->change_icon(state);
}

void update_tray_menu(desktop::App& app, std::optional<std::string> language) {
  app.state().get<Tray>()->update_menu(std::move(language));
}

void set_tray_visibility(desktop::App& app, bool visible) {
  app.state().get<Tray>()->set_visibility(visible);
}

void refresh_tray_theme(desktop::App& app) {
  app.state().get<Tray>()->refresh_theme();
}

bool tray_host_available(desktop::App& app) {
  // With try_get, a program without a tray answers false instead of stopping.
  auto tray = app.state().try_get<Tray>();
  return tray && tray->host_available();
}

bool is_light_theme(desktop::App& app) {
  auto* main = app.get_window(kMainWindow);
  return main && main->theme() == "Light";
}

}  // namespace velmo_app_lib::tray
