// Work a user waits for beside bulk work, in the real program sized as a 2-core machine
// (VELMO_RUNTIME_CORES=2): two model downloads trickling from a server on 127.0.0.1 and file
// transcriptions one after another run the whole time, while push-to-talk dictations time the
// release to the pipeline's start (from the program's log, on the shared monotonic clock) and a
// quick async command times its answer in the page. The anchor ("idle") does the same with no
// bulk work. Run inside the test desktop:
//   scripts/with-desktop build/release/bench/bench_lanes_latency [DICTATIONS] [loaded|idle]
// Before the X11 headers, whose Status macro would break it.
#include "support/slow_server.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "clipboard/run_program.h"
#include "dictation_start.h"
#include "percentiles.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using velmo_bench::report;
using namespace std::chrono_literals;

double monotonic_ms(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);  // for the helpers' failure reports
  const int count = argc > 1 ? std::atoi(argv[1]) : 30;
  const bool loaded = !(argc > 2 && std::string(argv[2]) == "idle");
  velmo_test::TempDir files("velmo-lanes-bench");
  // 2 GiB each: the downloads outlast the run.
  velmo_test::SlowServer server(
      files.path(), {{"ggml-small.bin", 2ull << 30}, {"ggml-large-v3-turbo.bin", 2ull << 30}},
      50ms);
  velmo_test::Keyboard keyboard;
  velmo_test::DictationApp app("lanes-bench", {{"VELMO_MODEL_BASE_URL", server.base_url()},
                                               {"VELMO_MODEL_MANIFEST", server.manifest().string()},
                                               {"VELMO_RUNTIME_CORES", "2"}});
  if (!velmo_bench::start_push_to_talk(keyboard, app, "ctrl_v")) return 2;
  velmo_test::PasteTarget target;
  if (!target.ready()) return 2;

  // Ten minutes of speech for the file transcriptions.
  const auto long_file = files.path() / "long.wav";
  std::string text;
  for (int i = 0; i < 120; ++i)
    text += "Hello, this is a long file transcription running beside the dictation. ";
  (void)velmo_app_lib::clipboard::run_program(
      {"/usr/bin/espeak-ng", "-w", long_file.string(), text}, std::chrono::seconds(60));
  int files_started = 0;
  int files_done = 0;
  int beside = 0;  // dictations released while a file transcription ran
  auto keep_transcribing = [&] {
    if (!loaded) return;
    const std::string slot = "file " + std::to_string(files_started);
    if (files_started > 0 && app.result_of("file " + std::to_string(files_started - 1)).is_null())
      return;
    if (files_started > 0) ++files_done;
    app.start_call(slot, "transcribe_file", {{"filePath", long_file.string()}});
    ++files_started;
  };
  if (loaded) {
    app.start_call("download small", "download_model", {{"modelId", "small"}});
    app.start_call("download turbo", "download_model", {{"modelId", "turbo"}});
    if (!velmo_test::eventually([&] { return server.downloads_begun() == 2; }, 10s)) {
      std::fprintf(stderr, "the downloads did not begin\n%s", app.output().all_output().c_str());
      return 2;
    }
  }

  const std::regex started(
      R"(Pipeline started [0-9.]+ms after the stop \(monotonic ([0-9]+) us\))");
  std::vector<double> pipeline_start, quick, text_arrived;
  for (int i = 0; i < count; ++i) {
    keep_transcribing();
    for (int q = 0; q < 3; ++q) {
      const double ms = app.answer_ms("get_available_models");
      if (ms >= 0) quick.push_back(ms);
    }
    target.ask("clear");
    const std::size_t from = app.output().line_count();
    keyboard.key("Control_L", true);
    keyboard.key("space", true);
    app.speak();
    const auto released = Clock::now();
    keyboard.key("space", false);
    keyboard.key("Control_L", false);
    if (loaded && app.result_of("file " + std::to_string(files_started - 1)).is_null()) ++beside;
    std::smatch m;
    auto line = app.output().wait_line(
        [&](const std::string& l) { return std::regex_search(l, m, started); }, 20s, nullptr, from);
    if (!line || !std::regex_search(*line, m, started)) {
      std::fprintf(stderr, "dictation %d: no pipeline\n", i);
      continue;
    }
    pipeline_start.push_back(std::stod(m[1].str()) / 1000.0 - monotonic_ms(released));
    if (target.wait_for_text(velmo_test::kSentence, 20s) == velmo_test::kSentence) {
      text_arrived.push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - released).count());
    }
    for (int q = 0; q < 2; ++q) {
      const double ms = app.answer_ms("get_available_models");
      if (ms >= 0) quick.push_back(ms);
    }
    std::this_thread::sleep_for(1300ms);  // the previous paste's restore ends first
  }
  std::printf(
      "%d dictations, %s, lanes sized for 2 cores; %d released beside a running file "
      "transcription, %d file transcriptions finished\n",
      count, loaded ? "two downloads trickling and file transcriptions running" : "no bulk work",
      beside, files_done);
  report("release -> pipeline start", pipeline_start);
  report("quick async command answered", quick);
  report("release -> text", text_arrived);
  if (loaded && !app.result_of("download small").is_null()) {
    std::fprintf(stderr, "a download ended early: %s\n",
                 app.result_of("download small").dump().c_str());
  }
  return pipeline_start.size() == static_cast<std::size_t>(count) ? 0 : 1;
}
