// A file through the decoder and a real speech engine: the generated Parakeet model that hears
// "Hello world." in any speech, one segment after the other.
#include <gtest/gtest.h>

#include "commands/file_transcription.h"
#include "sonvek/sonvek.h"

namespace {

using namespace velmo_app_lib::commands::file_transcription;
namespace fs = std::filesystem;
const fs::path kFixtures = VELMO_FIXTURES_DIR;

// Puts a real engine behind the host interface. The model always counts as loaded and never as
// busy, so the wait and reload paths stay out of play and the load request can be empty.
class EngineHost final : public FileTranscriptionHost {
 public:
  // Keeps a reference, so the engine has to outlive the host.
  explicit EngineHost(sonvek::engines::parakeet::ParakeetEngine& engine) : engine_(engine) {}
  FileTranscriptionSettings settings() override { return {}; }
  bool is_model_loaded() override { return true; }
  bool is_engine_busy() override { return false; }
  void initiate_model_load() override {}
  void touch_last_activity() override {}
  std::expected<std::string, std::string> transcribe(std::vector<float> samples) override {
    auto r = engine_.transcribe_samples(samples);
    if (!r) return std::unexpected(r.error().message());
    return r->text;
  }
  bool is_translation_loaded() override { return false; }
  std::expected<std::string, std::string> translate(const std::string& t) override { return t; }
  void emit_progress(const FileTranscriptionProgress& p) override { events.push_back(p); }
  std::vector<FileTranscriptionProgress> events;

 private:
  sonvek::engines::parakeet::ParakeetEngine& engine_;
};

TEST(FileTranscriptionWithAnEngine, EverySegmentIsHeardByTheModel) {
  sonvek::engines::parakeet::ParakeetEngine engine;
  ASSERT_TRUE(engine.load_model(kFixtures / "parakeet_fixed", true).has_value());
  EngineHost host(engine);
  FileTranscription state;
  using Result = std::expected<std::string, std::string>;
  EXPECT_EQ(state.transcribe_file(host, kFixtures / "media/speech.mp3"), Result("Hello world."));
  // 65 seconds are cut into 30, 30 and 5; each part gives the same sentence, and the parts are
  // joined with one space.
  EXPECT_EQ(state.transcribe_file(host, kFixtures / "media/long65.wav"),
            Result("Hello world. Hello world. Hello world."));
  // Both files report to the same host, so the last event belongs to the second, three-segment
  // file.
  EXPECT_EQ(host.events.back().total_segments, 3u);
}

}  // namespace
