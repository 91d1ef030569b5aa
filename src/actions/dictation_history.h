// Keeps each finished dictation in the history: its recording as a WAV file in the recordings
// folder and one row with the transcription and what post-processing made of it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "actions/dictation.h"
#include "managers/history/history_manager.h"

namespace velmo_app_lib::actions {

class HistoryRecorder final : public DictationHistory {
 public:
  struct Context {
    // Null until the history manager exists.
    std::function<std::shared_ptr<managers::history::HistoryManager>()> manager;
    // Sends "history-updated".
    std::function<void()> history_updated;
    std::function<std::int64_t()> now_unix_seconds;
  };
  explicit HistoryRecorder(Context context) : context_(std::move(context)) {}

  // The file "velmo-{unix seconds}.wav" (16-bit PCM, mono, 16 kHz; "-2", "-3", ... when taken)
  // is written completely before the row refers to it, and removed again when the row cannot be
  // written; then the retention and limit clean-up runs.
  void save(DictationRecord record) override;

 private:
  Context context_;
};

}  // namespace velmo_app_lib::actions
