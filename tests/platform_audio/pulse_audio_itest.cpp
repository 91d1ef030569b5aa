// The PulseAudio host, the output mute and the whole capture path against the test desktop's
// sound server: sink "speakers" (default), microphone "virtmic" fed through sink "micfeed".
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "audio_feedback/audio_feedback.h"
#include "audio_toolkit/audio/samples.h"
#include "commands/audio.h"
#include "managers/audio/audio_recording_manager.h"
#include "platform/audio_device_list.h"
#include "platform/audio_host.h"
#include "platform/audio_host_pulse_connection.h"
#include "platform/output_mute.h"
#include "support/env_guard.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace velmo_app_lib;
using namespace velmo_app_lib::platform;
using namespace std::chrono_literals;

std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 256> buf{};
  while (std::fgets(buf.data(), buf.size(), p) != nullptr)
    out += buf.data();
  pclose(p);
  return out;
}

std::string mic_sink() {
  const char* s = std::getenv("VELMO_MIC_SINK");
  return s != nullptr ? s : "micfeed";
}

std::filesystem::path temp_dir() {
  auto d = std::filesystem::path(VELMO_BINARY_DIR) / "platform_audio_itest";
  std::filesystem::create_directories(d);
  return d;
}

double rms(std::span<const float> s) {
  if (s.empty()) return 0.0;
  double sum = 0;
  for (float x : s)
    sum += static_cast<double>(x) * x;
  return std::sqrt(sum / static_cast<double>(s.size()));
}

bool contains(const std::vector<AudioDeviceInfo>& list, const std::string& id,
              const std::string& name) {
  return std::any_of(list.begin(), list.end(),
                     [&](const AudioDeviceInfo& d) { return d.id == id && d.name == name; });
}

TEST(PulseAudioHost, ListsTheVirtualDevicesWithoutMonitors) {
  auto host = pulse_audio_host();
  auto inputs = host->input_devices();
  ASSERT_TRUE(inputs) << inputs.error();
  EXPECT_TRUE(contains(*inputs, "virtmic", "VirtualMic"));
  for (const auto& d : *inputs)
    EXPECT_FALSE(d.id.ends_with(".monitor")) << d.id;
  auto outputs = host->output_devices();
  ASSERT_TRUE(outputs) << outputs.error();
  EXPECT_TRUE(contains(*outputs, "speakers", "Speakers"));
  EXPECT_TRUE(contains(*outputs, "micfeed", "MicFeed"));
  auto def_in = host->default_input_device();
  ASSERT_TRUE(def_in);
  EXPECT_EQ(def_in->id, "virtmic");
  auto def_out = host->default_output_device();
  ASSERT_TRUE(def_out);
  EXPECT_EQ(def_out->id, "speakers");
  auto configs = host->supported_input_configs(*def_in);
  ASSERT_TRUE(configs);
  ASSERT_FALSE(configs->empty());
  EXPECT_EQ(configs->front().channels, 1);
  auto missing = host->supported_input_configs({"no_such_source", "x", DeviceDirection::Capture});
  EXPECT_FALSE(missing);
}

// The process serving a unix socket (from the connection's peer credentials); 0 when unknown.
pid_t server_of(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ucred peer{};
  socklen_t size = sizeof peer;
  pid_t pid = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0) {
    pid = peer.pid;
  }
  ::close(fd);
  return pid;
}

// A server that never answers fails each call at the time limit: one that accepts connections
// and says nothing, and the real one stopped while a stream opens on its kept connection.
TEST(PulseAudioHost, AServerThatDoesNotAnswerFailsTheCallsInTime) {
  const auto limit = pulse::Connection::answer_limit();
  pulse::Connection::set_answer_limit(300ms);
  const StreamConfig config{16000, 1, SampleFormat::F32};
  const AudioDeviceInfo mic{"virtmic", "VirtualMic", DeviceDirection::Capture};
  {
    const std::string path = (temp_dir() / "silent-server").string();
    std::filesystem::remove(path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 16), 0);  // connections wait in the backlog, never answered
    velmo_test::EnvGuard server("PULSE_SERVER", "unix:" + path);
    auto host = pulse_audio_host();
    auto devices = host->input_devices();
    ASSERT_FALSE(devices);
    EXPECT_EQ(devices.error(), "the sound server did not answer in time");
    auto stream = host->open_input_stream(mic, config, [](const void*, std::size_t) {}, {});
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error(), "the sound server did not answer in time");
    ::close(fd);
    std::filesystem::remove(path);
  }
  {
    const char* server = std::getenv("PULSE_SERVER");
    ASSERT_TRUE(server != nullptr && std::string(server).starts_with("unix:"));
    const pid_t pid = server_of(std::string(server).substr(5));
    ASSERT_GT(pid, 0);
    auto host = pulse_audio_host();
    host->prepare();
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    auto stream = host->open_input_stream(mic, config, [](const void*, std::size_t) {}, {});
    auto devices = host->input_devices();
    ::kill(pid, SIGCONT);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error(), "the sound server did not open the stream in time");
    ASSERT_FALSE(devices);
    EXPECT_EQ(devices.error(), "the sound server did not answer in time");
    // Once it answers again, the same host records.
    pulse::Connection::set_answer_limit(limit);
    EXPECT_TRUE(host->open_input_stream(mic, config, [](const void*, std::size_t) {}, {}));
  }
  pulse::Connection::set_answer_limit(limit);
}

TEST(AudioCommands, DeviceListsOfTheRealServer) {
  commands::audio::AudioCommandContext ctx;
  ctx.host = pulse_audio_host();
  auto mics = commands::audio::get_available_microphones(ctx, nlohmann::json::object());
  ASSERT_TRUE(mics) << mics.error();
  EXPECT_EQ(
      (*mics)[0],
      (nlohmann::ordered_json{
          {"index", "default"}, {"name", "Default"}, {"is_default", true}, {"id", "default"}}));
  bool found = false;
  for (std::size_t i = 1; i < mics->size(); ++i) {
    EXPECT_EQ((*mics)[i]["index"], std::to_string(i - 1));
    EXPECT_EQ((*mics)[i]["is_default"], false);
    // Shown by its description, chosen by the source's stable name.
    found = found || ((*mics)[i]["name"] == "VirtualMic" && (*mics)[i]["id"] == "virtmic");
  }
  EXPECT_TRUE(found) << mics->dump();
  auto outs = commands::audio::get_available_output_devices(ctx, nlohmann::json::object());
  ASSERT_TRUE(outs) << outs.error();
  EXPECT_EQ(outs->size(), 3u) << outs->dump();  // Default, Speakers, MicFeed
}

TEST(AudioDeviceList, FollowsTheServersDevicesThroughItsSubscription) {
  auto host = listed_audio_host(pulse_audio_host(), pulse_device_change_feed);
  auto listed = [&](const std::string& id, const std::string& name) {
    auto outputs = host->output_devices();
    return outputs && contains(*outputs, id, name);
  };
  auto eventually = [](const std::function<bool()>& cond) {
    for (int i = 0; i < 500 && !cond(); ++i)
      std::this_thread::sleep_for(10ms);
    return cond();
  };
  ASSERT_TRUE(eventually([&] { return listed("speakers", "Speakers"); }));
  ASSERT_TRUE(host->default_input_device());
  EXPECT_EQ(host->default_input_device()->id, "virtmic");
  std::string module =
      run("pactl load-module module-null-sink sink_name=velmo_probe "
          "sink_properties=device.description=VelmoProbe");
  while (!module.empty() && std::isspace(static_cast<unsigned char>(module.back())))
    module.pop_back();
  ASSERT_FALSE(module.empty());
  EXPECT_TRUE(eventually([&] { return listed("velmo_probe", "VelmoProbe"); }));
  run("pactl unload-module " + module);
  EXPECT_TRUE(eventually([&] { return !listed("velmo_probe", "VelmoProbe"); }));
  EXPECT_TRUE(listed("speakers", "Speakers"));
}

TEST(PulseOutputMute, MuteAndUnmuteShowInPactl) {
  auto mute = pulse_output_mute();
  set_system_mute(true);
  EXPECT_EQ(run("pactl get-sink-mute @DEFAULT_SINK@"), "Mute: yes\n");
  EXPECT_EQ(mute->is_muted(), true);
  mute->set_muted(false);
  EXPECT_EQ(run("pactl get-sink-mute @DEFAULT_SINK@"), "Mute: no\n");
  EXPECT_EQ(mute->is_muted(), false);
  // Muting the output leaves the microphone's own sink alone.
  set_system_mute(true);
  EXPECT_EQ(run("pactl get-sink-mute " + mic_sink()), "Mute: no\n");
  set_system_mute(false);
}

// Records `device` into a buffer while `body` runs.
std::vector<float> capture_while(AudioHost& host, const AudioDeviceInfo& device,
                                 const std::function<void()>& body) {
  std::mutex m;
  std::vector<float> got;
  auto stream = host.open_input_stream(
      device, {48000, 1, SampleFormat::F32},
      [&](const void* data, std::size_t n) {
        std::lock_guard l(m);
        auto* f = static_cast<const float*>(data);
        got.insert(got.end(), f, f + n);
      },
      [](const std::string&) {});
  EXPECT_TRUE(stream) << (stream ? "" : stream.error());
  if (!stream) return {};
  body();
  std::this_thread::sleep_for(300ms);  // let the tail of the sound reach the monitor
  stream->reset();
  return got;
}

TEST(FeedbackSounds, PlayOnTheSinkAtTheSetVolume) {
  auto host = pulse_audio_host();
  auto settings = std::make_shared<managers::audio::MemoryAudioSettingsStore>();
  audio_feedback::FeedbackContext ctx{
      settings, host, managers::audio::folder_resource_resolver(VELMO_RESOURCES_DIR)};
  auto path = audio_feedback::get_sound_path(ctx, managers::audio::SoundTheme::Marimba,
                                             audio_feedback::SoundKind::Start);
  ASSERT_TRUE(path);
  const AudioDeviceInfo monitor{"speakers.monitor", "Monitor of Speakers",
                                DeviceDirection::Capture};
  for (float volume : {0.5f, 0.25f}) {
    settings->update([&](managers::audio::AudioSettings& s) {
      s.audio_feedback_volume = volume;
      s.selected_output_device = "Speakers";
    });
    const auto started = std::chrono::steady_clock::now();
    auto got = capture_while(*host, monitor, [&] {
      auto r = audio_feedback::play_sound_file(ctx, *path);
      EXPECT_TRUE(r) << (r ? "" : r.error());
    });
    const auto took = std::chrono::steady_clock::now() - started;
    std::printf("playing took %.3f s\n", std::chrono::duration<double>(took).count());
    EXPECT_GT(took, 300ms);  // it waited for the drain
    float peak = 0;
    for (float x : got)
      peak = std::max(peak, std::abs(x));
    std::printf("volume %.2f: peak %.3f on the monitor\n", volume, peak);
    EXPECT_NEAR(peak, 0.8f * volume, 0.08f * volume) << volume;  // the file peaks at 0.8
  }
}

TEST(RecordingManager, SpeechIsKeptAndTheSilenceAroundItDropped) {
  const auto dir = temp_dir();
  const auto wav = dir / "speech.wav";
  ASSERT_EQ(std::system(("espeak-ng -s 150 -w '" + wav.string() +
                         "' 'The quick brown fox jumps over the lazy dog near the river bank'")
                            .c_str()),
            0);
  auto speech = audio_feedback::decode_sound_file(wav);
  ASSERT_TRUE(speech) << speech.error();
  const double speech_seconds =
      static_cast<double>(speech->samples.size()) / speech->channels / speech->rate;
  ASSERT_GT(speech_seconds, 2.0);

  auto settings = std::make_shared<managers::audio::MemoryAudioSettingsStore>();
  struct Level {
    std::chrono::steady_clock::time_point at;
    float peak;
  };
  std::mutex m;
  std::vector<Level> levels;
  managers::audio::AudioRecordingDeps deps;
  deps.settings = settings;
  deps.host = pulse_audio_host();
  deps.output_mute = pulse_output_mute();
  deps.resolve_resource = managers::audio::folder_resource_resolver(VELMO_RESOURCES_DIR);
  deps.level_callback = [&](std::vector<float> l) {
    std::lock_guard lock(m);
    levels.push_back({std::chrono::steady_clock::now(), *std::max_element(l.begin(), l.end())});
  };
  auto manager = managers::audio::AudioRecordingManager::create(std::move(deps));
  ASSERT_TRUE(manager->try_start_recording("transcribe"));

  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);  // silence before the speech
  const auto speech_start = std::chrono::steady_clock::now();
  ASSERT_EQ(std::system(("paplay -d " + mic_sink() + " '" + wav.string() + "'").c_str()), 0);
  const auto speech_end = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1500ms);  // silence after it
  const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto samples = manager->stop_recording("transcribe");
  ASSERT_TRUE(samples);
  const double kept = static_cast<double>(samples->size()) / 16000.0;

  std::printf("speech %.2f s, recorded for %.2f s, kept %.2f s, rms %.3f\n", speech_seconds, total,
              kept, rms(*samples));
  // The gate keeps the speech (with its pre-roll and hangover) and drops most of the silence.
  EXPECT_GT(kept, 0.6 * speech_seconds) << "kept " << kept << " s of " << total << " s";
  EXPECT_LT(kept, speech_seconds + 1.2) << "kept " << kept << " s of " << total << " s";
  EXPECT_LT(kept, total - 1.0);
  EXPECT_GT(rms(*samples), 0.02);
  EXPECT_FALSE(manager->is_open());

  // Levels rise while the speech plays.
  std::lock_guard lock(m);
  float before = 0, during = 0;
  for (const auto& l : levels) {
    if (l.at < speech_start - 100ms) before = std::max(before, l.peak);
    if (l.at > speech_start + 200ms && l.at < speech_end) during = std::max(during, l.peak);
  }
  std::printf("level peak before the speech %.2f, during it %.2f\n", before, during);
  EXPECT_LT(before, 0.2f);
  EXPECT_GT(during, 0.5f);
}

TEST(RecordingManager, MuteWhileRecordingOnTheRealServer) {
  auto settings = std::make_shared<managers::audio::MemoryAudioSettingsStore>();
  settings->update([](managers::audio::AudioSettings& s) { s.mute_while_recording = true; });
  managers::audio::AudioRecordingDeps deps;
  deps.settings = settings;
  deps.host = pulse_audio_host();
  deps.output_mute = pulse_output_mute();
  deps.resolve_resource = managers::audio::folder_resource_resolver(VELMO_RESOURCES_DIR);
  auto manager = managers::audio::AudioRecordingManager::create(std::move(deps));
  set_system_mute(false);
  ASSERT_TRUE(manager->try_start_recording("transcribe"));
  manager->apply_mute();
  EXPECT_EQ(run("pactl get-sink-mute @DEFAULT_SINK@"), "Mute: yes\n");
  manager->remove_mute();
  EXPECT_EQ(run("pactl get-sink-mute @DEFAULT_SINK@"), "Mute: no\n");
  manager->apply_mute();
  manager->cancel_recording();
  EXPECT_EQ(run("pactl get-sink-mute @DEFAULT_SINK@"), "Mute: no\n");
  // A mute the user set stays after the recording.
  set_system_mute(true);
  ASSERT_TRUE(manager->try_start_recording("transcribe"));
  manager->apply_mute();
  manager->stop_recording("transcribe");
  EXPECT_EQ(run("pactl get-sink-mute @DEFAULT_SINK@"), "Mute: yes\n");
  set_system_mute(false);
}

}  // namespace
