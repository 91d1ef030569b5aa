// Whole-process measurements of file transcription (see bench/file_transcription.sh):
//   bench_file_transcription decode FILE      16 kHz mono float samples of FILE to standard
//                                              output, as `ffmpeg -i FILE -ac 1 -ar 16000 -f f32le
//                                              -`
//   bench_file_transcription transcribe FILE  the whole transcription with an engine that answers
//                                              at once; prints the resident memory when idle, the
//                                              peak during the file and the time taken
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "audio_toolkit/audio/file_decoder.h"
#include "commands/file_transcription.h"

namespace {

using namespace velmo_app_lib;
namespace ft = commands::file_transcription;

// A field of /proc/self/status in kB ("VmRSS", "VmHWM").
long status_kb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

int decode(const char* path) {
  auto stream = audio_toolkit::audio::FileSampleStream::open(path);
  if (!stream) {
    std::fprintf(stderr, "%s\n", stream.error().c_str());
    return 1;
  }
  std::vector<float> piece;
  piece.reserve(16000);
  for (;;) {
    piece.clear();
    if (stream->read(piece, 16000) == 0) break;
    if (std::fwrite(piece.data(), sizeof(float), piece.size(), stdout) != piece.size()) return 1;
  }
  return 0;
}

class InstantHost final : public ft::FileTranscriptionHost {
 public:
  ft::FileTranscriptionSettings settings() override { return {}; }
  bool is_model_loaded() override { return true; }
  bool is_engine_busy() override { return false; }
  void initiate_model_load() override {}
  void touch_last_activity() override {}
  std::expected<std::string, std::string> transcribe(std::vector<float> samples) override {
    return "segment of " + std::to_string(samples.size()) + " samples";
  }
  bool is_translation_loaded() override { return false; }
  std::expected<std::string, std::string> translate(const std::string& text) override {
    return text;
  }
  void emit_progress(const ft::FileTranscriptionProgress&) override { ++events; }
  int events = 0;
};

int transcribe(const char* path) {
  InstantHost host;
  ft::FileTranscription state;
  // The peak is counted from here on: writing 5 to clear_refs resets it to the current size.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long idle = status_kb("VmRSS");
  const auto t0 = std::chrono::steady_clock::now();
  auto r = state.transcribe_file(host, path);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  const long peak = status_kb("VmHWM");
  std::printf("idle %ld kB, peak %ld kB, above idle %.1f MB, %d progress events, %.2f s\n", idle,
              peak, double(peak - idle) / 1024.0, host.events, seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "decode") return decode(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "transcribe") return transcribe(argv[2]);
  std::fprintf(stderr, "usage: %s decode|transcribe FILE\n", argv[0]);
  return 2;
}
