// The start and stop sounds: where the files are, playing one on the chosen output device at the
// chosen volume, and the start-sound routine and stop-sound thread.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "managers/audio/environment.h"
#include "platform/audio_host.h"

namespace velmo_app_lib::audio_feedback {

using managers::audio::SoundTheme;

enum class SoundKind { Start, Stop };

struct FeedbackContext {
  std::shared_ptr<managers::audio::AudioSettingsStore> settings;
  std::shared_ptr<platform::AudioHost> host;
  managers::audio::ResourceResolver resolve_resource;
};

// "resources/sounds/{theme}_start.wav" or "..._stop.wav" resolved in the resource folder; none
// when it cannot be resolved. The file's existence is not checked.
std::optional<std::filesystem::path> get_sound_path(const FeedbackContext& ctx, SoundTheme theme,
                                                    SoundKind kind);

// Reads a sound file (WAV and the other formats of libsndfile) as interleaved floats.
std::expected<platform::DecodedSound, std::string> decode_sound_file(
    const std::filesystem::path& path);

// Plays the file on `selected_output_device` (the default device when absent or "Default"; an
// unknown name falls back to the default with a warning) at `audio_feedback_volume`; returns
// when the sound has ended.
std::expected<void, std::string> play_sound_file(const FeedbackContext& ctx,
                                                 const std::filesystem::path& path);
// The same; a failure is logged as "Failed to play sound '{}': {}".
void play_sound_file_logged(const FeedbackContext& ctx, const std::filesystem::path& path);
// Plays the theme's start sound when `audio_feedback` is on; blocks while it plays.
void play_start_feedback(const FeedbackContext& ctx);
// Plays the file on a detached thread.
void feedback_sound_thread(FeedbackContext ctx, std::filesystem::path path);
// Starts the stop sound's thread when `audio_feedback` is on and the sound has a path; true when
// a thread was started.
bool play_stop_feedback(const FeedbackContext& ctx);

}  // namespace velmo_app_lib::audio_feedback
