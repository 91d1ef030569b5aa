// The audio settings page's commands: device lists, microphone and output choice, microphone
// mode, test sounds, custom sound check and the recording query. Each takes the JSON argument
// object (camelCase keys) and answers a JSON value or an error text.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio_feedback/audio_feedback.h"
#include "managers/audio/audio_recording_manager.h"

namespace velmo_app_lib::commands::audio {

struct AudioCommandContext {
  std::shared_ptr<managers::audio::AudioRecordingManager> manager;
  std::shared_ptr<managers::audio::AudioSettingsStore> settings;
  std::shared_ptr<platform::AudioHost> host;
  audio_feedback::FeedbackContext feedback;
  // The application data folder (where custom sound files would lie).
  std::function<std::expected<std::filesystem::path, std::string>()> app_data_dir;
};

// Records keep their member order (index, name, is_default; start, stop).
using CommandResult = std::expected<nlohmann::ordered_json, std::string>;
using AudioCommand = CommandResult (*)(AudioCommandContext&, const nlohmann::json& args);

// Stores the setting, then opens or closes the stream on the calling thread.
CommandResult update_microphone_mode(AudioCommandContext& ctx, const nlohmann::json& args);
CommandResult get_microphone_mode(AudioCommandContext& ctx, const nlohmann::json& args);
CommandResult get_available_microphones(AudioCommandContext& ctx, const nlohmann::json& args);
// Stores the setting, then moves an open stream to the device on the calling thread.
CommandResult set_selected_microphone(AudioCommandContext& ctx, const nlohmann::json& args);
CommandResult get_selected_microphone(AudioCommandContext& ctx, const nlohmann::json& args);
CommandResult get_available_output_devices(AudioCommandContext& ctx, const nlohmann::json& args);
CommandResult set_selected_output_device(AudioCommandContext& ctx, const nlohmann::json& args);
CommandResult get_selected_output_device(AudioCommandContext& ctx, const nlohmann::json& args);
// Blocks until the sound has ended: run it off the main thread.
CommandResult play_test_sound(AudioCommandContext& ctx, const nlohmann::json& args);
CommandResult check_custom_sounds(AudioCommandContext& ctx, const nlohmann::json& args);
CommandResult set_clamshell_microphone(AudioCommandContext& ctx, const nlohmann::json& args);
CommandResult get_clamshell_microphone(AudioCommandContext& ctx, const nlohmann::json& args);
CommandResult is_recording(AudioCommandContext& ctx, const nlohmann::json& args);

// The same two for the main thread: the arguments are read and the setting stored before they
// return; the stream's part runs on the manager's own thread in the order of the calls, and
// `reply` gets the answer when it has ended (at once for bad arguments).
using Reply = std::function<void(CommandResult)>;
using DeferredAudioCommand = void (*)(AudioCommandContext&, const nlohmann::json& args, Reply);
void start_update_microphone_mode(AudioCommandContext& ctx, const nlohmann::json& args,
                                  Reply reply);
void start_set_selected_microphone(AudioCommandContext& ctx, const nlohmann::json& args,
                                   Reply reply);

// Command name -> function, in the order above.
const std::vector<std::pair<std::string_view, AudioCommand>>& audio_commands();

}  // namespace velmo_app_lib::commands::audio
