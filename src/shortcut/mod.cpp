/*
 * Routes each shortcut operation to the hook or the framework back end, reading the settings on
 * each call so that a changed choice applies from the next operation on. The direct calls return
 * the back end's error to their caller; the cancel and action operations run as tasks through
 * `spawn`, where a failed registration is logged and a failed removal is dropped. Start-up goes
 * through `initialize_back_end`, which must have started the hook engine before hook registrations
 * can succeed.
 */
#include "shortcut/mod.h"

#include "desktop/log/log.h"

namespace velmo_app_lib::shortcut {
namespace {

constinit desktop::log::Target framework_log{"velmo_app_lib::shortcut::framework_impl"};
constinit desktop::log::Target hook_log{"velmo_app_lib::shortcut::kelvo_keys"};

// Returned both when the context has no hook back end and when that back end holds no started
// state.
const std::string kNotInitialized = "KelvoKeysState not initialized";

}  // namespace

std::expected<void, std::string> Shortcuts::register_shortcut(const BindingRef& binding) {
  if (context_.settings().kelvo_keys) {
    // The shared pointer held here keeps the state alive until the call returns, even if the back
    // end drops its own reference meanwhile.
    auto state = context_.hook ? context_.hook->try_state() : nullptr;
    if (!state) return std::unexpected(kNotInitialized);
    return state->register_shortcut(binding.id, binding.current_binding);
  }
  return context_.framework->register_framework_shortcut(binding);
}

std::expected<void, std::string> Shortcuts::unregister_shortcut(const BindingRef& binding) {
  if (context_.settings().kelvo_keys) {
    auto state = context_.hook ? context_.hook->try_state() : nullptr;
    if (!state) return std::unexpected(kNotInitialized);
    return state->unregister_shortcut(binding.id);
  }
  return context_.framework->unregister_framework_shortcut(binding);
}

// Without a runtime in the context the task runs inline, so the caller then waits for the whole
// registration.
void Shortcuts::spawn(std::function<void()> task) {
  if (context_.spawn) {
    context_.spawn(std::move(task));
  } else {
    task();
  }
}

void Shortcuts::register_cancel_shortcut() {
  // The task captures `this`, so this object must outlive every queued task. Settings are read
  // when the task runs, not when it was queued.
  spawn([this] {
    auto settings = context_.settings();
    auto cancel = settings.binding("cancel");
    if (!cancel) return;
    if (settings.kelvo_keys) {
      auto state = context_.hook ? context_.hook->try_state() : nullptr;
      if (!state) return;
      if (auto r = state->register_shortcut(cancel->id, cancel->current_binding); !r) {
        hook_log().error("Failed to register cancel shortcut: {}", r.error());
      }
    } else if (auto r = context_.framework->register_framework_shortcut(*cancel); !r) {
      framework_log().error("Failed to register cancel shortcut: {}", r.error());
    }
  });
}

void Shortcuts::unregister_cancel_shortcut() {
  spawn([this] {
    auto settings = context_.settings();
    auto cancel = settings.binding("cancel");
    if (!cancel) return;
    if (settings.kelvo_keys) {
      if (auto state = context_.hook ? context_.hook->try_state() : nullptr) {
        (void)state->unregister_shortcut(cancel->id);
      }
    } else {
      (void)context_.framework->unregister_framework_shortcut(*cancel);
    }
  });
}

void Shortcuts::register_action_shortcut(const BindingRef& binding) {
  // The binding is copied into the task because the caller's reference may be gone by the time it
  // runs.
  spawn([this, binding] {
    if (context_.settings().kelvo_keys) {
      auto state = context_.hook ? context_.hook->try_state() : nullptr;
      if (!state) return;
      if (auto r = state->register_shortcut(binding.id, binding.current_binding); !r) {
        hook_log().error("Failed to register action shortcut '{}': {}", binding.id, r.error());
      }
    } else if (auto r = context_.framework->register_framework_shortcut(binding); !r) {
      framework_log().error("Failed to register action shortcut: {}", r.error());
    }
  });
}

void initialize_back_end(KelvoKeysBackend& hook, FrameworkShortcuts& framework,
                         const std::function<ShortcutSettings()>& settings,
                         const std::function<void()>& store_framework) {
  if (settings().kelvo_keys) {
    auto started = hook.init();
    if (started) return;
    hook_log().error("Falling back to the framework shortcuts: {}", started.error());
    // Must come before the settings are read again below: the later operations go by the stored
    // choice, and would keep asking the hook back end that has no state.
    if (store_framework) store_framework();
  }
  framework.init_framework_shortcuts(settings());
}

void Shortcuts::unregister_action_shortcut(const BindingRef& binding) {
  spawn([this, binding] {
    if (context_.settings().kelvo_keys) {
      if (auto state = context_.hook ? context_.hook->try_state() : nullptr) {
        (void)state->unregister_shortcut(binding.id);
      }
    } else {
      (void)context_.framework->unregister_framework_shortcut(binding);
    }
  });
}

}  // namespace velmo_app_lib::shortcut
