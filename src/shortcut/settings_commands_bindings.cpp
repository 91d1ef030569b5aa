// Shortcut binding commands, the keyboard implementation switch and the shortcut capture mode.
#include "desktop/log/log.h"
#include "settings/json_forms.h"
#include "shortcut/command_args.h"
#include "shortcut/settings_commands.h"

#include <fmt/format.h>

namespace velmo_app_lib::shortcut {

using nlohmann::json;
using Value = nlohmann::ordered_json;
using settings::AppSettings;
using settings::KeyboardImplementation;
using settings::ShortcutBinding;

namespace {

// Log target shared by the binding commands and the implementation switch; the capture commands
// log under the more specific target below.
constexpr const char* kTarget = "velmo_app_lib::shortcut";
constexpr const char* kCaptureTarget = "velmo_app_lib::shortcut::kelvo_keys";

// Label for log text only. The name returned to callers comes from settings::enum_name instead, so
// changing these words alters no stored or returned value.
std::string_view display_name(KeyboardImplementation implementation) {
  return implementation == KeyboardImplementation::KelvoKeys ? "KelvoKeys" : "Framework";
}

// An empty string counts as blank too, because the search then finds nothing. Only ASCII white
// space is considered; any other byte makes the text non-blank.
bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

// Builds the reply for binding changes. All three keys are present in every reply, with null
// standing in for a missing binding or error, so a reader can test a field without first checking
// that it exists. The binding is passed as a pointer so that a failure can hand over nullptr.
Value binding_response(bool success, const ShortcutBinding* binding,
                       std::optional<std::string> error) {
  Value response = Value::object();
  response["success"] = success;
  response["binding"] = binding != nullptr ? settings::to_ipc_json(*binding) : Value(nullptr);
  response["error"] = error ? Value(*error) : Value(nullptr);
  return response;
}

// Takes the implementation as an argument instead of reading it from settings. During a switch the
// old and the new implementation are both needed, while the stored setting can name only one of
// them.
Outcome register_with(ShortcutService& shortcuts, KeyboardImplementation implementation,
                      const ShortcutBinding& binding) {
  return implementation == KeyboardImplementation::KelvoKeys
             ? shortcuts.register_kelvo_keys_shortcut(binding)
             : shortcuts.register_framework_shortcut(binding);
}

Outcome unregister_with(ShortcutService& shortcuts, KeyboardImplementation implementation,
                        const ShortcutBinding& binding) {
  return implementation == KeyboardImplementation::KelvoKeys
             ? shortcuts.unregister_kelvo_keys_shortcut(binding)
             : shortcuts.unregister_framework_shortcut(binding);
}

// Shared by change_binding and reset_binding. Failures leave it in two forms: a blank or invalid
// shortcut becomes an unexpected error, whereas an unknown id or a refused registration is an
// ordinary value with success set to false and the reason in error. Callers have to handle both.
CommandResult change_binding_to(SettingsCommandContext& ctx, const std::string& id,
                                const std::string& binding) {
  auto& log = desktop::log::get(kTarget);
  if (is_blank(binding)) return std::unexpected(std::string("Binding cannot be empty"));

  // A snapshot: edits to it do not reach the stored settings, which change only through the update
  // calls further down.
  auto settings = ctx.settings.get_settings_without_secrets();
  ShortcutBinding entry;
  // An id missing from the stored settings, but known among the defaults, starts from its default
  // entry and is written to the settings once the change succeeds. An id found in neither place
  // ends here with a failure reply.
  if (auto it = settings.bindings.find(id); it != settings.bindings.end()) {
    entry = it->second;
  } else {
    auto defaults = settings::default_bindings();
    auto fallback = defaults.find(id);
    if (fallback == defaults.end()) {
      const auto text = fmt::format("Binding with id '{}' not found in defaults", id);
      log.warn("change_binding error: {}", text);
      return binding_response(false, nullptr, text);
    }
    log.warn("Binding '{}' not found in settings, creating from defaults", id);
    entry = fallback->second;
  }

  // A stored "cancel" binding is only saved: it is neither validated nor registered here. The
  // implementation switch below likewise leaves this id out of its unregister and register loops,
  // so the three places have to stay in agreement.
  if (id == "cancel" && settings.bindings.contains("cancel")) {
    entry.current_binding = binding;
    ctx.settings.update([&](AppSettings& s) { s.bindings["cancel"] = entry; });
    return binding_response(true, &entry, std::nullopt);
  }

  // The new shortcut is validated before the old one is taken out of service, so a refused
  // shortcut leaves the working one registered.
  if (auto valid = ctx.shortcuts.validate_shortcut(binding, settings.keyboard_implementation);
      !valid) {
    log.warn("change_binding validation error: {}", valid.error());
    return std::unexpected(valid.error());
  }

  // The unmodified entry is passed, since it still carries the shortcut that is currently in
  // service. A failure here is logged and the change goes on.
  if (auto removed = ctx.shortcuts.unregister_shortcut(entry); !removed) {
    log.error("change_binding error: {}",
              fmt::format("Failed to unregister shortcut: {}", removed.error()));
  }

  // A separate copy keeps the other fields of the entry, including its default_binding, which
  // reset_binding reads later.
  ShortcutBinding updated = entry;
  updated.current_binding = binding;
  if (auto registered = ctx.shortcuts.register_shortcut(updated); !registered) {
    const auto text = fmt::format("Failed to register shortcut: {}", registered.error());
    log.error("change_binding error: {}", text);
    return binding_response(false, nullptr, text);
  }

  // Saved only after registration succeeded, so a shortcut the service refused does not end up in
  // the settings. The index operator also inserts the entry when it was taken from the defaults.
  ctx.settings.update([&](AppSettings& s) { s.bindings[id] = updated; });
  return binding_response(true, &updated, std::nullopt);
}

}  // namespace

// Returns a map by value. Callers keep it in a local variable while they hold an iterator into it.
std::map<std::string, ShortcutBinding> get_bindings(settings::SettingsAccess& access) {
  return access.get_settings_without_secrets().bindings;
}

// Uses get_settings, unlike the other readers in these commands, which call
// get_settings_without_secrets.
CommandResult get_app_settings(SettingsCommandContext& ctx, const json&) {
  return Value(settings::settings_to_ipc_json(ctx.settings.get_settings()));
}

CommandResult get_default_settings(SettingsCommandContext&, const json&) {
  return Value(settings::settings_to_ipc_json(settings::default_settings()));
}

CommandResult change_binding(SettingsCommandContext& ctx, const json& call) {
  constexpr std::string_view cmd = "change_binding";
  auto id = args::required_string(cmd, call, "id");
  if (!id) return std::unexpected(id.error());
  auto binding = args::required_string(cmd, call, "binding");
  if (!binding) return std::unexpected(binding.error());
  return change_binding_to(ctx, *id, *binding);
}

// The target is the default_binding kept in the stored entry, not a fresh look at
// default_bindings. The id must therefore already be in the settings; change_binding, in contrast,
// also accepts an id known only to the defaults. The reset then passes through the same validation
// and registration as any other change.
CommandResult reset_binding(SettingsCommandContext& ctx, const json& call) {
  auto id = args::required_string("reset_binding", call, "id");
  if (!id) return std::unexpected(id.error());
  auto bindings = get_bindings(ctx.settings);
  auto it = bindings.find(*id);
  if (it == bindings.end()) {
    return std::unexpected(fmt::format("Binding with id '{}' not found", *id));
  }
  return change_binding_to(ctx, *id, it->second.default_binding);
}

// Takes the shortcut out of service without touching the settings, which is what lets
// resume_binding find the same entry again and register it. An unknown id gives null, the same
// answer as success.
CommandResult suspend_binding(SettingsCommandContext& ctx, const json& call) {
  auto id = args::required_string("suspend_binding", call, "id");
  if (!id) return std::unexpected(id.error());
  auto bindings = get_bindings(ctx.settings);
  auto it = bindings.find(*id);
  if (it == bindings.end()) return Value(nullptr);
  if (auto removed = ctx.shortcuts.unregister_shortcut(it->second); !removed) {
    desktop::log::get(kTarget).error("suspend_binding error for id '{}': {}", *id, removed.error());
    return std::unexpected(removed.error());
  }
  return Value(nullptr);
}

// Counterpart of suspend_binding. It reads the settings afresh, so a binding changed in between is
// registered in its new form.
CommandResult resume_binding(SettingsCommandContext& ctx, const json& call) {
  auto id = args::required_string("resume_binding", call, "id");
  if (!id) return std::unexpected(id.error());
  auto bindings = get_bindings(ctx.settings);
  auto it = bindings.find(*id);
  if (it == bindings.end()) return Value(nullptr);
  if (auto registered = ctx.shortcuts.register_shortcut(it->second); !registered) {
    desktop::log::get(kTarget).error("resume_binding error for id '{}': {}", *id,
                                     registered.error());
    return std::unexpected(registered.error());
  }
  return Value(nullptr);
}

// Moves the shortcuts from one implementation to the other in a fixed order: unregister with the
// old one, store the new choice, then validate and register with the new one. A shortcut the new
// implementation does not accept is put back to its default, and its id is reported in
// reset_bindings.
CommandResult change_keyboard_implementation_setting(SettingsCommandContext& ctx,
                                                     const json& call) {
  auto& log = desktop::log::get(kTarget);
  auto requested =
      args::required_string("change_keyboard_implementation_setting", call, "implementation");
  if (!requested) return std::unexpected(requested.error());

  const auto current = ctx.settings.get_settings_without_secrets().keyboard_implementation;
  // Framework is the fallback. The comparison is exact, so "Kelvo_Keys" matches neither name, logs
  // a warning and selects Framework.
  KeyboardImplementation next = KeyboardImplementation::Framework;
  if (*requested == "kelvo_keys") {
    next = KeyboardImplementation::KelvoKeys;
  } else if (*requested != "framework") {
    log.warn("Invalid keyboard implementation '{}', defaulting to framework", *requested);
  }
  // Both early returns pass an empty list, so reset_bindings is an array in every successful
  // answer, never null.
  auto result = [](const std::vector<std::string>& reset) {
    Value answer = Value::object();
    answer["success"] = true;
    answer["reset_bindings"] = reset;
    return answer;
  };
  // Without a change of implementation nothing is unregistered, stored or emitted.
  if (next == current) return result({});

  log.info("Switching keyboard implementation from {} to {}", display_name(current),
           display_name(next));
  // Has to use the old implementation, because that is where these shortcuts were registered. One
  // failure is logged and does not keep the remaining shortcuts from being released.
  for (const auto& [id, binding] : get_bindings(ctx.settings)) {
    if (id == "cancel") continue;
    if (auto removed = unregister_with(ctx.shortcuts, current, binding); !removed) {
      log.warn("Failed to unregister shortcut '{}' during switch: {}", id, removed.error());
    }
  }

  ctx.settings.update([&](AppSettings& s) { s.keyboard_implementation = next; });

  // The first switch to this implementation starts it and returns at once. The validation loop
  // below is for an implementation that is already running, or for Framework.
  if (next == KeyboardImplementation::KelvoKeys && !ctx.shortcuts.kelvo_keys_started()) {
    ctx.shortcuts.init_kelvo_keys_shortcuts();
    return result({});
  }

  const auto defaults = settings::default_bindings();
  // Read again after the update above. This copy also collects the reset entries until they are
  // written back together.
  auto working = ctx.settings.get_settings_without_secrets();
  std::vector<std::string> reset;
  // Walks the defaults, so a binding absent from the settings is still registered, using its
  // default entry.
  for (const auto& [id, fallback] : defaults) {
    if (id == "cancel") continue;
    // This shortcut is registered only while post-processing is enabled.
    if (id == "transcribe_with_post_process" && !working.post_process_enabled) continue;
    auto found = working.bindings.find(id);
    ShortcutBinding entry = found != working.bindings.end() ? found->second : fallback;
    if (auto valid = ctx.shortcuts.validate_shortcut(entry.current_binding, next); !valid) {
      log.info("Shortcut '{}' ({}) is invalid for {}: {}. Resetting to default.", id,
               entry.current_binding, display_name(next), valid.error());
      // Only the active shortcut is replaced; the other fields of the stored entry survive. The
      // entry is then registered by the same call as a valid one.
      entry.current_binding = fallback.current_binding;
      working.bindings[id] = entry;
      reset.push_back(id);
    }
    if (auto registered = register_with(ctx.shortcuts, next, entry); !registered) {
      log.error("Failed to register shortcut '{}' for {}: {}", id, display_name(next),
                registered.error());
    }
  }
  if (!reset.empty()) {
    // Copies just the reset entries into the record instead of writing back the whole snapshot,
    // which would overwrite other settings changed since it was read.
    ctx.settings.update([&](AppSettings& s) {
      for (const auto& id : reset)
        s.bindings[id] = working.bindings[id];
    });
  }

  json payload = json::object();
  payload["setting"] = "keyboard_implementation";
  payload["value"] = *requested;
  payload["reset_bindings"] = reset;
  (void)ctx.events.emit("settings-changed", payload);
  log.info("Keyboard implementation switched to {}", display_name(next));
  return result(reset);
}

CommandResult get_keyboard_implementation(SettingsCommandContext& ctx, const json&) {
  const auto implementation = ctx.settings.get_settings_without_secrets().keyboard_implementation;
  return Value(std::string(settings::enum_name(implementation)));
}

namespace {

// Common gate for the capture commands: the setting must select KelvoKeys and its capture object
// must exist. The two conditions are tested separately because the setting alone does not prove
// that the object was created. Callers borrow the returned pointer and do not free it.
std::expected<KelvoKeysCapture*, std::string> capture_state(SettingsCommandContext& ctx) {
  if (ctx.settings.get_settings_without_secrets().keyboard_implementation !=
      KeyboardImplementation::KelvoKeys) {
    return std::unexpected(std::string("kelvo-keys is not the active keyboard implementation"));
  }
  KelvoKeysCapture* capture = ctx.shortcuts.kelvo_keys_capture();
  if (capture == nullptr) return std::unexpected(std::string("KelvoKeysState not initialized"));
  return capture;
}

}  // namespace

// Listener and binding id are both in place before the loop starts, so the loop does not run
// without knowing which binding it captures for. A second start during a recording is refused
// before anything is changed.
CommandResult start_kelvo_keys_recording(SettingsCommandContext& ctx, const json& call) {
  auto binding_id = args::required_string("start_kelvo_keys_recording", call, "bindingId");
  if (!binding_id) return std::unexpected(binding_id.error());
  auto capture = capture_state(ctx);
  if (!capture) return std::unexpected(capture.error());
  if ((*capture)->recording()) return std::unexpected(std::string("Already recording"));
  if (auto installed = (*capture)->install_listener(); !installed) {
    return std::unexpected(installed.error());
  }
  if (auto stored = (*capture)->set_binding_id(*binding_id); !stored) {
    return std::unexpected(stored.error());
  }
  (*capture)->start_loop();
  desktop::log::get(kCaptureTarget).debug("Started kelvo-keys recording mode");
  return Value(nullptr);
}

// Stops the loop first, then drops the listener and clears the binding id, so neither is removed
// while the loop is still meant to run. There is no test for a running capture, so the same steps
// are carried out when none was started.
CommandResult stop_kelvo_keys_recording(SettingsCommandContext& ctx, const json&) {
  auto capture = capture_state(ctx);
  if (!capture) return std::unexpected(capture.error());
  (*capture)->stop_loop();
  if (auto dropped = (*capture)->drop_listener(); !dropped) {
    return std::unexpected(dropped.error());
  }
  if (auto cleared = (*capture)->set_binding_id(std::nullopt); !cleared) {
    return std::unexpected(cleared.error());
  }
  desktop::log::get(kCaptureTarget).debug("Stopped kelvo-keys recording mode");
  return Value(nullptr);
}

}  // namespace velmo_app_lib::shortcut
