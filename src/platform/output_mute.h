// The mute switch of the default output device.
#pragma once

#include <memory>
#include <optional>

namespace velmo_app_lib::platform {

class OutputMute {
 public:
  virtual ~OutputMute() = default;
  // The switch's state; none when there is no output device or the server cannot be reached.
  virtual std::optional<bool> is_muted() = 0;
  // Sets the switch; failures are silent.
  virtual void set_muted(bool mute) = 0;
};

// The default sink of the PulseAudio server.
std::shared_ptr<OutputMute> pulse_output_mute();

// Mutes or unmutes the default output device of the sound server; failures are silent.
void set_system_mute(bool mute);

}  // namespace velmo_app_lib::platform
