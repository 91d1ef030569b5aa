/*
 * Re-transcribes one history entry as a straight sequence in which the first failure ends the run
 * with its text. The row, the file name and the audio are all checked before any model is loaded,
 * so a missing or unreadable recording leaves the transcriber untouched.
 */
#include "managers/history/reprocess.h"

#include "managers/history/recording_files.h"
#include "managers/history/wav_reader.h"

namespace velmo_app_lib::managers::history {

std::expected<std::string, std::string> reprocess_history_entry(const HistoryManager& history,
                                                                ReprocessTranscriber& transcriber,
                                                                std::int64_t id,
                                                                std::string_view model_id) {
  auto entry = history.get_entry_by_id(id);
  if (!entry) return std::unexpected(entry.error().text());
  // The outer result reports a failed lookup, the inner optional a lookup that found no row.
  if (!*entry) return std::unexpected(std::string("History entry not found"));

  auto path = history.recording_path((*entry)->file_name);
  if (!path) return std::unexpected(path.error().text());
  if (!recording_exists(*path)) return std::unexpected(std::string("Audio file not found"));

  auto samples = read_wav_samples(*path);
  if (!samples) return std::unexpected(samples.error().text());

  // Must be read before load_model, after which the earlier id could no longer be asked for.
  std::optional<std::string> previous = transcriber.get_current_model_id();

  if (auto loaded = transcriber.load_model(model_id); !loaded) {
    return std::unexpected(std::move(loaded.error()));
  }
  auto text = transcriber.transcribe(std::move(*samples));
  if (!text) return std::unexpected(std::move(text.error()));

  if (auto stored = history.update_transcription_text(id, *text); !stored) {
    return std::unexpected(stored.error().text());
  }

  // Skips a second load when the requested model was already the current one.
  if (previous && *previous != model_id) {
    // A failure here leaves the requested model loaded; the new text is already stored.
    (void)transcriber.load_model(*previous);
  }
  return std::move(*text);
}

}  // namespace velmo_app_lib::managers::history
