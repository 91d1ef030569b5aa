// The start the dictation benchmarks share: the real program in the test desktop with
// push-to-talk on, no feedback sounds, the given paste method and the generated model.
#pragma once

#include <cstdio>
#include <string>

#include "support/dictation_app.h"
#include "support/xtest_keys.h"

namespace velmo_bench {

// False, with the reason on standard error, when the program or the keyboard is not usable.
inline bool start_push_to_talk(velmo_test::Keyboard& keyboard, velmo_test::DictationApp& app,
                               const std::string& paste_method) {
  if (!keyboard.ok() || !app.started()) {
    std::fprintf(stderr, "run inside scripts/with-desktop\n%s", app.output().all_output().c_str());
    return false;
  }
  const std::string failed =
      app.call_all({{"initialize_shortcuts", {}},
                    {"initialize_input_simulator", {}},
                    {"change_audio_feedback_setting", {{"enabled", false}}},
                    {"change_ptt_setting", {{"enabled", true}}},
                    {"change_paste_method_setting", {{"method", paste_method}}},
                    {"set_active_model", {{"modelId", velmo_test::DictationApp::kModel}}}});
  std::fprintf(stderr, "%s", failed.c_str());
  return failed.empty();
}

}  // namespace velmo_bench
