// The program's core initialisation: the real managers built on the application, the contexts
// their commands run in, and the adapters between the managers and the settings store.
#pragma once

#include <expected>
#include <string>

#include "commands/audio.h"
#include "commands/history.h"
#include "commands/models.h"
#include "lib/lib.h"

namespace desktop {
class App;
}

namespace velmo_app_lib {

// What the audio, model and history commands act on; registered after the five managers.
struct CoreCommandContexts {
  commands::audio::AudioCommandContext audio;
  commands::models::ModelCommandContext models;
  commands::history::HistoryCommandContext history;
};

// Core initialisation of the running program (see initialize_core); the tray and overlay steps
// are the startup delegate's hooks.
std::expected<void, std::string> initialize_program_core(desktop::App& app,
                                                         const StartupDelegate& startup);

}  // namespace velmo_app_lib
