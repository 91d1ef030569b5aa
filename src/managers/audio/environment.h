// What the audio code needs of the rest of the program: the audio fields of the settings record,
// read fresh at every use and written back whole, and the resolution of resource files.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velmo_app_lib::managers::audio {

enum class SoundTheme { Marimba, Bubble };

// "marimba" or "bubble".
std::string_view sound_theme_name(SoundTheme theme);

struct AudioSettings {
  bool always_on_microphone = false;
  std::optional<std::string> selected_microphone;  // the device's stable name
  std::optional<std::string> selected_output_device;
  std::optional<std::string> clamshell_microphone;
  bool mute_while_recording = false;
  bool audio_feedback = true;
  float audio_feedback_volume = 0.1f;
  SoundTheme sound_theme = SoundTheme::Bubble;
};

// Settings access: `get` reads the stored record at the moment of the call; `update` reads it,
// applies the change and writes the whole record back.
class AudioSettingsStore {
 public:
  virtual ~AudioSettingsStore() = default;
  virtual AudioSettings get() = 0;
  virtual void update(const std::function<void(AudioSettings&)>& change) = 0;
};

// A store kept in memory (tests, and a stand-in until the settings store is wired).
class MemoryAudioSettingsStore final : public AudioSettingsStore {
 public:
  explicit MemoryAudioSettingsStore(AudioSettings initial = {}) : settings_(std::move(initial)) {}
  AudioSettings get() override {
    std::lock_guard lock(mutex_);
    return settings_;
  }
  void update(const std::function<void(AudioSettings&)>& change) override {
    std::lock_guard lock(mutex_);
    change(settings_);
  }

 private:
  std::mutex mutex_;
  AudioSettings settings_;
};

// Resolves a resource's relative path ("resources/models/silero_vad_v4.onnx") to a file path.
using ResourceResolver =
    std::function<std::expected<std::filesystem::path, std::string>(std::string_view)>;

// Resolves against the resource folder: the leading "resources/" names that folder itself. A
// path that leaves the folder or an empty folder is refused.
ResourceResolver folder_resource_resolver(std::filesystem::path resource_dir);

}  // namespace velmo_app_lib::managers::audio
