// The tray menu's texts in the interface languages. The table is generated at build time from
// the "tray" section of the pages' text tables (frontend/src/i18n/locales/<tag>/translation.json);
// a text that a language lacks is the English one.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace velmo_app_lib::tray_i18n {

struct TrayLabels {
  std::string cancel;
  std::string check_updates;
  std::string copy_last_transcript;
  std::string file_transcription;
  std::string quit;
  std::string settings;
  std::string translation;
  std::string unload_model;
};

// One row of the generated table: a language tag and its texts in the order of TrayLabels.
struct TrayLabelRow {
  const char* tag;
  const char* texts[8];
};

// The generated table (tools/tray_labels_gen).
extern const TrayLabelRow kTrayLabelRows[];
extern const std::size_t kTrayLabelRowCount;

// The whole tag first (exact, case-sensitive), then the part before its first "-" or "_", else
// English. Never fails; a table without English stops the program ("English translations must
// exist").
TrayLabels lookup_tray_labels(std::string_view tag);

// The rows of the generated table, sorted by tag.
std::span<const TrayLabelRow> tray_label_rows();

}  // namespace velmo_app_lib::tray_i18n
