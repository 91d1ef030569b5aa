/*
 * Answers questions about a sample format from switch tables and turns raw captured samples into
 * mono floats. The mixing entry picks the typed template for the runtime format, and the overload
 * for that type scales the values. The list of accepted formats and the cases of the mixing switch
 * must agree, so a new format has to be added to both.
 */
#include "audio_toolkit/audio/samples.h"

namespace velmo_app_lib::audio_toolkit::audio {

const char* sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
      return "i8";
    case SampleFormat::I16:
      return "i16";
    case SampleFormat::I32:
      return "i32";
    case SampleFormat::U8:
      return "u8";
    case SampleFormat::F32:
      return "f32";
    case SampleFormat::F64:
      return "f64";
    case SampleFormat::Other:
      break;
  }
  return "other";
}

std::size_t sample_format_size(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
    case SampleFormat::U8:
      return 1;
    case SampleFormat::I16:
      return 2;
    case SampleFormat::I32:
    case SampleFormat::F32:
      return 4;
    case SampleFormat::F64:
      return 8;
    case SampleFormat::Other:
      break;
  }
  return 0;
}

// I8, U8 and F64 tie at 1, so a choice that wants a strictly better score keeps whichever of them
// came first.
int sample_format_score(SampleFormat format) {
  switch (format) {
    case SampleFormat::F32:
      return 4;
    case SampleFormat::I16:
      return 3;
    case SampleFormat::I32:
      return 2;
    default:
      return 1;
  }
}

// F64 has a name and a size above but is not accepted, as the mixing switch has no case for it.
bool is_accepted_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
    case SampleFormat::I16:
    case SampleFormat::I32:
    case SampleFormat::U8:
    case SampleFormat::F32:
      return true;
    default:
      return false;
  }
}

// `sample_count` counts single samples over all channels, not bytes or frames: 960 samples of
// stereo give 480 mono values. `data` must be aligned for the format's type, since it is read
// through a typed pointer.
bool mix_bytes_to_mono(const void* data, std::size_t sample_count, SampleFormat format,
                       std::size_t channels, std::vector<float>& out) {
  switch (format) {
    case SampleFormat::F32:
      mix_to_mono(std::span(static_cast<const float*>(data), sample_count), channels, out);
      return true;
    case SampleFormat::I16:
      mix_to_mono(std::span(static_cast<const std::int16_t*>(data), sample_count), channels, out);
      return true;
    case SampleFormat::I32:
      mix_to_mono(std::span(static_cast<const std::int32_t*>(data), sample_count), channels, out);
      return true;
    case SampleFormat::I8:
      mix_to_mono(std::span(static_cast<const std::int8_t*>(data), sample_count), channels, out);
      return true;
    case SampleFormat::U8:
      mix_to_mono(std::span(static_cast<const std::uint8_t*>(data), sample_count), channels, out);
      return true;
    default:
      out.clear();
      return false;
  }
}

// Exactly 16000 samples, one second at 16 kHz, stay as they are, while 15999 grow to 20000. An
// empty recording stays empty, so it can still be told from a short one.
void pad_short_recording(std::vector<float>& samples) {
  if (!samples.empty() && samples.size() < kMinUnpaddedLength) samples.resize(kPaddedLength, 0.0f);
}

}  // namespace velmo_app_lib::audio_toolkit::audio
