// The last step of a dictation, on the main thread: the text goes into the focused application
// by the configured paste method, the auto-submit key follows if set, the text stays on the
// clipboard if set, and the outcome is reported and shown. Every wait is a timer and every
// program of the user's runs off the main thread, so the main loop keeps serving the clipboard.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "actions/dictation.h"
#include "clipboard/clipboard.h"
#include "clipboard/external_program.h"
#include "platform/input_simulator.h"

namespace velmo_app_lib::actions {

// The input simulator, registered by the initialize_input_simulator command.
struct InputSimulatorState {
  std::mutex mutex;
  std::shared_ptr<platform::InputSimulator> simulator;
};

struct PasteServices {
  std::function<settings::AppSettings()> settings;
  // Null until the input simulator has been initialised.
  std::function<std::shared_ptr<InputSimulatorState>()> input_simulator;
  std::shared_ptr<clipboard::SelectionAccess> selections;
  platform::Timer timer;  // on the main loop
  Clock now;
  // Runs `work` off the main thread and then `then` with its outcome on the main thread.
  std::function<void(std::function<clipboard::Outcome()> work, clipboard::Done then)> run_blocking;
  std::function<clipboard::TypingEnvironment()> typing_environment;
  std::function<std::shared_ptr<TrayOverlay>()> tray_overlay;
};

inline constexpr std::chrono::milliseconds kAutoSubmitDelay{50};

// "CtrlV", "Direct", "None", "ShiftInsert", "CtrlShiftV", "ExternalScript".
std::string_view paste_method_display_name(settings::PasteMethod method);

// Pastes `text` (posted by the pipeline at `posted`); `finished` runs once everything is over,
// whatever the outcome. A failure is logged as "Failed to paste transcription: {}" and hides the
// overlay; a success shows the overlay's "success" state. The tray returns to idle either way.
void paste_on_main_thread(std::shared_ptr<const PasteServices> services, std::string text,
                          std::chrono::steady_clock::time_point posted,
                          std::function<void()> finished);

}  // namespace velmo_app_lib::actions
