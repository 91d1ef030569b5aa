// The stored recordings of the history: WAV files read back for re-transcription.
#include "managers/history/wav_reader.h"
#include "support.h"

using velmo_fuzz::require;
namespace history = velmo_app_lib::managers::history;

// Writes the input to a scratch file, reads it as a recording and converts that to mono, checking
// sample counts at both stages.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto file = velmo_fuzz::scratch_folder() / "recording.wav";
  velmo_fuzz::write_bytes(file, velmo_fuzz::as_text(data, size));
  auto audio = history::read_wav(file);
  if (!audio) return 0;
  // Has to come first: the next check divides by the channel count.
  require(audio->channels > 0, "a read recording has channels");
  require(audio->samples.size() % audio->channels == 0, "samples come in whole frames");
  require(audio->samples.size() <= size, "no more samples than bytes");
  // Taken before audio is moved from. Six stereo samples are 3 frames, so at 16000 the mono result
  // must hold 3.
  const auto frames = audio->samples.size() / audio->channels;
  const auto rate = audio->sample_rate;
  auto mono = history::to_mono_16k(std::move(*audio));
  if (mono && rate == 16000) require(mono->size() == frames, "16 kHz mono keeps every frame");
  return 0;
}
