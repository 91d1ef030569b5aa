// The real program in a private profile whose speech model turns any speech into one known
// sentence, driven as a user would: commands through its page, speech into the virtual
// microphone, the text read back from a focused test window. Run inside scripts/with-desktop.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "clipboard/run_program.h"
#include "support/paste_target_client.h"
#include "support/process.h"
#include "support/webdriver.h"

namespace velmo_test {

inline const std::string kSentence = "The quick brown fox jumps over the lazy dog.";

class DictationApp {
 public:
  static constexpr const char* kModel = "parakeet-tdt-0.6b-v3";

  // `extra`: more environment for the program (a model server, the runtime's size).
  explicit DictationApp(const std::string& name, const Env& extra = {}) : box_(name) {
    namespace fs = std::filesystem;
    const fs::path model = profile() / "models" / "parakeet-tdt-0.6b-v3-int8";
    fs::create_directories(model);
    for (const auto& f : fs::directory_iterator(fs::path(VELMO_FIXTURES_DIR) / "dictation_model")) {
      fs::copy_file(f.path(), model / f.path().filename());
    }
    // The one-time move to Parakeet is behind this profile.
    std::ofstream(profile() / "parakeet_upgrade") << "done";
    speech_ = box_.root() / "speech.wav";
    (void)velmo_app_lib::clipboard::run_program(
        {"/usr/bin/espeak-ng", "-w", speech_.string(), "Hello, this is a dictation test."},
        std::chrono::seconds(20));
    env_ = box_.env();
    env_["VELMO_AUTOMATION"] = "1";
    env_["VELMO_LOG"] =
        "info,velmo_app_lib::actions=debug,velmo_app_lib::transcription_coordinator=debug";
    for (const auto& [k, v] : extra)
      env_[k] = v;
    run_ = std::make_unique<WebDriverRun>(env_);
    started_ = static_cast<bool>(run_->start(binary()));
    if (!started_) return;
    run_->wd.navigate("velmo://app/index.html");
  }
  ~DictationApp() { run_->wd.end(); }

  static std::string binary() { return std::string(VELMO_BINARY_DIR) + "/src/velmo"; }
  bool started() const { return started_; }
  std::filesystem::path profile() const { return box_.root() / "data/com.tarvikstudios.velmo"; }
  const Env& env() const { return env_; }
  // The spoken sentence as a WAV file.
  const std::filesystem::path& speech() const { return speech_; }
  // The program's output (it is the WebDriver's child).
  Child& output() { return run_->driver; }

  // One command through the page's bridge: {"ok": true, "data": ...} or {"ok": false, ...}.
  json call(const std::string& cmd, const json& args = json::object()) {
    return run_->wd.run_async(
        "const done = arguments[arguments.length - 1];"
        "window.webkit.messageHandlers.velmo.postMessage({cmd: " +
        json(cmd).dump() + ", args: " + args.dump() +
        "}).then(done, (e) => done({ok: false, error: String(e)}));");
  }
  // Starts a command without waiting for its answer, which result_of(slot) gives later.
  void start_call(const std::string& slot, const std::string& cmd, const json& args = {}) {
    const std::string put = "(r) => { window.__later[" + json(slot).dump() + "] = r; }";
    run_->wd.run(
        "window.__later = window.__later || {};"
        "window.webkit.messageHandlers.velmo.postMessage({cmd: " +
        json(cmd).dump() + ", args: " + (args.is_null() ? json::object() : args).dump() +
        "}).then(" + put + ", (e) => (" + put + ")({ok: false, error: String(e)}));");
  }
  // The answer of a started command; null while there is none.
  json result_of(const std::string& slot) {
    return run_->wd.run("return (window.__later || {})[" + json(slot).dump() + "] ?? null;");
  }
  // How long a command takes to answer, timed in the page (no WebDriver round trip).
  double answer_ms(const std::string& cmd, const json& args = json::object()) {
    auto r = run_->wd.run_async(
        "const done = arguments[arguments.length - 1]; const t0 = performance.now();"
        "window.webkit.messageHandlers.velmo.postMessage({cmd: " +
        json(cmd).dump() + ", args: " + args.dump() +
        "}).then((r) => done(r.ok ? performance.now() - t0 : -1), () => done(-1));");
    return r.is_number() ? r.get<double>() : -1;
  }

  // Every command must answer ok; the failures are listed.
  std::string call_all(const std::vector<std::pair<std::string, json>>& calls) {
    std::string failed;
    for (const auto& [cmd, args] : calls) {
      auto r = call(cmd, args);
      if (r.value("ok", false) != true) failed += cmd + ": " + r.dump() + "\n";
    }
    return failed;
  }

  // The speech played into the virtual microphone; returns when it has been played.
  void speak() {
    const char* sink = std::getenv("VELMO_MIC_SINK");
    (void)velmo_app_lib::clipboard::run_program(
        {"/usr/bin/paplay", "-d", sink ? sink : "micfeed", speech_.string()},
        std::chrono::seconds(20));
  }

 private:
  Sandbox box_;
  Env env_;
  std::filesystem::path speech_;
  std::unique_ptr<WebDriverRun> run_;
  bool started_ = false;
};

}  // namespace velmo_test
