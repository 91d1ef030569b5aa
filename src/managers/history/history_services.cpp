/*
 * Maps retention periods to their setting texts and back through one shared table, and reads the
 * system clock in whole seconds.
 */
#include "managers/history/history_services.h"

#include <array>
#include <chrono>
#include <utility>

namespace velmo_app_lib::managers::history {

namespace {
constexpr std::array<std::pair<std::string_view, RecordingRetentionPeriod>, 5> kPeriods{{
    {"never", RecordingRetentionPeriod::Never},
    {"preserve_limit", RecordingRetentionPeriod::PreserveLimit},
    {"days3", RecordingRetentionPeriod::Days3},
    {"weeks2", RecordingRetentionPeriod::Weeks2},
    {"months3", RecordingRetentionPeriod::Months3},
}};
}  // namespace

// The comparison is case-sensitive, so "Days3" or an empty text gives nullopt rather than a
// default.
std::optional<RecordingRetentionPeriod> parse_retention_period(std::string_view text) {
  for (const auto& [name, period] : kPeriods) {
    if (name == text) return period;
  }
  return std::nullopt;
}

std::string_view retention_period_name(RecordingRetentionPeriod period) {
  for (const auto& [name, p] : kPeriods) {
    if (p == period) return name;
  }
  // Reached only for a value outside the table, such as an integer cast to the enum.
  return "never";
}

std::int64_t SystemHistoryClock::now_unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace velmo_app_lib::managers::history
