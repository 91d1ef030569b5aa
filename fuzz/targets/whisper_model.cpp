// Whisper model files in the ggml layout, checked before whisper.cpp reads them.
#include "sonvek/engines/whisper/model_check.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto file = velmo_fuzz::scratch_folder() / "ggml-model.bin";
  velmo_fuzz::write_bytes(file, velmo_fuzz::as_text(data, size));
  if (sonvek::engines::whisper::has_ggml_magic(file))
    (void)sonvek::engines::whisper::check_model_file(file);
  return 0;
}
