// The sound server as the program uses it: capture and output devices, input streams, playback
// of decoded sound and the default output's mute switch. One implementation talks to PulseAudio
// (also served by PipeWire); tests use a fake.
//
// Every call may block for a round trip to the server and may be made from any thread; none may
// be made from inside a stream's callbacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmo_app_lib::platform {

enum class SampleFormat { I8, I16, I32, U8, F32, F64, Other };

enum class DeviceDirection { Capture, Render };

// One device: `id` addresses it on the server, `name` is the text shown to users (PulseAudio:
// the description).
struct AudioDeviceInfo {
  std::string id;
  std::string name;
  DeviceDirection direction = DeviceDirection::Capture;
};

// A range of input configurations the device offers.
struct InputConfigRange {
  std::uint32_t min_rate = 0;
  std::uint32_t max_rate = 0;
  std::uint16_t channels = 1;
  SampleFormat format = SampleFormat::F32;
};

struct StreamConfig {
  std::uint32_t rate = 0;
  std::uint16_t channels = 1;
  SampleFormat format = SampleFormat::F32;
};

// Interleaved samples in the stream's format; `sample_count` counts samples of all channels.
using InputDataCallback = std::function<void(const void* data, std::size_t sample_count)>;
// Called when the stream has failed: it delivers nothing more.
using StreamErrorCallback = std::function<void(const std::string& error)>;

// A running input stream; destroying it stops the capture and waits until no callback runs.
class InputStream {
 public:
  virtual ~InputStream() = default;
};

// Decoded sound: interleaved float samples.
struct DecodedSound {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  std::vector<float> samples;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;

  // Capture devices (monitors of outputs excluded) and output devices, in the server's order.
  virtual std::expected<std::vector<AudioDeviceInfo>, std::string> input_devices() = 0;
  virtual std::expected<std::vector<AudioDeviceInfo>, std::string> output_devices() = 0;
  // The server's default of each direction; none when there is none.
  virtual std::optional<AudioDeviceInfo> default_input_device() = 0;
  virtual std::optional<AudioDeviceInfo> default_output_device() = 0;

  virtual std::expected<std::vector<InputConfigRange>, std::string> supported_input_configs(
      const AudioDeviceInfo& device) = 0;
  virtual std::expected<StreamConfig, std::string> default_input_config(
      const AudioDeviceInfo& device) = 0;

  // Builds and starts an input stream; `on_data` runs on the host's capture thread.
  virtual std::expected<std::unique_ptr<InputStream>, std::string> open_input_stream(
      const AudioDeviceInfo& device, const StreamConfig& config, InputDataCallback on_data,
      StreamErrorCallback on_error) = 0;

  // Makes ready what the next stream needs (a connection to the server, say), so that it opens
  // fast; nothing by default.
  virtual void prepare() {}

  // Plays the sound on the output device at a linear volume and returns when it has drained.
  virtual std::expected<void, std::string> play(const AudioDeviceInfo& device,
                                                const DecodedSound& sound, float volume) = 0;
};

// The PulseAudio host: one connection, kept while the server keeps it, serves the queries and
// the streams.
std::shared_ptr<AudioHost> pulse_audio_host();

}  // namespace velmo_app_lib::platform
