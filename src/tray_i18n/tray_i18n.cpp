/*
 * Turns a language tag into the tray menu's texts, by looking it up in a map that is filled once
 * from the generated rows.
 */
#include "tray_i18n/tray_i18n.h"

#include "desktop/core/state_registry.h"

#include <algorithm>
#include <map>

namespace velmo_app_lib::tray_i18n {

namespace {

TrayLabels labels_of(const TrayLabelRow& row) {
  return {row.texts[0], row.texts[1], row.texts[2], row.texts[3],
          row.texts[4], row.texts[5], row.texts[6], row.texts[7]};
}

// Built on first use and never freed, so it stays valid during shutdown; std::less<> allows lookup
// by string_view without making a string.
const std::map<std::string, TrayLabels, std::less<>>& table() {
  static const auto* t = [] {
    auto* m = new std::map<std::string, TrayLabels, std::less<>>();
    for (const auto& row : tray_label_rows())
      m->emplace(row.tag, labels_of(row));
    return m;
  }();
  return *t;
}

}  // namespace

std::span<const TrayLabelRow> tray_label_rows() {
  return {kTrayLabelRows, kTrayLabelRowCount};
}

TrayLabels lookup_tray_labels(std::string_view tag) {
  const auto& t = table();
  if (auto it = t.find(tag); it != t.end()) return it->second;
  // For example "fr-CA", if not in the table itself, is cut at 2 and tried as "fr".
  auto cut = tag.find_first_of("-_");
  if (cut != std::string_view::npos) {
    if (auto it = t.find(tag.substr(0, cut)); it != t.end()) return it->second;
  }
  auto en = t.find("en");
  if (en == t.end()) desktop::fatal("English translations must exist");
  return en->second;
}

}  // namespace velmo_app_lib::tray_i18n
