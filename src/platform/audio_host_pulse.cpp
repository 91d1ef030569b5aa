// The PulseAudio host: devices and defaults through the asynchronous API, capture streams on a
// threaded main loop of their own, playback through the simple API.
#include <pulse/pulseaudio.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

#include "platform/audio_host.h"
#include "platform/audio_host_pulse_connection.h"

namespace velmo_app_lib::platform {

namespace {

using pulse::Connection;

// A source or a sink as its list callback saw it; rate and channels are the device's own sample
// spec. monitor stays false for sinks, so the filter in devices() drops none of them.
struct SourceInfo {
  AudioDeviceInfo device;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  bool monitor = false;
};

struct ListState {
  Connection* connection = nullptr;
  std::vector<SourceInfo> items;
};

// Runs on the loop's thread once per source with eol 0, then once more with eol nonzero: positive
// at the end, negative on an error such as an unknown name. Only that last call wakes the waiter.
// The strings are copied because i is valid only during the call.
void on_source(pa_context*, const pa_source_info* i, int eol, void* userdata) {
  auto* st = static_cast<ListState*>(userdata);
  if (eol == 0 && i != nullptr) {
    SourceInfo s;
    s.device = {i->name, i->description != nullptr ? i->description : "Unknown",
                DeviceDirection::Capture};
    s.rate = i->sample_spec.rate;
    s.channels = i->sample_spec.channels;
    // A monitor source captures what a sink plays and carries that sink's index; a real input has
    // PA_INVALID_INDEX.
    s.monitor = i->monitor_of_sink != PA_INVALID_INDEX;
    st->items.push_back(std::move(s));
  }
  if (eol != 0) Connection::signal(st->connection);
}

void on_sink(pa_context*, const pa_sink_info* i, int eol, void* userdata) {
  auto* st = static_cast<ListState*>(userdata);
  if (eol == 0 && i != nullptr) {
    SourceInfo s;
    s.device = {i->name, i->description != nullptr ? i->description : "Unknown",
                DeviceDirection::Render};
    s.rate = i->sample_spec.rate;
    s.channels = i->sample_spec.channels;
    st->items.push_back(std::move(s));
  }
  if (eol != 0) Connection::signal(st->connection);
}

struct ServerDefaults {
  Connection* connection = nullptr;
  std::string source;
  std::string sink;
};

// A null i means the query failed. The names then stay empty, which default_device() reads as no
// default, and the waiter is woken all the same.
void on_server(pa_context*, const pa_server_info* i, void* userdata) {
  auto* st = static_cast<ServerDefaults*>(userdata);
  if (i != nullptr) {
    if (i->default_source_name != nullptr) st->source = i->default_source_name;
    if (i->default_sink_name != nullptr) st->sink = i->default_sink_name;
  }
  Connection::signal(st->connection);
}

// Fetches the devices of one direction, or just the one called name, and waits for the result. st
// may live on the stack because run() returns only after the operation has ended or been
// cancelled, so no callback touches it later. A name the server does not know gives an empty list,
// not an error, since the operation itself completes.
std::expected<std::vector<SourceInfo>, std::string> list(Connection& c, DeviceDirection dir,
                                                         const char* name = nullptr) {
  ListState st{&c, {}};
  const bool ok = c.run([&](pa_context* ctx) -> pa_operation* {
    if (dir == DeviceDirection::Capture) {
      return name != nullptr ? pa_context_get_source_info_by_name(ctx, name, on_source, &st)
                             : pa_context_get_source_info_list(ctx, on_source, &st);
    }
    return name != nullptr ? pa_context_get_sink_info_by_name(ctx, name, on_sink, &st)
                           : pa_context_get_sink_info_list(ctx, on_sink, &st);
  });
  if (!ok) return std::unexpected(c.last_error());
  return std::move(st.items);
}

using SharedConnection = std::shared_ptr<Connection>;

// I8, F64 and Other have no case here and fall to PA_SAMPLE_INVALID, which open() turns into an
// error.
pa_sample_format_t pa_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::F32:
      return PA_SAMPLE_FLOAT32LE;
    case SampleFormat::I16:
      return PA_SAMPLE_S16LE;
    case SampleFormat::I32:
      return PA_SAMPLE_S32LE;
    case SampleFormat::U8:
      return PA_SAMPLE_U8;
    default:
      return PA_SAMPLE_INVALID;
  }
}

// A capture stream that shares the host's connection and keeps it alive. Its callbacks run on the
// loop's thread with the loop's lock held, so they must not wait for the server or destroy the
// stream.
class PulseInputStream final : public InputStream {
 public:
  static std::expected<std::unique_ptr<PulseInputStream>, std::string> open(
      std::expected<SharedConnection, std::string> c, const AudioDeviceInfo& device,
      const StreamConfig& config, InputDataCallback on_data, StreamErrorCallback on_error) {
    const pa_sample_format_t fmt = pa_format(config.format);
    if (fmt == PA_SAMPLE_INVALID) return std::unexpected(std::string("unsupported sample format"));
    const pa_sample_spec sample_format{fmt, config.rate,
                                       static_cast<std::uint8_t>(config.channels)};
    if (pa_sample_spec_valid(&sample_format) == 0) {
      return std::unexpected(std::string("invalid stream configuration"));
    }
    // Looked at after the format checks, so a bad configuration gets its own error even when no
    // server was reached.
    if (!c) return std::unexpected(std::move(c.error()));
    std::unique_ptr<PulseInputStream> s(new PulseInputStream());
    s->connection_ = std::move(*c);
    s->on_data_ = std::move(on_data);
    s->on_error_ = std::move(on_error);
    s->sample_size_ = pa_sample_size(&sample_format);

    // Declared after s, so that an early return frees the deadline's timer, then releases this
    // lock, and only then destroys s, whose destructor takes the lock itself and may stop the
    // loop's thread.
    Connection::Lock lock(*s->connection_);
    s->stream_ = pa_stream_new(s->connection_->context(), "Recording", &sample_format, nullptr);
    if (s->stream_ == nullptr) return std::unexpected(s->connection_->last_error());
    pa_stream_set_state_callback(s->stream_, on_state, s.get());
    pa_stream_set_read_callback(s->stream_, on_read, s.get());
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // Asks for fragments of 20 ms: at 48000 Hz, two channels and F32 that is 48000 * 2 * 4 * 0.02
    // = 7680 bytes. The fields set to -1 leave the choice to the server.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20000, &sample_format));
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    if (pa_stream_connect_record(s->stream_, device.id.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) <
        0) {
      return std::unexpected(s->connection_->last_error());
    }
    Connection::Deadline deadline(*s->connection_);
    for (;;) {
      const pa_stream_state_t st = pa_stream_get_state(s->stream_);
      if (st == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(st)) return std::unexpected(s->connection_->last_error());
      if (deadline.passed()) {
        return std::unexpected(std::string("the sound server did not open the stream in time"));
      }
      pa_threaded_mainloop_wait(s->connection_->loop());
    }
    // Set while the loop's lock is still held: on_state() reports failures only from here on,
    // earlier ones being returned by open().
    s->ready_ = true;
    return s;
  }

  ~PulseInputStream() override {
    if (stream_ != nullptr) {
      {
        Connection::Lock lock(*connection_);
        // The callbacks go before the disconnect, as that changes the stream's state and would
        // otherwise call on_state().
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
      }
      stream_ = nullptr;
    }
    // No callback of this stream runs after the above; the last user of the connection stops
    // its loop's thread.
    connection_.reset();
  }

 private:
  PulseInputStream() = default;

  static void on_state(pa_stream* s, void* userdata) {
    auto* self = static_cast<PulseInputStream*>(userdata);
    if (self->ready_ && pa_stream_get_state(s) == PA_STREAM_FAILED && self->on_error_) {
      self->on_error_(self->connection_->last_error());
    }
    Connection::signal(self->connection_.get());
  }

  // Takes fragments until none is left and passes each on without a copy; the data is valid only
  // until the drop. 7680 bytes of F32 become 1920 samples, that is 960 frames of two channels.
  static void on_read(pa_stream* s, std::size_t, void* userdata) {
    auto* self = static_cast<PulseInputStream*>(userdata);
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0) {
        if (self->on_error_) self->on_error_(self->connection_->last_error());
        return;
      }
      // Size 0 means an empty buffer, and then there is nothing to drop. Null data with a size is
      // a hole in the recording: it is not passed on but must be dropped, or the loop would meet
      // it again.
      if (bytes == 0) return;
      if (data != nullptr && self->on_data_) self->on_data_(data, bytes / self->sample_size_);
      pa_stream_drop(s);
    }
  }

  SharedConnection connection_;
  pa_stream* stream_ = nullptr;
  InputDataCallback on_data_;
  StreamErrorCallback on_error_;
  std::size_t sample_size_ = 4;
  bool ready_ = false;
};

// Turns each query into one or more blocking round trips on a shared connection; playback goes its
// own way through pa_simple, which opens a separate connection for each sound.
class PulseAudioHost final : public AudioHost {
 public:
  std::expected<std::vector<AudioDeviceInfo>, std::string> input_devices() override {
    return devices(DeviceDirection::Capture);
  }
  std::expected<std::vector<AudioDeviceInfo>, std::string> output_devices() override {
    return devices(DeviceDirection::Render);
  }
  std::optional<AudioDeviceInfo> default_input_device() override {
    return default_device(DeviceDirection::Capture);
  }
  std::optional<AudioDeviceInfo> default_output_device() override {
    return default_device(DeviceDirection::Render);
  }

  // The server converts rate and format: every rate and the usual formats are offered, with the
  // device's own channel count.
  std::expected<std::vector<InputConfigRange>, std::string> supported_input_configs(
      const AudioDeviceInfo& device) override {
    auto info = source(device);
    if (!info) return std::unexpected(std::move(info.error()));
    return std::vector<InputConfigRange>{{8000, 192000, info->channels, SampleFormat::F32},
                                         {8000, 192000, info->channels, SampleFormat::I16}};
  }
  std::expected<StreamConfig, std::string> default_input_config(
      const AudioDeviceInfo& device) override {
    auto info = source(device);
    if (!info) return std::unexpected(std::move(info.error()));
    // The device's own rate and channel count, but F32 whatever its native format, as the server
    // converts.
    return StreamConfig{info->rate, info->channels, SampleFormat::F32};
  }

  std::expected<std::unique_ptr<InputStream>, std::string> open_input_stream(
      const AudioDeviceInfo& device, const StreamConfig& config, InputDataCallback on_data,
      StreamErrorCallback on_error) override {
    auto s =
        PulseInputStream::open(connect(), device, config, std::move(on_data), std::move(on_error));
    if (!s) return std::unexpected(std::move(s.error()));
    return std::unique_ptr<InputStream>(std::move(*s));
  }

  void prepare() override { (void)connect(); }

  std::expected<void, std::string> play(const AudioDeviceInfo& device, const DecodedSound& sound,
                                        float volume) override {
    // The upper limit is checked before the cast below, which would turn 256 channels into 0.
    if (sound.rate == 0 || sound.channels == 0 || sound.channels > PA_CHANNELS_MAX) {
      return std::unexpected(std::string("invalid sound format"));
    }
    const pa_sample_spec sample_format{PA_SAMPLE_FLOAT32LE, sound.rate,
                                       static_cast<std::uint8_t>(sound.channels)};
    int err = 0;
    // A short buffer: the drain then ends soon after the sound itself.
    pa_buffer_attr attr{};
    attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<std::uint32_t>(-1);
    // 50 ms of sound: at 48000 Hz and two channels, 384000 bytes a second * 0.05 = 19200 bytes.
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(50000, &sample_format));
    pa_simple* s = pa_simple_new(nullptr, "Velmo", PA_STREAM_PLAYBACK, device.id.c_str(),
                                 "Feedback sound", &sample_format, nullptr, &attr, &err);
    if (s == nullptr) return std::unexpected(std::string(pa_strerror(err)));
    std::vector<float> scaled(sound.samples.size());
    std::transform(sound.samples.begin(), sound.samples.end(), scaled.begin(),
                   [volume](float x) { return x * volume; });
    std::expected<void, std::string> result;
    // An empty sound skips the write and goes straight to the drain; a failed write skips the
    // drain. In both cases s is freed below.
    if (!scaled.empty() &&
        pa_simple_write(s, scaled.data(), scaled.size() * sizeof(float), &err) < 0) {
      result = std::unexpected(std::string(pa_strerror(err)));
    } else if (pa_simple_drain(s, &err) < 0) {
      result = std::unexpected(std::string(pa_strerror(err)));
    }
    pa_simple_free(s);
    return result;
  }

 private:
  std::expected<std::vector<AudioDeviceInfo>, std::string> devices(DeviceDirection dir) {
    auto c = connect();
    if (!c) return std::unexpected(std::move(c.error()));
    auto items = list(**c, dir);
    if (!items) return std::unexpected(std::move(items.error()));
    std::vector<AudioDeviceInfo> out;
    for (auto& i : *items) {
      if (!i.monitor) out.push_back(std::move(i.device));
    }
    return out;
  }

  // Takes two round trips: the server gives its default only as a name, and the second query looks
  // up the device behind it. A failure on the way, or a default that vanished in between, gives
  // nullopt.
  std::optional<AudioDeviceInfo> default_device(DeviceDirection dir) {
    auto c = connect();
    if (!c) return std::nullopt;
    ServerDefaults d{c->get(), {}, {}};
    if (!(*c)->run([&](pa_context* ctx) { return pa_context_get_server_info(ctx, on_server, &d); }))
      return std::nullopt;
    const std::string& name = dir == DeviceDirection::Capture ? d.source : d.sink;
    if (name.empty()) return std::nullopt;
    auto items = list(**c, dir, name.c_str());
    if (!items || items->empty()) return std::nullopt;
    return std::move(items->front().device);
  }

  std::expected<SourceInfo, std::string> source(const AudioDeviceInfo& device) {
    auto c = connect();
    if (!c) return std::unexpected(std::move(c.error()));
    auto items = list(**c, DeviceDirection::Capture, device.id.c_str());
    if (!items) return std::unexpected(std::move(items.error()));
    if (items->empty()) return std::unexpected(std::string("No such entity"));
    return std::move(items->front());
  }

  // One connection serves the queries and the streams while the server keeps it; a failed one
  // is replaced at the next call (streams on it keep it until they end).
  std::expected<SharedConnection, std::string> connect() {
    // Held while connecting, so callers arriving together wait and share the one new connection
    // instead of opening several. A failure leaves connection_ null, and the next call tries
    // again.
    std::lock_guard lock(connection_mutex_);
    if (connection_ && connection_->usable()) return connection_;
    connection_.reset();
    auto c = Connection::connect("Velmo");
    if (!c) return std::unexpected(std::move(c.error()));
    connection_ = std::move(*c);
    return connection_;
  }

  std::mutex connection_mutex_;
  SharedConnection connection_;
};

}  // namespace

std::shared_ptr<AudioHost> pulse_audio_host() {
  return std::make_shared<PulseAudioHost>();
}

}  // namespace velmo_app_lib::platform
