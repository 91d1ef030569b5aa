// The main loop while every main-thread command of the table is called: the program's real
// start-up, settings and dispatcher wiring, with slow stand-ins for what the commands used to
// wait on: the adapter probe (a Vulkan instance, 120 ms), the sound server (100 ms a round trip)
// an engine whose release takes 800 ms, unloaded and loaded again all the time, and a file
// manager that takes 300 ms to start for the folder commands. A 1 ms
// heartbeat on the GTK main loop measures how long the loop stood still.
//
//   scripts/with-desktop build/release/bench/bench_main_thread [ROUNDS]
//
// Prints, per round and overall, the longest gap between heartbeats beyond its 1 ms period, and
// the commands that took longest on the main thread. For comparison it then times the waits the
// commands made before ("anchor": the same stand-ins called the old way on the main thread).
#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cli/cli.h"
#include "commands/audio.h"
#include "desktop/app/app.h"
#include "hardware/hardware.h"
#include "lib/command_table.h"
#include "lib/core_wiring.h"
#include "lib/lib.h"
#include "managers/audio/audio_recording_manager.h"
#include "managers/model/model_manager.h"
#include "managers/transcription/transcription_manager.h"
#include "managers/translation/translation_manager.h"
#include "platform/audio_device_list.h"

namespace {

using namespace velmo_app_lib;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
namespace fs = std::filesystem;
namespace mt = managers::transcription;

constexpr milliseconds kProbe{120};
constexpr milliseconds kRoundTrip{100};
constexpr milliseconds kEngineRelease{800};
constexpr milliseconds kLaunch{300};  // a file manager that is slow to start

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// A sound server that answers every request after a round trip of 100 ms.
class SlowAudioHost final : public platform::AudioHost {
 public:
  using Info = platform::AudioDeviceInfo;
  std::expected<std::vector<Info>, std::string> input_devices() override {
    wait();
    return std::vector<Info>{{"mic0", "Microphone", platform::DeviceDirection::Capture}};
  }
  std::expected<std::vector<Info>, std::string> output_devices() override {
    wait();
    return std::vector<Info>{{"spk0", "Speakers", platform::DeviceDirection::Render}};
  }
  std::optional<Info> default_input_device() override {
    wait();
    return Info{"mic0", "Microphone", platform::DeviceDirection::Capture};
  }
  std::optional<Info> default_output_device() override {
    wait();
    return Info{"spk0", "Speakers", platform::DeviceDirection::Render};
  }
  std::expected<std::vector<platform::InputConfigRange>, std::string> supported_input_configs(
      const Info&) override {
    wait();
    return std::vector<platform::InputConfigRange>{{16000, 48000, 1}};
  }
  std::expected<platform::StreamConfig, std::string> default_input_config(const Info&) override {
    wait();
    return platform::StreamConfig{48000, 1};
  }
  std::expected<std::unique_ptr<platform::InputStream>, std::string> open_input_stream(
      const Info&, const platform::StreamConfig&, platform::InputDataCallback,
      platform::StreamErrorCallback) override {
    wait();
    return std::unexpected(std::string("no stream in the benchmark"));
  }
  std::expected<void, std::string> play(const Info&, const platform::DecodedSound&,
                                        float) override {
    wait();
    return {};
  }

 private:
  static void wait() { std::this_thread::sleep_for(kRoundTrip); }
};

class SlowReleaseEngine final : public mt::SpeechEngine {
 public:
  void unload_model() override { std::this_thread::sleep_for(kEngineRelease); }
  std::expected<sonvek::TranscriptionResult, std::string> transcribe_samples(
      std::span<const float>, const mt::EngineRunParams&) override {
    return sonvek::TranscriptionResult{};
  }
};

class SlowReleaseFactory final : public mt::EngineFactory {
 public:
  std::expected<std::unique_ptr<mt::SpeechEngine>, std::string> load(mt::EngineType,
                                                                     const fs::path&) override {
    return std::make_unique<SlowReleaseEngine>();
  }
};

struct StubFeed final : platform::DeviceChangeFeed {};

// What the stand-in core keeps alive.
struct Standins {
  std::shared_ptr<managers::model::ModelManager> models;
  std::shared_ptr<mt::TranscriptionManager> transcription;
  std::shared_ptr<platform::AudioHost> slow_host;
  std::atomic<bool> churning{true};
  std::thread churn;
};
Standins standins;

std::expected<void, std::string> initialize_standin_core(desktop::App& app,
                                                         const StartupDelegate& startup) {
  // The tray and the overlay as the program has them (the cancel resets them).
  if (startup.create_tray) startup.create_tray(app);
  if (startup.create_overlay) startup.create_overlay(app);
  const fs::path data = fs::path(g_get_user_data_dir()) / "bench-main-thread";
  fs::create_directories(data / "models");
  std::ofstream(data / "models" / "ggml-slow.bin") << "model";
  managers::model::ModelManagerContext mc;
  mc.app_data_dir = data;
  managers::model::ModelInfo slow;
  slow.id = "slow";
  slow.name = "Slow release";
  slow.filename = "ggml-slow.bin";
  slow.engine_type = mt::EngineType::Whisper;
  mc.catalogue = std::vector<managers::model::ModelInfo>{slow};
  auto models = managers::model::ModelManager::create(std::move(mc));
  if (!models) return std::unexpected(models.error().text());
  standins.models = *models;

  mt::TranscriptionDeps td;
  td.models = standins.models;
  td.engines = std::make_shared<SlowReleaseFactory>();
  td.settings = [] {
    settings::AppSettings s;
    s.selected_model = "slow";
    return s;
  };
  td.start_watcher = false;
  auto transcription = mt::TranscriptionManager::create(std::move(td));
  if (!transcription) return std::unexpected(transcription.error().text());
  standins.transcription = *transcription;
  app.state().manage(standins.transcription);

  // An engine of several GB is released again and again: the engine lock is held most of the
  // time.
  standins.churn = std::thread([] {
    while (standins.churning) {
      (void)standins.transcription->load_model("slow");
      standins.transcription->unload_model();
    }
  });

  standins.slow_host = std::make_shared<SlowAudioHost>();
  auto audio_settings = std::make_shared<managers::audio::MemoryAudioSettingsStore>();
  managers::audio::AudioRecordingDeps deps;
  deps.settings = audio_settings;
  deps.host = standins.slow_host;
  auto recorder = managers::audio::AudioRecordingManager::create(std::move(deps));
  app.state().manage(recorder);

  auto contexts = std::make_shared<CoreCommandContexts>();
  contexts->audio.manager = recorder;
  contexts->audio.settings = audio_settings;
  contexts->audio.host = platform::listed_audio_host(
      standins.slow_host, [](std::function<void()>) { return std::make_unique<StubFeed>(); });
  contexts->audio.feedback = {audio_settings, standins.slow_host, {}};
  contexts->audio.app_data_dir = [data]() -> std::expected<fs::path, std::string> { return data; };
  contexts->models.models = standins.models;
  app.state().manage(contexts);

  app.state().manage(std::make_shared<managers::translation::TranslationManager>(
      data / "translation_models", [] { return nullptr; }));
  return {};
}

// Arguments that each command accepts (unknown names get a text).
nlohmann::json arguments(const CommandRow& row) {
  static const std::map<std::string_view, nlohmann::json> by_name = {
      {"id", "transcribe"},
      {"binding", "ctrl+alt+F9"},
      {"enabled", false},
      {"volume", 0.5},
      {"theme", "marimba"},
      {"language", "en"},
      {"position", "bottom"},
      {"threshold", 0.18},
      {"method", "ctrl_v"},
      {"tool", "auto"},
      {"path", nullptr},
      {"handling", "dont_modify"},
      {"key", 1},
      {"name", "Bench"},
      {"prompt", "Fix: ${output}"},
      {"model", "bench-model"},
      {"provider_id", "custom"},
      {"base_url", "http://127.0.0.1:1/v1"},
      {"api_key", "bench-key"},
      {"model_id", "slow"},
      {"label", "Bench"},
      {"words", nlohmann::json::array({"Velmo"})},
      {"implementation", "tauri"},
      {"binding_id", "transcribe"},
      {"level", 3},
      {"always_on", false},
      {"device_name", "default"},
      {"timeout", "never"},
      {"lang_code", "de"},
  };
  nlohmann::json args = nlohmann::json::object();
  for (const auto& a : row.args) {
    auto it = by_name.find(a.name);
    args[camel_case(a.name)] = it != by_name.end() ? it->second : nlohmann::json("bench");
  }
  // The key of the auto-submit setting is a key name.
  if (row.name == "change_auto_submit_key_setting") args["key"] = "enter";
  return args;
}

// Left out: it reaches beyond the machine.
bool left_out(std::string_view name) {
  return name == "trigger_update_check";
}

struct Heartbeat {
  Clock::time_point last = Clock::now();
  Clock::duration longest{};
  void reset() {
    last = Clock::now();
    longest = {};
  }
};

struct Timing {
  std::string name;
  double took_ms = 0;
  bool ok = false;
};

struct Bench {
  desktop::App* app = nullptr;
  int rounds = 3;
  int round = 0;
  std::size_t next = 0;
  std::vector<const CommandRow*> rows;
  Heartbeat beat;
  std::vector<double> round_stalls;
  std::vector<Timing> timings;
};

gboolean on_beat(gpointer data) {
  auto& h = *static_cast<Heartbeat*>(data);
  const auto now = Clock::now();
  h.longest = std::max(h.longest, now - h.last);
  h.last = now;
  return G_SOURCE_CONTINUE;
}

void report_and_exit(Bench& b);

gboolean on_command(gpointer data) {
  auto& b = *static_cast<Bench*>(data);
  if (b.next == b.rows.size()) {
    b.round_stalls.push_back(ms(b.beat.longest) - 1.0);
    fmt::print("round {}: longest main-loop stall {:.1f} ms over {} commands\n", b.round + 1,
               b.round_stalls.back(), b.rows.size());
    b.next = 0;
    if (++b.round == b.rounds) {
      report_and_exit(b);
      return G_SOURCE_REMOVE;
    }
    b.beat.reset();
  }
  const CommandRow& row = *b.rows[b.next++];
  CommandCall call(std::string(row.name), arguments(row), false, b.app->state(), b.app, "main");
  const auto start = Clock::now();
  const CommandResult r = row.body(call);
  b.timings.push_back({std::string(row.name), ms(Clock::now() - start), r.has_value()});
  return G_SOURCE_CONTINUE;
}

// The waits of the commands as they were made before, on the main thread, under the same
// stand-ins: a probe per request, a device round trip per list, the engine lock for the status,
// the file manager's start.
void anchor() {
  auto time = [](const char* what, const std::function<void()>& f) {
    const auto start = Clock::now();
    f();
    fmt::print("  {:<44} {:>7.1f} ms\n", what, ms(Clock::now() - start));
  };
  fmt::print("anchor (the same stand-ins, waited for on the main thread as before):\n");
  time("detect_hardware: a fresh probe", [] { std::this_thread::sleep_for(kProbe); });
  time("open_log_dir: the file manager started", [] { std::this_thread::sleep_for(kLaunch); });
  time("get_available_microphones: a device listing",
       [] { (void)managers::audio::list_input_devices(*standins.slow_host); });
  time("get_model_load_status: the engine lock", [] {
    std::this_thread::sleep_for(milliseconds(50));  // the churn is inside a release by now
    (void)standins.transcription->is_model_loaded();
  });
}

void report_and_exit(Bench& b) {
  std::sort(b.timings.begin(), b.timings.end(),
            [](const Timing& x, const Timing& y) { return x.took_ms > y.took_ms; });
  fmt::print("slowest command bodies on the main thread:\n");
  for (std::size_t i = 0; i < std::min<std::size_t>(8, b.timings.size()); ++i) {
    fmt::print("  {:<44} {:>7.1f} ms{}\n", b.timings[i].name, b.timings[i].took_ms,
               b.timings[i].ok ? "" : " (answered an error)");
  }
  const double worst = *std::max_element(b.round_stalls.begin(), b.round_stalls.end());
  fmt::print("LONGEST MAIN-LOOP STALL: {:.1f} ms (goal <= 20 ms) over {} rounds of {} commands\n",
             worst, b.rounds, b.rows.size());
  anchor();
  std::fflush(stdout);
  standins.churning = false;
  standins.churn.join();
  b.app->exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  static Bench bench;
  if (argc > 1) bench.rounds = std::max(1, std::atoi(argv[1]));
  // The adapter probe of the start-up, as slow as a Vulkan instance with several drivers.
  hardware::set_startup_probe([] {
    std::this_thread::sleep_for(kProbe);
    return hardware::memory_profile();
  });
  hardware::startup_probe().start();
  for (const auto& row : command_table()) {
    if (row.runs == CommandKind::Sync && !left_out(row.name)) bench.rows.push_back(&row);
  }

  RunHooks hooks;
  hooks.opener = [](const std::string&) -> std::expected<void, std::string> {
    std::this_thread::sleep_for(kLaunch);
    return {};
  };
  hooks.startup = default_startup();
  hooks.startup.initialize_core = initialize_standin_core;
  hooks.after_setup = [](desktop::App& app) {
    bench.app = &app;
    g_timeout_add(1, on_beat, &bench.beat);
    // The page's own start-up calls are done before the measured rounds begin.
    g_timeout_add(
        3000,
        [](gpointer) -> gboolean {
          bench.beat.reset();
          g_timeout_add(2, on_command, &bench);
          return G_SOURCE_REMOVE;
        },
        nullptr);
  };
  cli::CliArgs args;
  args.start_hidden = true;
  args.no_tray = true;
  run_with(args, std::move(hooks));
}
