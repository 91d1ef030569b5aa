// A recording manager on the fake sound server, with a pass-through detector.
#pragma once

#include <atomic>

#include "managers/audio/audio_recording_manager.h"
#include "managers/audio/fake_audio_host.h"

namespace velmo_test {

using namespace velmo_app_lib::managers::audio;

// Keeps every frame (speech) and counts resets.
class PassThroughVad final : public murvel::VoiceActivityDetector {
 public:
  // Hands the whole frame back as speech, so no audio is dropped and a test can compare what it
  // fed with what was recorded.
  std::expected<murvel::VadFrame, std::string> push_frame(std::span<const float> f) override {
    return murvel::VadFrame::speech(f);
  }
  std::expected<bool, std::string> is_voice(std::span<const float>) override { return true; }
  void reset() override {}
};

// The manager shares these objects through deps, so a test can change settings or inspect the
// fakes after make(). Two managers made from one fixture share the same host, mute switch and
// settings.
struct ManagerFixture {
  std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
  std::shared_ptr<FakeOutputMute> mute = std::make_shared<FakeOutputMute>();
  std::shared_ptr<MemoryAudioSettingsStore> settings = std::make_shared<MemoryAudioSettingsStore>();
  // Atomic, so the factory may run on another thread while the test reads the count.
  std::shared_ptr<std::atomic<int>> vad_builds = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::string> vad_path = std::make_shared<std::string>();

  ManagerFixture() { host->ranges = {{8000, 48000, 1, SampleFormat::F32}}; }

  AudioRecordingDeps deps() {
    AudioRecordingDeps d;
    d.settings = settings;
    d.host = host;
    d.output_mute = mute;
    d.resolve_resource = folder_resource_resolver(VELMO_RESOURCES_DIR);
    // Captures copies of the shared pointers instead of the fixture, so the factory stays valid
    // even if a manager keeps it longer than the fixture lives.
    d.vad_factory = [builds = vad_builds, path = vad_path](const std::filesystem::path& p)
        -> std::expected<std::unique_ptr<murvel::VoiceActivityDetector>, std::string> {
      ++*builds;
      *path = p.string();
      return std::make_unique<PassThroughVad>();
    };
    return d;
  }

  std::shared_ptr<AudioRecordingManager> make() { return AudioRecordingManager::create(deps()); }
  void set(const std::function<void(AudioSettings&)>& f) { settings->update(f); }
};

}  // namespace velmo_test
