// What the history needs from the rest of the program: the two clean-up settings, the event sink
// for "history-updated", the clock, and (for re-transcription) the transcription manager.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmo_app_lib::managers::history {

enum class RecordingRetentionPeriod { Never, PreserveLimit, Days3, Weeks2, Months3 };

// "never", "preserve_limit", "days3", "weeks2", "months3"; exact match only.
std::optional<RecordingRetentionPeriod> parse_retention_period(std::string_view text);
std::string_view retention_period_name(RecordingRetentionPeriod period);

// The clean-up settings, read at the moment of use and written back whole by the implementation.
class HistorySettings {
 public:
  virtual ~HistorySettings() = default;
  virtual RecordingRetentionPeriod recording_retention_period() = 0;
  virtual std::uint64_t history_limit() = 0;
  virtual void set_recording_retention_period(RecordingRetentionPeriod period) = 0;
  virtual void set_history_limit(std::uint64_t limit) = 0;
};

// Sends an event to every window; an error is the emission failure's text.
class HistoryEventSink {
 public:
  virtual ~HistoryEventSink() = default;
  virtual std::expected<void, std::string> emit(std::string_view event,
                                                const nlohmann::json& payload) = 0;
};

// Current time in whole Unix seconds (UTC).
class HistoryClock {
 public:
  virtual ~HistoryClock() = default;
  virtual std::int64_t now_unix_seconds() = 0;
};

// The system clock.
class SystemHistoryClock final : public HistoryClock {
 public:
  std::int64_t now_unix_seconds() override;
};

// The parts of the transcription manager that re-transcription uses. Errors are display texts.
class ReprocessTranscriber {
 public:
  virtual ~ReprocessTranscriber() = default;
  virtual std::optional<std::string> get_current_model_id() = 0;
  virtual std::expected<void, std::string> load_model(std::string_view model_id) = 0;
  // Samples are 16 kHz mono.
  virtual std::expected<std::string, std::string> transcribe(std::vector<float> samples) = 0;
};

// Adapters over plain functions, for wiring the services without a class of their own.
class CallbackHistorySettings final : public HistorySettings {
 public:
  struct Callbacks {
    std::function<RecordingRetentionPeriod()> get_period;
    std::function<std::uint64_t()> get_limit;
    // Each setter reads the whole settings record, changes the one field and writes it back.
    std::function<void(RecordingRetentionPeriod)> set_period;
    std::function<void(std::uint64_t)> set_limit;
  };
  explicit CallbackHistorySettings(Callbacks callbacks) : callbacks_(std::move(callbacks)) {}
  RecordingRetentionPeriod recording_retention_period() override { return callbacks_.get_period(); }
  std::uint64_t history_limit() override { return callbacks_.get_limit(); }
  void set_recording_retention_period(RecordingRetentionPeriod period) override {
    callbacks_.set_period(period);
  }
  void set_history_limit(std::uint64_t limit) override { callbacks_.set_limit(limit); }

 private:
  Callbacks callbacks_;
};

class CallbackHistoryEventSink final : public HistoryEventSink {
 public:
  using Emit =
      std::function<std::expected<void, std::string>(std::string_view, const nlohmann::json&)>;
  explicit CallbackHistoryEventSink(Emit emit) : emit_(std::move(emit)) {}
  std::expected<void, std::string> emit(std::string_view event,
                                        const nlohmann::json& payload) override {
    return emit_(event, payload);
  }

 private:
  Emit emit_;
};

}  // namespace velmo_app_lib::managers::history
