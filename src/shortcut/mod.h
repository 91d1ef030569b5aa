// The shortcut module's back-end-neutral operations: each reads the settings and goes to the
// framework back end or the hook back end; and the background tasks that add and remove the
// cancel and action shortcuts while a recording runs.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "shortcut/framework_impl.h"
#include "shortcut/kelvo_keys.h"
#include "shortcut/types.h"

namespace velmo_app_lib::shortcut {

class Shortcuts {
 public:
  struct Context {
    std::function<ShortcutSettings()> settings;
    FrameworkShortcuts* framework = nullptr;
    KelvoKeysBackend* hook = nullptr;
    // Runs a task on the async runtime.
    std::function<void(std::function<void()>)> spawn;
  };
  explicit Shortcuts(Context context) : context_(std::move(context)) {}

  std::expected<void, std::string> register_shortcut(const BindingRef& binding);
  std::expected<void, std::string> unregister_shortcut(const BindingRef& binding);

  // Background tasks; failures reach only the log.
  void register_cancel_shortcut();
  void unregister_cancel_shortcut();
  void register_action_shortcut(const BindingRef& binding);
  void unregister_action_shortcut(const BindingRef& binding);

 private:
  void spawn(std::function<void()> task);
  Context context_;
};

// initialize_shortcuts' registration: the dictation bindings with the back end the settings
// name. When the hook engine cannot start, the framework back end registers them instead and
// `store_framework` records keyboard_implementation = framework. Never an error: a binding that
// fails is logged by its back end.
void initialize_back_end(KelvoKeysBackend& hook, FrameworkShortcuts& framework,
                         const std::function<ShortcutSettings()>& settings,
                         const std::function<void()>& store_framework);

}  // namespace velmo_app_lib::shortcut
