// Re-transcription of a stored recording with a named model.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "managers/history/history_manager.h"
#include "managers/history/history_services.h"

namespace velmo_app_lib::managers::history {

// Reads the entry's recording, loads `model_id`, transcribes, stores the new text and loads the
// model that was loaded before again (when there was one and it differs). Errors are display
// texts.
std::expected<std::string, std::string> reprocess_history_entry(const HistoryManager& history,
                                                                ReprocessTranscriber& transcriber,
                                                                std::int64_t id,
                                                                std::string_view model_id);

}  // namespace velmo_app_lib::managers::history
