// The stored settings record: strict and lenient reading, and reading back what is written.
#include "settings/json_forms.h"
#include "settings/reader.h"
#include "support.h"

using namespace velmo_app_lib::settings;
using velmo_fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = nlohmann::json::parse(velmo_fuzz::as_text(data, size), nullptr, false);
  if (doc.is_discarded()) return 0;
  auto strict = settings_from_json_value(doc);
  auto lenient = read_settings_leniently(doc);
  if (strict) {
    require(lenient.has_value(), "a record read strictly is read leniently");
    require(lenient->issues.empty(), "a record read strictly has no issues");
    require(lenient->settings == *strict, "both readers give the same record");
  }
  if (lenient) {
    // What the store keeps of a (repaired) record reads back as the same record.
    auto again = settings_from_json_value(settings_to_json_value(lenient->settings));
    require(again.has_value(), "a written record reads back");
    require(*again == lenient->settings, "a written record reads back unchanged");
    (void)serialize_app_settings(lenient->settings);
  }
  return 0;
}
