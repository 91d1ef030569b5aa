/*
 * At exit, not at registration, looks up the recording manager in shared state and lifts its mute,
 * if present.
 */
#include "lib/exit_work.h"

#include "desktop/desktop.h"
#include "managers/audio/audio_recording_manager.h"

namespace velmo_app_lib {

void register_exit_work(desktop::App& app) {
  app.on_exit([&app] {
    if (auto recording = app.state().try_get<managers::audio::AudioRecordingManager>()) {
      recording->remove_mute();
    }
  });
}

}  // namespace velmo_app_lib
