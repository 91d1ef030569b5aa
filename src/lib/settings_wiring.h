// The settings and shortcut services of the running program: the settings store, the shortcut
// module over both back ends, and the setting commands registered with the dispatcher.
#pragma once

#include <memory>

#include "lib/lib.h"
#include "settings/settings_store.h"
#include "shortcut/handler.h"
#include "shortcut/mod.h"
#include "shortcut/settings_commands.h"

namespace velmo_app_lib {

// Everything the setting commands act on, built once at start-up and kept in the state
// registry.
class SettingsServices {
 public:
  // Opens the settings store; a failure stops start-up with "Failed to initialize store: …".
  static std::expected<std::shared_ptr<SettingsServices>, std::string> create(desktop::App& app);
  // Over a settings access and a command context of the caller's, without shortcut back ends:
  // the setting commands run on them, initialize_shortcuts does not.
  static std::shared_ptr<SettingsServices> for_commands(
      std::shared_ptr<settings::SettingsAccess> access, shortcut::SettingsCommandContext context);
  ~SettingsServices();

  settings::SettingsAccess& access() { return *access_; }
  const std::shared_ptr<settings::SettingsAccess>& access_ptr() const { return access_; }
  shortcut::SettingsCommandContext& command_context() { return *context_; }
  shortcut::Shortcuts& shortcuts() { return *shortcuts_; }
  // What the shortcut module reads of the settings at each operation.
  shortcut::ShortcutSettings shortcut_settings();
  // Registers the bindings with the back end of keyboard_implementation (missing default
  // bindings are added to the settings first); when the hook back end cannot start, with the
  // framework back end, which becomes the stored one. Never an error.
  std::expected<void, std::string> initialize_shortcuts();

 private:
  struct Adapters;
  SettingsServices() = default;

  std::shared_ptr<settings::SettingsAccess> access_;
  std::unique_ptr<desktop::global_shortcut::GlobalShortcutService> service_;
  std::unique_ptr<shortcut::FrameworkShortcuts> framework_;
  std::unique_ptr<shortcut::KelvoKeysBackend> hook_;
  std::unique_ptr<shortcut::Shortcuts> shortcuts_;
  std::unique_ptr<Adapters> adapters_;
  std::unique_ptr<shortcut::SettingsCommandContext> context_;
};

// Setup step 2: opens the settings and reads what start-up needs of them.
StartupSettings read_startup_settings(desktop::App& app);

}  // namespace velmo_app_lib
