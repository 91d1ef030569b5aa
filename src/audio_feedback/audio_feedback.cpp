/*
 * Finds a theme's start or stop sound, decodes it fully into memory and plays it on the configured
 * output device. The start sound plays on the caller's thread, while the stop sound gets a
 * detached thread of its own. Both meet in play_sound_file_logged, which turns failures into log
 * lines. Settings are read once for the on/off switch and theme and again at playback for device
 * and volume, so the two reads can differ.
 */
#include "audio_feedback/audio_feedback.h"

#include <fmt/format.h>
#include <sndfile.h>

#include <pthread.h>
#include <thread>

#include "desktop/log/log.h"

namespace velmo_app_lib::audio_feedback {

namespace {
constinit desktop::log::Target logger{"velmo_app_lib::audio_feedback"};
}  // namespace

std::optional<std::filesystem::path> get_sound_path(const FeedbackContext& ctx, SoundTheme theme,
                                                    SoundKind kind) {
  if (!ctx.resolve_resource) return std::nullopt;
  const std::string rel =
      fmt::format("resources/sounds/{}_{}.wav", managers::audio::sound_theme_name(theme),
                  kind == SoundKind::Start ? "start" : "stop");
  auto path = ctx.resolve_resource(rel);
  if (!path) return std::nullopt;
  return *path;
}

std::expected<platform::DecodedSound, std::string> decode_sound_file(
    const std::filesystem::path& path) {
  // The error_code overload reports problems without throwing. A path that exists but is not a
  // regular file, such as a directory, sets no error and gets the fixed message.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    return std::unexpected(ec ? ec.message() : std::string("No such file or directory"));
  }
  // libsndfile expects the format field to be zero when opening for reading, hence the braces.
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) return std::unexpected(std::string(sf_strerror(nullptr)));
  platform::DecodedSound sound;
  // Checked before the casts and the allocation below, which rely on positive values and a small
  // channel count.
  if (info.channels <= 0 || info.samplerate <= 0 || info.frames < 0 || info.channels > 32) {
    sf_close(f);
    return std::unexpected(std::string("unsupported sound format"));
  }
  sound.rate = static_cast<std::uint32_t>(info.samplerate);
  sound.channels = static_cast<std::uint16_t>(info.channels);
  // A frame holds one sample per channel: 48000 stereo frames need 96000 floats.
  sound.samples.resize(static_cast<std::size_t>(info.frames) * sound.channels);
  const sf_count_t read = sf_readf_float(f, sound.samples.data(), info.frames);
  // Fewer frames may be read than the header announced; shrinking drops the unread zeros from the
  // end.
  sound.samples.resize(static_cast<std::size_t>(read) * sound.channels);
  sf_close(f);
  return sound;
}

std::expected<void, std::string> play_sound_file(const FeedbackContext& ctx,
                                                 const std::filesystem::path& path) {
  const managers::audio::AudioSettings settings = ctx.settings->get();
  // Stays empty for the default choice and for an unknown name, so both reach the default-device
  // lookup below. A failure to list the devices is returned as an error instead.
  std::optional<platform::AudioDeviceInfo> device;
  if (!settings.selected_output_device || *settings.selected_output_device == "Default") {
    logger().debug("Using default device");
  } else {
    auto devices = ctx.host->output_devices();
    if (!devices) return std::unexpected(std::move(devices.error()));
    for (auto& d : *devices) {
      if (d.name == *settings.selected_output_device) {
        device = std::move(d);
        break;
      }
    }
    if (!device) {
      logger().warn("Device '{}' not found, using default device",
                    *settings.selected_output_device);
    }
  }
  if (!device) device = ctx.host->default_output_device();
  if (!device) return std::unexpected(std::string("No output device available"));

  auto sound = decode_sound_file(path);
  if (!sound) return std::unexpected(std::move(sound.error()));
  return ctx.host->play(*device, *sound, settings.audio_feedback_volume);
}

void play_sound_file_logged(const FeedbackContext& ctx, const std::filesystem::path& path) {
  if (auto r = play_sound_file(ctx, path); !r) {
    logger().error("Failed to play sound '{}': {}", path.string(), r.error());
  }
}

void play_start_feedback(const FeedbackContext& ctx) {
  const managers::audio::AudioSettings settings = ctx.settings->get();
  if (!settings.audio_feedback) return;
  if (auto path = get_sound_path(ctx, settings.sound_theme, SoundKind::Start)) {
    play_sound_file_logged(ctx, *path);
  }
}

// The thread owns its copies of the context and path, so the shared settings and host outlive the
// caller. The thread name must stay within 15 characters on Linux; this one has 14.
void feedback_sound_thread(FeedbackContext ctx, std::filesystem::path path) {
  std::thread([ctx = std::move(ctx), path = std::move(path)] {
    pthread_setname_np(pthread_self(), "feedback-sound");
    play_sound_file_logged(ctx, path);
  }).detach();
}

// True does not mean the sound was heard: decoding and device errors occur later on the thread and
// are only logged.
bool play_stop_feedback(const FeedbackContext& ctx) {
  const managers::audio::AudioSettings settings = ctx.settings->get();
  if (!settings.audio_feedback) return false;
  auto path = get_sound_path(ctx, settings.sound_theme, SoundKind::Stop);
  if (!path) return false;
  feedback_sound_thread(ctx, std::move(*path));
  return true;
}

}  // namespace velmo_app_lib::audio_feedback
