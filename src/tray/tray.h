// The tray icon and its menu: the picture of the dictation state (idle, recording, transcribing)
// in a light or a dark variant, and the menu with the last transcript, file transcription, the
// translation switch, the settings window, the update check and quit, plus a cancel item while a
// dictation is under way. A left click on the icon shows the main window.
//
// Threads: the operations may be called from any thread; the icon and the menu change on the
// main thread. The menu and icon handlers run on the main thread.
#pragma once

#include "desktop/tray/tray.h"
#include "settings/settings.h"
#include "tray_i18n/tray_i18n.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace desktop {
class App;
}

namespace velmo_app_lib::tray {

enum class TrayIconState : std::uint8_t { Idle = 0, Recording = 1, Transcribing = 2 };

// The picture of a state in the resources folder: "tray_idle.png", or "tray_idle_dark.png" for a
// light theme (a dark picture on a light panel).
std::string icon_file_name(TrayIconState state, bool light_theme);

// The menu of a state: version, cancel (not when idle), copy last transcript, file
// transcription, translation (checked when on), settings, check for updates (enabled when
// update checks are on), quit, with their separators.
std::vector<desktop::tray::MenuItem> build_menu(
    TrayIconState state, const tray_i18n::TrayLabels& labels, bool translate_to_english,
    bool update_checks_enabled, std::string_view product_name, std::string_view version);

// The translation model, as the translation item switches it.
class TranslationControl {
 public:
  virtual ~TranslationControl() = default;
  virtual bool is_loaded() = 0;
  virtual std::expected<void, std::string> load_model(const std::string& language) = 0;
  virtual void unload_model() = 0;
};

// The last transcript slot: whether it exists, and its text.
struct LastTranscriptRead {
  bool registered = false;
  std::optional<std::string> text;
};

// What the tray's items act on.
struct TrayContext {
  std::function<settings::AppSettings()> get_settings;
  // Reads the settings, changes them and writes them back.
  std::function<void(const std::function<void(settings::AppSettings&)>&)> update_settings;
  std::function<void()> show_main_window;
  std::function<void(std::string event, nlohmann::json payload)> emit;
  std::function<LastTranscriptRead()> last_transcript;
  std::function<std::expected<void, std::string>(const std::string&)> write_clipboard;
  std::function<void()> cancel_current_operation;
  std::function<void(int code)> exit;
  // Main thread.
  std::function<bool()> is_light_theme;
  // Null when the program has no translation manager.
  std::function<std::shared_ptr<TranslationControl>()> translation;
  // Runs on the main thread: at once when called there, else at the loop's next turn.
  std::function<void(std::function<void()>)> run_on_main;
  std::filesystem::path resources_dir;
  // Shown when a state's picture cannot be loaded.
  desktop::tray::Icon program_icon;
  std::string product_name;
  std::string version;
};

// The icon itself (the desktop's tray icon; a fake in tests). Main thread.
class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  virtual void set_icon(desktop::tray::Icon icon) = 0;
  virtual void set_menu(std::vector<desktop::tray::MenuItem> items) = 0;
  virtual void set_visible(bool visible) = 0;
  virtual bool host_available() const = 0;
};

class Tray {
 public:
  Tray(TrayContext context, std::unique_ptr<TrayBackend> backend);
  // Waits for a running translation switch.
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // The idle picture and menu; hidden when show_tray_icon is off. Main thread.
  void create();
  // The picture and menu of a state.
  void change_icon(TrayIconState state);
  // Rebuilds the menu with the texts of `language` (none: app_language). It keeps the state of
  // the last change_icon, so the cancel item stays while a dictation is under way.
  void update_menu(std::optional<std::string> language = std::nullopt);
  void set_visibility(bool visible);
  // The theme changed: the current state's picture for the new theme.
  void refresh_theme();
  TrayIconState state() const { return state_.load(); }
  // Whether the desktop has a tray host now. Main thread.
  bool host_available() const;

  // Main thread.
  void handle_menu_event(const std::string& id);
  void handle_icon_event(const desktop::tray::IconEvent& event);

  // The backend, for the program's own wiring (its icon handlers). Main thread.
  TrayBackend& backend() { return *backend_; }

 private:
  void apply_icon(TrayIconState state);
  void apply_menu(TrayIconState state, const std::optional<std::string>& language);
  void toggle_translation();
  void copy_last_transcript();
  void queue_translation(std::string language, bool enabled);
  void translation_worker();

  TrayContext context_;
  std::unique_ptr<TrayBackend> backend_;
  std::atomic<TrayIconState> state_{TrayIconState::Idle};

  // Translation switches run one after another, in the order of the clicks.
  std::mutex jobs_mutex_;
  std::deque<std::pair<std::string, bool>> jobs_;
  bool worker_running_ = false;
  std::thread worker_;
};

// Applies a translation switch: unloads when off; loads `language` when on and nothing is loaded.
void tray_translation_worker(const std::string& language, TranslationControl& translation,
                             bool enabled);

// The tray icon registered in the state registry (a missing one stops the program). Any thread.
void change_tray_icon(desktop::App& app, TrayIconState state);
void update_tray_menu(desktop::App& app, std::optional<std::string> language = std::nullopt);
void set_tray_visibility(desktop::App& app, bool visible);
// The theme changed: the picture of the current state in the new theme's variant.
void refresh_tray_theme(desktop::App& app);
// True when the desktop has a tray host on the session bus. Main thread.
bool tray_host_available(desktop::App& app);
// Whether the window "main" reports a light theme (false when it is missing). Main thread.
bool is_light_theme(desktop::App& app);

}  // namespace velmo_app_lib::tray
