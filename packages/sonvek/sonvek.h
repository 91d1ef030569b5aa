// The speech engines: Whisper (whisper.cpp); Parakeet, Moonshine, streaming Moonshine and
// SenseVoice (ONNX Runtime).
//
// Every engine is Empty or Loaded: load_model opens a model (a failed load leaves the engine as
// it was), unload_model releases it (idempotent; also run when the engine is destroyed), and
// transcribe_samples turns 16 kHz mono float samples into a TranscriptionResult on the calling
// thread. Engines hold no locks: one thread at a time may use an engine. The Moonshine,
// streaming Moonshine and SenseVoice engines unload before they load, so a failed load leaves
// them empty. Every engine fails with an EngineError.
#pragma once

#include "sonvek/engine_error.h"
#include "sonvek/engines/moonshine/engine.h"
#include "sonvek/engines/moonshine/streaming_engine.h"
#include "sonvek/engines/parakeet/engine.h"
#include "sonvek/engines/parakeet/model.h"
#include "sonvek/engines/parakeet/timing.h"
#include "sonvek/engines/sense_voice/engine.h"
#include "sonvek/engines/whisper/engine.h"
#include "sonvek/transcription_result.h"
