// From the release of the push-to-talk shortcut to the text in a focused window, in the real
// program with the generated model, minus the engine's own time (from the program's log) and the
// paste delay. Run inside the test desktop:
//   scripts/with-desktop build/release/bench/bench_dictation_latency [DICTATIONS] [METHOD]
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>

#include "dictation_start.h"
#include "percentiles.h"

namespace {

using Clock = std::chrono::steady_clock;

using velmo_bench::report;

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);  // for the helpers' failure reports
  const int count = argc > 1 ? std::atoi(argv[1]) : 50;
  const std::string method = argc > 2 ? argv[2] : "ctrl_v";
  velmo_test::Keyboard keyboard;
  velmo_test::DictationApp app("latency-bench");
  if (!velmo_bench::start_push_to_talk(keyboard, app, method)) return 2;
  // The paste delay applies to the clipboard chords only.
  const bool chord = method == "ctrl_v" || method == "shift_insert" || method == "ctrl_shift_v";
  const double paste_delay =
      chord ? app.call("get_app_settings")["data"].value("paste_delay_ms", 60.0) : 0.0;
  velmo_test::PasteTarget target;
  if (!target.ready()) return 2;

  const std::regex engine_time(R"(Transcription completed in ([0-9.]+)ms)");
  const std::regex pipeline_time(R"(Total pipeline before paste: ([0-9.]+)ms)");
  std::vector<double> total, engine, own, pipeline, rest;
  for (int i = 0; i < count; ++i) {
    target.ask("clear");
    const std::size_t from = app.output().line_count();
    keyboard.key("Control_L", true);
    keyboard.key("space", true);
    app.speak();
    const auto released = Clock::now();
    keyboard.key("space", false);
    keyboard.key("Control_L", false);
    bool arrived = false;
    while (Clock::now() - released < std::chrono::seconds(15)) {
      if (target.text() == velmo_test::kSentence) {
        arrived = true;
        break;
      }
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - released).count();
    std::smatch m;
    auto line = app.output().wait_line(
        [&](const std::string& l) { return std::regex_search(l, m, engine_time); },
        std::chrono::seconds(5), nullptr, from);
    if (!arrived || !line || !std::regex_search(*line, m, engine_time)) {
      std::fprintf(stderr, "dictation %d: no text\n", i);
      continue;
    }
    const double e = std::stod(m[1].str());
    total.push_back(ms);
    engine.push_back(e);
    own.push_back(ms - e - paste_delay);
    std::smatch pm;
    if (auto pl = app.output().wait_line(
            [&](const std::string& l) { return std::regex_search(l, pm, pipeline_time); },
            std::chrono::seconds(1), nullptr, from);
        pl && std::regex_search(*pl, pm, pipeline_time)) {
      const double p = std::stod(pm[1].str());
      pipeline.push_back(p - e);
      rest.push_back(ms - p - paste_delay);
    }
    // The previous paste's restore ends before the next dictation.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  }
  std::printf("%d dictations, paste method %s, paste delay %.0f ms\n", count, method.c_str(),
              paste_delay);
  report("release -> text", total);
  report("engine", engine);
  report("release -> text - engine - delay", own);
  report("  of it: pipeline without engine", pipeline);
  report("  of it: shortcut and paste", rest);
  return own.size() == static_cast<std::size_t>(count) ? 0 : 1;
}
