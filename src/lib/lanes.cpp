#include "lib/lanes.h"

#include <array>
#include <charconv>
#include <cstdlib>
#include <utility>

namespace velmo_app_lib {
namespace {

using desktop::Lane;

// Work a user waits for never queues behind bulk work. Downloads (models, translation models,
// updates) hold no worker: their bytes flow on the download's own thread and the command answers
// from its completion.
constexpr std::array<std::pair<std::string_view, Lane>, 18> kLanes{{
    // Stop to paste of a dictation.
    {kDictationPipelineWork, Lane::Dictation},
    // Long work: a whole file, a model load, a network request, the history database.
    {"transcribe_file", Lane::Bulk},
    {"set_active_model", Lane::Bulk},
    {"delete_model", Lane::Bulk},
    {"load_translation_model", Lane::Bulk},  // the load; a missing model downloads apart
    {"delete_translation_model", Lane::Bulk},
    {"fetch_post_process_models", Lane::Bulk},
    {"get_history_entries", Lane::Bulk},
    {"toggle_history_entry_saved", Lane::Bulk},
    {"get_audio_file_path", Lane::Bulk},
    {"delete_history_entry", Lane::Bulk},
    {"update_history_limit", Lane::Bulk},
    {"update_recording_retention_period", Lane::Bulk},
    {"reprocess_history_entry", Lane::Bulk},
    {"plugin:updater|check", Lane::Bulk},
    // Short work a user waits for (and everything not named here: the other async commands,
    // the pages' file writes, test sounds).
    {kShortcutsWork, Lane::Quick},
    {kParakeetUpgradeWork, Lane::Quick},  // only starts a download
    {kOpenFolderWork, Lane::Quick},       // starts the desktop's file manager
}};

}  // namespace

Lane lane_for(std::string_view work) {
  for (const auto& [name, lane] : kLanes) {
    if (name == work) return lane;
  }
  return Lane::Quick;
}

desktop::LaneSizes lane_sizes_from_environment() {
  unsigned cores = 0;
  if (const char* v = std::getenv("VELMO_RUNTIME_CORES"); v && *v) {
    std::string_view s(v);
    unsigned n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec == std::errc() && end == s.data() + s.size() && n > 0 && n <= 1024) cores = n;
  }
  return desktop::LaneSizes::for_cores(cores);
}

}  // namespace velmo_app_lib
