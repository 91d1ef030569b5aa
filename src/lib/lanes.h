// The program's lane rule: which lane of the task runtime each piece of asynchronous work runs
// on. The one table is in lanes.cpp; everything that spawns work names it.
#pragma once

#include <string_view>

#include "desktop/core/runtime.h"

namespace velmo_app_lib {

// Names of work that is not a command or a service call.
inline constexpr std::string_view kDictationPipelineWork = "dictation pipeline";
inline constexpr std::string_view kShortcutsWork = "shortcuts";
inline constexpr std::string_view kParakeetUpgradeWork = "parakeet upgrade";
inline constexpr std::string_view kOpenFolderWork = "open folder";

// `work` is an async command name ("transcribe_file"), a service call
// ("plugin:updater|download_and_install") or one of the names above. Anything else is Quick.
desktop::Lane lane_for(std::string_view work);

// The runtime's lane sizes: as for this machine, or as for the number of cores in the
// VELMO_RUNTIME_CORES variable (tests and benchmarks acting as a smaller machine).
desktop::LaneSizes lane_sizes_from_environment();

}  // namespace velmo_app_lib
