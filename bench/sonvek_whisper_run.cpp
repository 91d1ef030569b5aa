// The Whisper engine as a command-line program, for timing against whisper.cpp's own:
//   bench_sonvek_whisper_run MODEL WAV [LANGUAGE]
// WAV is 16 kHz mono 16-bit PCM.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "sonvek/sonvek.h"

namespace {

// Reads a WAV file into float samples, runs the engine on them once and prints the text. The
// reader walks the file's chunks until it finds the audio data; main then loads the model and
// transcribes, stopping at the first failure. The exit status is 0 on success, 1 when a step fails
// and 2 for missing arguments, so a calling process can tell whether the run counts.
bool read_wav(const char* path, std::vector<float>& out) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (d.size() < 12 || std::memcmp(d.data(), "RIFF", 4) != 0) return false;
  std::size_t pos = 12;
  while (pos + 8 <= d.size()) {
    std::uint32_t size;
    std::memcpy(&size, d.data() + pos + 4, 4);
    if (std::memcmp(d.data() + pos, "data", 4) == 0) {
      // The declared size is cut to the bytes really present, and an odd last byte is dropped:
      // with 101 bytes left, n is 50.
      std::size_t n = std::min<std::size_t>(size, d.size() - pos - 8) / 2;
      out.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        std::int16_t s;
        std::memcpy(&s, d.data() + pos + 8 + 2 * i, 2);
        // Maps -32768 to -1.0 and 32767 to just under 1.0.
        out[i] = static_cast<float>(s) / 32768.0f;
      }
      return true;
    }
    pos += 8 + size + (size & 1);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s MODEL WAV [LANGUAGE]\n", argv[0]);
    return 2;
  }
  std::vector<float> samples;
  if (!read_wav(argv[2], samples)) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 1;
  }
  sonvek::engines::whisper::WhisperEngine engine;
  if (auto r = engine.load_model(argv[1]); !r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  sonvek::engines::whisper::WhisperInferenceParams params;
  if (argc > 3) params.language = argv[3];
  auto r = engine.transcribe_samples(samples, params);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", r->text.c_str());
  return 0;
}
