/*
 * Answers the audio page's commands by reading their JSON arguments, updating the shared settings
 * store and driving the recording manager or the sound player. The two commands that affect the
 * recording stream are split into a store step and a switch step. The direct form runs both on the
 * calling thread; the start_ form stores at once and queues the switch with run_in_order. As the
 * store step comes first, a switch that fails still leaves the new setting stored. Device choices
 * travel as text, where "default" stands for an empty optional in the settings.
 */
#include "commands/audio.h"

#include <fmt/format.h>

#include "commands/args.h"
#include "desktop/log/log.h"
#include "lib/dispatcher.h"

namespace velmo_app_lib::commands::audio {

namespace {

using managers::audio::AudioSettings;
using managers::audio::AudioSettingsStore;
using nlohmann::json;

constinit desktop::log::Target logger{"velmo_app_lib::commands::audio"};

nlohmann::ordered_json device_entry(std::string index, std::string name, bool is_default) {
  return nlohmann::ordered_json{
      {"index", std::move(index)}, {"name", std::move(name)}, {"is_default", is_default}};
}

// A capture device: "name" is the text shown, "id" the device's stable name, which a choice of
// microphone stores.
nlohmann::ordered_json microphone_entry(std::string index, std::string name, bool is_default,
                                        std::string id) {
  auto entry = device_entry(std::move(index), std::move(name), is_default);
  entry["id"] = std::move(id);
  return entry;
}

// Turns "default" into no value; device_answer does the reverse, so the page reads back the same
// text it sent.
std::optional<std::string> device_setting(std::string name) {
  if (name == "default") return std::nullopt;
  return name;
}

std::string device_answer(const std::optional<std::string>& value) {
  return value.value_or("default");
}

// Sets one optional device field from the "deviceName" argument.
CommandResult store_device(AudioCommandContext& ctx, const json& args, std::string_view command,
                           std::optional<std::string> AudioSettings::*field) {
  // A bad argument returns before the settings are touched. The field is chosen by member pointer,
  // and the change goes to the store alone: the recording manager is not called here.
  auto name = string_arg(args, "deviceName", command);
  if (!name) return std::unexpected(std::move(name.error()));
  ctx.settings->update([&](AudioSettings& s) { s.*field = device_setting(std::move(*name)); });
  return json(nullptr);
}

// Returns the value it stored, so the switch step works with this call's choice and need not read
// the settings again, which a later call may have changed.
std::expected<bool, std::string> store_microphone_mode(AudioCommandContext& ctx, const json& args) {
  auto always_on = bool_arg(args, "alwaysOn", "update_microphone_mode");
  if (!always_on) return always_on;
  ctx.settings->update([&](AudioSettings& s) { s.always_on_microphone = *always_on; });
  return always_on;
}

// Takes the manager and the value instead of the command context, so the same step can run
// directly or inside a queued job.
CommandResult switch_microphone_mode(managers::audio::AudioRecordingManager& manager,
                                     bool always_on) {
  if (auto r = manager.update_microphone_mode(always_on); !r) {
    return std::unexpected(r.error().text());
  }
  return json(nullptr);
}

// Stores the microphone as named; the value stored.
std::expected<std::optional<std::string>, std::string> store_microphone(AudioCommandContext& ctx,
                                                                        const json& args) {
  auto name = string_arg(args, "deviceName", "set_selected_microphone");
  if (!name) return std::unexpected(std::move(name.error()));
  std::optional<std::string> value = device_setting(std::move(*name));
  ctx.settings->update([&](AudioSettings& s) { s.selected_microphone = value; });
  return value;
}

// A device named by its description is kept by its stable name (unless another choice was
// stored meanwhile); then an open stream moves to the stored device.
CommandResult switch_microphone(managers::audio::AudioRecordingManager& manager,
                                platform::AudioHost& host, AudioSettingsStore& settings,
                                const std::optional<std::string>& stored) {
  if (stored) {
    // A failed listing is no error here: the name stays stored as it was given, and the switch is
    // still tried.
    if (auto devices = managers::audio::list_input_devices(host)) {
      const auto* entry = managers::audio::find_microphone(*devices, *stored);
      // If a device has the id "mic-a" and the description "Desk Mic", a stored "Desk Mic" is
      // replaced by "mic-a", while a stored "mic-a" needs no second update.
      if (entry && entry->device.id != *stored) {
        settings.update([&](AudioSettings& s) {
          // Compared with the settings as they are in this update, because listing the devices
          // takes time and a queued job may run after a newer choice was stored.
          if (s.selected_microphone == stored) s.selected_microphone = entry->device.id;
        });
      }
    }
  }
  // The call names no device, so the choice has to be in the store before it.
  if (auto r = manager.switch_microphone(); !r) {
    return std::unexpected(fmt::format("Failed to update selected device: {}", r.error()));
  }
  return json(nullptr);
}

}  // namespace

CommandResult update_microphone_mode(AudioCommandContext& ctx, const json& args) {
  auto always_on = store_microphone_mode(ctx, args);
  if (!always_on) return std::unexpected(std::move(always_on.error()));
  return switch_microphone_mode(*ctx.manager, *always_on);
}

void start_update_microphone_mode(AudioCommandContext& ctx, const json& args, Reply reply) {
  auto always_on = store_microphone_mode(ctx, args);
  if (!always_on) {
    reply(std::unexpected(std::move(always_on.error())));
    return;
  }
  // The job holds a plain pointer, so the manager's queue does not own the manager; the manager
  // has to outlive the job. `on` is a copy, as the local value is gone by the time the job runs,
  // and `reply` now belongs to the job, which calls it once.
  ctx.manager->run_in_order(
      [manager = ctx.manager.get(), on = *always_on, reply = std::move(reply)] {
        reply(switch_microphone_mode(*manager, on));
      });
}

CommandResult get_microphone_mode(AudioCommandContext& ctx, const json&) {
  return json(ctx.settings->get().always_on_microphone);
}

CommandResult get_available_microphones(AudioCommandContext& ctx, const json&) {
  auto devices = managers::audio::list_input_devices(*ctx.host);
  if (!devices) {
    return std::unexpected(fmt::format("Failed to list audio devices: {}", devices.error()));
  }
  // The first entry is a fixed one and alone carries is_default; the real devices after it are
  // marked false, whichever of them the system prefers. Choosing it sends "default", which is
  // stored as no value.
  auto out =
      nlohmann::ordered_json::array({microphone_entry("default", "Default", true, "default")});
  for (auto& d : *devices)
    out.push_back(microphone_entry(d.index, d.name, false, d.device.id));
  return out;
}

CommandResult set_selected_microphone(AudioCommandContext& ctx, const json& args) {
  auto value = store_microphone(ctx, args);
  if (!value) return std::unexpected(std::move(value.error()));
  return switch_microphone(*ctx.manager, *ctx.host, *ctx.settings, *value);
}

void start_set_selected_microphone(AudioCommandContext& ctx, const json& args, Reply reply) {
  auto value = store_microphone(ctx, args);
  if (!value) {
    reply(std::unexpected(std::move(value.error())));
    return;
  }
  // The host and the settings are held by shared pointers, so they live until the job is done,
  // whereas the manager is a plain pointer as in start_update_microphone_mode.
  ctx.manager->run_in_order([manager = ctx.manager.get(), host = ctx.host, settings = ctx.settings,
                             value = std::move(*value), reply = std::move(reply)] {
    reply(switch_microphone(*manager, *host, *settings, value));
  });
}

CommandResult get_selected_microphone(AudioCommandContext& ctx, const json&) {
  return json(device_answer(ctx.settings->get().selected_microphone));
}

CommandResult get_available_output_devices(AudioCommandContext& ctx, const json&) {
  auto devices = ctx.host->output_devices();
  if (!devices) {
    return std::unexpected(fmt::format("Failed to list output devices: {}", devices.error()));
  }
  auto out = nlohmann::ordered_json::array({device_entry("default", "Default", true)});
  for (std::size_t i = 0; i < devices->size(); ++i) {
    const auto& d = (*devices)[i];
    // The index is the position in this one listing, starting at "0" for the first real device, so
    // it can change when devices come or go. A device without a name is still listed, as
    // "Unknown".
    out.push_back(device_entry(std::to_string(i), d.name.empty() ? "Unknown" : d.name, false));
  }
  return out;
}

CommandResult set_selected_output_device(AudioCommandContext& ctx, const json& args) {
  return store_device(ctx, args, "set_selected_output_device",
                      &AudioSettings::selected_output_device);
}

CommandResult get_selected_output_device(AudioCommandContext& ctx, const json&) {
  return json(device_answer(ctx.settings->get().selected_output_device));
}

CommandResult play_test_sound(AudioCommandContext& ctx, const json& args) {
  auto kind = string_arg(args, "soundType", "play_test_sound");
  if (!kind) return std::unexpected(std::move(kind.error()));
  // An unknown kind is only logged and answers null like a success; a missing or non-text
  // "soundType" is an error.
  if (*kind != "start" && *kind != "stop") {
    logger().warn("Unknown sound type: {}", *kind);
    return json(nullptr);
  }
  const auto theme = ctx.settings->get().sound_theme;
  const auto sound_kind =
      *kind == "start" ? audio_feedback::SoundKind::Start : audio_feedback::SoundKind::Stop;
  // Without a path for this theme nothing is played and the answer is still null, so the page
  // cannot tell the two cases apart.
  if (auto path = audio_feedback::get_sound_path(ctx.feedback, theme, sound_kind)) {
    audio_feedback::play_sound_file_logged(ctx.feedback, *path);
  }
  return json(nullptr);
}

CommandResult check_custom_sounds(AudioCommandContext& ctx, const json&) {
  // Every obstacle counts as "not there": no folder callback, a folder error, or a failed file
  // check, which the error_code overload reports without throwing. For "start" the file looked for
  // is custom_start.wav.
  auto exists = [&](const char* kind) {
    if (!ctx.app_data_dir) return false;
    auto dir = ctx.app_data_dir();
    if (!dir) return false;
    std::error_code ec;
    return std::filesystem::exists(*dir / fmt::format("custom_{}.wav", kind), ec);
  };
  return nlohmann::ordered_json{{"start", exists("start")}, {"stop", exists("stop")}};
}

CommandResult set_clamshell_microphone(AudioCommandContext& ctx, const json& args) {
  return store_device(ctx, args, "set_clamshell_microphone", &AudioSettings::clamshell_microphone);
}

CommandResult get_clamshell_microphone(AudioCommandContext& ctx, const json&) {
  return json(device_answer(ctx.settings->get().clamshell_microphone));
}

CommandResult is_recording(AudioCommandContext& ctx, const json&) {
  return json(ctx.manager->is_recording());
}

const std::vector<std::pair<std::string_view, AudioCommand>>& audio_commands() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  // The start_ forms are not in it, as their signature differs.
  static const std::vector<std::pair<std::string_view, AudioCommand>> table = {
      {"update_microphone_mode", update_microphone_mode},
      {"get_microphone_mode", get_microphone_mode},
      {"get_available_microphones", get_available_microphones},
      {"set_selected_microphone", set_selected_microphone},
      {"get_selected_microphone", get_selected_microphone},
      {"get_available_output_devices", get_available_output_devices},
      {"set_selected_output_device", set_selected_output_device},
      {"get_selected_output_device", get_selected_output_device},
      {"play_test_sound", play_test_sound},
      {"check_custom_sounds", check_custom_sounds},
      {"set_clamshell_microphone", set_clamshell_microphone},
      {"get_clamshell_microphone", get_clamshell_microphone},
      {"is_recording", is_recording},
  };
  return table;
}

}  // namespace velmo_app_lib::commands::audio
