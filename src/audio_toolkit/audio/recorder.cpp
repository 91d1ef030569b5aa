#include "audio_toolkit/audio/recorder.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <variant>

#include "audio_toolkit/audio/resampler.h"
#include "audio_toolkit/audio/samples.h"
#include "desktop/log/log.h"

namespace velmo_app_lib::audio_toolkit::audio {

namespace {

constinit desktop::log::Target logger{"velmo_app_lib::audio_toolkit::audio::recorder"};

// Frames of a recording handed to the detector together (120 ms).
constexpr std::size_t kDetectorBatchFrames = 4;

struct StartCmd {};
struct StopCmd {
  std::promise<std::vector<float>> reply;
};
struct SnapshotCmd {
  std::promise<std::vector<float>> reply;
};
struct ShutdownCmd {};
using RecorderCommand = std::variant<StartCmd, StopCmd, SnapshotCmd, ShutdownCmd>;

}  // namespace

// The worker's inbox: sample chunks from the capture callback and commands from the recorder in
// one queue, so each is handled in the order it arrived and a command never waits for audio.
// Samples join the last chunk until it holds `wake_samples`, and only then does audio wake the
// worker: a sound server that sends small packets does not wake it for each.
// Sends fail once the worker has ended.
struct AudioRecorder::Inbox {
  using Item = std::variant<std::vector<float>, RecorderCommand>;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Item> items;
  std::size_t wake_samples = 0;
  bool worker_alive = true;
  bool stream_failed = false;  // the device's stream delivers nothing more

  // A command waits, or audio enough to wake for (a chunk ahead of a command is taken first).
  bool ready() const {
    if (items.empty()) return false;
    const auto* chunk = std::get_if<std::vector<float>>(&items.front());
    return items.size() > 1 || chunk == nullptr || chunk->size() >= wake_samples;
  }

  bool send_command(RecorderCommand cmd) {
    {
      std::lock_guard lock(mutex);
      if (!worker_alive) return false;
      // A recording cannot begin on a stream that has failed; a stop still gets its samples.
      if (stream_failed && std::holds_alternative<StartCmd>(cmd)) return false;
      items.emplace_back(std::move(cmd));
    }
    wake.notify_one();
    return true;
  }
  bool send_chunk(std::span<const float> samples) {
    bool wake_worker = false;
    {
      std::lock_guard lock(mutex);
      if (!worker_alive) return false;
      // A chunk that holds enough already was announced: the next samples start another.
      auto* last = items.empty() ? nullptr : std::get_if<std::vector<float>>(&items.back());
      if (last == nullptr || last->size() >= wake_samples) {
        items.emplace_back(std::vector<float>(samples.begin(), samples.end()));
        last = &std::get<std::vector<float>>(items.back());
      } else {
        last->insert(last->end(), samples.begin(), samples.end());
      }
      wake_worker = last->size() >= wake_samples;
    }
    if (wake_worker) wake.notify_one();
    return true;
  }
  void fail_stream() {
    std::lock_guard lock(mutex);
    stream_failed = true;
  }
  Item next() {
    std::unique_lock lock(mutex);
    wake.wait(lock, [&] { return ready(); });
    Item item = std::move(items.front());
    items.pop_front();
    return item;
  }
  // The chunks queued before the next command.
  std::deque<std::vector<float>> take_chunks() {
    std::deque<std::vector<float>> out;
    std::lock_guard lock(mutex);
    while (!items.empty() && std::holds_alternative<std::vector<float>>(items.front())) {
      out.push_back(std::move(std::get<std::vector<float>>(items.front())));
      items.pop_front();
    }
    return out;
  }
  void end() {
    std::deque<Item> dropped;  // pending replies are released outside the lock
    {
      std::lock_guard lock(mutex);
      worker_alive = false;
      dropped.swap(items);
    }
  }
};

std::optional<platform::StreamConfig> choose_stream_config(
    const std::vector<platform::InputConfigRange>& ranges,
    const std::optional<platform::StreamConfig>& default_config) {
  const platform::InputConfigRange* best = nullptr;
  for (const auto& r : ranges) {
    if (r.min_rate > kTargetRate || r.max_rate < kTargetRate) continue;
    if (best == nullptr || sample_format_score(r.format) > sample_format_score(best->format)) {
      best = &r;
    }
  }
  if (best != nullptr) return platform::StreamConfig{kTargetRate, best->channels, best->format};
  return default_config;
}

void handle_frame(std::span<const float> frame, bool recording, const SharedVad& vad,
                  std::vector<float>& samples) {
  if (!recording) return;
  if (!vad || !vad->detector) {
    samples.insert(samples.end(), frame.begin(), frame.end());
    return;
  }
  std::lock_guard lock(vad->mutex);
  auto result = vad->detector->push_frame(frame);
  if (!result) {
    samples.insert(samples.end(), frame.begin(), frame.end());
    return;
  }
  if (result->is_speech()) {
    samples.insert(samples.end(), result->samples.begin(), result->samples.end());
  }
}

namespace {

struct WorkerSetup {
  std::shared_ptr<platform::AudioHost> host;
  std::shared_ptr<AudioRecorder::Inbox> inbox;
  platform::AudioDeviceInfo device;
  SharedVad vad;
  SharedLevelCallback level_callback;
  std::promise<std::expected<void, std::string>> started;
};

void run_recorder_worker(WorkerSetup setup) {
  pthread_setname_np(pthread_self(), "recorder");
  auto& inbox = *setup.inbox;
  auto fail = [&](std::string message) {
    logger().error("Recorder worker ended: {}", message);
    inbox.end();
    setup.started.set_value(std::unexpected(std::move(message)));
  };

  std::optional<platform::StreamConfig> config;
  if (auto ranges = setup.host->supported_input_configs(setup.device)) {
    std::optional<platform::StreamConfig> def;
    if (auto d = setup.host->default_input_config(setup.device)) def = *d;
    config = choose_stream_config(*ranges, def);
  }
  if (!config) return fail("failed to fetch preferred config");
  logger().info("Using device: \"{}\"\nSample rate: {}\nChannels: {}\nFormat: {}",
                setup.device.name, config->rate, config->channels,
                sample_format_name(config->format));
  if (!is_accepted_format(config->format)) return fail("unsupported sample format");

  {
    // Audio wakes the worker every 20 ms at most often, the fragment the stream asks for.
    std::lock_guard lock(inbox.mutex);
    inbox.wake_samples = config->rate / 50;
  }
  auto resampler = FrameResampler::create(config->rate);
  if (!resampler) return fail(resampler.error());
  AudioVisualizer visualizer(config->rate);

  // The capture callback keeps its mono buffer between calls.
  auto mono = std::make_shared<std::vector<float>>();
  std::weak_ptr<AudioRecorder::Inbox> weak_inbox = setup.inbox;
  const platform::StreamConfig cfg = *config;
  auto on_data = [mono, weak_inbox, cfg](const void* data, std::size_t count) {
    mix_bytes_to_mono(data, count, cfg.format, cfg.channels, *mono);
    auto in = weak_inbox.lock();
    if (!in || !in->send_chunk(*mono)) logger().error("Failed to send samples");
  };
  auto on_error = [weak_inbox](const std::string& e) {
    logger().error("Stream error: {}", e);
    if (auto in = weak_inbox.lock()) in->fail_stream();
  };
  auto stream = setup.host->open_input_stream(setup.device, cfg, on_data, on_error);
  if (!stream) return fail(stream.error());
  setup.started.set_value({});

  std::vector<float> samples;
  bool recording = false;
  const SharedVad& vad = setup.vad;
  // A recording's frames reach the detector a few at a time: one model run right after another
  // finds the caches warm, where a run every 30 ms after a sleep costs more than twice as much.
  // Nothing reads the samples between batches: a stop or a snapshot takes the rest first.
  std::vector<float> pending;
  std::vector<std::size_t> pending_sizes;
  auto detect_pending = [&] {
    std::size_t at = 0;
    for (std::size_t n : pending_sizes) {
      handle_frame(std::span<const float>(pending).subspan(at, n), true, vad, samples);
      at += n;
    }
    pending.clear();
    pending_sizes.clear();
  };
  auto recording_sink = [&](std::span<const float> frame) {
    pending.insert(pending.end(), frame.begin(), frame.end());
    pending_sizes.push_back(frame.size());
    if (pending_sizes.size() >= kDetectorBatchFrames) detect_pending();
  };
  auto sink = [&](std::span<const float> frame) {
    if (recording) recording_sink(frame);
  };

  bool running = true;
  while (running) {
    AudioRecorder::Inbox::Item item = inbox.next();
    if (auto* chunk = std::get_if<std::vector<float>>(&item)) {
      if (auto levels = visualizer.feed(*chunk);
          levels && setup.level_callback && *setup.level_callback) {
        (*setup.level_callback)(std::move(*levels));
      }
      resampler->push(*chunk, sink);
      continue;
    }
    auto& cmd = std::get<RecorderCommand>(item);
    if (std::holds_alternative<StartCmd>(cmd)) {
      samples.clear();
      pending.clear();
      pending_sizes.clear();
      visualizer.reset();
      recording = true;
      if (vad && vad->detector) {
        std::lock_guard lock(vad->mutex);
        vad->detector->reset();
      }
    } else if (auto* stop = std::get_if<StopCmd>(&cmd)) {
      // The audio that arrived before the stop belongs to the recording (and skips the meter).
      for (const auto& c : inbox.take_chunks())
        resampler->push(c, recording_sink);
      resampler->finish(recording_sink);
      detect_pending();
      stop->reply.set_value(std::exchange(samples, {}));
      recording = false;
    } else if (auto* snap = std::get_if<SnapshotCmd>(&cmd)) {
      detect_pending();
      snap->reply.set_value(samples);
    } else {
      running = false;
    }
  }
  stream->reset();  // stops the capture first, so no chunk is sent to an ended worker
  inbox.end();
}

}  // namespace

AudioRecorder::AudioRecorder(std::shared_ptr<platform::AudioHost> host, SharedVad vad,
                             SharedLevelCallback level_callback)
    : host_(std::move(host)), vad_(std::move(vad)), level_callback_(std::move(level_callback)) {}

AudioRecorder::~AudioRecorder() {
  close();
}

std::expected<void, std::string> AudioRecorder::open(
    std::optional<platform::AudioDeviceInfo> device) {
  if (worker_.joinable()) return {};
  if (!device) device = host_->default_input_device();
  if (!device) return std::unexpected(std::string("No input device found"));

  auto inbox = std::make_shared<Inbox>();
  WorkerSetup setup{host_, inbox, *device, vad_, level_callback_, {}};
  auto started = setup.started.get_future();
  std::thread worker;
  try {
    worker = std::thread(run_recorder_worker, std::move(setup));
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("failed to start the recorder worker: {}", e.what()));
  }
  auto result = started.get();
  if (!result) {
    worker.join();
    return result;
  }
  device_ = std::move(device);
  command_sender_ = std::move(inbox);
  worker_ = std::move(worker);
  return {};
}

std::expected<void, std::string> AudioRecorder::start() {
  if (!command_sender_) return {};
  if (!command_sender_->send_command(StartCmd{})) {
    return std::unexpected(std::string("the recorder's stream has ended"));
  }
  return {};
}

std::expected<std::vector<float>, std::string> AudioRecorder::request(bool stop) {
  if (!command_sender_) return std::unexpected(std::string("no open recorder stream"));
  std::promise<std::vector<float>> reply;
  auto answer = reply.get_future();
  const bool sent = stop ? command_sender_->send_command(StopCmd{std::move(reply)})
                         : command_sender_->send_command(SnapshotCmd{std::move(reply)});
  if (!sent) return std::unexpected(std::string("the recorder worker has ended"));
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return std::unexpected(std::string("the recorder worker ended without an answer"));
  }
}

std::expected<std::vector<float>, std::string> AudioRecorder::stop() {
  return request(true);
}
std::expected<std::vector<float>, std::string> AudioRecorder::snapshot() {
  return request(false);
}

void AudioRecorder::close() {
  if (auto sender = std::exchange(command_sender_, nullptr)) sender->send_command(ShutdownCmd{});
  if (worker_.joinable()) worker_.join();
  device_.reset();
}

}  // namespace velmo_app_lib::audio_toolkit::audio
