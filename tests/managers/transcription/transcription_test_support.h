// A transcription manager over a small catalogue in a temporary models folder, with a fake
// engine factory, a hand-moved wall clock and the "model-state-changed" events recorded.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "managers/model/model_manager.h"
#include "managers/transcription/transcription_manager.h"
#include "support/temp_dir.h"

namespace velmo_test {

namespace fs = std::filesystem;
using velmo_app_lib::AppError;
using velmo_app_lib::managers::model::ModelInfo;
using velmo_app_lib::managers::model::ModelManager;
using velmo_app_lib::managers::model::ModelManagerContext;
using velmo_app_lib::managers::transcription::EngineFactory;
using velmo_app_lib::managers::transcription::EngineRunParams;
using velmo_app_lib::managers::transcription::EngineType;
using velmo_app_lib::managers::transcription::SpeechEngine;
using velmo_app_lib::managers::transcription::TranscriptionDeps;
using velmo_app_lib::managers::transcription::TranscriptionManager;
using velmo_app_lib::settings::AppSettings;
using velmo_app_lib::settings::ModelUnloadTimeout;

// A latch a test opens by hand; waiting on an open gate returns at once.
class Gate {
 public:
  // The flag stays set once raised, so one call releases the present waiters and those that come
  // later. It changes under the mutex because a waiter between its check and its sleep would
  // otherwise miss the notification.
  void open() {
    {
      std::lock_guard l(m_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// What the fake engines did, shared by the factory and every engine it built.
struct EngineLog {
  // Guards the vectors, unloads and most_running. The two atomics can be read without it, and
  // unload_gate is read without it, so set that gate before an engine can be unloading.
  std::mutex mutex;
  std::vector<std::string> loads;  // "<kind> <file name>"
  std::vector<EngineRunParams> runs;
  // Pushed together with runs under one lock, so index i in both vectors describes the same run.
  std::vector<std::string> run_models;  // the file name of the engine of each run
  int unloads = 0;
  std::atomic<int> running{0};
  // The highest value of running seen as a run began: 1 means the runs never overlapped, 2 that
  // two were inside at once.
  int most_running = 0;
  std::shared_ptr<Gate> unload_gate;  // engines' unloads wait on it
  std::atomic<bool> unloading{false};
};

class FakeEngine final : public SpeechEngine {
 public:
  FakeEngine(std::shared_ptr<EngineLog> log, std::string model, std::string text,
             std::shared_ptr<Gate> gate, bool fail)
      : log_(std::move(log)),
        model_(std::move(model)),
        text_(std::move(text)),
        gate_(std::move(gate)),
        fail_(fail) {}
  // The count goes up before the wait, so a test holding unload_gate shut can already see the
  // unload and find unloading true. The log's mutex is released first; otherwise a held unload
  // would block everyone who reads the log.
  void unload_model() override {
    {
      std::lock_guard l(log_->mutex);
      ++log_->unloads;
    }
    log_->unloading = true;
    if (log_->unload_gate) log_->unload_gate->wait();
    log_->unloading = false;
  }
  std::expected<sonvek::TranscriptionResult, std::string> transcribe_samples(
      std::span<const float>, const EngineRunParams& params) override {
    // The increment returns this run's own place in the crowd: with one run held at the gate, a
    // second gets 2 and raises most_running to 2.
    int now = ++log_->running;
    {
      std::lock_guard l(log_->mutex);
      log_->runs.push_back(params);
      log_->run_models.push_back(model_);
      log_->most_running = std::max(log_->most_running, now);
    }
    // Waits without the log's mutex, so other runs can still enter and be logged while this one is
    // held.
    if (gate_) gate_->wait();
    --log_->running;
    // Failure comes after the gate and the countdown, so a failing run is logged like a good one
    // and leaves running balanced.
    if (fail_) return std::unexpected(std::string("engine exploded"));
    sonvek::TranscriptionResult r;
    r.text = text_;
    r.segments = std::vector<sonvek::TranscriptionSegment>{{0, 1, text_}};
    return r;
  }

 private:
  std::shared_ptr<EngineLog> log_;
  std::string model_;
  std::string text_;
  std::shared_ptr<Gate> gate_;
  bool fail_;
};

// Builds fake engines; each knob applies to the loads and engines made after it is set.
class FakeEngineFactory final : public EngineFactory {
 public:
  // Shared with every engine built here, so the record stays valid for engines that outlive the
  // factory.
  std::shared_ptr<EngineLog> log = std::make_shared<EngineLog>();
  std::string text = "hello world";
  std::string load_error;           // non-empty: loads fail with it
  bool load_throws = false;         // loads throw
  bool runs_fail = false;           // engines' runs fail
  std::shared_ptr<Gate> load_gate;  // loads wait on it
  std::shared_ptr<Gate> run_gate;   // runs wait on it

  // The attempt is logged first, then waits on load_gate, then throws or fails, so blocked and
  // failed loads are in the log too. If load_throws and load_error are both set, the throw wins.
  std::expected<std::unique_ptr<SpeechEngine>, std::string> load(EngineType kind,
                                                                 const fs::path& path) override {
    {
      std::lock_guard l(log->mutex);
      log->loads.push_back(std::string(sonvek::engine_type_name(kind)) + " " +
                           path.filename().string());
    }
    if (load_gate) load_gate->wait();
    if (load_throws) throw std::runtime_error("engine crashed while loading");
    if (!load_error.empty()) return std::unexpected(load_error);
    return std::make_unique<FakeEngine>(log, path.filename().string(), text, run_gate, runs_fail);
  }
  // Counts attempts, not successes: a load still waiting or one that failed is included.
  int load_count() {
    std::lock_guard l(log->mutex);
    return static_cast<int>(log->loads.size());
  }
};

inline ModelInfo catalogue_entry(std::string id, std::string filename, EngineType kind,
                                 bool directory = false) {
  ModelInfo m;
  m.id = id;
  m.name = "Model " + id;
  m.filename = std::move(filename);
  m.engine_type = kind;
  m.is_directory = directory;
  // Just the cloud kind starts out as downloaded; for the others the flag starts false, whatever
  // lies on disk.
  m.is_downloaded = kind == EngineType::GeminiApi;
  return m;
}

// The callbacks given to the manager capture this fixture, so a manager must not call them after
// the fixture is gone. They take mutex_, which lets them run on other threads while the test reads
// or changes the same state.
class TranscriptionFixture : public ::testing::Test {
 public:
  void SetUp() override {
    // The files and folders must exist before the model manager is created over them. The entry
    // "absent" deliberately gets no file, which gives tests a model that is listed but not on
    // disk.
    const fs::path models = dir_.path() / "models";
    fs::create_directories(models / "sense-voice-dir");
    std::ofstream(models / "ggml-a.bin") << "a";
    std::ofstream(models / "ggml-b.bin") << "b";
    fs::create_directories(models / "parakeet-dir");
    ModelManagerContext c;
    c.app_data_dir = dir_.path();
    c.catalogue = std::vector<ModelInfo>{
        catalogue_entry("a", "ggml-a.bin", EngineType::Whisper),
        catalogue_entry("b", "ggml-b.bin", EngineType::Whisper),
        catalogue_entry("absent", "ggml-absent.bin", EngineType::Whisper),
        catalogue_entry("sv", "sense-voice-dir", EngineType::SenseVoice, true),
        catalogue_entry("parakeet", "parakeet-dir", EngineType::Parakeet, true),
        catalogue_entry("cloud", "", EngineType::GeminiApi),
    };
    auto m = ModelManager::create(std::move(c));
    ASSERT_TRUE(m.has_value()) << m.error().text();
    models_ = *m;
  }

  // Builds the manager; call after setting up the factory and the settings.
  std::shared_ptr<TranscriptionManager> make(
      bool watcher = false, std::chrono::milliseconds period = std::chrono::seconds(10)) {
    TranscriptionDeps d;
    d.models = models_;
    d.engines = factory_;
    // Reads the current settings on every call, so change_settings also reaches a manager that is
    // already built.
    d.settings = [this] {
      std::lock_guard l(mutex_);
      return settings_;
    };
    d.gemini_api_key = [this] {
      std::lock_guard l(mutex_);
      return gemini_key_;
    };
    d.emit = [this](const std::string& event, const nlohmann::ordered_json& payload) {
      std::lock_guard l(mutex_);
      EXPECT_EQ(event, "model-state-changed");
      events_.push_back(payload);
    };
    d.gemini_transcribe =
        [this](std::string_view key, std::string_view model,
               std::span<const float> samples) -> std::expected<std::string, AppError> {
      std::lock_guard l(mutex_);
      // Recorded before the error check, so failed calls appear as well. Key "k", model "m" and
      // 16000 samples give "k|m|16000".
      gemini_calls_.push_back(std::string(key) + "|" + std::string(model) + "|" +
                              std::to_string(samples.size()));
      if (!gemini_error_.empty()) return std::unexpected(AppError(gemini_error_));
      return gemini_text_;
    };
    // Time stands still until a test changes clock_.
    d.now_ms = [this] { return clock_.load(); };
    d.start_watcher = watcher;
    d.watcher_period = period;
    auto m = TranscriptionManager::create(std::move(d));
    EXPECT_TRUE(m.has_value());
    return *m;
  }

  // The events so far in a short form: "started:a", "completed:a:Model a",
  // "failed:a:Model a:<error>", "unloaded".
  std::vector<std::string> events() {
    std::lock_guard l(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      std::string s = e["event_type"].get<std::string>();
      // Drops the eight characters of "loading_", so "loading_started" becomes "started";
      // "unloaded" passes through whole.
      if (s.starts_with("loading_")) s = s.substr(8);
      for (const char* key : {"model_id", "model_name", "error"}) {
        // Null fields are skipped. The payload is const here, so indexing cannot add a key: each
        // event must carry all three, null where they do not apply.
        if (!e[key].is_null()) s += ":" + e[key].get<std::string>();
      }
      out.push_back(s);
    }
    return out;
  }
  void clear_events() {
    std::lock_guard l(mutex_);
    events_.clear();
  }
  // The function runs with mutex_ held, so it must not call events() or clear_events(), which
  // would lock the same non-recursive mutex again.
  void change_settings(const std::function<void(AppSettings&)>& f) {
    std::lock_guard l(mutex_);
    f(settings_);
  }

  // Declared first and so destroyed last, after the model manager that works in this folder.
  TempDir dir_{"velmo-transcription"};
  std::shared_ptr<ModelManager> models_;
  std::shared_ptr<FakeEngineFactory> factory_ = std::make_shared<FakeEngineFactory>();
  std::atomic<std::uint64_t> clock_{1'700'000'000'000};

  // Guards the members below it; clock_ is atomic instead, since now_ms reads it without a lock.
  std::mutex mutex_;
  AppSettings settings_;
  std::optional<std::string> gemini_key_;
  std::string gemini_text_ = "from the cloud";
  // Non-empty makes the cloud call fail with this text instead of returning gemini_text_.
  std::string gemini_error_;
  std::vector<std::string> gemini_calls_;
  std::vector<nlohmann::ordered_json> events_;
};

// The values hardly matter to the fakes: the engine ignores them and the cloud callback looks at
// their number alone.
inline std::vector<float> samples(std::size_t n = 16000) {
  return std::vector<float>(n, 0.01f);
}

}  // namespace velmo_test
